// r_bufferdata.cpp - the frame's dynamic buffers.
#include "render/r_bufferdata.h"

#include <algorithm>

#include "core/host.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_entry.h"

namespace {

struct r_bufferdata_t {
    r_meshbuffer_t *buffer = nullptr;
    std::size_t current = 0;               // bytes stored this frame
    bool respecified = false;              // the frame's first store re-specified the storage
};

constinit r_bufferdata_t r_bufferdata[4] = {};
constexpr std::size_t R_BUFFERDATA_MINSIZE = 65536;

const char *const r_bufferdata_names[4] = {"dynamic vertex", "dynamic index16", "dynamic index32",
                                           "dynamic uniform"};

std::size_t R_BufferData_Alignment(r_bufferdata_type_t type)
{
    if (type != R_BUFFERDATA_UNIFORM || !gl_entry.glGetIntegerv)
        return 16;
    GLint alignment = 0;
    gl_entry.glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
    return std::max<std::size_t>(16, std::size_t(alignment));
}

// A buffer of the kind with room for need more bytes than the frame holds.
// The new one is made before the old goes, so it never takes the old record.
bool R_BufferData_Grow(r_bufferdata_t &data, r_bufferdata_type_t type, std::size_t need)
{
    const std::size_t oldsize = data.buffer ? data.buffer->size : 0;
    const std::size_t size = std::max({R_BUFFERDATA_MINSIZE, oldsize * 2, need});
    r_meshbuffer_t *buffer = R_Mesh_CreateMeshBuffer(nullptr, size, r_bufferdata_names[type],
                                                     type == R_BUFFERDATA_INDEX16 || type == R_BUFFERDATA_INDEX32,
                                                     type == R_BUFFERDATA_UNIFORM, true,
                                                     type == R_BUFFERDATA_INDEX16);
    if (!buffer)
        return false;
    R_Mesh_DestroyMeshBuffer(data.buffer);
    data = {.buffer = buffer, .current = 0, .respecified = true};
    return true;
}

}  // namespace

void R_BufferData_NewFrame()
{
    for (r_bufferdata_t &data : r_bufferdata) {
        data.current = 0;
        data.respecified = false;
    }
}

void R_BufferData_Reset()
{
    for (r_bufferdata_t &data : r_bufferdata) {
        R_Mesh_DestroyMeshBuffer(data.buffer);
        data = {};
    }
}

r_meshbuffer_t *R_BufferData_Store(std::size_t size, const void *data, r_bufferdata_type_t type,
                                   int *returnbufferoffset)
{
    r_bufferdata_t &b = r_bufferdata[type];
    const std::size_t alignment = R_BufferData_Alignment(type);
    const std::size_t padded = (size + alignment - 1) / alignment * alignment;
    if ((!b.buffer || b.current + padded > b.buffer->size) && !R_BufferData_Grow(b, type, padded))
        System_Error("R_BufferData_Store: failed to create a new buffer of sufficient size\n");
    if (!b.respecified) {
        R_Mesh_UpdateMeshBuffer(b.buffer, nullptr, b.buffer->size, false, 0);
        b.respecified = true;
    }
    const std::size_t offset = b.current;
    R_Mesh_UpdateMeshBuffer(b.buffer, data, size, true, offset);
    b.current += padded;
    *returnbufferoffset = int(offset);
    return b.buffer;
}
