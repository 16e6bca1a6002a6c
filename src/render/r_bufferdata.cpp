// r_bufferdata.cpp - the frame's dynamic GPU buffers.
#include "render/r_bufferdata.h"

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_backend_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"

namespace {

// Appends per-frame data to GPU buffers. Each set and kind has a chain of blocks, newest first,
// and R_BufferData_Store writes to the head. When data does not fit, R_BufferData_Resize puts
// another block in front and leaves the older ones alive, because earlier stores of the frame
// returned their buffers. R_BufferData_BeginFrame must run before a frame's stores: it moves to
// the next set, frees all but the head there and rewinds it.
constexpr float R_BUFFERDATA_MINMEGS = 0.25f;
constexpr float R_BUFFERDATA_MAXMEGS = 256;

struct r_bufferdata_kindinfo_t {
    const char *name;
    cvar_t *megs;
    bool isindex, isuniform, isindex16;
};

constinit const r_bufferdata_kindinfo_t r_bufferdata_kinds[R_BUFFERDATA_COUNT] = {
    {"dynamicbuffervertex", &r_buffermegs_vertex, false, false, false},
    {"dynamicbufferindex16", &r_buffermegs_index16, true, false, true},
    {"dynamicbufferindex32", &r_buffermegs_index32, true, false, false},
    {"dynamicbufferuniform", &r_buffermegs_uniform, false, true, false},
};

// Destroys the buffers chained behind block.
void R_BufferData_FreeChain(r_bufferdata_block_t *block)
{
    // The link is read before the block is freed, as it lies inside the block.
    while (block) {
        r_bufferdata_block_t *next = block->next;
        R_Mesh_DestroyMeshBuffer(block->buffer);
        Mem_Free(block);
        block = next;
    }
}

}  // namespace

constinit r_bufferdata_block_t *r_bufferdata_buffer[R_BUFFERDATA_CYCLE][R_BUFFERDATA_COUNT] = {};
constinit int r_bufferdata_cycle = 0;

void R_BufferData_Resize(r_bufferdata_kind_t kind, bool mustgrow, std::size_t minsize)
{
    const r_bufferdata_kindinfo_t &info = r_bufferdata_kinds[kind];
    r_bufferdata_block_t *&newest = r_bufferdata_buffer[r_bufferdata_cycle][kind];
    float megs = info.megs->value;
    if (newest && mustgrow)
        megs *= 2;
    // Clamped before the loop as well as after: a variable of 0 would otherwise stay 0 under
    // doubling and the loop would not end.
    megs = R_ClampMegabytes(megs, R_BUFFERDATA_MINMEGS, R_BUFFERDATA_MAXMEGS);
    // For a 5 MB store with the variable at 1 and a block present, megs goes from 2 to 4 to 8.
    while (double(minsize) > double(megs) * 1048576.0 && megs < R_BUFFERDATA_MAXMEGS)
        megs *= 2;
    megs = R_ClampMegabytes(megs, R_BUFFERDATA_MINMEGS, R_BUFFERDATA_MAXMEGS);
    // Growth is written back to the variable, so the other sets take up the new size at their own
    // BeginFrame instead of running out in turn.
    if (megs != info.megs->value)
        Cvar_SetValueQuick(info.megs, megs);
    const std::size_t size = R_MegabytesToBytes(megs, double(R_BUFFERDATA_MINSIZE), double(R_BUFFERDATA_MAXSIZE));
    // An empty slot or mustgrow gets past this test, so even at the largest size a full block is
    // followed by a fresh one.
    if (newest && !mustgrow && newest->size == size)
        return;
    auto *block =
        static_cast<r_bufferdata_block_t *>(Mem_Alloc(r_main_mempool, nullptr, sizeof(r_bufferdata_block_t)));
    *block = {.next = newest, .size = size, .current = 0,
              .buffer = R_Mesh_CreateMeshBuffer(nullptr, size, info.name, info.isindex, info.isuniform, true,
                                                info.isindex16)};
    newest = block;
}

void R_BufferData_BeginFrame()
{
    r_bufferdata_cycle = (r_bufferdata_cycle + 1) % R_BUFFERDATA_CYCLE;
    for (int kind = 0; kind < R_BUFFERDATA_COUNT; ++kind) {
        r_bufferdata_block_t *&newest = r_bufferdata_buffer[r_bufferdata_cycle][kind];
        if (!newest)
            continue;
        // newest is a reference to the slot, so after a resize it names the new head and the
        // replaced block is freed through next.
        R_BufferData_Resize(r_bufferdata_kind_t(kind), false, R_BUFFERDATA_MINSIZE);
        R_BufferData_FreeChain(newest->next);
        newest->next = nullptr;
        newest->current = 0;
    }
}

r_meshbuffer_t *R_BufferData_Store(std::size_t size, const void *data, r_bufferdata_kind_t kind,
                                   int *returnbufferoffset)
{
    *returnbufferoffset = 0;
    // Checked before padding, which would wrap near SIZE_MAX.
    if (size > R_BUFFERDATA_MAXSIZE)
        System_Error("R_BufferData_Store: failed to create a new buffer of sufficient size\n");
    const std::size_t align =
        kind == R_BUFFERDATA_UNIFORM && r_uniformbufferalignment > 0 ? std::size_t(r_uniformbufferalignment) : 16;
    // With an alignment of 16, 100 bytes take up 112; with 256 they take up 256. The division also
    // suits alignments that are not powers of two.
    const std::size_t padded = (size + align - 1) / align * align;
    r_bufferdata_block_t *block = r_bufferdata_buffer[r_bufferdata_cycle][kind];
    // current never passes size, so the unsigned subtraction cannot wrap.
    if (!block || padded > block->size - block->current) {
        R_BufferData_Resize(kind, true, padded);
        block = r_bufferdata_buffer[r_bufferdata_cycle][kind];
    }
    if (!block || padded > block->size - block->current)
        System_Error("R_BufferData_Store: failed to create a new buffer of sufficient size\n");
    const std::size_t position = block->current;
    block->current += padded;
    // The frame's first store orphans the storage, so the driver need not
    // wait for the GPU to finish with what the set held three frames ago.
    if (position == 0)
        R_Mesh_UpdateMeshBuffer(block->buffer, nullptr, block->size, false, 0);
    R_Mesh_UpdateMeshBuffer(block->buffer, data, size, true, position);
    // The kind is added to the first counter's number, so the counters must stand in the order of
    // r_bufferdata_kind_t.
    R_Counter_Raise(r_counter_t(int(R_COUNTER_BUFFERDATACURRENT_VERTEX) + int(kind)), block->current);
    R_Counter_Raise(r_counter_t(int(R_COUNTER_BUFFERDATASIZE_VERTEX) + int(kind)), block->size);
    *returnbufferoffset = int(position);
    return block->buffer;
}

void R_BufferData_FreeAll()
{
    for (auto &set : r_bufferdata_buffer)
        for (r_bufferdata_block_t *&newest : set) {
            R_BufferData_FreeChain(newest);
            // An empty slot makes the next store of that kind create its buffer again.
            newest = nullptr;
        }
}
