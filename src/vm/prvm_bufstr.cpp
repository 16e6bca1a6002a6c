// prvm_bufstr.cpp - the string-buffer store of a VM and its builtins.
#include "vm/prvm_bufstr.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/common_text.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_files.h"
#include "vm/prvm_string.h"

// Keeps a VM's numbered string buffers and runs the builtins that work on them. A builtin turns
// its script parameter into a record with BufStr_Parm, which warns and yields null for a bad
// number, and then works on that record's slot array. BufStr_Set does the single-slot stores, and
// BufStr_Expand and BufStr_Shrink size the array around it; copying and cvar listing build a whole
// new array instead. A null slot is a hole, which differs from a stored empty string, and
// num_strings is one past the last slot in use. The search builtins share one matcher, set up once
// per call.
constexpr std::size_t BUFSTR_LINE_LENGTH = 16383;

// Match modes of bufstr_find and matchpattern; any other value is a wildcard.
enum bufstr_match_t {
    // BufStr_MatcherInit replaces this value with one of the modes below before the first
    // comparison.
    BUFSTR_MATCH_AUTO = 0,
    BUFSTR_MATCH_WHOLE = 1,
    BUFSTR_MATCH_LEFT = 2,
    BUFSTR_MATCH_RIGHT = 3,
    BUFSTR_MATCH_MIDDLE = 4,
    BUFSTR_MATCH_PATTERN = 5,
};

// Deleter that lets a unique_ptr own an open file, so VM_buf_loadfile closes it on each way out.
struct bufstr_fileclose_t {
    void operator()(fsfile_t *file) const { FS_Close(file); }
};

// Parameter n truncated toward zero; out-of-range values saturate and NaN is 0.
static int BufStr_ParmInt(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

// Looks a buffer up without warning. A negative number is turned away first, since the cast to
// size_t would make it a huge index.
static vm_stringbuffer_t *BufStr_At(prvm_prog_t *prog, int number)
{
    if (number < 0)
        return nullptr;
    return static_cast<vm_stringbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, std::size_t(number)));
}

// A record's number: the first number of the sub-array holding it plus its
// slot there, found without visiting the other buffers.
static int BufStr_Number(const prvm_prog_t *prog, const vm_stringbuffer_t *stringbuffer)
{
    const memexpandablearray_t &store = prog->string_buffers;
    const auto address = reinterpret_cast<std::uintptr_t>(stringbuffer);
    for (std::size_t i = 0;; ++i) {
        // The loop ends only on a hit, so the pointer must be a live record of this very store;
        // the assert states that precondition.
        assert(i < store.numarrays);
        // The subtraction is unsigned: a record lying below this sub-array wraps to a huge offset
        // and fails the range test just like one lying above it.
        const std::size_t offset = address - reinterpret_cast<std::uintptr_t>(store.arrays[i].records);
        // With 64 records per sub-array, the record in slot 3 of arrays[1] gets 1 * 64 + 3 = 67.
        if (offset < store.recordsize * store.numrecordsperarray)
            return int(i * store.numrecordsperarray + offset / store.recordsize);
    }
}

// The buffer numbered by parameter n, or null after the builtin's warning.
static vm_stringbuffer_t *BufStr_Parm(prvm_prog_t *prog, int n, const char *builtin)
{
    // The number is kept apart from the lookup so that the warning can show what the script
    // passed, after truncation.
    const int number = BufStr_ParmInt(prog, n);
    vm_stringbuffer_t *stringbuffer = BufStr_At(prog, number);
    if (!stringbuffer)
        VM_Warning(prog, "%s: invalid buffer %i used in %s\n", builtin, number, prog->name);
    return stringbuffer;
}

// Makes room for index: 128 slots from a small array, else doubling until the
// index fits.
static void BufStr_Expand(prvm_prog_t *prog, vm_stringbuffer_t *stringbuffer, int index)
{
    if (index < stringbuffer->max_strings)
        return;
    // Computed in 64 bits so that doubling cannot overflow. An empty buffer asked for index 200
    // goes 128, 256; one with 100 slots, as a copy or a cvar listing may leave, asked for index
    // 100 goes to 200.
    std::int64_t capacity = stringbuffer->max_strings < 65 ? 128 : 2 * std::int64_t(stringbuffer->max_strings);
    while (capacity <= index)
        capacity *= 2;
    // max_strings is an int, so a doubling that reaches 2147483648 is cut back to the largest int.
    capacity = std::min<std::int64_t>(capacity, INT_MAX);
    // Slots past the copied ones are read before anything is stored in them, by BufStr_Set and
    // BufStr_Shrink, so the new array has to start out as nulls.
    auto *strings = static_cast<char **>(Mem_Alloc(prog->progs_mempool, nullptr, std::size_t(capacity) * sizeof(char *)));
    if (stringbuffer->strings) {
        std::memcpy(strings, stringbuffer->strings, std::size_t(stringbuffer->max_strings) * sizeof(char *));
        Mem_Free(stringbuffer->strings);
    }
    stringbuffer->strings = strings;
    stringbuffer->max_strings = int(capacity);
}

// Keeps the last used slot non-empty; an emptied buffer gives up its array.
static void BufStr_Shrink(vm_stringbuffer_t *stringbuffer)
{
    // Holes in the middle stay, as indexes must not shift. Slots "a", null, "c", null, null shrink
    // to a count of 3; freeing "c" later brings it down to 1.
    while (stringbuffer->num_strings > 0 && !stringbuffer->strings[stringbuffer->num_strings - 1])
        stringbuffer->num_strings--;
    // Resetting the capacity along with the pointer makes the next BufStr_Expand allocate afresh
    // instead of trusting the old size.
    if (stringbuffer->num_strings == 0 && stringbuffer->strings) {
        Mem_Free(stringbuffer->strings);
        stringbuffer->strings = nullptr;
        stringbuffer->max_strings = 0;
    }
}

// Empties the buffer but keeps its record, number, flags and origin, so that it can be refilled in
// place. The loop skips holes, and a buffer without an array passes through unchanged.
static void BufStr_FreeStrings(vm_stringbuffer_t *stringbuffer)
{
    for (int i = 0; i < stringbuffer->num_strings; ++i)
        if (stringbuffer->strings[i])
            Mem_Free(stringbuffer->strings[i]);
    if (stringbuffer->strings)
        Mem_Free(stringbuffer->strings);
    stringbuffer->strings = nullptr;
    stringbuffer->max_strings = 0;
    stringbuffer->num_strings = 0;
}

// Inside the current range it never allocates, so a free slot there yields null. Beyond the range
// it allocates records until number exists, and the last one allocated is the buffer asked for.
vm_stringbuffer_t *BufStr_FindCreate(prvm_prog_t *prog, int number, int flags)
{
    if (number < 0)
        return nullptr;
    memexpandablearray_t *store = &prog->string_buffers;
    if (std::size_t(number) < Mem_ExpandableArray_IndexRange(store)) {
        vm_stringbuffer_t *stringbuffer = BufStr_At(prog, number);
        // Only a placeholder takes the new flags; a buffer that already has its own keeps them.
        if (stringbuffer && stringbuffer->flags & STRINGBUFFER_TEMP)
            stringbuffer->flags = std::uint8_t(flags);
        return stringbuffer;
    }
    // The store fills its lowest free slot first, so the range grows by one
    // record only once every hole below it is taken.
    while (Mem_ExpandableArray_IndexRange(store) <= std::size_t(number))
        static_cast<vm_stringbuffer_t *>(Mem_ExpandableArray_AllocRecord(store))->flags = STRINGBUFFER_TEMP;
    vm_stringbuffer_t *stringbuffer = BufStr_At(prog, number);
    stringbuffer->flags = std::uint8_t(flags);
    return stringbuffer;
}

// Grows first, then replaces, then trims, so storing null can also shorten the buffer. On an empty
// buffer, null at index 500 grows the array to 512 slots and the trim then releases it again.
void BufStr_Set(prvm_prog_t *prog, vm_stringbuffer_t *stringbuffer, int index, const char *text)
{
    if (index < 0)
        return;
    BufStr_Expand(prog, stringbuffer, index);
    // Raised before the slot is filled, because BufStr_Shrink looks at the slots below this count.
    stringbuffer->num_strings = std::max(stringbuffer->num_strings, index + 1);
    // The old string is freed before the new one is copied, so text must not point at the string
    // stored in this slot.
    if (stringbuffer->strings[index])
        Mem_Free(stringbuffer->strings[index]);
    stringbuffer->strings[index] = Mem_StrDup(prog->progs_mempool, text);
    BufStr_Shrink(stringbuffer);
}

// The strings and the origin text are separate allocations, so they have to go before the record
// that points at them. The pointer is dead afterwards and the number may be given to a later
// buffer.
void BufStr_Del(prvm_prog_t *prog, vm_stringbuffer_t *stringbuffer)
{
    BufStr_FreeStrings(stringbuffer);
    if (stringbuffer->origin)
        Mem_Free(stringbuffer->origin);
    Mem_ExpandableArray_FreeRecord(&prog->string_buffers, stringbuffer);
}

void BufStr_Flush(prvm_prog_t *prog)
{
    // Read once up front, so the bound stays fixed while records are being freed; slots without a
    // buffer come back null and are skipped.
    const std::size_t range = Mem_ExpandableArray_IndexRange(&prog->string_buffers);
    for (std::size_t i = 0; i < range; ++i)
        if (vm_stringbuffer_t *stringbuffer = BufStr_At(prog, int(i)))
            BufStr_Del(prog, stringbuffer);
    // Each buffer has released its own allocations by now, which freeing the store alone would not
    // do. The fresh store uses the same record and block sizes, so numbering starts over.
    Mem_ExpandableArray_FreeArray(&prog->string_buffers);
    Mem_ExpandableArray_NewArray(&prog->string_buffers, prog->progs_mempool, sizeof(vm_stringbuffer_t),
                                 STRINGBUFFERS_PER_BLOCK);
}

// Both parameters are optional: the first, when given, must be the type name "string", and the
// second holds flags. Any other type name returns -1 without creating a buffer.
void VM_buf_create(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_create", 0, 2);
    if (prog->argc >= 1 && std::strcmp(VM_ParmString(prog, 0), "string")) {
        VM_ReturnFloat(prog, -1);
        return;
    }
    auto *stringbuffer = static_cast<vm_stringbuffer_t *>(Mem_ExpandableArray_AllocRecord(&prog->string_buffers));
    const int number = BufStr_Number(prog, stringbuffer);
    stringbuffer->origin = PRVM_AllocationOrigin(prog);
    // Only the saved-game bit gets through, so a script cannot mark its own buffer as a
    // placeholder: flags of 129 are stored as 1.
    stringbuffer->flags = prog->argc >= 2 ? std::uint8_t(BufStr_ParmInt(prog, 1) & STRINGBUFFER_SAVED) : 0;
    VM_ReturnFloat(prog, float(number));
}

// Once deleted, the number gives a warning in the other builtins until a new buffer takes it.
void VM_buf_del(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_del", 1, 1);
    if (vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_buf_del"))
        BufStr_Del(prog, stringbuffer);
}

// The size counts holes below the last used slot, so a buffer with just slot 4 filled reports 5.
// An invalid buffer gives -1, which an empty one cannot.
void VM_buf_getsize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_getsize", 1, 1);
    const vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_buf_getsize");
    VM_ReturnFloat(prog, stringbuffer ? float(stringbuffer->num_strings) : -1.0f);
}

void VM_buf_copy(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_copy", 2, 2);
    const int from = BufStr_ParmInt(prog, 0), to = BufStr_ParmInt(prog, 1);
    const vm_stringbuffer_t *source = BufStr_At(prog, from);
    if (!source) {
        VM_Warning(prog, "VM_buf_copy: invalid source buffer %i used in %s\n", from, prog->name);
        return;
    }
    // Copying onto itself must stop here, since the destination's strings are freed before the
    // source is read.
    if (from == to) {
        VM_Warning(prog, "VM_buf_copy: source == destination (%i) in %s\n", from, prog->name);
        return;
    }
    vm_stringbuffer_t *destination = BufStr_At(prog, to);
    if (!destination) {
        VM_Warning(prog, "VM_buf_copy: invalid destination buffer %i used in %s\n", to, prog->name);
        return;
    }
    // The destination's old contents go first; its flags and origin are left as they were.
    BufStr_FreeStrings(destination);
    destination->strings = static_cast<char **>(
        Mem_Alloc(prog->progs_mempool, nullptr, std::size_t(source->max_strings) * sizeof(char *)));
    destination->max_strings = source->max_strings;
    destination->num_strings = source->num_strings;
    // Each string is duplicated, so the two buffers own separate text and either can be changed or
    // deleted alone. Holes are carried over at the same indexes.
    for (int i = 0; i < source->num_strings; ++i)
        destination->strings[i] = Mem_StrDup(prog->progs_mempool, source->strings[i]);
}

void VM_buf_sort(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_sort", 3, 3);
    vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_buf_sort");
    if (!stringbuffer)
        return;
    if (stringbuffer->num_strings <= 0) {
        VM_Warning(prog, "VM_buf_sort: tried to sort empty buffer %i in %s\n", BufStr_ParmInt(prog, 0), prog->name);
        return;
    }
    const int length = BufStr_ParmInt(prog, 1);
    // A length of zero or less compares whole strings. With a length of 2, "abc" and "abd" count
    // as equal, and std::sort promises no order between equals.
    const std::size_t compared = length > 0 ? std::size_t(length) : SIZE_MAX;
    const bool backward = !(VM_Parm(prog, 2)->f == 0);
    // Empty slots and empty strings go last in either direction.
    std::sort(stringbuffer->strings, stringbuffer->strings + stringbuffer->num_strings,
              [compared, backward](const char *a, const char *b) {
                  const bool aempty = !a || !*a, bempty = !b || !*b;
                  // When both are empty this returns false, as a strict weak ordering requires; it
                  // also keeps null pointers away from strncmp.
                  if (aempty || bempty)
                      return !aempty;
                  const int order = std::strncmp(a, b, compared);
                  return backward ? order > 0 : order < 0;
              });
    // Holes have been moved to the end by now, so the count can drop.
    BufStr_Shrink(stringbuffer);
}

// Appends text to out (size bytes, terminated), cutting what does not fit.
static void BufStr_Append(char *out, std::size_t size, std::size_t *used, const char *text)
{
    // One byte is held back for the terminator. It needs *used below size, which holds as long as
    // each append goes through here.
    const std::size_t n = std::min(std::strlen(text), size - 1 - *used);
    std::memcpy(out + *used, text, n);
    *used += n;
    out[*used] = 0;
}

void VM_buf_implode(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_implode", 2, 2);
    // Set before the checks, so an invalid or empty buffer returns string offset 0 instead of
    // whatever the cell held.
    VM_Return(prog)->i = 0;
    const vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_buf_implode");
    if (!stringbuffer || !stringbuffer->num_strings)
        return;
    const char *glue = VM_ParmString(prog, 1);
    const std::size_t gluelength = std::strlen(glue);
    char joined[VM_STRINGTEMP_LENGTH];
    std::size_t used = 0;
    joined[0] = 0;
    std::size_t counted = 0;               // slot 0 counts without its glue
    for (int i = 0; i < stringbuffer->num_strings; ++i) {
        const char *text = stringbuffer->strings[i];
        if (!text)
            continue;
        counted += std::strlen(text) + (i ? gluelength : 0);
        if (counted > VM_STRINGTEMP_LENGTH - 2)
            break;
        BufStr_Append(joined, sizeof(joined), &used, glue);
        BufStr_Append(joined, sizeof(joined), &used, text);
    }
    VM_ReturnString(prog, joined);
}

void VM_bufstr_get(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bufstr_get", 2, 2);
    VM_Return(prog)->i = 0;
    const vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_bufstr_get");
    if (!stringbuffer)
        return;
    const int index = BufStr_ParmInt(prog, 1);
    // A hole and an index past the end look the same to the script, and neither gives a warning.
    if (index < 0 || index >= stringbuffer->num_strings || !stringbuffer->strings[index])
        return;
    VM_ReturnString(prog, stringbuffer->strings[index]);
}

void VM_bufstr_set(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bufstr_set", 3, 3);
    vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_bufstr_set");
    if (!stringbuffer)
        return;
    const int index = BufStr_ParmInt(prog, 1);
    // The limit keeps a script from growing the array without bound: 999999 is the highest index
    // accepted.
    if (index < 0 || index >= BUFSTR_MAX_INDEX) {
        VM_Warning(prog, "VM_bufstr_set: invalid string index %i used in %s\n", index, prog->name);
        return;
    }
    BufStr_Set(prog, stringbuffer, index, VM_ParmString(prog, 2));
}

// Returns the index used, or -1 when nothing was stored. The last parameter chooses the place: 0
// takes the first hole, any other value appends.
void VM_bufstr_add(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bufstr_add", 3, 3);
    VM_ReturnFloat(prog, -1);
    vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_bufstr_add");
    if (!stringbuffer)
        return;
    // This tests the string's offset and not its text, so an empty string at another offset is
    // stored.
    if (!VM_Parm(prog, 1)->i) {
        VM_Warning(prog, "VM_bufstr_add: can not add an empty string to buffer %i in %s\n", BufStr_ParmInt(prog, 0),
                   prog->name);
        return;
    }
    // With slots "a", null, "c", order 0 gives index 1 and any other order gives 3. Without a hole
    // both give the end.
    int index = stringbuffer->num_strings;
    if (VM_Parm(prog, 2)->f == 0)
        for (int i = 0; i < stringbuffer->num_strings; ++i)
            if (!stringbuffer->strings[i]) {
                index = i;
                break;
            }
    if (index >= BUFSTR_MAX_INDEX) {
        VM_Warning(prog, "VM_bufstr_add: buffer %i is full in %s\n", BufStr_ParmInt(prog, 0), prog->name);
        return;
    }
    BufStr_Set(prog, stringbuffer, index, VM_ParmString(prog, 1));
    VM_ReturnFloat(prog, float(index));
}

void VM_bufstr_free(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bufstr_free", 2, 2);
    vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_bufstr_free");
    if (!stringbuffer)
        return;
    const int index = BufStr_ParmInt(prog, 1);
    if (index < 0) {
        VM_Warning(prog, "VM_bufstr_free: invalid string index %i used in %s\n", index, prog->name);
        return;
    }
    if (index < stringbuffer->num_strings && stringbuffer->strings[index]) {
        Mem_Free(stringbuffer->strings[index]);
        stringbuffer->strings[index] = nullptr;
    }
    // An index past the end is not an error: there is nothing to free, and this call changes
    // nothing.
    BufStr_Shrink(stringbuffer);
}

// Appends the file's lines: line feed, carriage return or both end one; a
// line keeps its first 16383 characters; a last line without an end counts
// unless empty.
static void BufStr_LoadLines(prvm_prog_t *prog, vm_stringbuffer_t *stringbuffer, fsfile_t *file)
{
    char line[BUFSTR_LINE_LENGTH + 1];
    for (;;) {
        std::size_t length = 0;
        int c;
        // Characters past the limit are still read, only not kept, so that the rest of an overlong
        // line does not turn into a line of its own.
        while ((c = FS_Getc(file)) >= 0 && c != '\n' && c != '\r')
            if (length < BUFSTR_LINE_LENGTH)
                line[length++] = char(c);
        if (c == '\r') {
            const int next = FS_Getc(file);
            // A character that is not the line feed of a pair begins the next line and must go
            // back: "a\rb" gives "a" and "b", while "a\r\nb" gives the same two lines and no empty
            // one between them.
            if (next >= 0 && next != '\n')
                FS_UnGetc(file, static_cast<unsigned char>(next));
        }
        line[length] = 0;
        if (c < 0 && !length)
            return;
        // Appends after what the buffer already holds; an empty line is stored as an empty string,
        // not as a hole.
        BufStr_Set(prog, stringbuffer, stringbuffer->num_strings, line);
        if (c < 0)
            return;
    }
}

void VM_buf_loadfile(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_loadfile", 2, 2);
    VM_ReturnFloat(prog, 0);
    const char *name = VM_ParmString(prog, 0);
    std::unique_ptr<fsfile_t, bufstr_fileclose_t> file(VM_OpenDataFile(prog, "VM_buf_loadfile", name, true));
    if (!file) {
        if (developer_extra.integer)
            VM_Warning(prog, "VM_buf_loadfile: failed to open file %s in %s\n", name, prog->name);
        return;
    }
    // Checked after the file is open; the owning pointer closes the file if the buffer number is
    // bad.
    vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 1, "VM_buf_loadfile");
    if (!stringbuffer)
        return;
    BufStr_LoadLines(prog, stringbuffer, file.get());
    VM_ReturnFloat(prog, 1);
}

void VM_buf_writefile(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_writefile", 2, 4);
    const int handle = BufStr_ParmInt(prog, 0);
    if (handle < 0 || handle >= PRVM_MAX_OPENFILES) {
        VM_Warning(prog, "VM_buf_writefile: invalid file handle %i used in %s\n", handle, prog->name);
        return;
    }
    fsfile_t *file = prog->open_files[handle];
    if (!file) {
        VM_Warning(prog, "VM_buf_writefile: no such file handle %i (or file has been closed) in %s\n", handle,
                   prog->name);
        return;
    }
    // The handle and the buffer are both checked before anything is written.
    const vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 1, "VM_buf_writefile");
    if (!stringbuffer)
        return;
    VM_ReturnFloat(prog, 0);
    const int start = prog->argc > 2 ? BufStr_ParmInt(prog, 2) : 0;
    if (start < 0 || start >= stringbuffer->num_strings) {
        VM_Warning(prog, "VM_buf_writefile: wrong start string index %i used in %s\n", start, prog->name);
        return;
    }
    const int count = prog->argc > 3 ? BufStr_ParmInt(prog, 3) : stringbuffer->num_strings - start;
    if (count < 0) {
        VM_Warning(prog, "VM_buf_writefile: wrong strings count %i used in %s\n", count, prog->name);
        return;
    }
    // Cutting count to what remains before adding keeps the sum from overflowing: start 2 and
    // count 2147483647 on 5 strings gives end 5.
    const int end = start + std::min(count, stringbuffer->num_strings - start);
    for (int i = start; i < end; ++i)
        if (const char *text = stringbuffer->strings[i]) {
            if (*text)
                FS_Print(file, text);
            // A hole writes nothing at all, while an empty string writes a bare line end. Loading
            // the file again therefore closes up the holes.
            FS_Print(file, "\n");
        }
    VM_ReturnFloat(prog, 1);
}

// A match mode with its pattern; mode 0 is resolved from the pattern once.
struct bufstr_matcher_t {
    int mode;
    // Points either at the caller's text or into copy below, so a matcher must stay where it was
    // set up and must not outlive the caller's text.
    const char *pattern;
    std::size_t length;                    // of pattern
    char copy[VM_STRINGTEMP_LENGTH];
};

static void BufStr_MatcherInit(bufstr_matcher_t *m, const char *pattern, int mode)
{
    m->mode = mode;
    m->pattern = pattern;
    if (mode == BUFSTR_MATCH_AUTO) {
        Str_SNPrintf(m->copy, sizeof(m->copy), "%s", pattern);
        m->pattern = m->copy;
        const char *star = std::strchr(m->copy, '*');
        if (std::strchr(m->copy, '?'))
            m->mode = BUFSTR_MATCH_PATTERN;
        else if (!star)
            m->mode = BUFSTR_MATCH_WHOLE;
        else if (star == m->copy && !std::strchr(star + 1, '*')) {
            m->mode = BUFSTR_MATCH_RIGHT;
            m->pattern = star + 1;
        } else
            m->mode = BUFSTR_MATCH_PATTERN;
    }
    m->length = std::strlen(m->pattern);
}

static bool BufStr_Matches(const bufstr_matcher_t *m, const char *text)
{
    switch (m->mode) {
    case BUFSTR_MATCH_WHOLE: return !std::strncmp(text, m->pattern, VM_STRINGTEMP_LENGTH);
    // An empty pattern has length 0 and so matches any text.
    case BUFSTR_MATCH_LEFT: return !std::strncmp(text, m->pattern, m->length);
    case BUFSTR_MATCH_RIGHT: {
        const char *found = std::strstr(text, m->pattern);
        return found && !found[m->length];
    }
    case BUFSTR_MATCH_MIDDLE: return std::strstr(text, m->pattern) != nullptr;
    default: return Pattern_MatchWithSeparators(text, m->pattern, false, "", false);
    }
}

void VM_bufstr_find(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bufstr_find", 3, 5);
    VM_ReturnFloat(prog, -1);
    const vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_bufstr_find");
    if (!stringbuffer)
        return;
    // A first index below 0 starts at 0 and a step below 1 steps by 1, so the
    // scan stays inside the array and ends.
    const std::int64_t first = prog->argc > 3 ? std::max(BufStr_ParmInt(prog, 3), 0) : 0;
    // Both numbers are 64-bit, so adding a very large step to the index cannot overflow before the
    // loop test sees it.
    const std::int64_t step = prog->argc > 4 ? std::max(BufStr_ParmInt(prog, 4), 1) : 1;
    bufstr_matcher_t matcher;
    BufStr_MatcherInit(&matcher, VM_ParmString(prog, 1), BufStr_ParmInt(prog, 2));
    for (std::int64_t i = first; i < stringbuffer->num_strings; i += step) {
        const char *text = stringbuffer->strings[i];
        if (text && BufStr_Matches(&matcher, text)) {
            VM_ReturnFloat(prog, float(i));
            return;
        }
    }
}

void VM_matchpattern(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_matchpattern", 2, 4);
    const char *text = VM_ParmString(prog, 0);
    if (prog->argc > 3 && *text) {
        // An offset past the end falls back to the last character: "abc" with offset 10 is matched
        // as "c". Empty text is kept out because its length minus one would wrap.
        const std::size_t last = std::strlen(text) - 1;
        text += std::min<std::size_t>(std::size_t(std::max(BufStr_ParmInt(prog, 3), 0)), last);
    }
    bufstr_matcher_t matcher;
    BufStr_MatcherInit(&matcher, VM_ParmString(prog, 1), prog->argc > 2 ? BufStr_ParmInt(prog, 2) : 0);
    VM_ReturnFloat(prog, BufStr_Matches(&matcher, text) ? 1.0f : 0.0f);
}

// A name matches a pattern with '*' or '?' as a wildcard, else by its start.
static bool BufStr_CvarMatches(const char *name, const char *pattern, bool wildcard)
{
    if (wildcard)
        return Pattern_MatchWithSeparators(name, pattern, false, "", false);
    return !std::strncmp(name, pattern, std::strlen(pattern));
}

void VM_buf_cvarlist(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_buf_cvarlist", 2, 3);
    vm_stringbuffer_t *stringbuffer = BufStr_Parm(prog, 0, "VM_bufstr_free");
    if (!stringbuffer)
        return;
    const char *pattern = VM_ParmString(prog, 1);
    const char *antipattern = prog->argc > 2 ? VM_ParmString(prog, 2) : "";
    const bool wildcard = std::strpbrk(pattern, "*?") != nullptr;
    const bool antiwildcard = std::strpbrk(antipattern, "*?") != nullptr;
    // Run once to count and once to fill. Both passes must give the same answer, since the array
    // is allocated at exactly the counted size.
    const auto listed = [&](const cvar_t *var) {
        // An empty second pattern excludes nothing; without that test, the comparison by start
        // would match each name and empty the list.
        return BufStr_CvarMatches(var->name, pattern, wildcard) &&
               !(*antipattern && BufStr_CvarMatches(var->name, antipattern, antiwildcard));
    };
    BufStr_FreeStrings(stringbuffer);
    int count = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next)
        count += listed(var);
    stringbuffer->strings =
        static_cast<char **>(Mem_Alloc(prog->progs_mempool, nullptr, std::size_t(count) * sizeof(char *)));
    stringbuffer->max_strings = count;
    stringbuffer->num_strings = count;
    int n = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next)
        if (listed(var))
            stringbuffer->strings[n++] = Mem_StrDup(prog->progs_mempool, var->name);
}
