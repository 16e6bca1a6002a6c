// zone_test.cpp - memory pools: sentinels, reallocation, pool trees, accounting,
// expandable arrays and the memlist and memstats listings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"

namespace {

// Every case starts from fresh pools; a test's own pool keeps its blocks apart
// from whatever the engine allocates.
class Zone : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // Memory_Init runs before the pool is made, so "test" is the third top-level pool beside
    // Temporary Memory and Zone. Cases that expect "3 memory pools" rely on that.
    void SetUp() override
    {
        Memory_Init();
        pool = Mem_AllocPool("test", 0, nullptr);
    }

    mempool_t *pool = nullptr;
};

// Fatal errors print through the console's terminal; death tests read
// standard error.
class ZoneDeathTest : public Zone {
protected:
    // The base SetUp runs first because it makes the pool. The terminal is redirected here, before
    // a death statement starts, so the child process that prints the fatal error already writes to
    // descriptor 2.
    void SetUp() override
    {
        Zone::SetUp();
        oldterminal = terminal_fd;
        terminal_fd = 2;
    }
    void TearDown() override { terminal_fd = oldterminal; }

    int oldterminal = 1;
};

// Gives a regular expression fragment, with the dot escaped: Site(12) is zone_test\.cpp:12.
// Callers put ".*" before it to skip the directory, and a comma or parenthesis after it, without
// which 12 would also match the start of 120.
std::string Site(int line)
{
    return std::string("zone_test\\.cpp:") + std::to_string(line);
}

// The search resumes one byte after each match, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
std::size_t Count(const std::string &text, const std::string &piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

TEST_F(Zone, AllocReturnsAlignedZeroedBlocks)
{
    // The sizes fall on both sides of the alignments, from 1 byte aligned to 4096 up to 5000 bytes
    // aligned to 1, so neither may be taken for granted from the other.
    for (std::size_t alignment : {1, 8, 16, 64, 4096}) {
        for (std::size_t size : {1, 10, 100, 5000}) {
            SCOPED_TRACE(testing::Message() << "alignment " << alignment << " size " << size);
            auto *data = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, size, alignment));
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % alignment, 0u);
            for (std::size_t i = 0; i < size; i++)
                ASSERT_EQ(data[i], 0) << "byte " << i;
            EXPECT_TRUE(Mem_IsAllocated(pool, data));
            // Writing the full requested size and then checking shows that the tail sentinel
            // starts after the last requested byte, also for a size such as 10 that is no multiple
            // of the alignment.
            std::memset(data, 0x55, size);
            Mem_CheckSentinels(data);
        }
    }
}

TEST_F(Zone, DebugFillNeverReachesTheCaller)
{
    developer_memorydebug.integer = 1;
    auto *data = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, 64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(data[i], 0) << "byte " << i;
    // Growing from 64 to 128 bytes covers both sources of content: the first half is copied from
    // the old block and the second half is new. Both must read zero with debugging on.
    data = static_cast<unsigned char *>(Mem_Alloc(nullptr, data, 128));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(data[i], 0) << "byte " << i;
}

TEST_F(Zone, ReallocKeepsContentsAndZeroesTheRest)
{
    // The pairs shrink, grow and keep the size, and the last one grows a single byte to 70000,
    // where nearly the whole result must be zeroed.
    const struct { std::size_t from, to; } cases[] = {{100, 50}, {100, 200}, {100, 100}, {1, 70000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        auto *old = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, c.from));
        // As 7 is odd, i * 7 + 1 repeats only after 256 bytes, so the values within 100 bytes all
        // differ and a shifted copy shows. The first byte is 1, which sets it apart from zeroed
        // memory in the one-byte case.
        for (std::size_t i = 0; i < c.from; i++)
            old[i] = static_cast<unsigned char>(i * 7 + 1);
        // totalsize counts the requested bytes without header or slack. It equals this block's
        // size exactly because each round frees its block before the next.
        EXPECT_EQ(pool->totalsize, c.from);
        // A null pool takes the old block's pool.
        auto *data = static_cast<unsigned char *>(Mem_Alloc(nullptr, old, c.to));
        EXPECT_EQ(pool->totalsize, c.to);
        // The old address must be gone even for 100 -> 100, so a reallocation to the same size
        // also moves the block. Code holding the old pointer can't go on using it.
        EXPECT_FALSE(Mem_IsAllocated(nullptr, old));
        EXPECT_TRUE(Mem_IsAllocated(pool, data));
        for (std::size_t i = 0; i < c.to; i++)
            ASSERT_EQ(data[i], i < c.from ? static_cast<unsigned char>(i * 7 + 1) : 0) << "byte " << i;
        Mem_Free(data);
    }
}

TEST_F(Zone, SizeZeroFreesTheOldBlock)
{
    // A size of zero turns the allocation call into a free: it returns null and the 32 bytes leave
    // the total. With no old block it simply returns null.
    void *data = Mem_Alloc(pool, nullptr, 32);
    EXPECT_EQ(Mem_Alloc(pool, data, 0), nullptr);
    EXPECT_FALSE(Mem_IsAllocated(nullptr, data));
    EXPECT_EQ(pool->totalsize, 0u);
    EXPECT_EQ(Mem_Alloc(pool, nullptr, 0), nullptr);
}

// The slack added for alignment is given back on free, so the totals return to
// where they were after every allocation and free pair.
TEST_F(Zone, FreeGivesBackEveryByteTheAllocationTook)
{
    // realsize also counts the pool's own structure, so it isn't zero for an empty pool and the
    // starting value has to be remembered.
    const std::size_t realsize = pool->realsize;
    const std::string before = Capture_Printed(Mem_PrintStats);
    for (std::size_t alignment : {1, 16, 256})
        for (std::size_t size : {1, 17, 4096}) {
            SCOPED_TRACE(testing::Message() << "alignment " << alignment << " size " << size);
            void *data = Mem_Alloc(pool, nullptr, size, alignment);
            // A lower bound, not the exact overhead: 17 bytes aligned to 16 must raise realsize by
            // at least 37.
            EXPECT_GE(pool->realsize, realsize + size + alignment + 4);
            Mem_Free(data);
            EXPECT_EQ(pool->realsize, realsize);
            EXPECT_EQ(pool->totalsize, 0u);
        }
    // Comparing the printed statistics covers the totals over the pools as well as the two
    // counters of this one.
    EXPECT_EQ(Capture_Printed(Mem_PrintStats), before);
}

TEST_F(Zone, StrDupCopiesIntoThePool)
{
    char *copy = Mem_StrDup(pool, "pools");
    EXPECT_STREQ(copy, "pools");
    EXPECT_TRUE(Mem_IsAllocated(pool, copy));
    EXPECT_FALSE(Mem_IsAllocated(zone_pool, copy));
    // Five letters and the terminator make 6 bytes. Copying a null string below returns null and
    // leaves this total alone.
    EXPECT_EQ(pool->totalsize, 6u);
    EXPECT_EQ(Mem_StrDup(pool, nullptr), nullptr);
    EXPECT_EQ(pool->totalsize, 6u);
}

TEST_F(Zone, FreeingAPoolFreesItsDescendants)
{
    // The last argument is the parent, which makes a chain of three pools; "other" has no parent
    // and so must outlive the chain.
    mempool_t *child = Mem_AllocPool("child", 0, pool);
    mempool_t *grandchild = Mem_AllocPool("grandchild", 0, child);
    mempool_t *other = Mem_AllocPool("other", 0, nullptr);
    void *blocks[] = {Mem_Alloc(pool, nullptr, 10), Mem_Alloc(child, nullptr, 20), Mem_Alloc(grandchild, nullptr, 30)};
    void *kept = Mem_Alloc(other, nullptr, 40);

    // The call takes the pointer's address in order to null it. child and grandchild are not
    // nulled, although their pools are gone too, and must not be used after this.
    Mem_FreePool(&pool);
    EXPECT_EQ(pool, nullptr);
    for (void *block : blocks)
        EXPECT_FALSE(Mem_IsAllocated(nullptr, block));
    EXPECT_TRUE(Mem_IsAllocated(other, kept));
    // Temporary Memory, Zone and other remain.
    EXPECT_EQ(Count(Capture_Printed(Mem_PrintStats), "3 memory pools"), 1u);
    Mem_FreePool(&pool);                   // a null pool does nothing
}

TEST_F(Zone, EmptyingAPoolKeepsThePools)
{
    mempool_t *child = Mem_AllocPool("child", 0, pool);
    void *blocks[] = {Mem_Alloc(pool, nullptr, 10), Mem_Alloc(child, nullptr, 20), Mem_Alloc(child, nullptr, 30)};
    // Emptying reaches child pools as well, but unlike freeing it leaves the pools themselves
    // usable, as the later allocation from child shows.
    Mem_EmptyPool(pool);
    for (void *block : blocks)
        EXPECT_FALSE(Mem_IsAllocated(nullptr, block));
    EXPECT_EQ(pool->totalsize, 0u);
    EXPECT_EQ(child->totalsize, 0u);
    // What remains in realsize is the pool structure itself, so an emptied pool does not go down
    // to zero.
    EXPECT_EQ(child->realsize, sizeof(mempool_t));
    void *again = Mem_Alloc(child, nullptr, 8);
    EXPECT_TRUE(Mem_IsAllocated(child, again));
}

// Threads allocating and freeing in one pool touch each other's list links:
// every check and change of them must hold the lock. Each thread keeps a few
// blocks alive, so that its frees land between other threads' blocks.
TEST_F(Zone, ThreadsAllocatingAndFreeingInOnePoolKeepItWhole)
{
    constexpr int THREADS = 4, ALLOCATIONS = 400000, LIVE = 8;
    // The debug setting changes only between rounds, while no worker thread is running.
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug ? "developer_memorydebug" : "plain");
        developer_memorydebug.integer = debug;
        const std::size_t realsize = pool->realsize;
        std::atomic<int> damaged = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([this, t, &damaged] {
                unsigned char *live[LIVE] = {};
                for (int i = 0; i < ALLOCATIONS; i++) {
                    // 5 and 8 share no factor, so any eight successive rounds visit all eight
                    // slots, and each slot comes up again exactly eight rounds later. Thread 0
                    // visits 0, 5, 2, 7, 4, 1, 6, 3.
                    unsigned char *&slot = live[(i * 5 + t) % LIVE];
                    if (slot) {
                        // The first byte names the owning thread and the second the round in which
                        // the block is due to be freed. For thread 0, round 3 stores 11 in slot 7,
                        // and round 11 returns to slot 7 and expects 11. Any other value means
                        // that two live blocks overlapped or that one was overwritten.
                        damaged += slot[0] != t || slot[1] != static_cast<unsigned char>(i);
                        Mem_Free(slot);
                    }
                    // Sizes run from 2 to 62 bytes; the minimum of 2 leaves room for both marks.
                    slot = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, 2 + std::size_t(i % 61)));
                    slot[0] = static_cast<unsigned char>(t);
                    slot[1] = static_cast<unsigned char>(i + LIVE);
                }
                // The loop has long since filled all eight slots, so each entry here is a live
                // block.
                for (unsigned char *block : live)
                    Mem_Free(block);
            });
        // The counters and the block list are read below without the lock, which is sound only
        // once all workers have ended.
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(damaged, 0);
        EXPECT_EQ(pool->totalsize, 0u);
        EXPECT_EQ(pool->realsize, realsize);
        EXPECT_EQ(pool->blocks, nullptr);
    }
}

// The global check walks every block list while another thread links and
// unlinks blocks: it must hold the same lock, or it follows a freed block's link.
TEST_F(Zone, GlobalCheckWhileAnotherThreadAllocates)
{
    std::atomic<bool> done = false;
    std::thread allocator([this, &done] {
        void *live[16] = {};
        for (int i = 0; i < 300000; i++) {
            // A ring of 16 blocks: from round 16 on, each round frees the block made 16 rounds
            // earlier, so the list keeps changing at both ends of a block's life.
            void *&slot = live[i % 16];
            if (slot)
                Mem_Free(slot);
            slot = Mem_Alloc(pool, nullptr, 1 + std::size_t(i % 37));
        }
        for (void *block : live)
            Mem_Free(block);
        // Set after the last free, so that the checks in the main thread also run against the
        // final unlinking.
        done = true;
    });
    int checks = 0;
    for (; !done; checks++)
        Mem_CheckSentinelsGlobal();
    allocator.join();
    // At least one check must have begun before the allocator finished, or the two never had a
    // chance to meet.
    EXPECT_GT(checks, 0);
    EXPECT_EQ(pool->blocks, nullptr);
}

// Threads that make and free pools relink the pool list that every other
// thread's pools and the global check walk: each change must hold the lock.
TEST_F(Zone, ThreadsMakingAndFreeingPoolsKeepTheListWhole)
{
    constexpr int THREADS = 4, POOLS = 20000;
    std::atomic<int> running = THREADS;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&running] {
            for (int i = 0; i < POOLS; i++) {
                mempool_t *parent = Mem_AllocPool("parent", 0, nullptr);
                mempool_t *child = Mem_AllocPool("child", 0, parent);
                // With a block in the child, freeing the parent has to release a block, unlink the
                // child and unlink the parent, all while other threads relink the same list.
                Mem_Alloc(child, nullptr, 16);
                Mem_FreePool(&parent);
            }
            running--;
        });
    // The counter drops as each thread finishes its last pool, so the walks go on until the
    // slowest one is done.
    while (running > 0)
        Mem_CheckSentinelsGlobal();
    for (std::thread &thread : threads)
        thread.join();
    // Temporary Memory, Zone and the test's pool remain.
    EXPECT_EQ(Count(Capture_Printed(Mem_PrintStats), "3 memory pools"), 1u);
}

// The checks that must catch damage; each records its call's line beside it.
constexpr int FREE_LINE = __LINE__; void CheckByFree(mempool_t **, unsigned char *d) { Mem_Free(d); }
// The constant and the call share one source line because the error message names the line of the
// call. Moving either to a line of its own would make the expected site wrong.
constexpr int CHECK_LINE = __LINE__; void CheckBlock(mempool_t **, unsigned char *d) { Mem_CheckSentinels(d); }
constexpr int GLOBAL_LINE = __LINE__; void CheckAll(mempool_t **, unsigned char *) { Mem_CheckSentinelsGlobal(); }
constexpr int FREEPOOL_LINE = __LINE__; void CheckByFreePool(mempool_t **p, unsigned char *) { Mem_FreePool(p); }
// An emptied pool's sentinels are checked only under developer_memorydebug.
constexpr int EMPTY_LINE = __LINE__ + 1; void CheckByEmpty(mempool_t **p, unsigned char *)
{ developer_memorydebug.integer = 1; Mem_EmptyPool(*p); }

void Overrun(mempool_t *, unsigned char *d) { d[10] ^= 1; }   // the byte right after the 10-byte block
// The byte just before the data belongs to the head sentinel. Flipping a bit changes it whatever
// it held, where storing a fixed value might leave it as it was.
void Underrun(mempool_t *, unsigned char *d) { d[-1] ^= 1; }
void TrashPool1(mempool_t *p, unsigned char *) { p->sentinel1 ^= 1; }
void TrashPool2(mempool_t *p, unsigned char *) { p->sentinel2 ^= 1; }

TEST_F(ZoneDeathTest, DamageEndsTheProgramNamingBothSites)
{
    // Damage to a block is reported under the name Mem_Free whichever call finds it, so the
    // operation and the line are what tell the checks apart.
    const struct {
        void (*damage)(mempool_t *, unsigned char *);
        void (*check)(mempool_t **, unsigned char *);
        int checkline;
        const char *message;               // up to the opening parenthesis
        const char *operation;             // the check's name in the message
    } cases[] = {
        {Overrun, CheckByFree, FREE_LINE, "Mem_Free: trashed tail sentinel", "free"},
        {Underrun, CheckByFree, FREE_LINE, "Mem_Free: trashed head sentinel", "free"},
        {Overrun, CheckBlock, CHECK_LINE, "Mem_Free: trashed tail sentinel", "sentinel check"},
        {Underrun, CheckAll, GLOBAL_LINE, "Mem_Free: trashed head sentinel", "sentinel check"},
        {Overrun, CheckByFreePool, FREEPOOL_LINE, "Mem_Free: trashed tail sentinel", "free"},
        {TrashPool1, CheckByFreePool, FREEPOOL_LINE, "Mem_FreePool: trashed pool sentinel 1", "freepool"},
        {TrashPool2, CheckByFreePool, FREEPOOL_LINE, "Mem_FreePool: trashed pool sentinel 2", "freepool"},
        {TrashPool1, CheckAll, GLOBAL_LINE, "Mem_CheckSentinelsGlobal: trashed pool sentinel 1", "sentinel check"},
        {TrashPool2, CheckAll, GLOBAL_LINE, "Mem_CheckSentinelsGlobal: trashed pool sentinel 2", "sentinel check"},
        {TrashPool1, CheckByEmpty, EMPTY_LINE, "Mem_EmptyPool: trashed pool sentinel 1", "emptypool"},
    };
    // Block damage is reported with the site that allocated the block, pool damage with the site
    // that made the pool. Both lines are recorded beside their calls to tell which of them was
    // printed.
    const int poolline = __LINE__; mempool_t *damaged = Mem_AllocPool("damaged", 0, nullptr);
    const int allocline = __LINE__; auto *data = static_cast<unsigned char *>(Mem_Alloc(damaged, nullptr, 10));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message + std::string(" at ") + c.operation);
        // Selects both the word and the line for the first site: "allocpool at" with the pool's
        // line for damage to the pool, "alloc at" with the block's line otherwise.
        const bool pooldamage = c.damage == TrashPool1 || c.damage == TrashPool2;
        const std::string expected = std::string(c.message) + " \\(" + (pooldamage ? "allocpool" : "alloc") + " at .*"
                                   + Site(pooldamage ? poolline : allocline) + ", " + c.operation + " at .*"
                                   + Site(c.checkline) + "\\)";
        // The damage and the check run in a child process, in that order thanks to the comma
        // operator. The parent's pool and block stay intact, so all cases can share them.
        EXPECT_EXIT((c.damage(damaged, data), c.check(&damaged, data)), testing::ExitedWithCode(1), expected);
    }
}

// However far a head overrun reaches back into the block's header, the free
// reports it by name instead of following a trashed pointer: 1 to 4 bytes
// reach only the head sentinel, more reach the allocation site and beyond.
TEST_F(ZoneDeathTest, EveryHeadOverrunSizeGivesTheNamedError)
{
    constexpr int HEADER_REACH = 64;       // every header field but the system's own address
    for (int size = 1; size <= HEADER_REACH; size++) {
        SCOPED_TRACE(size);
        const int allocline = __LINE__; auto *data = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, 10));
        // The site is named while the overrun leaves it intact; these fills
        // change every byte of it they reach (a fill that one of them holds
        // already is moved on to the next value that none holds).
        const std::string site = size <= 4 ? ".*" + Site(allocline) : std::string("\\(trashed\\):0");
        const std::string expected = "Mem_Free: trashed head sentinel \\(alloc at " + site + ", free at .*"
                                   + Site(FREE_LINE) + "\\)";
        for (unsigned char fill : {0x5A, 0xFF}) {
            // At most 64 header bytes are searched and a byte has 256 values, so a free value
            // exists and the loop ends. Stepping past 0xFF wraps round to 0.
            while (std::memchr(data - size, fill, std::size_t(size)))
                ++fill;
            EXPECT_EXIT((std::memset(data - size, fill, std::size_t(size)), CheckByFree(&pool, data)),
                        testing::ExitedWithCode(1), expected)
                << "fill " << int(fill);
        }
        // The overruns happened in child processes, so the block is still whole here and an
        // ordinary free must succeed.
        Mem_Free(data);
    }
}

// Misuse that must end the program, each naming the line of the faulty call.
constexpr int DOUBLEFREE_LINE = __LINE__ + 5;
void DoubleFree()
{
    developer_memorydebug.integer = 1;
    void *data = Mem_Alloc(zone_pool, nullptr, 16); Mem_Free(data);
    Mem_Free(data);
}
// The offset leads from this line to the faulty Mem_Alloc call. Adding or removing a line between
// them means changing the number, and the same goes for the other constants of this kind. The
// stale block is expected to be reported with Mem_Free's message.
constexpr int STALEREALLOC_LINE = __LINE__ + 5;
void ReallocFreedBlock()
{
    developer_memorydebug.integer = 1;
    void *data = Mem_Alloc(zone_pool, nullptr, 16); Mem_Free(data);
    Mem_Alloc(zone_pool, data, 32);
}
// Freeing the parent also frees the child but nulls only the parent's pointer. The child's stale
// pointer must then be refused as already free.
constexpr int STALEPOOL_LINE = __LINE__ + 6;
void FreeStaleChildPool()
{
    mempool_t *parent = Mem_AllocPool("parent", 0, nullptr);
    mempool_t *child = Mem_AllocPool("child", 0, parent);
    Mem_FreePool(&parent);
    Mem_FreePool(&child);
}
// The second variable keeps the address after Mem_FreePool has nulled the first, which is how a
// stale pointer reaches Mem_EmptyPool.
constexpr int STALEEMPTY_LINE = __LINE__ + 6;
void EmptyFreedPool()
{
    developer_memorydebug.integer = 1;
    mempool_t *pool = Mem_AllocPool("gone", 0, nullptr), *stale = pool;
    Mem_FreePool(&pool);
    Mem_EmptyPool(stale);
}
// A null pool is accepted only together with an old block, whose pool is then used. Here there is
// neither.
constexpr int NULLPOOL_LINE = __LINE__ + 1;
void AllocFromNoPool() { Mem_Alloc(nullptr, nullptr, 16); }
// Mem_FreePool ignores a pointer to a null pool, but emptying a null pool is a fatal error.
constexpr int NULLEMPTY_LINE = __LINE__ + 1;
void EmptyNoPool() { Mem_EmptyPool(nullptr); }
constexpr int NULLCHECK_LINE = __LINE__ + 1;
void CheckNoData() { Mem_CheckSentinels(nullptr); }
// A size whose block would wrap the address space must not become a small block.
constexpr int HUGE_LINE = __LINE__ + 1;
void AllocHuge() { Mem_Alloc(zone_pool, nullptr, std::numeric_limits<std::size_t>::max() - 20); }

// AllocHuge asks for 20 bytes less than the largest size_t, so adding block overhead can wrap: 64
// more bytes would come to 43. The request must end as out of memory, not succeed with such a tiny
// block.
TEST_F(ZoneDeathTest, MisuseEndsTheProgramNamingTheCaller)
{
    const struct {
        void (*misuse)();
        const char *message;               // up to the caller's site
        int line;
    } cases[] = {
        {DoubleFree, "Mem_Free: data is not allocated \\(called at ", DOUBLEFREE_LINE},
        {ReallocFreedBlock, "Mem_Free: data is not allocated \\(called at ", STALEREALLOC_LINE},
        {FreeStaleChildPool, "Mem_FreePool: pool already free \\(freepool at ", STALEPOOL_LINE},
        {EmptyFreedPool, "Mem_EmptyPool: pool is already free \\(emptypool at ", STALEEMPTY_LINE},
        {AllocFromNoPool, "Mem_Alloc: pool == NULL \\(alloc at ", NULLPOOL_LINE},
        {EmptyNoPool, "Mem_EmptyPool: pool == NULL \\(emptypool at ", NULLEMPTY_LINE},
        {CheckNoData, "Mem_CheckSentinels: data == NULL \\(sentinel check at ", NULLCHECK_LINE},
        {AllocHuge, "Mem_Alloc: out of memory \\(alloc of size [0-9.]+ \\([0-9.]+MB\\) at ", HUGE_LINE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(c.misuse(), testing::ExitedWithCode(1), std::string(c.message) + ".*" + Site(c.line) + "\\)");
    }
}

// With a four-byte int the members take 17 bytes and padding brings the structure to 20, which
// keeps value aligned in neighbouring records.
struct record_t {
    int value;
    char text[13];                         // an odd size: records are packed back to back
};

TEST_F(Zone, ExpandableArrayReusesRecordsAndNeverMovesThem)
{
    memexpandablearray_t array;
    Mem_ExpandableArray_NewArray(&array, pool, sizeof(record_t), 16);
    EXPECT_EQ(Mem_ExpandableArray_IndexRange(&array), 0u);
    std::vector<record_t *> records;
    // A sub-array holds 16 records, so the 17th forces a second one while the first 16 must stay
    // where they are.
    for (int i = 0; i < 17; i++) {
        auto *record = static_cast<record_t *>(Mem_ExpandableArray_AllocRecord(&array));
        EXPECT_EQ(record->value, 0);
        record->value = i;
        records.push_back(record);
    }
    EXPECT_EQ(array.numarrays, 2u);
    EXPECT_EQ(Mem_ExpandableArray_IndexRange(&array), 17u);
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(Mem_ExpandableArray_RecordAtIndex(&array, i), records[i]) << i;
    // Index 17 falls within the second sub-array but was never handed out, while 1000 lies beyond
    // both sub-arrays. Either gives null.
    EXPECT_EQ(Mem_ExpandableArray_RecordAtIndex(&array, 17), nullptr);
    EXPECT_EQ(Mem_ExpandableArray_RecordAtIndex(&array, 1000), nullptr);

    Mem_ExpandableArray_FreeRecord(&array, records[3]);
    EXPECT_EQ(Mem_ExpandableArray_RecordAtIndex(&array, 3), nullptr);
    // The freed record's memory still belongs to its sub-array, so it can be written. The 99 makes
    // it dirty, to prove that the next allocation clears it.
    records[3]->value = 99;
    // The gap at index 3 is filled before the unused slots from 17 on.
    EXPECT_EQ(Mem_ExpandableArray_AllocRecord(&array), records[3]);
    EXPECT_EQ(records[3]->value, 0);       // handed out zeroed again

    // Freeing the highest record lowers the index range from 17 to 16. Freeing one in the middle
    // leaves a null entry instead, as with index 3.
    Mem_ExpandableArray_FreeRecord(&array, records[16]);
    EXPECT_EQ(Mem_ExpandableArray_IndexRange(&array), 16u);
    int outside;
    Mem_ExpandableArray_FreeRecord(&array, &outside);   // not a record: ignored
    EXPECT_EQ(Mem_ExpandableArray_IndexRange(&array), 16u);

    // Past 128 sub-arrays the table grows; no record moves and none loses its value.
    for (int i = 0; i < 16 * 130; i++)
        static_cast<record_t *>(Mem_ExpandableArray_AllocRecord(&array))->value = 1000 + i;
    // 16 records remained and 2080 were added, which makes 2096 records in 131 sub-arrays, just
    // over the 128 at which the table has to grow.
    EXPECT_GE(array.maxarrays, 256u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(Mem_ExpandableArray_RecordAtIndex(&array, i), records[i]) << i;
    // Record 3 was cleared when it was handed out again and not written since, so it reads 0 where
    // the others keep their index.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(records[i]->value, i == 3 ? 0 : i) << i;
    EXPECT_EQ(records[16]->value, 1000);   // the freed 17th slot was the first reused

    // Nothing else was allocated in this pool, so a total of zero means that the sub-arrays and
    // their table were all given back.
    Mem_ExpandableArray_FreeArray(&array);
    EXPECT_EQ(array.mempool, nullptr);
    EXPECT_EQ(array.numarrays, 0u);
    EXPECT_EQ(pool->totalsize, 0u);
}

TEST_F(ZoneDeathTest, ExpandableArrayRefusesBadRecords)
{
    const struct {
        // Offset 1 points into a record but not at its start and is fatal, unlike an address
        // outside the array, which is ignored. Offset 0 with freefirst frees the same record
        // twice.
        std::size_t offset;                // from the first record
        bool freefirst;
        const char *message;
    } cases[] = {
        {1, false, "Mem_ExpandableArray_FreeRecord: no such record 0x[0-9a-f]+"},
        {0, true, "Mem_ExpandableArray_FreeRecord: record 0x[0-9a-f]+ is already free!"},
    };
    memexpandablearray_t array;
    Mem_ExpandableArray_NewArray(&array, pool, sizeof(record_t), 4);
    auto *first = static_cast<unsigned char *>(Mem_ExpandableArray_AllocRecord(&array));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The statement runs in a child process, so the first record is still allocated in the
        // parent when the next case starts.
        EXPECT_EXIT(
            {
                if (c.freefirst)
                    Mem_ExpandableArray_FreeRecord(&array, first);
                Mem_ExpandableArray_FreeRecord(&array, first + c.offset);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// The commands need the registries they are registered in.
class ZoneCommands : public Zone {
protected:
    // The order matters: the pools come first, then the command registry, and only then the memory
    // commands that are entered in it.
    void SetUp() override
    {
        Zone::SetUp();
        Cmd_Init();
        Memory_InitCommands();
    }

    // Static, so that a lambda that does not capture the fixture can call it too.
    static std::string Run(const char *line)
    {
        return Capture_Printed([line] { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false); });
    }

    // Builds the expected listing line from the pool's current counters, so call it after the
    // allocations in question. Sizes are rounded up to whole kilobytes: 10239 bytes print as 10k.
    // The change always carries a sign, so no change prints as +0.
    std::string PoolLine(long change) const
    {
        char line[256];
        std::snprintf(line, sizeof(line), "%10luk (%10luk actual) test (%+li byte change) \n",
                      static_cast<unsigned long>((pool->totalsize + 1023) / 1024),
                      static_cast<unsigned long>((pool->realsize + 1023) / 1024), change);
        return line;
    }
};

TEST_F(ZoneCommands, MemlistListsPoolsAndTheBlocksAboveTheThreshold)
{
    // Both calls stand on one source line so that they share a site. The sizes straddle the limit
    // of "memlist 5", 5 * 1024 = 5120 bytes: a block of exactly that size is listed and one byte
    // less is not.
    const int line = __LINE__; Mem_Alloc(pool, nullptr, 5119); Mem_Alloc(pool, nullptr, 5120);
    const std::string big = "      5120 bytes allocated at ", small = "      5119 bytes allocated at ";
    const std::string site = ":" + std::to_string(line) + "\n";

    const std::string five = Run("memlist 5");
    EXPECT_EQ(five.rfind("memory pool list:\nsize    name\n", 0), 0u) << five;
    EXPECT_NE(five.find(PoolLine(10239) + big), std::string::npos) << five;   // the pool's own blocks follow it
    EXPECT_NE(five.find(site), std::string::npos) << five;
    EXPECT_EQ(Count(five, small), 0u) << five;
    EXPECT_NE(five.find(" memory pools, totalling "), std::string::npos) << five;

    const std::string plain = Run("memlist");
    // Each listing remembers the sizes it printed. The first one reported all 10239 bytes as
    // change, this one reports none, and the next will report just the 100 bytes allocated in
    // between.
    EXPECT_NE(plain.find(PoolLine(0)), std::string::npos) << plain;         // no change since the last listing
    EXPECT_EQ(Count(plain, "bytes allocated at"), 0u) << plain;

    Mem_Alloc(pool, nullptr, 100);
    EXPECT_NE(Run("memlist").find(PoolLine(100)), std::string::npos);

    // "all" and a threshold of 0 mean the same: each of the three blocks is listed exactly once.
    for (const char *all : {"memlist all", "memlist 0"}) {
        const std::string text = Run(all);
        EXPECT_EQ(Count(text, small), 1u) << all << "\n" << text;
        EXPECT_EQ(Count(text, big), 1u) << all << "\n" << text;
        EXPECT_EQ(Count(text, "       100 bytes allocated at "), 1u) << all << "\n" << text;
    }
    EXPECT_EQ(Run("memlist 5 6"), "MemList_f: unrecognized options\nusage: memlist [all]\n");
}

TEST_F(ZoneCommands, MemstatsTotalsThePoolsAndReportsTemporaryLeaks)
{
    const auto totals = [] {
        unsigned long pools = 0, size = 0;
        const std::string text = Run("memstats");
        // The texture and buffer reports come first; nothing exists without a renderer.
        EXPECT_EQ(text.rfind("textures total: 0 (0.000MB, 0.000MB original), ", 0), 0u) << text;
        EXPECT_NE(text.find("\n0 16bit indexbuffers totalling 0 bytes (0.000 MB)\n"), std::string::npos) << text;
        // Steps back from the phrase to the newline before it, which gives the start of the line
        // where the pool count stands.
        const std::size_t line = text.rfind('\n', text.find(" memory pools, totalling ")) + 1;
        EXPECT_EQ(std::sscanf(text.c_str() + line, "%lu memory pools, totalling %lu bytes", &pools, &size), 2)
            << text;
        EXPECT_NE(text.find("\ntotal allocated size: "), std::string::npos) << text;
        return std::pair(pools, size);
    };
    const auto before = totals();
    Mem_AllocPool("another", 0, nullptr);
    Mem_Alloc(pool, nullptr, 1000);
    // The new pool adds one to the count but nothing to the size, so the printed size is the sum
    // of requested bytes without the pool structures.
    EXPECT_EQ(totals(), std::pair(before.first + 1, before.second + 1000));

    // The 1000 bytes still held by the test's pool are no leak; the report concerns blocks left in
    // the temporary pool.
    EXPECT_EQ(Count(Run("memstats"), "sprung a leak"), 0u);
    const int line = __LINE__; Mem_Alloc(temp_pool, nullptr, 100);
    char leak[160];
    std::snprintf(leak, sizeof(leak), "Memory pool %p has sprung a leak totalling 100 bytes (0.000MB)!  Listing contents...\n"
                  "       100 bytes allocated at ", static_cast<void *>(temp_pool));
    const std::string text = Run("memstats");
    const std::size_t at = text.find(leak);
    ASSERT_NE(at, std::string::npos) << text;
    // The search starts at the leak report, so a mention of the same site earlier in the output
    // could not satisfy it.
    EXPECT_NE(text.find("zone_test.cpp:" + std::to_string(line) + "\n", at), std::string::npos) << text;
}

TEST_F(ZoneCommands, MemorySizesComeFromTheKernel)
{
    EXPECT_GT(sys_memsize_physical.value, 0) << sys_memsize_physical.string;
    // Virtual memory may equal physical memory but never be less.
    EXPECT_GE(sys_memsize_virtual.value, sys_memsize_physical.value);
    EXPECT_LE(sys_memsize_virtual.value, 268435456.0f);
    EXPECT_NE(sys_memsize_virtual.flags & CVAR_READONLY, 0u);
    EXPECT_TRUE(Cmd_Exists("memstats"));
    EXPECT_TRUE(Cmd_Exists("memlist"));
}

} // namespace
