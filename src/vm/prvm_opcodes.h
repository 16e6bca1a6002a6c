// prvm_opcodes.h - the bytecode's opcodes, numbered as stored in program files.
#pragma once
#include <cstdint>

// Every opcode in file order, for the tables that must follow that order (the
// interpreter's dispatch table).
#define PRVM_FOR_EACH_OPCODE(X)                                                                        \
    X(OP_DONE) X(OP_MUL_F) X(OP_MUL_V) X(OP_MUL_FV) X(OP_MUL_VF) X(OP_DIV)                               \
    X(OP_ADD_F) X(OP_ADD_V) X(OP_SUB_F) X(OP_SUB_V)                                                    \
    X(OP_EQ_F) X(OP_EQ_V) X(OP_EQ_S) X(OP_EQ_E) X(OP_EQ_FNC)                                           \
    X(OP_NE_F) X(OP_NE_V) X(OP_NE_S) X(OP_NE_E) X(OP_NE_FNC)                                           \
    X(OP_LE) X(OP_GE) X(OP_LT) X(OP_GT)                                                                \
    X(OP_FIELD_F) X(OP_FIELD_V) X(OP_FIELD_S) X(OP_FIELD_ENT) X(OP_FIELD_FLD) X(OP_FIELD_FNC)          \
    X(OP_ADDRESS)                                                                                      \
    X(OP_STORE_F) X(OP_STORE_V) X(OP_STORE_S) X(OP_STORE_ENT) X(OP_STORE_FLD) X(OP_STORE_FNC)          \
    X(OP_STOREP_F) X(OP_STOREP_V) X(OP_STOREP_S) X(OP_STOREP_ENT) X(OP_STOREP_FLD) X(OP_STOREP_FNC)    \
    X(OP_RETURN)                                                                                       \
    X(OP_NOT_F) X(OP_NOT_V) X(OP_NOT_S) X(OP_NOT_ENT) X(OP_NOT_FNC)                                    \
    X(OP_IF) X(OP_IFNOT)                                                                               \
    X(OP_CALL0) X(OP_CALL1) X(OP_CALL2) X(OP_CALL3) X(OP_CALL4)                                        \
    X(OP_CALL5) X(OP_CALL6) X(OP_CALL7) X(OP_CALL8)                                                    \
    X(OP_STATE) X(OP_GOTO)                                                                             \
    X(OP_AND) X(OP_OR) X(OP_BITAND) X(OP_BITOR)

// Turns the opcode list into the enum, so that the numbers here and any table expanded from the
// same list share one order. Each name becomes an enumerator, counting up from 0 for OP_DONE.
// Since its position is the number stored in program files, adding, removing or moving an entry
// shifts the meaning of files already built.
#define PRVM_OPCODE_ENUMERATOR(op) op,
// The fixed 16-bit type sets the size of a value of this enum.
enum prvm_opcode_t : std::uint16_t {
    // For example, OP_DIV is sixth and gets 5; OP_CALL0 to OP_CALL8 run from 51 to 59.
    PRVM_FOR_EACH_OPCODE(PRVM_OPCODE_ENUMERATOR)
    OP_COUNT                               // opcodes at or above this are unknown
};
#undef PRVM_OPCODE_ENUMERATOR
// Catches an entry added or lost, but not two earlier ones swapped, which leaves both numbers
// unchanged.
static_assert(OP_BITOR == 65 && OP_COUNT == 66);
