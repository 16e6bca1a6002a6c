// The frame's scratch memory: block sizes from r_framedatasize, growth that
// keeps earlier pointers, the frame start, the one mark, and the sizes that
// never come from a block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"

namespace {

class FrameData : public testing::Test {
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        savedpool = r_main_mempool;
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        Cvar_RegisterVariable(&r_framedatasize);
    }
    void TearDown() override
    {
        R_FrameData_FreeAll();
        r_main_mempool = savedpool;
    }
    static int Blocks()
    {
        int n = 0;
        for (const r_framedata_block_t *b = r_framedata_mem; b; b = b->next)
            ++n;
        return n;
    }
    enginestate_guard_t engine_state;
    mempool_t *savedpool = nullptr;
};

TEST_F(FrameData, BlockSizeFollowsTheVariableClampedInFloatingPoint)
{
    // The last rows: values whose conversion to an unsigned size is undefined
    // or wraps unless clamped first.
    const struct { const char *megs; std::size_t wanted; } cases[] = {
        {"0", 65536},         {"0.03125", 65536},    {"0.5", 524288},        {"5000", 1048576000},
        {"nan", 65536},       {"inf", 1048576000},   {"-1", 65536},          {"2048", 1048576000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.megs);
        Cvar_SetQuick(&r_framedatasize, c.megs);
        R_FrameData_BeginFrame();
        ASSERT_NE(r_framedata_mem, nullptr);
        EXPECT_EQ(r_framedata_mem->wantedsize, c.wanted);
        EXPECT_EQ(Blocks(), 1);
        R_FrameData_FreeAll();
    }
}

TEST_F(FrameData, AllocationsArePaddedAlignedAndNeverEmpty)
{
    R_FrameData_BeginFrame();
    const struct { std::size_t size, used; } cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {4000, 4000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::size_t before = r_framedata_mem->current;
        void *p = R_FrameData_Allocate(c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(r_framedata_mem->current - before, c.used);
        EXPECT_EQ(static_cast<unsigned char *>(p), r_framedata_mem->data + before);
    }
    EXPECT_EQ(r_refdef.counters[R_COUNTER_FRAMEDATACURRENT], int(r_framedata_mem->current));
    EXPECT_EQ(r_refdef.counters[R_COUNTER_FRAMEDATASIZE], int(r_framedata_mem->size));
}

// A request that does not fit doubles the variable and chains a new block;
// what was handed out before keeps its bytes until the next frame, which
// keeps the grown block alone.
TEST_F(FrameData, GrowthChainsABlockAndKeepsEarlierData)
{
    R_FrameData_BeginFrame();
    const std::size_t first = r_framedata_mem->size;
    auto *a = static_cast<unsigned char *>(R_FrameData_Allocate(first - 32));
    std::memset(a, 0xa5, first - 32);
    auto *b = static_cast<unsigned char *>(R_FrameData_CopyIn(64, nullptr));
    EXPECT_EQ(r_framedatasize.value, 1.0f);
    EXPECT_EQ(Blocks(), 2);
    EXPECT_EQ(r_framedata_mem->wantedsize, 1048576u);
    std::memset(b, 0x5a, 64);
    for (std::size_t i = 0; i < first - 32; ++i)
        ASSERT_EQ(a[i], 0xa5) << i;
    R_FrameData_BeginFrame();
    EXPECT_EQ(Blocks(), 1);
    EXPECT_EQ(r_framedata_mem->wantedsize, 1048576u);
    EXPECT_EQ(r_framedata_mem->current, 0u);
}

// "nan" once doubled without ever growing a block, so a request looped forever.
TEST_F(FrameData, GrowthFromNotANumberReachesTheLowerBound)
{
    Cvar_SetQuick(&r_framedatasize, "nan");
    R_FrameData_BeginFrame();
    R_FrameData_Allocate(65536);
    EXPECT_EQ(r_framedatasize.value, 0.25f);
    EXPECT_EQ(r_framedata_mem->wantedsize, 262144u);
}

TEST_F(FrameData, CopyInCopiesAndRewindReleasesSinceTheMark)
{
    R_FrameData_RewindToMark();            // no block yet: nothing happens
    R_FrameData_MarkPosition();
    R_FrameData_BeginFrame();
    const char text[] = "frame data";
    auto *copy = static_cast<const char *>(R_FrameData_CopyIn(sizeof(text), text));
    EXPECT_STREQ(copy, text);
    R_FrameData_MarkPosition();
    R_FrameData_Allocate(100);
    R_FrameData_RewindToMark();
    EXPECT_EQ(r_framedata_mem->current, 16u);
    R_FrameData_BeginFrame();
    R_FrameData_Allocate(100);
    R_FrameData_RewindToMark();            // the frame start cleared the mark
    EXPECT_EQ(r_framedata_mem->current, 0u);
}

// A rewind after growth empties the new block only: its own mark is 0.
TEST_F(FrameData, RewindAfterGrowthEmptiesTheNewBlock)
{
    R_FrameData_BeginFrame();
    R_FrameData_Allocate(1000);
    R_FrameData_MarkPosition();
    r_framedata_block_t *old = r_framedata_mem;
    R_FrameData_Allocate(old->size);
    ASSERT_NE(r_framedata_mem, old);
    R_FrameData_RewindToMark();
    EXPECT_EQ(r_framedata_mem->current, 0u);
    EXPECT_EQ(old->current, 1008u);
}

TEST_F(FrameData, RequestsNoBlockCanHoldAreFatal)
{
    for (const std::size_t size : {std::size_t(1048576000), std::size_t(-1)}) {
        SCOPED_TRACE(size);
        EXPECT_EXIT(
            {
                terminal_fd = 2;
                R_FrameData_Allocate(size);
            },
            testing::ExitedWithCode(1),
            "R_FrameData_Allocate: " + std::to_string(size) + " bytes do not fit in a frame-data block");
    }
}

}  // namespace
