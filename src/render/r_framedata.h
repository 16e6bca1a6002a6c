// r_framedata.h - the frame's scratch memory: a bump allocator of chained
// blocks whose allocations stay valid until the next frame starts.
#pragma once
#include <cstddef>

struct cvar_t;

struct r_framedata_block_t {
    r_framedata_block_t *next;             // the next older block, or none
    std::size_t size;                      // usable bytes from data on
    std::size_t current;                   // bytes handed out
    std::size_t mark;                      // fill position saved by R_FrameData_MarkPosition
    std::size_t wantedsize;                // bytes the block was made of
    unsigned char *data;                   // 16-byte aligned, after this header
};

constexpr std::size_t R_FRAMEDATA_MINBLOCK = 65536;
constexpr std::size_t R_FRAMEDATA_MAXBLOCK = 1048576000;

extern r_framedata_block_t *r_framedata_mem;   // the newest block; none before the first frame

// Megabytes to bytes: clamped to lo..hi in floating point before conversion,
// so that NaN, infinities and negative values give a bound.
std::size_t R_MegabytesToBytes(float megabytes, double lo, double hi);
// A megabyte value clamped to lo..hi, NaN giving lo.
float R_ClampMegabytes(float megabytes, float lo, float hi);

// Start of frame: one block of the wanted size kept and emptied, every older one freed.
void R_FrameData_BeginFrame();
// size bytes, padded to 16 and 16-byte aligned; never none. A request no
// block can hold is fatal.
void *R_FrameData_Allocate(std::size_t size);
// The same, filled from data when data is given.
void *R_FrameData_CopyIn(std::size_t size, const void *data);
void R_FrameData_MarkPosition();
void R_FrameData_RewindToMark();
void R_FrameData_FreeAll();
