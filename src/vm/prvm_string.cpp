// prvm_string.cpp - string offsets of the script VMs: constant, temporary,
// engine and script strings, and the leak report.
#include "vm/prvm_string.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

// Turns the integer offsets that script values carry into texts and back. Offsets below
// stringssize index the constant strings, the next ones index the temporary buffer, and those from
// PRVM_KNOWNSTRINGBASE up name slots of a table of text pointers. PRVM_GetString decodes an
// offset; the setters and PRVM_AllocString hand offsets out, and PRVM_FreeString takes
// script-owned ones back. The table and its pointer index must change together: a slot enters the
// index after its text is set and leaves it before the text is cleared. The leak test then
// compares what is still allocated with what globals and entity fields refer to.
constexpr int PRVM_KNOWNSTRINGS_GROWTH = 128;           // slots added to the table at a time
constexpr int PRVM_TEMPSTRINGS_MINSIZE = 65536;         // bytes of the first temporary buffer
// A need that reaches this many bytes is refused before PRVM_SetTempString starts doubling, which
// also keeps the doubled size inside an int.
constexpr std::int64_t PRVM_TEMPSTRINGS_LIMIT = 268435456;

// The table's texts block holds, behind its maxknownstrings text pointers, an
// index of the slots by text pointer, so that registering an engine text costs
// no scan of the table: open-addressed buckets (linear probing), each -1 or a
// slot whose text is not null, one bucket per such slot. There are at least
// twice as many buckets as slots, so probes stay short; keeping the index in
// the same block makes it grow, and go with the pool, together with the texts.
struct prvm_stringindex_t {
    std::int32_t *buckets;
    std::uint32_t mask;                                 // bucket count - 1
    int shift;                                          // 64 - log2(bucket count)
};

// The result must be a power of two, because PRVM_Index derives both a mask and a shift from it.
// For 128 slots this gives 256 buckets; for 384 slots, 768 is rounded up to 1024.
static std::uint32_t PRVM_IndexBucketCount(int maxknownstrings)
{
    return std::bit_ceil(static_cast<std::uint32_t>(maxknownstrings) * 2);
}

// Computes a view into the texts block and stores nothing, so a view taken before
// PRVM_GrowKnownStrings is stale afterwards. It needs a table that has grown at least once. With
// 128 slots the count is 256, the mask 255 and the shift 64 - 8 = 56.
static prvm_stringindex_t PRVM_Index(const prvm_knownstrings_t &table)
{
    const std::uint32_t count = PRVM_IndexBucketCount(table.maxknownstrings);
    return {reinterpret_cast<std::int32_t *>(table.texts + table.maxknownstrings), count - 1,
            64 - std::countr_zero(count)};
}

static std::uint32_t PRVM_IndexHome(const prvm_stringindex_t &index, const char *text)
{
    // Fibonacci hashing: the top bits of the product mix every bit of the address.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
    // The product is formed before the shift. With a shift of 56 the top 8 bits remain, a bucket
    // from 0 to 255.
    return static_cast<std::uint32_t>(bits * 0x9e3779b97f4a7c15ull >> index.shift);
}

// The lowest slot holding the text, or -1.
static int PRVM_IndexFind(const prvm_knownstrings_t &table, const char *text)
{
    // Until the first growth there is no block, hence no index to probe.
    if (!table.texts)
        return -1;
    const prvm_stringindex_t index = PRVM_Index(table);
    int lowest = -1;
    // The walk ends at an empty bucket, which exists because at most half of the buckets are in
    // use.
    for (std::uint32_t b = PRVM_IndexHome(index, text); index.buckets[b] >= 0; b = (b + 1) & index.mask) {
        const int slot = index.buckets[b];
        // Several slots can hold the same pointer, since PRVM_ChangeEngineString does not look for
        // an existing one. The whole probe run is therefore read instead of stopping at the first
        // match.
        if (table.texts[slot] == text && (lowest < 0 || slot < lowest))
            lowest = slot;
    }
    return lowest;
}

// Adds a slot whose text has just been set.
static void PRVM_IndexInsert(prvm_knownstrings_t &table, int slot)
{
    const prvm_stringindex_t index = PRVM_Index(table);
    std::uint32_t b = PRVM_IndexHome(index, table.texts[slot]);
    // Takes the first empty bucket from the home position on, without looking for another slot
    // with the same text.
    while (index.buckets[b] >= 0)
        b = (b + 1) & index.mask;
    index.buckets[b] = slot;
}

// Removes a slot while it still holds the text it was indexed by, shifting
// later entries of the probe run back so that no lookup stops short.
static void PRVM_IndexRemove(prvm_knownstrings_t &table, int slot)
{
    const prvm_stringindex_t index = PRVM_Index(table);
    std::uint32_t hole = PRVM_IndexHome(index, table.texts[slot]);
    // Compares slot numbers, not texts, because two slots may share a pointer. Nothing stops this
    // walk at an empty bucket, so the slot must be in the index; callers make sure that its text
    // is not null first.
    while (index.buckets[hole] != slot)
        hole = (hole + 1) & index.mask;
    for (std::uint32_t b = (hole + 1) & index.mask; index.buckets[b] >= 0; b = (b + 1) & index.mask) {
        const std::uint32_t home = PRVM_IndexHome(index, table.texts[index.buckets[b]]);
        // An entry may fill the hole unless its home lies after the hole, where a lookup starting
        // at that home would miss it. Masking the differences makes them distances around the
        // ring. With the hole at 5 and an entry at 7, home 4 gives 3 >= 2, so it moves and 7
        // becomes the hole; home 6 gives 1 < 2, so it stays.
        if (((b - home) & index.mask) >= ((b - hole) & index.mask)) {
            index.buckets[hole] = index.buckets[b];
            hole = b;
        }
    }
    // The last hole ends the run. Every entry behind it that needed a bucket nearer its home has
    // been moved by now.
    index.buckets[hole] = -1;
}

// Adds room for PRVM_KNOWNSTRINGS_GROWTH slots and rebuilds the index. The texts go to a fresh
// block because the index begins right behind the last text pointer, so its place and size both
// change with the slot count.
static void PRVM_GrowKnownStrings(prvm_prog_t *prog)
{
    prvm_knownstrings_t &table = prog->knownstrings;
    const int oldmax = table.maxknownstrings;
    const int newmax = oldmax + PRVM_KNOWNSTRINGS_GROWTH;
    const std::size_t textbytes = static_cast<std::size_t>(newmax) * sizeof(*table.texts);
    auto *texts = static_cast<const char **>(Mem_Alloc(
        prog->progs_mempool, nullptr, textbytes + PRVM_IndexBucketCount(newmax) * sizeof(std::int32_t)));
    if (table.texts) {
        std::copy_n(table.texts, table.numknownstrings, texts);
        Mem_Free(table.texts);
    }
    table.texts = texts;
    table.maxknownstrings = newmax;
    // The side arrays run parallel to the texts and must have the same capacity, as
    // PRVM_NewKnownString writes the same slot in each of them.
    table.owner_flags = static_cast<unsigned char *>(Mem_Alloc(prog->progs_mempool, table.owner_flags, newmax));
    // Origins exist only under the leak test; elsewhere a null origins pointer is the sign that
    // none are recorded.
    if (prog->leaktest_active)
        table.origins = static_cast<char **>(
            Mem_Alloc(prog->progs_mempool, table.origins, static_cast<std::size_t>(newmax) * sizeof(*table.origins)));
    // Taken after texts and maxknownstrings are updated, since the view is computed from both.
    const prvm_stringindex_t index = PRVM_Index(table);
    // Empty has to be written as -1, because a bucket of 0 would name slot 0.
    std::fill_n(index.buckets, index.mask + 1, -1);
    for (int slot = 0; slot < table.numknownstrings; slot++)
        if (table.texts[slot])
            PRVM_IndexInsert(table, slot);
}

// The lowest free slot, else a new one; the table owns an origin given here.
static int PRVM_NewKnownString(prvm_prog_t *prog, const char *text, unsigned char owner, char *origin)
{
    prvm_knownstrings_t &table = prog->knownstrings;
    // The search starts at a hint that PRVM_FreeString lowers. If the hint is 5 and slot 2 is
    // freed, the next string takes slot 2 and sets the hint to 3; the one after that walks up over
    // the slots in use.
    int slot = table.firstfreeknownstring;
    while (slot < table.numknownstrings && table.texts[slot])
        slot++;
    if (slot == table.numknownstrings) {
        // Growth comes before the count rises, so the rebuilt index leaves the new slot out and
        // the insertion at the end adds it once.
        if (slot == table.maxknownstrings)
            PRVM_GrowKnownStrings(prog);
        table.numknownstrings++;
    }
    table.firstfreeknownstring = slot + 1;
    table.texts[slot] = text;
    table.owner_flags[slot] = owner;
    if (table.origins)
        table.origins[slot] = origin;
    // Must follow the assignment of the text, whose address decides the bucket.
    PRVM_IndexInsert(table, slot);
    return PRVM_KNOWNSTRINGBASE + slot;
}

// Tells that the slot number is in range, not that the slot is in use: a freed slot passes too, so
// callers that need a text test it themselves.
static bool PRVM_IsKnownString(const prvm_prog_t *prog, int num)
{
    return num >= PRVM_KNOWNSTRINGBASE && num - PRVM_KNOWNSTRINGBASE < prog->knownstrings.numknownstrings;
}

// Compares addresses as integers, because ordering pointers into unrelated blocks is not defined
// by the language. The first test keeps the subtraction from wrapping, and a length of 0 matches
// nothing.
static bool PRVM_PointerIn(const void *p, const void *start, std::size_t length)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    return at >= begin && at - begin < length;
}

const char *PRVM_GetString(prvm_prog_t *prog, int num)
{
    if (num < 0) {
        VM_Warning(prog, "PRVM_GetString: Invalid string offset (%i < 0)\n", num);
        return "";
    }
    // Offset 0 lands here too when there are constant strings, so the null string reads as
    // whatever text starts that area.
    if (num < prog->stringssize)
        return prog->strings + num;
    const msgbuffer_t &temp = prog->tempstringsbuf;
    // The sum is made in 64 bits so that it cannot overflow. The range is the buffer's capacity,
    // not its filled part, so that a stale temporary offset gets its own warning: with stringssize
    // 1000, maxsize 65536 and cursize 200, offset 1150 reads position 150, while 1250 is position
    // 250 and gives "".
    if (static_cast<std::int64_t>(num) <= static_cast<std::int64_t>(prog->stringssize) + temp.maxsize) {
        const int pos = num - prog->stringssize;
        if (pos < temp.cursize)
            return reinterpret_cast<const char *>(temp.data) + pos;
        VM_Warning(prog, "PRVM_GetString: Invalid temp-string offset (%i >= %i prog->tempstringsbuf.cursize)\n", pos,
                   temp.cursize);
        return "";
    }
    if (num >= PRVM_KNOWNSTRINGBASE) {
        const prvm_knownstrings_t &table = prog->knownstrings;
        const int slot = num - PRVM_KNOWNSTRINGBASE;
        if (slot >= table.numknownstrings) {
            VM_Warning(prog, "PRVM_GetString: Invalid zone-string offset (%i >= %i)\n", slot, table.numknownstrings);
            return "";
        }
        // Freed slots keep their number until reused, so an offset held too long shows up here as
        // long as no new string has taken the slot.
        if (!table.texts[slot]) {
            VM_Warning(prog, "PRVM_GetString: Invalid zone-string offset (%i has been freed)\n", slot);
            return "";
        }
        return table.texts[slot];
    }
    // Reached by offsets that lie above the temporary buffer's capacity but below
    // PRVM_KNOWNSTRINGBASE.
    VM_Warning(prog, "PRVM_GetString: Invalid constant-string offset (%i >= %i prog->stringssize)\n", num,
               prog->stringssize);
    return "";
}

int PRVM_SetEngineString(prvm_prog_t *prog, const char *s)
{
    if (!s)
        return 0;
    // The string area's end itself counts: it is where an empty text would lie.
    if (PRVM_PointerIn(s, prog->strings, static_cast<std::size_t>(prog->stringssize) + 1))
        prog->error_callback("PRVM_SetEngineString: s in prog->strings area");
    const msgbuffer_t &temp = prog->tempstringsbuf;
    // Tested before the table, because a slot pointing into this buffer would dangle once the
    // buffer moves. An offset relative to the buffer stays right across a move.
    if (PRVM_PointerIn(s, temp.data, static_cast<std::size_t>(temp.maxsize)))
        return prog->stringssize + static_cast<int>(reinterpret_cast<const unsigned char *>(s) - temp.data);
    // Matches by address, not by content: equal texts at two addresses get two slots, and passing
    // the same pointer again gives the same offset.
    const int slot = PRVM_IndexFind(prog->knownstrings, s);
    if (slot >= 0)
        return PRVM_KNOWNSTRINGBASE + slot;
    if (developer_insane.integer)
        Con_DevPrintf("new engine string %p = \"%s\"\n", static_cast<const void *>(s), s);
    // Owner 0 makes PRVM_FreeString refuse the slot, and the leak test passes it over.
    return PRVM_NewKnownString(prog, s, 0, nullptr);
}

const char *PRVM_ChangeEngineString(prvm_prog_t *prog, int num, const char *s)
{
    if (!PRVM_IsKnownString(prog, num))
        prog->error_callback("PRVM_ChangeEngineString: s is not an engine string");
    prvm_knownstrings_t &table = prog->knownstrings;
    const int slot = num - PRVM_KNOWNSTRINGBASE;
    const char *old = table.texts[slot];
    // The index finds the slot through the address of its text, so the removal must happen while
    // the old pointer is still in place.
    if (old)
        PRVM_IndexRemove(table, slot);
    // The offset that scripts hold stays the same and now yields the new text. With null,
    // PRVM_GetString warns and gives "" for it.
    table.texts[slot] = s;
    if (s)
        PRVM_IndexInsert(table, slot);
    return old;
}

int PRVM_SetTempString(prvm_prog_t *prog, const char *s)
{
    if (!s)
        return 0;
    msgbuffer_t &temp = prog->tempstringsbuf;
    // The terminator is counted, since the stored strings lie back to back and are read as C
    // strings.
    const std::size_t size = std::strlen(s) + 1;
    if (developer_insane.integer)
        Con_DevPrintf("PRVM_SetTempString: cursize %i, size %i\n", temp.cursize, static_cast<int>(size));
    const std::uint64_t needed = static_cast<std::uint64_t>(temp.cursize) + size;
    if (needed > static_cast<std::uint64_t>(temp.maxsize)) {
        if (needed >= static_cast<std::uint64_t>(PRVM_TEMPSTRINGS_LIMIT))
            prog->error_callback("PRVM_SetTempString: ran out of tempstring memory!  (refusing to grow tempstring "
                                 "buffer over 256MB, cursize %i, size %i)\n",
                                 temp.cursize, static_cast<int>(size));
        // Doubles from the present size, or from the minimum for a first buffer. With cursize
        // 65000 and size 1000, 66000 bytes are needed and 65536 becomes 131072. As needed is below
        // the limit here, the last doubling stays under twice that limit and fits an int.
        int newmax = std::max(temp.maxsize, PRVM_TEMPSTRINGS_MINSIZE);
        while (static_cast<std::uint64_t>(newmax) < needed)
            newmax *= 2;
        // A temporary string copied again must survive the move of its buffer.
        const bool inside = PRVM_PointerIn(s, temp.data, static_cast<std::size_t>(temp.cursize));
        const std::ptrdiff_t pos = inside ? reinterpret_cast<const unsigned char *>(s) - temp.data : 0;
        Con_DevPrintf("PRVM_SetTempString: enlarging tempstrings buffer (%iKB -> %iKB)\n", temp.maxsize / 1024,
                      newmax / 1024);
        temp.data = static_cast<unsigned char *>(Mem_Alloc(prog->progs_mempool, temp.data, newmax));
        temp.maxsize = newmax;
        if (inside)
            s = reinterpret_cast<const char *>(temp.data) + pos;
    }
    // The offset is taken before cursize advances, so it names the first byte of the copy.
    const int num = prog->stringssize + temp.cursize;
    std::memcpy(temp.data + temp.cursize, s, size);
    temp.cursize += static_cast<int>(size);
    return num;
}

int PRVM_AllocString(prvm_prog_t *prog, std::size_t length, char **pointer)
{
    *pointer = nullptr;
    if (!length)
        return 0;
    *pointer = static_cast<char *>(Mem_Alloc(prog->progs_mempool, nullptr, length));
    // Owner 1 marks the text as one that PRVM_FreeString may release. The origin passes to the
    // table, which frees it together with the text.
    return PRVM_NewKnownString(prog, *pointer, 1, PRVM_AllocationOrigin(prog));
}

void PRVM_FreeString(prvm_prog_t *prog, int num)
{
    if (num == 0)
        prog->error_callback("PRVM_FreeString: attempt to free a NULL string");
    if (num > 0 && num < prog->stringssize)
        prog->error_callback("PRVM_FreeString: attempt to free a constant string");
    // Negative and temporary offsets end up here, as both lie below PRVM_KNOWNSTRINGBASE.
    if (!PRVM_IsKnownString(prog, num))
        prog->error_callback("PRVM_FreeString: invalid string offset %i", num);
    prvm_knownstrings_t &table = prog->knownstrings;
    const int slot = num - PRVM_KNOWNSTRINGBASE;
    if (!table.texts[slot])
        prog->error_callback("PRVM_FreeString: attempt to free a non-existent or already freed string");
    if (!table.owner_flags[slot])
        prog->error_callback("PRVM_FreeString: attempt to free a string owned by the engine");
    // Comes before the text is cleared, because PRVM_IndexRemove locates the bucket from the
    // pointer still stored in the slot.
    PRVM_IndexRemove(table, slot);
    Mem_Free(const_cast<char *>(table.texts[slot]));
    if (table.origins && table.origins[slot]) {
        Mem_Free(table.origins[slot]);
        table.origins[slot] = nullptr;
    }
    table.texts[slot] = nullptr;
    table.owner_flags[slot] = 0;
    // Keeps the hint at or below the freed slot, so the next new string can reuse it.
    table.firstfreeknownstring = std::min(table.firstfreeknownstring, slot);
}

enum prvm_leakvm_t { PRVM_LEAK_SERVER, PRVM_LEAK_CLIENT, PRVM_LEAK_MENU };

// Identifies the VM by its place in prvm_prog_list; a program that is neither the server's nor the
// client's counts as the menu.
static prvm_leakvm_t PRVM_LeakVM(const prvm_prog_t *prog)
{
    if (prog == &prvm_prog_list[PRVM_SERVERPROG])
        return PRVM_LEAK_SERVER;
    return prog == &prvm_prog_list[PRVM_CLIENTPROG] ? PRVM_LEAK_CLIENT : PRVM_LEAK_MENU;
}

static bool PRVM_IsDefOfType(const progs_def_t &def, etype_t type)
{
    // The type word can carry the DEF_SAVEGLOBAL flag, which has to be masked off before
    // comparing.
    return (def.type & ~DEF_SAVEGLOBAL) == type;
}

// The classname, blank-framed, occurs in the blank-framed ignore list.
static bool PRVM_LeakIgnoredClassname(prvm_prog_t *prog, prvm_edict_t *edict)
{
    const std::string list = std::string(" ") + prvm_leaktest_ignore_classnames.string + " ";
    // The blanks on both sides force whole-word matches: with the list "foo bar", the name foo is
    // found as " foo " but fo is not.
    const std::string name =
        std::string(" ") + PRVM_GetString(prog, PRVM_EdictField(prog, edict, PRVM_FIELD_classname)->i) + " ";
    return list.find(name) != std::string::npos;
}

// Entities that are alive by themselves: reserved, made before the program
// finished loading, or (server and client) doing something visible.
static bool PRVM_LeakIsSeed(prvm_prog_t *prog, prvm_edict_t *edict, prvm_leakvm_t vm)
{
    if (PRVM_NUM_FOR_EDICT(prog, edict) <= prog->reserved_edicts || prog->inittime >= edict->priv->freetime)
        return true;
    if (vm == PRVM_LEAK_MENU)
        return false;
    const auto field = [&](prvm_knownfield_t f) { return PRVM_EdictField(prog, edict, f); };
    // The test for visible activity differs by VM: solid on the server, entnum on the client.
    if ((vm == PRVM_LEAK_SERVER ? field(PRVM_FIELD_solid)->f : field(PRVM_FIELD_entnum)->f) != 0)
        return true;
    if (field(PRVM_FIELD_modelindex)->f != 0 || field(PRVM_FIELD_effects)->f != 0)
        return true;
    // A think function alone is not enough; it must also be scheduled, with nextthink above 0.
    if (field(PRVM_FIELD_think)->i != 0 && field(PRVM_FIELD_nextthink)->f > 0)
        return true;
    if (vm == PRVM_LEAK_SERVER && field(PRVM_FIELD_takedamage)->f != 0)
        return true;
    return PRVM_LeakIgnoredClassname(prog, edict);
}

// Whether entity k leads to entity e: by one of k's entity fields, or on the
// server with target links followed, by k's target naming e's targetname.
static bool PRVM_LeakReaches(prvm_prog_t *prog, prvm_edict_t *k, prvm_edict_t *e, const char *targetname)
{
    if (targetname && !std::strcmp(PRVM_GetString(prog, PRVM_EdictField(prog, k, PRVM_FIELD_target)->i), targetname))
        return true;
    // Entity fields store entity numbers, not pointers, so the comparison is made on numbers.
    const int number = PRVM_NUM_FOR_EDICT(prog, e);
    for (int i = 0; i < prog->numfielddefs; i++) {
        const progs_def_t &def = prog->fielddefs[i];
        if (PRVM_IsDefOfType(def, ev_entity) && k->fields[def.ofs].i == number)
            return true;
    }
    return false;
}

// Marks what the globals and the seed entities reach, stage by stage; returns
// the number of the stage that reached nothing.
static int PRVM_LeakMarkReachable(prvm_prog_t *prog)
{
    const prvm_leakvm_t vm = PRVM_LeakVM(prog);
    for (int n = 0; n < prog->num_edicts; n++) {
        prvm_edict_t *edict = prog->edicts + n;
        // Mark 0 means not reached, 1 a seed or an entity held by a global, and higher values the
        // stage that found it plus 1.
        if (!edict->priv->free)
            edict->priv->mark = PRVM_LeakIsSeed(prog, edict, vm) ? 1 : 0;
    }
    for (int i = 0; i < prog->numglobaldefs; i++) {
        const progs_def_t &def = prog->globaldefs[i];
        if (!PRVM_IsDefOfType(def, ev_entity))
            continue;
        const int number = prog->globals[def.ofs].i;
        // A number beyond the capacity is reported and skipped, since there is no entity to mark.
        if (number >= prog->entity_capacity)
            Con_Printf("Invalid entity reference from global %s.\n", PRVM_GetString(prog, def.s_name));
        else
            PRVM_EDICT_NUM(prog, number)->priv->mark = 1;
    }
    const bool follow = vm == PRVM_LEAK_SERVER && prvm_leaktest_follow_targetname.integer;
    for (int stage = 1;; stage++) {
        bool reached = false;
        for (int n = 0; n < prog->num_edicts; n++) {
            prvm_edict_t *e = prog->edicts + n;
            if (e->priv->free || e->priv->mark)
                continue;
            const char *targetname =
                follow ? PRVM_GetString(prog, PRVM_EdictField(prog, e, PRVM_FIELD_targetname)->i) : nullptr;
            // An empty targetname would equal the empty target of unrelated entities and link
            // them, so it is treated as absent.
            if (targetname && !*targetname)
                targetname = nullptr;
            for (int j = 0; j < prog->num_edicts; j++) {
                prvm_edict_t *k = prog->edicts + j;
                // Marks below the current stage are skipped, because an earlier stage has already
                // followed their links. Entities marked during this pass count at once: with 1 ->
                // 2 -> 3 and 1 a seed, stage 1 reaches both 2 and 3, whereas 3 -> 2 -> 1 with 3 a
                // seed needs a second stage for 1. An entity that refers to itself is not kept
                // alive by that.
                if (j != n && k->priv->mark >= stage && PRVM_LeakReaches(prog, k, e, targetname)) {
                    e->priv->mark = stage + 1;
                    reached = true;
                    break;
                }
            }
        }
        // The loop must end, as each stage that continues has marked at least one more entity.
        if (!reached)
            return stage;
    }
}

// The strings that the table allocated for the script and that no string
// global or field of an entity in use holds; true when any was reported.
static bool PRVM_LeakTestStrings(prvm_prog_t *prog)
{
    const prvm_knownstrings_t &table = prog->knownstrings;
    if (!table.origins)
        return false;
    // One flag for each slot; the extra element keeps the size above zero when the table is empty.
    auto *referenced = static_cast<bool *>(Mem_Alloc(temp_pool, nullptr, table.numknownstrings + 1));
    // Offsets of constant and temporary strings fail the range test and are ignored.
    const auto reference = [&](int num) {
        if (PRVM_IsKnownString(prog, num))
            referenced[num - PRVM_KNOWNSTRINGBASE] = true;
    };
    for (int i = 0; i < prog->numglobaldefs; i++)
        if (PRVM_IsDefOfType(prog->globaldefs[i], ev_string))
            reference(prog->globals[prog->globaldefs[i].ofs].i);
    for (int n = 0; n < prog->num_edicts; n++) {
        const prvm_edict_t *edict = prog->edicts + n;
        if (edict->priv->free)
            continue;
        for (int i = 0; i < prog->numfielddefs; i++)
            if (PRVM_IsDefOfType(prog->fielddefs[i], ev_string))
                reference(edict->fields[prog->fielddefs[i].ofs].i);
    }
    bool leaked = false;
    // Engine strings have owner flag 0 and are left out, as are strings without a recorded origin.
    for (int slot = 0; slot < table.numknownstrings; slot++)
        if (table.texts[slot] && table.owner_flags[slot] && table.origins[slot] && !referenced[slot]) {
            Con_Printf("Unreferenced string found!\n  Value: %s\n  Origin: %s\n", table.texts[slot],
                       table.origins[slot]);
            leaked = true;
        }
    Mem_Free(referenced);
    return leaked;
}

// Handles of the builtins still open; true when any was reported.
static bool PRVM_LeakTestHandles(prvm_prog_t *prog)
{
    bool leaked = false;
    const std::size_t buffers = Mem_ExpandableArray_IndexRange(&prog->string_buffers);
    for (std::size_t i = 0; i < buffers; i++) {
        const auto *buffer =
            static_cast<const vm_stringbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, i));
        // The index range can contain entries without a record, so the pointer is tested before
        // its origin.
        if (buffer && buffer->origin) {
            Con_Printf("Open string buffer handle found!\n  Allocated at: %s\n", buffer->origin);
            leaked = true;
        }
    }
    for (int i = 0; i < PRVM_MAX_OPENFILES; i++)
        if (prog->open_files[i] && prog->open_files_origin[i]) {
            Con_Printf("Open file handle found!\n  Allocated at: %s\n", prog->open_files_origin[i]);
            leaked = true;
        }
    for (int i = 0; i < PRVM_MAX_OPENSEARCHES; i++)
        if (prog->open_searches[i] && prog->open_searches_origin[i]) {
            Con_Printf("Open search handle found!\n  Allocated at: %s\n", prog->open_searches_origin[i]);
            leaked = true;
        }
    return leaked;
}

void PRVM_LeakTest(prvm_prog_t *prog)
{
    if (!prog->leaktest_active)
        return;
    bool leaked = PRVM_LeakTestStrings(prog);
    // The marking happens inside this argument, so the entity report below depends on this line:
    // without it no entity would be marked and those still in use would be reported as
    // unreferenced.
    Con_DevPrintf("leak check used %d stages to find all references\n", PRVM_LeakMarkReachable(prog) + 1);
    for (int n = 0; n < prog->num_edicts; n++) {
        prvm_edict_t *edict = prog->edicts + n;
        if (edict->priv->free || edict->priv->mark || !edict->priv->allocation_origin)
            continue;
        Con_Printf("Unreferenced edict found!\n  Allocated at: %s\n", edict->priv->allocation_origin);
        PRVM_ED_Print(prog, edict, nullptr);
        Con_Print("\n");
        leaked = true;
    }
    // Returns the marks to 0 once the report no longer needs them.
    for (int n = 0; n < prog->num_edicts; n++)
        if (!prog->edicts[n].priv->free)
            prog->edicts[n].priv->mark = 0;
    // The |= runs the handle test even when a leak was already found, so its reports are printed
    // as well.
    leaked |= PRVM_LeakTestHandles(prog);
    if (!leaked)
        Con_Print("Congratulations. No leaks found.\n");
}
