// collision_cache.cpp - the trace cache: entries found by a 32-bit hash over
// the exact key values, kept while they are used, dropped every 255 frames or
// when the array fills with older entries, doubled when a frame needs more.
#include "world/collision_cache.h"

#include <cstdint>
#include <cstring>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "render/gl_rmain.h"
#include "world/collision_clip.h"

namespace {

// Answers repeated line traces from stored results instead of tracing again. The clip functions
// take the lock, build a key from model, matrix, ends and masks, and trace only if the lookup
// returns a new entry, whose trace they fill in before copying it out. Entries are slots in one
// pool block, reached through hash buckets and index chains, and each carries the frame of its
// last use, which decides what may be dropped. Collision_Cache_Reset must have allocated the
// tables before a lookup, which uses them unchecked.
constexpr int COLLISION_CACHE_SIZE = 128;  // entries while collision_cache is on
// The largest value a one-byte mark can hold. Since 0 means free, frames run from 1 to 255 and
// then start at 1 again.
constexpr int COLLISION_CACHE_LASTFRAME = 255;

struct collision_cache_t {
    // Counts slot 0 too, so 128 gives 127 slots for linked entries.
    int maxentries = 0;
    int hashsize = 0;
    collision_cachedtrace_t *entries = nullptr;    // one block from the pool holds every array
    int *buckets = nullptr;                // first entry of each bucket; 0 empty
    // The full hash, compared before the much longer key.
    std::uint32_t *hash = nullptr;
    // Kept so that relinking needs no new hashing; it holds only as long as hashsize stays the
    // same.
    int *bucket = nullptr;
    int *next = nullptr;                   // 0 ends a chain
    unsigned char *mark = nullptr;         // frame of last use; 0 free
    // Where the search for a free slot begins.
    int firstfree = 1;
    int numentries = 0;                    // highest entry in use
    unsigned char frame = 1;
};

constinit collision_cache_t collision_cachestate;
// Kept outside collision_cachestate so that Collision_Cache_Forget can overwrite the whole state
// while holding the lock.
thread_mutex_t *collision_cachemutex = nullptr;   // made once, kept for the program

// Tells apart values that compare equal: 0 gives 0x00000000 but -0 gives 0x80000000.
std::uint32_t Collision_Cache_Bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Equal values with equal bit patterns: -0 differs from 0 and a NaN never matches.
bool Collision_Cache_SameFloats(const float *a, const float *b, int count)
{
    // Both tests are needed: == alone would accept 0 for -0, and bits alone would accept a NaN. A
    // key with a NaN therefore gets a new entry at every lookup.
    for (int i = 0; i < count; i++)
        if (!(a[i] == b[i]) || Collision_Cache_Bits(a[i]) != Collision_Cache_Bits(b[i]))
            return false;
    return true;
}

// Borrows start and end from the caller, so a key must not outlive the call; the entry stores
// copies.
struct collision_cachekey_t {
    const model_t *model;
    float matrix[16];
    const float *start, *end;
    int hit, skip, skipmaterial;
};

// A weighted sum that may wrap around. The differing weights make position count: an end of (1, 0,
// 0) adds 3 * 0x3F800000 = 0xBE800000, while (0, 1, 0) adds 4 * 0x3F800000 = 0xFE000000. Different
// keys can still collide, so a lookup also compares the key itself.
std::uint32_t Collision_Cache_Hash(const collision_cachekey_t &key)
{
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.model));
    std::uint32_t h = std::uint32_t(address) + 2 * std::uint32_t(address >> 32);
    for (int i = 0; i < 3; i++)
        h += std::uint32_t(3 + i) * Collision_Cache_Bits(key.end[i]);
    for (int i = 0; i < 3; i++)
        h += std::uint32_t(6 + i) * Collision_Cache_Bits(key.start[i]);
    h += 9 * std::uint32_t(key.hit) + 10 * std::uint32_t(key.skip) + 11 * std::uint32_t(key.skipmaterial);
    for (int i = 0; i < 16; i++)
        h += std::uint32_t(12 + i) * Collision_Cache_Bits(key.matrix[i]);
    return h;
}

bool Collision_Cache_Matches(const collision_cachedtrace_t &e, const collision_cachekey_t &key)
{
    return e.model == key.model && e.hitsupercontentsmask == key.hit && e.skipsupercontentsmask == key.skip &&
           e.skipmaterialflagsmask == key.skipmaterial && Collision_Cache_SameFloats(e.end, key.end, 3) &&
           Collision_Cache_SameFloats(e.start, key.start, 3) && Collision_Cache_SameFloats(e.matrix, key.matrix, 16);
}

// Puts the entry at the head of its chain; bucket[index] must be set first. If bucket 5 starts
// with entry 9, linking 12 makes next[12] = 9 and buckets[5] = 12.
void Collision_Cache_LinkEntry(collision_cache_t &c, int index)
{
    const int b = c.bucket[index];
    c.next[index] = c.buckets[b];
    c.buckets[b] = index;
}

// Drops every entry not marked keepframe and relinks the rest in index order;
// returns the lowest dropped index, or 0.
int Collision_Cache_DropOlderThan(collision_cache_t &c, unsigned char keepframe)
{
    // All chains are rebuilt from empty buckets, because dropped entries may sit in the middle of
    // one.
    std::memset(c.buckets, 0, sizeof(int) * std::size_t(c.hashsize));
    int lowestfreed = 0, highestkept = 0;
    for (int i = 1; i <= c.numentries; i++) {
        if (c.mark[i] == keepframe) {
            Collision_Cache_LinkEntry(c, i);
            highestkept = i;
            continue;
        }
        c.mark[i] = 0;
        if (!lowestfreed)
            lowestfreed = i;
    }
    // Slots above the last kept one are now free, so later passes can stop there. With marks 3, 7,
    // 7, 2 and keepframe 7, slots 2 and 3 stay, numentries becomes 3 and slot 1 is returned.
    c.numentries = highestkept;
    return lowestfreed;
}

// Doubles the array (dropping everything it held).
void Collision_Cache_Grow(collision_cache_t &c)
{
    c.maxentries *= 2;
    // Passing 0 keeps the doubled size; 1 would set it back from collision_cache. Entry pointers
    // obtained earlier are invalid afterwards.
    Collision_Cache_Reset(0);
}

// A free entry for a new key: a free slot, else the room of entries not used
// in this frame, else a doubled array.
int Collision_Cache_NewEntry(collision_cache_t &c)
{
    // With 128 slots all used in the current frame, the next new key finds nothing here and
    // nothing to drop, so the array grows to 256 and the key gets slot 1.
    for (int i = c.firstfree; i < c.maxentries; i++)
        if (!c.mark[i])
            return i;
    if (c.maxentries < 2) {
        Collision_Cache_Grow(c);
        return 1;
    }
    if (const int index = Collision_Cache_DropOlderThan(c, c.frame))
        return index;
    Collision_Cache_Grow(c);
    return 1;
}

collision_cachedtrace_t *Collision_Cache_LookupKey(const collision_cachekey_t &key)
{
    collision_cache_t &c = collision_cachestate;
    // With the cache off, slot 0 is scratch space: it is cleared each time, so found stays 0 and
    // the caller always traces.
    if (!collision_cache.integer) {
        r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED]++;
        c.entries[0] = {};
        return &c.entries[0];
    }
    const std::uint32_t hash = Collision_Cache_Hash(key);
    for (int i = c.buckets[hash % std::uint32_t(c.hashsize)]; i; i = c.next[i]) {
        if (c.hash[i] != hash || !Collision_Cache_Matches(c.entries[i], key))
            continue;
        r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED]++;
        // Tells the caller that trace is already filled. Whoever gets a new entry must therefore
        // fill it before releasing the lock, or the next lookup would pass on an empty trace.
        c.entries[i].found = 1;
        c.mark[i] = c.frame;
        return &c.entries[i];
    }
    r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED]++;
    // Must come before the bucket is computed and the entry is addressed, since it may grow the
    // array and change both hashsize and the block.
    const int index = Collision_Cache_NewEntry(c);
    c.firstfree = index + 1;
    if (index > c.numentries)
        c.numentries = index;
    c.hash[index] = hash;
    c.bucket[index] = int(hash % std::uint32_t(c.hashsize));
    Collision_Cache_LinkEntry(c, index);
    collision_cachedtrace_t &e = c.entries[index];
    e = {};
    e.model = key.model;
    std::memcpy(e.end, key.end, sizeof(e.end));
    std::memcpy(e.start, key.start, sizeof(e.start));
    e.hitsupercontentsmask = key.hit;
    e.skipsupercontentsmask = key.skip;
    e.skipmaterialflagsmask = key.skipmaterial;
    std::memcpy(e.matrix, key.matrix, sizeof(e.matrix));
    // Marks the slot as taken and protects it from being dropped for room during this frame.
    c.mark[index] = c.frame;
    return &e;
}

collision_cachekey_t Collision_Cache_Key(const model_t *model, const mat4_t *matrix, const float *start,
                                         const float *end, int hit, int skip, int skipmaterial)
{
    collision_cachekey_t key{model, {}, start, end, hit, skip, skipmaterial};
    Mat4_ToFloatArrayRowMajor(matrix, key.matrix);
    return key;
}

// The cache lock, made on first use: the cache lives until the program ends.
thread_mutex_t *Collision_Cache_Mutex()
{
    if (!collision_cachemutex)
        collision_cachemutex = Thread_CreateMutex();
    return collision_cachemutex;
}

} // namespace

void Collision_Cache_Reset(int resetlimits)
{
    // Collision_Cache_Grow gets here with the lock already held, so the mutex must let its owner
    // lock it again.
    thread_lockguard_t guard(Collision_Cache_Mutex());
    collision_cache_t &c = collision_cachestate;
    if (c.entries)
        Mem_Free(c.entries);
    // A size reached by doubling survives a reset without resetlimits.
    if (resetlimits || !c.maxentries)
        c.maxentries = collision_cache.integer ? COLLISION_CACHE_SIZE : 1;
    c.firstfree = 1;
    c.numentries = 0;
    c.hashsize = c.maxentries;
    const std::size_t n = std::size_t(c.maxentries);
    // Four int-sized arrays and one byte of mark per slot. The entries come first and the bytes
    // last, which keeps every array aligned without padding.
    const std::size_t bytes = n * (sizeof(collision_cachedtrace_t) + 4 * sizeof(int) + 1);
    // Nothing below clears the arrays: empty buckets and free marks rely on this memory being
    // zeroed.
    auto *block = static_cast<unsigned char *>(Mem_Alloc(collision_cachepool, nullptr, bytes));
    c.entries = reinterpret_cast<collision_cachedtrace_t *>(block);
    c.buckets = reinterpret_cast<int *>(block + n * sizeof(collision_cachedtrace_t));
    c.hash = reinterpret_cast<std::uint32_t *>(c.buckets + n);
    c.bucket = reinterpret_cast<int *>(c.hash + n);
    c.next = c.bucket + n;
    c.mark = reinterpret_cast<unsigned char *>(c.next + n);
    c.frame = 1;
}

void Collision_Cache_Forget()
{
    thread_lockguard_t guard(Collision_Cache_Mutex());
    // The null entries pointer keeps the next reset from freeing the old block, and the zero
    // maxentries makes it choose a size anew.
    collision_cachestate = {};
}

void Collision_Cache_NewFrame()
{
    thread_lockguard_t guard(Collision_Cache_Mutex());
    collision_cache_t &c = collision_cachestate;
    if (!c.entries)
        return;
    // True after collision_cache was switched: on with a one-slot array, or off with a larger one.
    // An array grown beyond 128 is left alone.
    if ((collision_cache.integer && c.maxentries < COLLISION_CACHE_SIZE) ||
        (!collision_cache.integer && c.maxentries >= 2))
        Collision_Cache_Reset(1);
    if (c.frame < COLLISION_CACHE_LASTFRAME) {
        c.frame++;
        return;
    }
    // Old marks must go before the count restarts, or an entry last used in frame 7 would seem in
    // use when frame 7 comes round again. Entries used in frame 255 are kept.
    const int lowestfreed = Collision_Cache_DropOlderThan(c, COLLISION_CACHE_LASTFRAME);
    c.firstfree = lowestfreed ? lowestfreed : c.maxentries;
    c.frame = 1;
}

collision_cachedtrace_t *Collision_Cache_Lookup(const model_t *model, const mat4_t *matrix, const float *start,
                                                const float *end, int hitsupercontentsmask,
                                                int skipsupercontentsmask, int skipmaterialflagsmask)
{
    thread_lockguard_t guard(Collision_Cache_Mutex());
    return Collision_Cache_LookupKey(Collision_Cache_Key(model, matrix, start, end, hitsupercontentsmask,
                                                         skipsupercontentsmask, skipmaterialflagsmask));
}

void Collision_Cache_ClipLineToGenericEntity(trace_t *trace, model_t *model, const mat4_t *matrix,
                                             const mat4_t *inversematrix, const float *start, const float *end,
                                             int hitsupercontentsmask, int skipsupercontentsmask,
                                             int skipmaterialflagsmask)
{
    // Held until the trace is copied out, since a reset on another thread would free the entry.
    // The lookup locks again inside.
    thread_lockguard_t guard(Collision_Cache_Mutex());
    // inversematrix is not part of the key, so it has to follow from matrix alone.
    collision_cachedtrace_t *e = Collision_Cache_Lookup(model, matrix, start, end, hitsupercontentsmask,
                                                        skipsupercontentsmask, skipmaterialflagsmask);
    if (!e->found) {
        // A box without size makes this a plain line trace.
        const float zero[3] = {};
        Collision_ClipLineToGenericEntity(&e->trace, model, nullptr, nullptr, zero, zero,
                                          collision_extendmovelength.value, 0, matrix, inversematrix, start, end,
                                          hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask, true);
    }
    *trace = e->trace;
}

void Collision_Cache_ClipLineToWorld(trace_t *trace, model_t *model, const float *start, const float *end,
                                     int hitsupercontentsmask, int skipsupercontentsmask,
                                     int skipmaterialflagsmask)
{
    mat4_t identity;
    // World traces have no placement, so the identity fills the matrix part of the key.
    Mat4_SetIdentity(&identity);
    thread_lockguard_t guard(Collision_Cache_Mutex());
    collision_cachedtrace_t *e = Collision_Cache_Lookup(model, &identity, start, end, hitsupercontentsmask,
                                                        skipsupercontentsmask, skipmaterialflagsmask);
    if (!e->found)
        Collision_ClipLineToWorld(&e->trace, model, start, end, hitsupercontentsmask, skipsupercontentsmask,
                                  collision_extendmovelength.value, skipmaterialflagsmask, true);
    *trace = e->trace;
}

int Collision_Cache_NumEntries()
{
    thread_lockguard_t guard(Collision_Cache_Mutex());
    // The highest slot in use, so free slots below it are counted as well.
    return collision_cachestate.numentries;
}

int Collision_Cache_MaxEntries()
{
    thread_lockguard_t guard(Collision_Cache_Mutex());
    return collision_cachestate.maxentries;
}
