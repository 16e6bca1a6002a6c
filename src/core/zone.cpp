// zone.cpp - memory pools: every block carries its pool, size and allocation site
// and sits between two sentinels, so overruns and bad frees are caught and named.
#include "core/zone.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_textures.h"
#include "net/entityframe.h"

// The head sentinel is the last field, so it lies right before the data. An
// overrun that passes it reaches the allocation site next, so the site has a
// check value of its own: a report never prints through a trashed name pointer.
struct memblockheader_t {
    // Freeing goes through this pointer, not the header's own address, because Mem_AllocBlock may
    // place the header some bytes into the allocation to align the data.
    void *baseaddress;                     // what the system allocator returned
    memblockheader_t *next;
    memblockheader_t *prev;
    mempool_t *pool;
    std::size_t size;                      // as asked
    // Request, alignment, header and tail together. Mem_FreeBlock takes the same number off the
    // pool's realsize that Mem_AllocBlock added.
    std::size_t realsize;                  // taken from the system, given back on free
    std::uint32_t sitesentinel;            // Mem_SiteValue of filename and fileline
    const char *filename;
    int fileline;
    std::uint32_t sentinel;
};
// Padding after the sentinel would leave bytes between it and the data that a small underrun could
// change unnoticed.
static_assert(offsetof(memblockheader_t, sentinel) + sizeof(std::uint32_t) == sizeof(memblockheader_t));

constexpr std::size_t MEM_TAILSIZE = sizeof(std::uint32_t);
constexpr int MEM_SYSTEM_TRIES = 500;      // with a 1 ms sleep after each failure: about half a second
// As a minimum size this selects no block: Mem_AllocBlock refuses requests that large, so
// Mem_PrintList prints only the pool lines.
constexpr std::size_t MEM_LIST_NOBLOCKS = std::numeric_limits<std::size_t>::max();
constexpr std::size_t MEM_LIST_HUGEBLOCKS = std::size_t(1) << 30;
constexpr double MEM_MB = 1048576.0;

constinit cvar_t developer_memory = {0, "developer_memory", "0", "print every allocation and free"};
constinit cvar_t developer_memorydebug = {0, "developer_memorydebug", "0",
    "full checks on every pool operation, fill fresh memory with 0xAF, check all sentinels every frame"};
// Its numbers are set here too: allocations made before registration compare against them.
constinit cvar_t developer_memorylargerthanmb = {0, "developer_memorylargerthanmb", "16",
    "print allocations of at least this many megabytes", 16, 16};
constinit cvar_t sys_memsize_physical = {CVAR_READONLY, "sys_memsize_physical", "", "physical memory in MB, empty if unknown"};
constinit cvar_t sys_memsize_virtual = {CVAR_READONLY, "sys_memsize_virtual", "", "virtual memory in MB, empty if unknown"};

constinit mempool_t *temp_pool = nullptr;
constinit mempool_t *zone_pool = nullptr;

// Part of every sentinel value, so it must be set before the first pool is made and stay fixed
// while a pool or block exists; changing it would make intact sentinels look trashed.
static constinit std::uint32_t sentinel_seed = 0;
// Newest pool first, linked through next. Children sit in the same flat list as their parents and
// are found by their parent field.
static constinit mempool_t *pool_list = nullptr;
static constinit thread_mutex_t *mem_mutex = nullptr;

// Holds mem_mutex for one scope, when there is one (Memory_Init makes it after the two pools).
class mem_lock_t {
public:
    // The mutex is remembered per object, so the destructor unlocks exactly what was locked here,
    // even if mem_mutex is set or cleared during the scope.
    mem_lock_t() : mutex(mem_mutex)
    {
        if (mutex)
            Thread_LockMutex(mutex);
    }
    ~mem_lock_t()
    {
        if (mutex)
            Thread_UnlockMutex(mutex);
    }
    // A copy would unlock the same mutex a second time.
    mem_lock_t(const mem_lock_t &) = delete;
    mem_lock_t &operator=(const mem_lock_t &) = delete;
private:
    thread_mutex_t *mutex;
};

// The value depends on where it is stored, so sentinel bytes copied from another block do not
// pass. With seed 5, low address 0x10 gives 5 + (5 ^ 16) = 26 and 0x14 gives 5 + (5 ^ 20) = 22.
// Unsigned arithmetic may wrap without harm.
static std::uint32_t Mem_SentinelValue(const void *location)
{
    const auto low = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(location));
    return sentinel_seed + (sentinel_seed ^ low);
}

static unsigned char *Mem_BlockData(memblockheader_t *block)
{
    return reinterpret_cast<unsigned char *>(block + 1);
}

// The inverse of Mem_BlockData. It is plain pointer arithmetic and checks nothing, so data must be
// the exact start of a block's data; a pointer into the middle would yield a header made of user
// bytes.
static memblockheader_t *Mem_BlockOf(const void *data)
{
    return static_cast<memblockheader_t *>(const_cast<void *>(data)) - 1;
}

// The tail sentinel follows the data unaligned.
static bool Mem_TailIntact(memblockheader_t *block)
{
    // Found through block->size, so a changed size would send the read elsewhere. The bytes are
    // copied out because a size such as 5 puts the tail at an address unfit for a direct 32-bit
    // read.
    unsigned char *tail = Mem_BlockData(block) + block->size;
    std::uint32_t value;
    std::memcpy(&value, tail, sizeof(value));
    return value == Mem_SentinelValue(tail);
}

static bool Mem_HeadIntact(memblockheader_t *block)
{
    return block->sentinel == Mem_SentinelValue(&block->sentinel);
}

// Folds every byte of the name pointer in: an overrun of a few bytes changes
// only its high half.
static std::uint32_t Mem_SiteValue(const memblockheader_t *block)
{
    // Widened to 64 bits first, so the shift by 32 below is valid where pointers have only 32
    // bits; the high half is then 0.
    const auto name = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block->filename));
    return Mem_SentinelValue(&block->sitesentinel) ^ static_cast<std::uint32_t>(name) ^
           static_cast<std::uint32_t>(name >> 32) ^ static_cast<std::uint32_t>(block->fileline);
}

// Ends the program when a sentinel of the block is trashed; operation names the
// caller's kind of check ("free" or "sentinel check"). The tail is looked at only
// with the head intact, since a head overrun may have trashed the size too.
static void Mem_CheckBlockSentinels(memblockheader_t *block, const char *operation, mem_site_t where)
{
    const char *which = !Mem_HeadIntact(block) ? "head" : !Mem_TailIntact(block) ? "tail" : nullptr;
    if (!which)
        return;
    const bool siteintact = block->sitesentinel == Mem_SiteValue(block);
    System_Error("Mem_Free: trashed %s sentinel (alloc at %s:%i, %s at %s:%i)", which,
                 siteintact ? block->filename : "(trashed)", siteintact ? block->fileline : 0, operation,
                 where.file_name(), int(where.line()));
}

// Ends the program when a sentinel of the pool record is trashed.
static void Mem_CheckPoolSentinels(const mempool_t *pool, const char *function, const char *operation,
                                   mem_site_t where)
{
    const int which = pool->sentinel1 != Mem_SentinelValue(&pool->sentinel1) ? 1
                    : pool->sentinel2 != Mem_SentinelValue(&pool->sentinel2) ? 2 : 0;
    if (which)
        System_Error("%s: trashed pool sentinel %i (allocpool at %s:%i, %s at %s:%i)", function, which,
                     pool->filename, pool->fileline, operation, where.file_name(), int(where.line()));
}

// The pool list changes under the lock: any thread may make or free a pool
// while another walks the list.
static bool Mem_PoolIsListed(const mempool_t *pool)
{
    // Only addresses are compared and pool itself is not read, so the question can be asked about
    // a pool that has already been freed.
    mem_lock_t lock;
    for (const mempool_t *p = pool_list; p; p = p->next)
        if (p == pool)
            return true;
    return false;
}

static void Mem_ListPool(mempool_t *pool)
{
    mem_lock_t lock;
    pool->next = pool_list;
    pool_list = pool;
}

static void Mem_UnlistPool(mempool_t *pool)
{
    mem_lock_t lock;
    mempool_t **link = &pool_list;
    // There is no test for the end of the list, so the pool must be listed; Mem_FreePool makes
    // sure of that first. Walking the links themselves lets the first entry be removed like the
    // others.
    while (*link != pool)
        link = &(*link)->next;
    *link = pool->next;
}

// The first listed pool whose parent is pool; null when there is none.
static mempool_t *Mem_FirstChild(const mempool_t *pool)
{
    mem_lock_t lock;
    for (mempool_t *p = pool_list; p; p = p->next)
        if (p->parent == pool)
            return p;
    return nullptr;
}

// The system allocator, retried for about half a second; null when every try failed.
static void *Mem_SystemAlloc(std::size_t size)
{
    for (int tries = 0; tries < MEM_SYSTEM_TRIES; tries++) {
        if (void *base = std::malloc(size))
            return base;
        System_Sleep(1000);
    }
    return nullptr;
}

// What is printed before an out-of-memory error: where the memory went.
static void Mem_PrintOutOfMemory()
{
    // Pool totals come first, then a second listing with the blocks of 1 GiB and more. The first
    // listing stores lastchecksize, so the byte changes in the second count from there.
    Mem_PrintList(MEM_LIST_NOBLOCKS);
    Mem_PrintStats();
    Mem_PrintList(MEM_LIST_HUGEBLOCKS);
    Mem_PrintStats();
}

void Memory_Init()
{
    // With no mutex the locks below do nothing, which lets the two pools be made before threading
    // is set up.
    mem_mutex = nullptr;
    // Must precede the first Mem_AllocPool, which already writes sentinels built from the seed.
    sentinel_seed = static_cast<std::uint32_t>(std::rand());
    pool_list = nullptr;
    temp_pool = Mem_AllocPool("Temporary Memory", POOLFLAG_TEMP, nullptr);
    zone_pool = Mem_AllocPool("Zone", 0, nullptr);
    if (Thread_HasThreads())
        mem_mutex = Thread_CreateMutex();
}

void Memory_Shutdown()
{
    // No other thread may be inside a mem_lock_t at this point, since its destructor would unlock
    // a destroyed mutex. Afterwards the pools still work, but without locking.
    if (mem_mutex)
        Thread_DestroyMutex(mem_mutex);
    mem_mutex = nullptr;
}

mempool_t *Mem_AllocPool(const char *name, std::uint32_t flags, mempool_t *parent, mem_site_t where)
{
    if (developer_memorydebug.integer)
        Mem_CheckSentinelsGlobal(where);
    auto *pool = static_cast<mempool_t *>(Mem_SystemAlloc(sizeof(mempool_t)));
    if (!pool) {
        Mem_PrintOutOfMemory();
        System_Error("Mem_AllocPool: out of memory (allocpool at %s:%i)", where.file_name(), int(where.line()));
    }
    if (developer_memorydebug.integer)
        std::memset(pool, 0xAF, sizeof(*pool));
    // Gives the record an empty block list, zero totals and a zero lastchecksize. It has to come
    // before the sentinels, which it would otherwise erase.
    std::memset(pool, 0, sizeof(*pool));
    pool->sentinel1 = Mem_SentinelValue(&pool->sentinel1);
    pool->sentinel2 = Mem_SentinelValue(&pool->sentinel2);
    pool->filename = where.file_name();
    pool->fileline = int(where.line());
    pool->flags = flags;
    // The record counts as real memory, so an empty pool still shows an actual size, while
    // totalsize covers only the bytes asked for by its blocks.
    pool->realsize = sizeof(mempool_t);
    std::snprintf(pool->name, sizeof(pool->name), "%s", name);
    pool->parent = parent;
    // Listed last, so that a thread walking the list finds a record whose sentinels and name are
    // already in place.
    Mem_ListPool(pool);
    return pool;
}

// Checks, unlinks and gives back one block. The neighbours' links belong to
// whichever thread frees or allocates next to it, so they are read under the lock.
static void Mem_FreeBlock(memblockheader_t *block, mem_site_t where)
{
    // Comes before any other use of the header: the pool pointer and links of an overrun block
    // could lead anywhere.
    Mem_CheckBlockSentinels(block, "free", where);
    mempool_t *pool = block->pool;
    if (developer_memory.integer)
        Con_DevPrintf("Mem_Free: pool %s, alloc %s:%i, free %s:%i, size %i bytes\n", pool->name, block->filename,
                      block->fileline, where.file_name(), int(where.line()), int(block->size));
    {
        mem_lock_t lock;
        // Whatever precedes the block, a neighbour or the pool's list head, must point to it, and
        // the next block must point back. A block that has been unlinked no longer meets this, and
        // unlinking it again would corrupt the list.
        if ((block->prev ? block->prev->next : pool->blocks) != block || (block->next && block->next->prev != block))
            System_Error("Mem_Free: not allocated or double freed (free at %s:%i)", where.file_name(),
                         int(where.line()));
        if (block->prev)
            block->prev->next = block->next;
        else
            pool->blocks = block->next;
        if (block->next)
            block->next->prev = block->prev;
        pool->totalsize -= block->size;
        pool->realsize -= block->realsize;
    }
    // Done after unlinking, when no walk of the pool's list can reach the block any more, and
    // outside the lock, which guards only the lists and totals.
    std::free(block->baseaddress);
}

static void Mem_RequireAllocated(const void *data, mem_site_t where)
{
    // Runs only in debug mode because it may walk every block of every pool. It finds the pointer
    // by address, without reading a header in front of it.
    if (developer_memorydebug.integer && !Mem_IsAllocated(nullptr, data))
        System_Error("Mem_Free: data is not allocated (called at %s:%i)", where.file_name(), int(where.line()));
}

void Mem_Free(void *data, mem_site_t where)
{
    // Freeing null is reported to the developer console and otherwise ignored, so callers need no
    // test of their own.
    if (!data) {
        Con_DevPrintf("Mem_Free: data == NULL (called at %s:%i)\n", where.file_name(), int(where.line()));
        return;
    }
    Mem_RequireAllocated(data, where);
    Mem_FreeBlock(Mem_BlockOf(data), where);
}

// A new linked block whose data is not yet cleared.
static unsigned char *Mem_AllocBlock(mempool_t *pool, std::size_t size, std::size_t alignment, mem_site_t where)
{
    if (developer_memory.integer || double(size) >= developer_memorylargerthanmb.value * MEM_MB)
        Con_DevPrintf("Mem_Alloc: pool %s, file %s:%i, size %f bytes (%f MB)\n", pool->name, where.file_name(),
                      int(where.line()), double(size), double(size) / MEM_MB);
    // The header's pointers must stay aligned even for byte-aligned blocks.
    alignment = std::max(alignment, alignof(memblockheader_t));
    // With a 72-byte header and the 4-byte tail this is 76. A request of 100 bytes aligned to 16
    // then takes 100 + 16 + 76 = 192 bytes from the system.
    constexpr std::size_t overhead = sizeof(memblockheader_t) + MEM_TAILSIZE;
    // A size near the top of the range would wrap real to a small number and yield a block far too
    // short. Such a request skips the system allocator and ends as out of memory.
    const bool representable = size <= std::numeric_limits<std::size_t>::max() - overhead - alignment;
    const std::size_t real = size + alignment + overhead;
    auto *base = static_cast<unsigned char *>(representable ? Mem_SystemAlloc(real) : nullptr);
    if (!base) {
        Mem_PrintOutOfMemory();
        const double wanted = double(size) + double(alignment + overhead);   // real may have wrapped
        System_Error("Mem_Alloc: out of memory (alloc of size %f (%.3fMB) at %s:%i)", wanted, wanted / MEM_MB,
                     where.file_name(), int(where.line()));
    }
    if (developer_memorydebug.integer)
        std::memset(base, 0xAF, real);
    // Rounds up to the first aligned address that leaves room for the header. With base 4096, a
    // 72-byte header and alignment 16: 4096 + 72 + 15 = 4183, masked to 4176. The header then
    // starts at 4104, and the tail of a 100-byte block ends at 4280, within the 192 bytes ending
    // at 4288.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(base) + sizeof(memblockheader_t) - 1 + alignment;
    unsigned char *data = base + ((address & ~std::uintptr_t(alignment - 1)) - reinterpret_cast<std::uintptr_t>(base));
    memblockheader_t *block = Mem_BlockOf(data);
    block->baseaddress = base;
    block->filename = where.file_name();
    block->fileline = int(where.line());
    // Computed from filename and fileline, so it must follow them; changing either field later
    // requires a new value here.
    block->sitesentinel = Mem_SiteValue(block);
    block->size = size;
    block->realsize = real;
    block->pool = pool;
    block->sentinel = Mem_SentinelValue(&block->sentinel);
    const std::uint32_t tail = Mem_SentinelValue(data + size);
    std::memcpy(data + size, &tail, sizeof(tail));
    block->prev = nullptr;
    // The block is complete by now, sentinels included, so the lock covers only the totals and
    // links. Linked any earlier, it could fail a sentinel check run by another thread.
    mem_lock_t lock;
    pool->totalsize += size;
    pool->realsize += real;
    block->next = pool->blocks;
    if (block->next)
        block->next->prev = block;
    pool->blocks = block;
    return data;
}

// Allocates, resizes or frees, depending on olddata and size. A resize always makes a new block,
// even when shrinking, so the old pointer is invalid after it. Bytes beyond the old contents are
// zero.
void *Mem_Alloc(mempool_t *pool, void *olddata, std::size_t size, std::size_t alignment, mem_site_t where)
{
    // Mem_AllocBlock aligns by masking off low bits, which works only for powers of two.
    assert(std::has_single_bit(alignment));
    if (!size) {
        if (olddata)
            Mem_Free(olddata, where);
        return nullptr;
    }
    // Checked before the old header is read for its pool and size.
    if (olddata)
        Mem_RequireAllocated(olddata, where);
    if (!pool) {
        if (!olddata)
            System_Error("Mem_Alloc: pool == NULL (alloc at %s:%i)", where.file_name(), int(where.line()));
        // A resize without a pool stays in the block's present pool; with one, the data moves to
        // the pool given.
        pool = Mem_BlockOf(olddata)->pool;
    }
    unsigned char *data = Mem_AllocBlock(pool, size, alignment, where);
    std::size_t kept = 0;
    if (olddata) {
        memblockheader_t *old = Mem_BlockOf(olddata);
        // Growing from 10 to 16 bytes copies 10 and clears 6 below; shrinking from 16 to 10 copies
        // 10 and clears none.
        kept = std::min(old->size, size);
        std::memcpy(data, olddata, kept);
        // Freed only after the copy, so both blocks exist for a moment and a resize needs memory
        // for old and new together.
        Mem_FreeBlock(old, where);
    }
    std::memset(data + kept, 0, size - kept);
    return data;
}

void Mem_FreePool(mempool_t **poolpointer, mem_site_t where)
{
    if (developer_memorydebug.integer)
        Mem_CheckSentinelsGlobal(where);
    mempool_t *pool = *poolpointer;
    if (!pool)
        return;
    // Must come before the sentinel check, which reads the record: a pool that is no longer listed
    // may already have been given back.
    if (!Mem_PoolIsListed(pool))
        System_Error("Mem_FreePool: pool already free (freepool at %s:%i)", where.file_name(), int(where.line()));
    Mem_CheckPoolSentinels(pool, "Mem_FreePool", "freepool", where);
    // Unlisted first, so walks of the pool list no longer reach it while its blocks go. The record
    // itself lives on until the children, found by their parent pointer, are freed too.
    Mem_UnlistPool(pool);
    // Mem_FreeBlock moves pool->blocks on to the next block, which is what ends this loop.
    while (pool->blocks)
        Mem_FreeBlock(pool->blocks, where);
    // Each freed child changes the list, so the search starts again after it.
    while (mempool_t *child = Mem_FirstChild(pool))
        Mem_FreePool(&child, where);
    std::free(pool);
    *poolpointer = nullptr;
}

void Mem_FreeAllPools(mem_site_t where)
{
    // Starts again from the list head each time, because freeing one pool also removes its
    // children. The local pointer is the one set to null; pointers to pools held elsewhere are
    // left as they are.
    while (mempool_t *pool = pool_list)
        Mem_FreePool(&pool, where);
    temp_pool = zone_pool = nullptr;
}

void Mem_EmptyPool(mempool_t *pool, mem_site_t where)
{
    // A null pool is refused always: emptying it would dereference it.
    if (!pool)
        System_Error("Mem_EmptyPool: pool == NULL (emptypool at %s:%i)", where.file_name(), int(where.line()));
    if (developer_memorydebug.integer) {
        if (!Mem_PoolIsListed(pool))
            System_Error("Mem_EmptyPool: pool is already free (emptypool at %s:%i)", where.file_name(),
                         int(where.line()));
        Mem_CheckPoolSentinels(pool, "Mem_EmptyPool", "emptypool", where);
    }
    // Only blocks go: the pool keeps its record, its place in the list and its parent, and can be
    // allocated from again.
    while (pool->blocks)
        Mem_FreeBlock(pool->blocks, where);
    // The lock, which its holder may take again, keeps the walked pools alive.
    mem_lock_t lock;
    // Emptying a child frees blocks but unlists no pool, so this walk can simply continue, unlike
    // the search in Mem_FreePool. Deeper descendants are reached by the recursion.
    for (mempool_t *child = pool_list; child; child = child->next)
        if (child->parent == pool)
            Mem_EmptyPool(child, where);
}

void Mem_CheckSentinels(void *data, mem_site_t where)
{
    if (!data)
        System_Error("Mem_CheckSentinels: data == NULL (sentinel check at %s:%i)", where.file_name(),
                     int(where.line()));
    Mem_CheckBlockSentinels(Mem_BlockOf(data), "sentinel check", where);
}

// Under the lock: another thread's allocation or free relinks the block lists.
void Mem_CheckSentinelsGlobal(mem_site_t where)
{
    mem_lock_t lock;
    // Every pool record is checked before any block list is followed, so a trashed blocks pointer
    // is less likely to be walked.
    for (const mempool_t *pool = pool_list; pool; pool = pool->next)
        Mem_CheckPoolSentinels(pool, "Mem_CheckSentinelsGlobal", "sentinel check", where);
    for (const mempool_t *pool = pool_list; pool; pool = pool->next)
        for (memblockheader_t *block = pool->blocks; block; block = block->next)
            Mem_CheckBlockSentinels(block, "sentinel check", where);
}

bool Mem_IsAllocated(mempool_t *pool, const void *data)
{
    mem_lock_t lock;
    // With a pool given the loop runs once, for that pool alone and not its children; with null it
    // goes through the whole list. Only the exact start of a block's data matches, not an address
    // inside it.
    for (const mempool_t *p = pool ? pool : pool_list; p; p = pool ? nullptr : p->next)
        for (memblockheader_t *block = p->blocks; block; block = block->next)
            if (Mem_BlockData(block) == data)
                return true;
    return false;
}

char *Mem_StrDup(mempool_t *pool, const char *text)
{
    if (!text)
        return nullptr;
    // The terminator is included, so even an empty text gets a block of one byte rather than the
    // null that size 0 would return.
    const std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(Mem_Alloc(pool, nullptr, size));
    std::memcpy(copy, text, size);
    return copy;
}

void Mem_ExpandableArray_NewArray(memexpandablearray_t *l, mempool_t *mempool, std::size_t recordsize,
                                  std::size_t numrecordsperarray)
{
    *l = {};
    // No memory is taken until the first record is asked for. Earlier contents of the structure
    // are overwritten, not freed. The records per sub-array must not be 0, since
    // Mem_ExpandableArray_RecordAtIndex divides by it.
    l->mempool = mempool;
    l->recordsize = recordsize;
    l->numrecordsperarray = numrecordsperarray;
}

void Mem_ExpandableArray_FreeArray(memexpandablearray_t *l)
{
    if (l->arrays) {
        // Records and their flags share one block, so one free per sub-array is enough. The reset
        // afterwards clears the pool and sizes too, so the array must be set up anew before it is
        // used again.
        for (std::size_t i = 0; i < l->numarrays; i++)
            Mem_Free(l->arrays[i].records);
        Mem_Free(l->arrays);
    }
    *l = {};
}

void *Mem_ExpandableArray_AllocRecord(memexpandablearray_t *l)
{
    const std::size_t n = l->numrecordsperarray;
    std::size_t i = 0;
    // The first sub-array with a free slot wins, so released slots are reused before more memory
    // is taken.
    while (i < l->numarrays && l->arrays[i].numflaggedrecords >= n)
        i++;
    if (i == l->numarrays) {
        if (l->numarrays == l->maxarrays) {
            // The table holds 128 entries at first, then 256, 512 and so on. Only this table is
            // moved when it grows; the records stay where they are, so pointers to them remain
            // valid.
            const std::size_t maxarrays = std::max<std::size_t>(128, 2 * l->maxarrays);
            auto *arrays = static_cast<memexpandablearray_array_t *>(
                Mem_Alloc(l->mempool, nullptr, maxarrays * sizeof(memexpandablearray_array_t)));
            if (l->arrays) {
                std::memcpy(arrays, l->arrays, l->maxarrays * sizeof(memexpandablearray_array_t));
                Mem_Free(l->arrays);
            }
            l->arrays = arrays;
            l->maxarrays = maxarrays;
        }
        memexpandablearray_array_t &fresh = l->arrays[l->numarrays++];
        // One flag byte per record follows the records: 100 records of 24 bytes take 2500 bytes,
        // with the flags from byte 2400. Mem_Alloc returns them cleared, which marks every slot as
        // free.
        fresh.records = static_cast<unsigned char *>(Mem_Alloc(l->mempool, nullptr, (l->recordsize + 1) * n));
        fresh.allocflags = fresh.records + l->recordsize * n;
        fresh.numflaggedrecords = 0;
    }
    memexpandablearray_array_t &array = l->arrays[i];
    // Always finds a slot, because the sub-array was chosen for having fewer than n flagged
    // records. The count and the flags must therefore change together.
    const std::size_t slot = std::find(array.allocflags, array.allocflags + n, 0) - array.allocflags;
    array.allocflags[slot] = 1;
    array.numflaggedrecords++;
    unsigned char *record = array.records + slot * l->recordsize;
    // A reused slot still holds the data of its former record.
    std::memset(record, 0, l->recordsize);
    return record;
}

void Mem_ExpandableArray_FreeRecord(memexpandablearray_t *l, void *record)
{
    // Addresses compare as integers: the record may lie in none of the sub-arrays.
    const auto address = reinterpret_cast<std::uintptr_t>(record);
    const std::size_t span = l->recordsize * l->numrecordsperarray;
    for (std::size_t i = 0; i < l->numarrays; i++) {
        memexpandablearray_array_t &array = l->arrays[i];
        // An address below the sub-array wraps to a huge unsigned offset, so the single comparison
        // with span rules out both sides.
        const std::size_t offset = address - reinterpret_cast<std::uintptr_t>(array.records);
        if (offset >= span)
            continue;
        // The pointer must be the start of a record: with 24-byte records, offset 60 leaves 12 and
        // is refused.
        if (offset % l->recordsize)
            System_Error("Mem_ExpandableArray_FreeRecord: no such record %p\n", record);
        unsigned char &flag = array.allocflags[offset / l->recordsize];
        if (!flag)
            System_Error("Mem_ExpandableArray_FreeRecord: record %p is already free!\n", record);
        // The slot becomes available again but its memory stays with the sub-array until
        // Mem_ExpandableArray_FreeArray. A record found in no sub-array is ignored without a
        // message.
        flag = 0;
        array.numflaggedrecords--;
        return;
    }
}

// One past the highest index in use, 0 when there is none. With 100 records per sub-array, slot 4
// of sub-array 1 gives 1 * 100 + 4 + 1 = 105. Indices below it may be free.
std::size_t Mem_ExpandableArray_IndexRange(const memexpandablearray_t *l)
{
    std::size_t end = 0;
    for (std::size_t i = 0; i < l->numarrays; i++) {
        const memexpandablearray_array_t &array = l->arrays[i];
        // Stops once as many set flags were met as the sub-array counts, so the unused slots after
        // the last record are not read.
        for (std::size_t slot = 0, seen = 0; seen < array.numflaggedrecords; slot++)
            if (array.allocflags[slot]) {
                seen++;
                end = i * l->numrecordsperarray + slot + 1;
            }
    }
    return end;
}

void *Mem_ExpandableArray_RecordAtIndex(const memexpandablearray_t *l, std::size_t index)
{
    const std::size_t i = index / l->numrecordsperarray;
    const std::size_t slot = index % l->numrecordsperarray;
    // A free slot gives null just as an index past the end does, so a loop up to
    // Mem_ExpandableArray_IndexRange must test each result. With 100 per sub-array, index 104 is
    // slot 4 of sub-array 1.
    if (i >= l->numarrays || !l->arrays[i].allocflags[slot])
        return nullptr;
    return l->arrays[i].records + slot * l->recordsize;
}

static void Mem_PrintBlocks(const mempool_t *pool, std::size_t minallocationsize)
{
    for (const memblockheader_t *block = pool->blocks; block; block = block->next)
        if (block->size >= minallocationsize)
            Con_Printf("%10lu bytes allocated at %s:%i\n", static_cast<unsigned long>(block->size), block->filename,
                       block->fileline);
}

void Mem_PrintList(std::size_t minallocationsize)
{
    // Checked first, since the listing prints names and follows links taken from these records.
    Mem_CheckSentinelsGlobal();
    Con_Print("memory pool list:\nsize    name\n");
    for (mempool_t *pool = pool_list; pool; pool = pool->next) {
        // Sizes are rounded up to whole kilobytes: 1 byte shows as 1k and 1025 bytes as 2k. The
        // byte change is measured from the previous listing, so lastchecksize is updated only
        // after it has been printed.
        Con_Printf("%10luk (%10luk actual) %s (%+li byte change) %s\n",
                   static_cast<unsigned long>((pool->totalsize + 1023) / 1024),
                   static_cast<unsigned long>((pool->realsize + 1023) / 1024), pool->name,
                   static_cast<long>(pool->totalsize) - static_cast<long>(pool->lastchecksize),
                   (pool->flags & POOLFLAG_TEMP) ? "TEMP" : "");
        pool->lastchecksize = pool->totalsize;
        Mem_PrintBlocks(pool, minallocationsize);
    }
}

void Mem_PrintStats()
{
    Mem_CheckSentinelsGlobal();
    unsigned long count = 0, size = 0, realsize = 0;
    for (const mempool_t *pool = pool_list; pool; pool = pool->next) {
        count++;
        // Bytes as requested; realsize adds headers, tails, alignment and the pool records. A
        // child pool counts only in its own entry, so nothing is added twice.
        size += pool->totalsize;
        realsize += pool->realsize;
    }
    Con_Printf("%lu memory pools, totalling %lu bytes (%.3fMB)\n", count, size, size / MEM_MB);
    Con_Printf("total allocated size: %lu bytes (%.3fMB)\n", realsize, realsize / MEM_MB);
    for (const mempool_t *pool = pool_list; pool; pool = pool->next) {
        // A pool flagged temporary is expected to be empty whenever statistics are printed; a
        // block still in it is reported as a leak and listed whatever its size.
        if (!(pool->flags & POOLFLAG_TEMP) || !pool->blocks)
            continue;
        Con_Printf("Memory pool %p has sprung a leak totalling %lu bytes (%.3fMB)!  Listing contents...\n",
                   static_cast<const void *>(pool), static_cast<unsigned long>(pool->totalsize),
                   pool->totalsize / MEM_MB);
        Mem_PrintBlocks(pool, 0);
    }
}

static void MemList_f()
{
    switch (Cmd_Argc()) {
    case 1:
        Mem_PrintList(MEM_LIST_HUGEBLOCKS);
        break;
    case 2:
        // The argument is in kilobytes, so 5 lists blocks of 5120 bytes and more. Negative numbers
        // become 0 before the unsigned conversion, and text that is not a number also reads as 0,
        // which lists every block.
        Mem_PrintList(std::size_t(std::max(0, std::atoi(Cmd_Argv(1)))) * 1024);
        break;
    default:
        Con_Print("MemList_f: unrecognized options\nusage: memlist [all]\n");
        return;
    }
    Mem_PrintStats();
}

static void MemStats_f()
{
    Mem_CheckSentinelsGlobal();
    R_TextureStats_Print(false, false, true);
    R_Mesh_PrintMeshBufferStats(false);
    Mem_PrintStats();
    EntityFrame_PrintDatabaseStats();
}

// Physical and virtual memory sizes in MB from the kernel's table, when it has one.
static void Memory_ReadSizes()
{
    std::FILE *file = std::fopen("/proc/meminfo", "r");
    // Without the table the physical size stays empty and the virtual size keeps the value set in
    // Memory_InitCommands.
    if (!file)
        return;
    char line[1024];
    while (std::fgets(line, sizeof(line), file)) {
        const char *cursor = line;
        if (!Token_ParseConsole(&cursor))
            continue;
        // Both names are compared before the next token is parsed, because the number then takes
        // the place of the name in token_buffer.
        const bool memtotal = !std::strcmp(token_buffer, "MemTotal:");
        const bool swaptotal = !std::strcmp(token_buffer, "SwapTotal:");
        if ((!memtotal && !swaptotal) || !Token_ParseConsole(&cursor))
            continue;
        // The table counts in kilobytes: 16384000 becomes 16000 MB.
        const double mb = std::atof(token_buffer) / 1024;
        // The virtual size is physical memory plus swap, limited by its present value, so the
        // MemTotal line has to come before SwapTotal, as it does in the kernel's table.
        if (memtotal)
            Cvar_SetValueQuick(&sys_memsize_physical, float(mb));
        else
            Cvar_SetValueQuick(&sys_memsize_virtual,
                               std::min(sys_memsize_virtual.value, float(sys_memsize_physical.value + mb)));
    }
    std::fclose(file);
}

void Memory_InitCommands()
{
    Cmd_AddConsoleCommand("memstats", MemStats_f, "prints memory system statistics");
    Cmd_AddConsoleCommand("memlist", MemList_f,
                          "prints memory pool information (or if used as memlist 5 lists individual allocations of "
                          "5K or larger, 0 lists all allocations)");
    for (cvar_t *variable : {&developer_memory, &developer_memorydebug, &developer_memorylargerthanmb,
                             &sys_memsize_physical, &sys_memsize_virtual})
        Cvar_RegisterVariable(variable);
    // Set before the sizes are read, because Memory_ReadSizes uses it as the upper limit for
    // physical memory plus swap.
    Cvar_SetValueQuick(&sys_memsize_virtual, 268435456);
    Memory_ReadSizes();
}
