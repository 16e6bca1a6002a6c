// progsvm.h - the script VM's program record and the types that the loader,
// the entity and string stores, the interpreter and the builtins share.
#pragma once
#include <cstdint>

#include "core/common.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "vm/prvm_opcodes.h"
#include "world/world.h"

struct fsfile_t;
struct fssearchlist_t;
struct prvm_polygons_t;                    // the polygon-building state of the client's builtins
struct surface_vertex_cache_t;             // the posed vertices of the surface builtins
struct prvm_prog_t;

// Program file format.
constexpr int PROG_VERSION = 6;
constexpr std::uint16_t DEF_SAVEGLOBAL = 1u << 15;     // on a global: written to saved games

// Type codes of definitions (stored type with DEF_SAVEGLOBAL masked off).
enum etype_t : std::uint16_t {
    ev_void, ev_string, ev_float, ev_vector, ev_entity, ev_field, ev_function, ev_pointer,
    ev_count
};
// Cells a value of each type occupies.
constexpr int prvm_type_size[ev_count] = {1, 1, 1, 3, 1, 1, 1, 2};

// VM limits.
constexpr int PRVM_MAX_STACK_DEPTH = 1024;             // call_stack holds one spare frame beyond
constexpr int PRVM_LOCALSTACK_SIZE = 16384;            // cells
constexpr int PRVM_KNOWNSTRINGBASE = 0x40000000;       // first offset of the known-string table
constexpr int PRVM_MAX_OPENFILES = 256;
constexpr int PRVM_MAX_OPENSEARCHES = 128;
constexpr int PRVM_MAX_SKELETONS = 32768;
constexpr int PRVM_MAX_PARMS = 8;                      // parameters of a call or builtin
constexpr int PRVM_EDICT_PRIVATE_MIN = 24;             // bytes: the common head

// Engine-known name counts (the tables themselves are in prvm_edict.h).
constexpr int PRVM_NUM_FIELDOFFSETS = 194;
constexpr int PRVM_NUM_GLOBALOFFSETS = 137;
constexpr int PRVM_NUM_FUNCOFFSETS = 44;

// The three VMs, numbered as the console variables' script bindings number them.
constexpr int PRVM_SERVERPROG = 0;
constexpr int PRVM_CLIENTPROG = 1;
constexpr int PRVM_MENUPROG = 2;
constexpr int PRVM_PROG_MAX = 3;

// Fixed cells of the calling convention.
constexpr int OFS_NULL = 0;
constexpr int OFS_RETURN = 1;
constexpr int OFS_PARM0 = 4;                           // parameter n at OFS_PARM0 + 3n
constexpr int RESERVED_OFS = 28;                       // cells below the program's own globals

// One 32-bit cell of the globals or of an entity's fields.
union prvm_cell_t {
    float f;
    std::int32_t i;
    std::uint32_t u;
};
static_assert(sizeof(prvm_cell_t) == 4);

// On disk: fifteen little-endian int32 (parsed field by field, never cast).
struct progs_header_t {
    std::int32_t version, crc;
    std::int32_t ofs_statements, numstatements;
    std::int32_t ofs_globaldefs, numglobaldefs;
    std::int32_t ofs_fielddefs, numfielddefs;
    std::int32_t ofs_functions, numfunctions;
    std::int32_t ofs_strings, numstrings;
    std::int32_t ofs_globals, numglobals;
    std::int32_t entityfields;
};
static_assert(sizeof(progs_header_t) == 60);

struct progs_statement_t {                             // on disk: four little-endian u16
    std::uint16_t opcode, a, b, c;
};
static_assert(sizeof(progs_statement_t) == 8);

// A global or field definition, on disk and in memory.
struct progs_def_t {
    std::uint16_t type;                                // etype_t, DEF_SAVEGLOBAL in bit 15
    std::uint16_t ofs;                                 // global cell index or field cell offset
    std::int32_t s_name;                               // string offset
};
static_assert(sizeof(progs_def_t) == 8);

struct progs_function_t {                              // on disk: 36 bytes
    std::int32_t first_statement;                      // -n: builtin number n
    std::int32_t parm_start;
    std::int32_t locals;
    std::int32_t profile;                              // ignored
    std::int32_t s_name, s_file;
    std::int32_t numparms;
    std::uint8_t parm_size[PRVM_MAX_PARMS];
};
static_assert(sizeof(progs_function_t) == 36);

// A run-time statement: operands the opcode does not use, and jump_target of
// anything but IF, IFNOT and GOTO, hold -1.
struct prvm_statement_t {
    std::int32_t opcode;
    std::int32_t a, b, c;
    std::int32_t jump_target;                          // absolute statement index
};
static_assert(sizeof(prvm_statement_t) == 20);

struct prvm_function_t {
    std::int32_t first_statement = 0;                  // -n: builtin number n
    std::int32_t parm_start = 0;                       // first cell of parameters and locals
    std::int32_t locals = 0;                           // cells saved around a call
    double self_time = 0;                              // seconds in own statements (builtin: in it)
    double builtin_time = 0;                           // seconds in builtins it called directly
    double statement_count = 0;
    double builtin_cost = 0;
    double call_count = 0;
    double engine_time = 0;                            // seconds of runs the engine started here
    double total_time = 0;                             // inclusive totals, added by the outermost call
    double total_statements = 0;
    double total_builtin_cost = 0;
    std::int32_t active_calls = 0;                     // invocations now on the call stack
    std::int32_t s_name = 0, s_file = 0;
    std::int32_t numparms = 0;
    std::uint8_t parm_size[PRVM_MAX_PARMS] = {};
};
static_assert(sizeof(prvm_function_t) == 112);

// One frame of a VM's call stack.
struct prvm_frame_t {
    std::int32_t return_statement = 0;                 // the caller's CALL
    prvm_function_t *function = nullptr;               // the caller; none for an engine call
    double time_acc = 0, statement_acc = 0, builtin_acc = 0;
};

// Head of an entity's engine-private record; owners extend it up to
// edict_private_size bytes.
struct prvm_edict_private_t {
    std::int32_t free = 0;                             // 1 when free
    std::int32_t mark = 0;                             // leak-test reachability stage
    double freetime = 0;                               // host realtime of the last free or allocation, unrounded
    char *allocation_origin = nullptr;                 // owned; leak test only
};
static_assert(sizeof(prvm_edict_private_t) == PRVM_EDICT_PRIVATE_MIN);

struct model_t;

// A skeleton object of the skeleton builtins: one transform per bone of its model.
struct skeleton_t {
    const model_t *model = nullptr;
    mat4_t *relativetransforms = nullptr;              // num_bones transforms
    int num_bones = 0;                                 // the model's when made: a model reloaded in place may differ
};

// The start of the server's and the client's private records: the head, the
// entity's cached skeleton, which follows its skeletonindex, its place in its
// world's area grid and its rigid-body state.
struct prvm_edict_animprivate_t {
    prvm_edict_private_t head;
    const model_t *skeleton_model = nullptr;           // the model the cache was made for
    mat4_t *skeleton_bones = nullptr;                  // owned, in the VM's pool; none: pose from frames
    int skeleton_numbones = 0;                         // of skeleton_bones
    areagrid_link_t areagrid[AREAGRID_LINKS];          // cells, or the outside list in the first
    std::int32_t areagrid_marknumber = 0;              // the box query that last examined the entity
    float absmin[3] = {};                              // the box it was linked with
    float absmax[3] = {};
    edict_physics_t physics;
};

// An entity's handle: its number is its index in edicts. The handle never
// moves; what it points at moves when the store grows.
struct prvm_edict_t {
    prvm_edict_private_t *priv = nullptr;
    prvm_cell_t *fields = nullptr;                     // entity_fields cells in field_store
};
static_assert(sizeof(prvm_edict_t) == 16);

// Engine and script strings, reached by offsets from PRVM_KNOWNSTRINGBASE.
struct prvm_knownstrings_t {
    int maxknownstrings = 0;                           // slots allocated; grows by 128
    int numknownstrings = 0;                           // one past the highest slot ever used
    int firstfreeknownstring = 0;                      // no free slot lies below it
    const char **texts = nullptr;                      // null: a free slot
    unsigned char *owner_flags = nullptr;              // 0 engine-owned, 1 script-owned (table owns it)
    char **origins = nullptr;                          // allocation origins, leak test only
};

// The header's counts exactly as read.
struct prvm_file_counts_t {
    std::int32_t version, crc;
    std::int32_t numstatements, numglobaldefs, numfielddefs, numfunctions;
    std::int32_t numstrings, numglobals, entityfields;
};

using prvm_builtin_t = void (*)(prvm_prog_t *prog);

// The program record of one VM. Owners fill name, pool, limits, builtins and
// callbacks after PRVM_Prog_Init and before PRVM_LoadProgs.
struct prvm_prog_t {
    // Times, seconds.
    double starttime = 0;                              // host realtime when loading began
    double inittime = 0;                               // host realtime when loading ended
    double profiletime = 0;                            // System_RawTime of the last profile reset
    std::uint64_t loadnumber = 0;                      // distinct for every load of any program, from 1

    prvm_function_t *functions = nullptr;
    std::int32_t functions_covered = 0;
    const char *strings = nullptr;
    std::int32_t stringssize = 0;
    progs_def_t *fielddefs = nullptr;
    progs_def_t *globaldefs = nullptr;
    prvm_statement_t *statements = nullptr;

    std::int32_t entity_fields = 0;                    // cells per entity, appended fields included
    std::int32_t field_store_words = 0;                // entity_fields * entity_capacity

    prvm_file_counts_t file_counts = {};

    // In-memory counts; definitions and globals grow by the appended entries.
    std::int32_t numstatements = 0;
    std::int32_t numglobaldefs = 0;
    std::int32_t numfielddefs = 0;
    std::int32_t numfunctions = 0;
    std::int32_t numstrings = 0;
    std::int32_t numglobals = 0;

    std::int32_t *statement_linenums = nullptr;        // one per statement, or none
    std::int32_t *statement_columnnums = nullptr;
    double *statement_profile = nullptr;               // executions per statement
    std::int32_t statements_covered = 0;
    double *explicit_coverage = nullptr;               // explicit coverage hits per statement
    std::int32_t explicit_coverage_hits = 0;
    std::int32_t explicit_coverage_total = 0;

    prvm_cell_t *globals = nullptr;

    prvm_knownstrings_t knownstrings = {};

    memexpandablearray_t string_buffers = {};          // 32-byte records, 64 per block

    mempool_t *progs_mempool = nullptr;                // given by the owner; owns the loaded program

    const prvm_builtin_t *builtins = nullptr;
    std::int32_t numbuiltins = 0;
    std::int32_t argc = 0;                             // arguments of the current builtin call
    std::int32_t trace = 0;
    std::int32_t break_statement = 0;                  // -1: no breakpoint (set by PRVM_Prog_Reset)
    std::int32_t break_stack_index = 0;
    std::int32_t watch_global = 0;                     // cell index
    std::int32_t watch_global_type = 0;                // ev_void: none
    prvm_cell_t watch_global_value[3] = {};            // last value seen
    std::int32_t watch_edict = 0;
    std::int32_t watch_field = 0;                      // field offset
    std::int32_t watch_field_type = 0;                 // ev_void: none
    prvm_cell_t watch_field_value[3] = {};
    const char *activity_text = nullptr;               // what engine code is doing, for crash reports
    prvm_function_t *current_function = nullptr;
    std::int32_t current_statement = 0;
    prvm_frame_t call_stack[PRVM_MAX_STACK_DEPTH + 1] = {};
    std::int32_t call_depth = 0;
    prvm_cell_t local_stack[PRVM_LOCALSTACK_SIZE] = {};
    std::int32_t local_stack_used = 0;

    std::uint16_t filecrc = 0;                         // CRC16_Block of the whole program file

    fsfile_t *open_files[PRVM_MAX_OPENFILES] = {};
    const char *open_files_origin[PRVM_MAX_OPENFILES] = {};
    fssearchlist_t *open_searches[PRVM_MAX_OPENSEARCHES] = {};
    const char *open_searches_origin[PRVM_MAX_OPENSEARCHES] = {};

    // Per-VM state of the shared builtins.
    skeleton_t *skeletons[PRVM_MAX_SKELETONS] = {};
    prvm_polygons_t *polygons = nullptr;
    surface_vertex_cache_t *surface_cache = nullptr;   // in the VM's pool; made on first use

    msgbuffer_t tempstringsbuf = {};

    // Entity store: reserved_edicts < num_edicts <= entity_capacity <= limit_edicts.
    std::int32_t num_edicts = 0;                       // one past the highest number handed out
    std::int32_t entity_capacity = 0;                  // entities with private records and field cells
    std::int32_t limit_edicts = 0;                     // edicts always has this many handles
    std::int32_t reserved_edicts = 0;                  // the highest reserved number
    prvm_edict_t *edicts = nullptr;
    prvm_cell_t *field_store = nullptr;
    unsigned char *edict_private = nullptr;            // entity_capacity records of edict_private_size
    std::int32_t edict_private_size = 0;

    // Where the program keeps the engine-known names (prvm_edict.h): -1, -1, 0 when absent.
    std::int32_t fieldoffsets[PRVM_NUM_FIELDOFFSETS] = {};
    std::int32_t globaloffsets[PRVM_NUM_GLOBALOFFSETS] = {};
    std::int32_t funcoffsets[PRVM_NUM_FUNCOFFSETS] = {};
    std::int32_t allow_world_writes = 0;               // non-zero: stores into world fields are silent
    std::int32_t load_into_world = 0;                  // non-zero: the next entity-text block fills the world entity
    std::int32_t load_outside_downloads = 0;           // non-zero: the program file never comes from a pack under "dlcache/"

    const char *name = nullptr;                        // "server", "client" or "menu"
    std::int32_t flags = 0;                            // PRVM_OP_STATE: the STATE opcode is allowed
    const char *extensionstring = nullptr;             // extension names separated by single blanks
    std::int32_t loaded = 0;
    std::int32_t leaktest_active = 0;

    // Callbacks, in slot order.
    void (*begin_increase_edicts)(prvm_prog_t *prog) = nullptr;     // before the entity arrays move
    void (*end_increase_edicts)(prvm_prog_t *prog) = nullptr;       // after; re-link what points in
    void (*init_edict)(prvm_prog_t *prog, prvm_edict_t *edict) = nullptr;
    void (*free_edict)(prvm_prog_t *prog, prvm_edict_t *edict) = nullptr;
    void (*count_edicts)(prvm_prog_t *prog) = nullptr;
    int (*load_edict)(prvm_prog_t *prog, prvm_edict_t *edict) = nullptr;    // 0 drops the entity
    void (*init_cmd)(prvm_prog_t *prog) = nullptr;
    void (*reset_cmd)(prvm_prog_t *prog) = nullptr;
    // Never returns to its caller.
    void (*error_callback)(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2))) = nullptr;
    void (*execute_program)(prvm_prog_t *prog, int fnum, const char *errormessage) = nullptr;
};

constexpr std::int32_t PRVM_OP_STATE = 1;              // bit of prvm_prog_t::flags

// The three records, indexed by PRVM_SERVERPROG, PRVM_CLIENTPROG, PRVM_MENUPROG.
extern prvm_prog_t prvm_prog_list[PRVM_PROG_MAX];
