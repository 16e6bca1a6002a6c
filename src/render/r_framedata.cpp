// r_framedata.cpp - the frame's scratch memory.
#include "render/r_framedata.h"

#include <cmath>
#include <cstring>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"

namespace {

// Hands out memory by advancing a fill offset in the newest block of a chain.
// R_FrameData_BeginFrame empties that block and frees the older ones, which ends the life of every
// pointer from the previous frame. When the block runs out in mid-frame, R_FrameData_Allocate
// raises r_framedatasize and puts a larger block in front, leaving earlier pointers valid.
constexpr std::size_t R_FRAMEDATA_ALIGN = 16;
// The header rounded up to the alignment: data starts there in every block.
constexpr std::size_t R_FRAMEDATA_HEADER =
    (sizeof(r_framedata_block_t) + R_FRAMEDATA_ALIGN - 1) / R_FRAMEDATA_ALIGN * R_FRAMEDATA_ALIGN;
constexpr float R_FRAMEDATA_MINMEGS = 0.25f;
constexpr float R_FRAMEDATA_MAXMEGS = 4398046511104.0f;     // 2^42

std::size_t R_FrameData_WantedSize()
{
    return R_MegabytesToBytes(r_framedatasize.value, double(R_FRAMEDATA_MINBLOCK), double(R_FRAMEDATA_MAXBLOCK));
}

void R_FrameData_NewBlock(std::size_t wantedsize)
{
    // The header is carved out of wantedsize, so the usable size is smaller by R_FRAMEDATA_HEADER.
    auto *block = static_cast<r_framedata_block_t *>(Mem_Alloc(r_main_mempool, nullptr, wantedsize, R_FRAMEDATA_ALIGN));
    auto *const base = reinterpret_cast<unsigned char *>(block);
    *block = {.next = r_framedata_mem, .size = wantedsize - R_FRAMEDATA_HEADER, .current = 0, .mark = 0,
              .wantedsize = wantedsize, .data = base + R_FRAMEDATA_HEADER};
    r_framedata_mem = block;
}

void R_FrameData_FreeChain(r_framedata_block_t *block)
{
    while (block) {
        // The link lives inside the block and must be read before the block is freed.
        r_framedata_block_t *next = block->next;
        Mem_Free(block);
        block = next;
    }
}

}  // namespace

constinit r_framedata_block_t *r_framedata_mem = nullptr;

float R_ClampMegabytes(float megabytes, float lo, float hi)
{
    if (!(megabytes >= lo))
        return lo;
    return megabytes > hi ? hi : megabytes;
}

std::size_t R_MegabytesToBytes(float megabytes, double lo, double hi)
{
    const double bytes = double(megabytes * 1048576.0f);
    if (!(bytes >= lo))
        return std::size_t(lo);
    return std::size_t(bytes > hi ? hi : bytes);
}

void R_FrameData_BeginFrame()
{
    const std::size_t wantedsize = R_FrameData_WantedSize();
    // Growth during the last frame also raised the variable, so the newest block normally matches
    // here and is kept.
    if (!r_framedata_mem || r_framedata_mem->wantedsize != wantedsize)
        R_FrameData_NewBlock(wantedsize);
    // A block just made has the former chain behind it, which goes here.
    R_FrameData_FreeChain(r_framedata_mem->next);
    r_framedata_mem->next = nullptr;
    r_framedata_mem->current = r_framedata_mem->mark = 0;
}

void *R_FrameData_Allocate(std::size_t size)
{
    // Checked before padding: a size near SIZE_MAX would pad to 0.
    if (size > R_FRAMEDATA_MAXBLOCK - R_FRAMEDATA_HEADER)
        System_Error("R_FrameData_Allocate: %zu bytes do not fit in a frame-data block\n", size);
    // 20 bytes take 32; 0 bytes take none, so the next allocation gets the same address.
    const std::size_t padded = (size + R_FRAMEDATA_ALIGN - 1) & ~(R_FRAMEDATA_ALIGN - 1);
    while (!r_framedata_mem || padded > r_framedata_mem->size - r_framedata_mem->current) {
        // Storing the doubled value makes later frames start at the larger size. The loop ends
        // because the wanted size climbs to R_FRAMEDATA_MAXBLOCK, which holds any request that
        // passed the check above.
        Cvar_SetValueQuick(&r_framedatasize,
                           R_ClampMegabytes(r_framedatasize.value * 2, R_FRAMEDATA_MINMEGS, R_FRAMEDATA_MAXMEGS));
        R_FrameData_NewBlock(R_FrameData_WantedSize());
    }
    void *p = r_framedata_mem->data + r_framedata_mem->current;
    r_framedata_mem->current += padded;
    R_Counter_Raise(R_COUNTER_FRAMEDATACURRENT, r_framedata_mem->current);
    R_Counter_Raise(R_COUNTER_FRAMEDATASIZE, r_framedata_mem->size);
    return p;
}

void *R_FrameData_CopyIn(std::size_t size, const void *data)
{
    void *p = R_FrameData_Allocate(size);
    if (data)
        std::memcpy(p, data, size);
    return p;
}

void R_FrameData_MarkPosition()
{
    if (r_framedata_mem)
        r_framedata_mem->mark = r_framedata_mem->current;
}

void R_FrameData_RewindToMark()
{
    // The mark belongs to its block: if a new block was chained since, its mark is 0 and it is
    // emptied whole, while older blocks stay until the next frame.
    if (r_framedata_mem)
        r_framedata_mem->current = r_framedata_mem->mark;
}

void R_FrameData_FreeAll()
{
    R_FrameData_FreeChain(r_framedata_mem);
    r_framedata_mem = nullptr;
}
