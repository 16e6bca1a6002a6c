// prvm_builtins.h - the builtin tables of the server, client and menu VMs and
// their extension-name lists: the numbering that compiled programs call by.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "vm/progsvm.h"

// A named slot of a table. Its function stays null until that builtin is
// built; until then the slot answers as an empty one ("No such builtin").
struct prvm_builtin_slot_t {
    int number;
    const char *name;
    prvm_builtin_t function;
};

constexpr int svvm_numbuiltins = 644;
constexpr int clvm_numbuiltins = 644;
constexpr int mvm_numbuiltins = 645;

// Slot n holds builtin number n, null when empty: what the VM records point at.
extern const std::array<prvm_builtin_t, svvm_numbuiltins> svvm_builtins;
extern const std::array<prvm_builtin_t, clvm_numbuiltins> clvm_builtins;
extern const std::array<prvm_builtin_t, mvm_numbuiltins> mvm_builtins;

// The named slots in increasing number, the one source of the tables above.
extern const std::span<const prvm_builtin_slot_t> svvm_builtin_slots;
extern const std::span<const prvm_builtin_slot_t> clvm_builtin_slots;
extern const std::span<const prvm_builtin_slot_t> mvm_builtin_slots;

// Extension names, each followed by one blank but the last: the server and
// client VMs share the first list.
extern const char vm_sv_extensions[];
extern const char vm_m_extensions[];

// Whether named slots increase strictly from 1 and stay below the slot count;
// each table asserts it of its list at compile time.
template <std::size_t R>
consteval bool PRVM_BuiltinSlotsValid(const prvm_builtin_slot_t (&slots)[R], int count)
{
    int previous = 0;
    for (const prvm_builtin_slot_t &slot : slots) {
        if (slot.number <= previous || slot.number >= count || !slot.name)
            return false;
        previous = slot.number;
    }
    return true;
}

// The dense table that a list of named slots makes.
template <std::size_t N, std::size_t R>
consteval std::array<prvm_builtin_t, N> PRVM_BuiltinTable(const prvm_builtin_slot_t (&slots)[R])
{
    std::array<prvm_builtin_t, N> table{};
    for (const prvm_builtin_slot_t &slot : slots)
        table[slot.number] = slot.function;
    return table;
}
