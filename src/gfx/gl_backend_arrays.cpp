// gl_backend_arrays.cpp - cached vertex-array bindings and vertex preparation.
#include "gfx/gl_backend_arrays.h"

#include <algorithm>
#include <cstdint>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "softrast/vxsoftrast.h"

namespace {

// Compares descriptions only, not the vertex data behind them. The client pointer counts even when
// a buffer holds the data, so the same buffer range described with another pointer is sent again.
bool GL_ArrayBindingEquals(const gl_arraybinding_t &a, const gl_arraybinding_t &b)
{
    return a.components == b.components && a.gltype == b.gltype && a.stride == b.stride && a.pointer == b.pointer &&
           a.buffer == b.buffer && a.bufferoffset == b.bufferoffset;
}

// Binds the binding's buffer and hands the device where its data lies.
const void *GL_ArrayBindingSource(const gl_arraybinding_t &binding)
{
    // The bind has to come before the caller's pointer call: OpenGL records the bound array buffer
    // at that call. With buffer 0 bound it takes the last argument as a client address, otherwise
    // as a byte offset into the buffer, hence the cast below.
    GL_BindArrayBuffer(binding.buffer ? binding.buffer->bufferobject : 0);
    return binding.buffer ? reinterpret_cast<const void *>(binding.bufferoffset) : binding.pointer;
}

// GLSL paths number their attributes 0 for position, 1 for colour and unit + 2 for texture
// coordinates.
void GL_AttribPointer(int attrib, const gl_arraybinding_t &binding)
{
    const void *source = GL_ArrayBindingSource(binding);
    // The marker is the top bit of gltype and no part of the device's type, so it is masked off
    // before the call. Without it a byte of 255 reaches the shader as 1.0, with it as 255.0; float
    // data is unaffected either way.
    const bool unnormalized = binding.gltype & GL_TYPE_UNNORMALIZED;
    gl_entry.glVertexAttribPointer(GLuint(attrib), binding.components, GLenum(binding.gltype & ~GL_TYPE_UNNORMALIZED),
                                   unnormalized ? GL_FALSE : GL_TRUE, GLsizei(binding.stride), source);
    CHECKGLERROR;
}

// The two arrays that can be switched off; position has no such state and goes through
// R_Mesh_VertexPointer alone.
enum gl_arraykind_t { GL_ARRAY_COLOR, GL_ARRAY_TEXCOORD };

// Turns the colour array or a unit's texture-coordinate array on or off on
// the device; turning colours off sends the constant colour again.
void GL_ArrayEnable(gl_arraykind_t kind, int unit, bool enable)
{
    const bool glsl = GL_PathGroup(vid.renderpath) == GL_PATH_GLSL;
    // Texture unit 0 is attribute 2 and unit 7 is attribute 9; unit is ignored for colours.
    const GLuint attrib = kind == GL_ARRAY_COLOR ? 1 : GLuint(unit + 2);
    if (glsl) {
        if (enable)
            gl_entry.glEnableVertexAttribArray(attrib);
        else
            gl_entry.glDisableVertexAttribArray(attrib);
        // Drawing with the colour array enabled can leave the device's current colour undefined,
        // so the cached constant is sent again or the next draw without the array could take a
        // stray colour.
        if (!enable && kind == GL_ARRAY_COLOR)
            gl_entry.glVertexAttrib4f(1, gl_state.color[0], gl_state.color[1], gl_state.color[2], gl_state.color[3]);
    } else {
        const GLenum array = kind == GL_ARRAY_COLOR ? GL_COLOR_ARRAY : GL_TEXTURE_COORD_ARRAY;
        // Texture-coordinate client state belongs to the active client unit, so the unit must be
        // selected before the array is switched.
        if (kind == GL_ARRAY_TEXCOORD)
            GL_SelectClientTextureUnit(unit);
        if (enable)
            gl_entry.glEnableClientState(array);
        else
            gl_entry.glDisableClientState(array);
        if (!enable && kind == GL_ARRAY_COLOR)
            gl_entry.glColor4f(gl_state.color[0], gl_state.color[1], gl_state.color[2], gl_state.color[3]);
    }
    CHECKGLERROR;
}

// Called only after the cached binding has been found to differ; it sends without comparing
// anything itself.
void GL_ArrayPointer(gl_arraykind_t kind, int unit, const gl_arraybinding_t &binding)
{
    if (GL_PathGroup(vid.renderpath) == GL_PATH_GLSL) {
        GL_AttribPointer(kind == GL_ARRAY_COLOR ? 1 : unit + 2, binding);
        return;
    }
    // As with enabling, the pointer call below acts on whichever client unit is active.
    if (kind == GL_ARRAY_TEXCOORD)
        GL_SelectClientTextureUnit(unit);
    const void *source = GL_ArrayBindingSource(binding);
    if (kind == GL_ARRAY_COLOR)
        gl_entry.glColorPointer(binding.components, GLenum(binding.gltype), GLsizei(binding.stride), source);
    else
        gl_entry.glTexCoordPointer(binding.components, GLenum(binding.gltype), GLsizei(binding.stride), source);
    CHECKGLERROR;
}

// The colour and texture-coordinate arrays: enabled by a pointer, off without one.
void GL_OptionalArray(gl_arraykind_t kind, int unit, int *enabled, gl_arraybinding_t *cached,
                      const gl_arraybinding_t &wanted)
{
    // The pointer alone decides, so data that lies in a buffer still needs a non-null pointer to
    // be enabled. The cached binding is kept while the array is off, since the device keeps its
    // pointer too: turning it on again with the same binding sends just the enable.
    if (!wanted.pointer) {
        if (*enabled) {
            *enabled = 0;
            GL_ArrayEnable(kind, unit, false);
        }
        return;
    }
    // The enable flag is tracked apart from the binding, so an array that is already on gets a new
    // pointer without another enable, and the reverse.
    if (!*enabled) {
        *enabled = 1;
        GL_ArrayEnable(kind, unit, true);
    }
    if (GL_ArrayBindingEquals(*cached, wanted))
        return;
    *cached = wanted;
    GL_ArrayPointer(kind, unit, wanted);
}

// One array of a prepared vertex layout; no pointer turns the array off.
struct r_preparedarray_t {
    // Zero marks an entry that no preparation filled in.
    int components = 0;
    int gltype = GL_FLOAT;
    std::size_t stride = 0;
    const void *pointer = nullptr;
    const r_meshbuffer_t *buffer = nullptr;
    std::size_t bufferoffset = 0;
};

// What a preparation binds: units below numunits are each bound or turned off.
struct r_preparedarrays_t {
    r_preparedarray_t position;
    r_preparedarray_t color;
    // Eight entries match the most that R_Mesh_PreparedUnits returns, the GLSL count.
    r_preparedarray_t units[8];
    // Units from here up are not touched and keep whatever an earlier preparation bound.
    int numunits = 0;
};

// Works for position and colour, whose binding functions share one signature; texture coordinates
// also need a unit number.
void R_Mesh_BindPrepared(const r_preparedarray_t &a, void (*bind)(int, int, std::size_t, const void *,
                                                                   const r_meshbuffer_t *, std::size_t))
{
    bind(a.components, a.gltype, a.stride, a.pointer, a.buffer, a.bufferoffset);
}

void R_Mesh_ApplyPreparedGL(const r_preparedarrays_t &p)
{
    R_Mesh_BindPrepared(p.position, R_Mesh_VertexPointer);
    R_Mesh_BindPrepared(p.color, R_Mesh_ColorPointer);
    for (int unit = 0; unit < p.numunits; ++unit) {
        const r_preparedarray_t &a = p.units[unit];
        // An unfilled unit has components and stride 0. It is described as two floats in 8 bytes
        // instead, but its null pointer makes GL_OptionalArray turn the unit off before those
        // values are stored or sent.
        R_Mesh_TexCoordPointer(unit, a.components ? a.components : 2, a.gltype, a.stride ? a.stride : 8, a.pointer,
                               a.buffer, a.bufferoffset);
    }
}

// The rasteriser is given client pointers only, read as floats, so buffer, offset and gltype are
// dropped here. A layout prepared for this path must therefore keep non-float fields out of the
// units below numunits.
void R_Mesh_ApplyPreparedSoftware(const r_preparedarrays_t &p)
{
    VXSOFTRAST_SetVertexPointer(static_cast<const float *>(p.position.pointer), int(p.position.stride));
    VXSOFTRAST_SetColorPointer(static_cast<const float *>(p.color.pointer), int(p.color.stride));
    for (int unit = 0; unit < p.numunits; ++unit) {
        const r_preparedarray_t &a = p.units[unit];
        VXSOFTRAST_SetTexCoordPointer(unit, a.components, int(a.stride), static_cast<const float *>(a.pointer));
    }
}

void R_Mesh_ApplyPrepared(const r_preparedarrays_t &p)
{
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
    case GL_PATH_GLSL: R_Mesh_ApplyPreparedGL(p); break;
    case GL_PATH_SOFT: R_Mesh_ApplyPreparedSoftware(p); break;
    case GL_PATH_NONE: break;
    }
}

// The buffer an interleaved layout is bound from: the caller's static buffer
// when static buffers are in use, else a copy in the frame's dynamic buffer
// when dynamic ones are, else none (client memory).
const r_meshbuffer_t *R_Mesh_VertexSource(int numvertices, std::size_t stride, const void *data,
                                          const r_meshbuffer_t *buffer, int *bufferoffset)
{
    // Dropping the caller's buffer lets the next test choose a dynamic copy instead, even though a
    // static buffer was supplied.
    if (!gl_state.usevbo_staticvertex)
        buffer = nullptr;
    // Copies the whole interleaved block once, so all its fields share one buffer and one base
    // offset: 100 generic vertices take 100 * 36 = 3600 bytes. The store reports where the copy
    // lies through bufferoffset.
    if (!buffer && gl_state.usevbo_dynamicvertex && GL_PathIsGL(vid.renderpath))
        return R_BufferData_Store(std::size_t(numvertices) * stride, data, R_BUFFERDATA_VERTEX, bufferoffset);
    // Client memory is addressed by pointer alone. Clearing a leftover offset keeps equal client
    // bindings equal in the cache comparison.
    if (!buffer)
        *bufferoffset = 0;
    return buffer;
}

// A field of an interleaved layout: bytes at fieldoffset of each vertex.
r_preparedarray_t R_Mesh_Field(int components, int gltype, std::size_t stride, const void *base,
                               std::size_t fieldoffset, const r_meshbuffer_t *buffer, int bufferoffset)
{
    // Pointer and buffer offset both advance by the field's offset, so the entry is right
    // whichever one is used. For the generic colour at byte 12, with the block stored at 3600, the
    // buffer offset is 3612.
    return {.components = components, .gltype = gltype, .stride = stride,
            .pointer = static_cast<const unsigned char *>(base) + fieldoffset, .buffer = buffer,
            .bufferoffset = std::size_t(bufferoffset) + fieldoffset};
}

// A separate array; on a GLSL path with dynamic vertex buffers in use, bound
// from a copy in the frame's dynamic buffer.
r_preparedarray_t R_Mesh_SeparateArray(int numvertices, int components, const float *data)
{
    // The array is tightly packed, so three components give a stride of 12 bytes. Null data leaves
    // a null pointer, which turns an optional array off.
    r_preparedarray_t a = {.components = components, .stride = std::size_t(components) * sizeof(float),
                           .pointer = data};
    // Each array gets a copy of its own, so a vertex with several arrays makes several stores;
    // fixed-function paths read the caller's memory directly.
    if (data && gl_state.usevbo_dynamicvertex && GL_PathGroup(vid.renderpath) == GL_PATH_GLSL) {
        int offset = 0;
        a.buffer = R_BufferData_Store(std::size_t(numvertices) * a.stride, data, R_BUFFERDATA_VERTEX, &offset);
        a.bufferoffset = std::size_t(offset);
    }
    return a;
}

// Units a fixed-function path turns off after unit 0: one on the combiner paths.
int R_Mesh_FixedUnitsAfterZero()
{
    // With unit 0 counted, a simple layout covers one unit on RP_GL11 and two on the other
    // fixed-function paths, so a lightmap array left on unit 1 by a mesh is turned off there.
    return vid.renderpath == RP_GL11 ? 0 : 1;
}

// Texture units a preparation sets up: fixedunits on the fixed-function paths,
// every unit the GLSL and software paths read.
int R_Mesh_PreparedUnits(int fixedunits)
{
    // The default also takes in paths that draw nothing, where the count is unused because
    // R_Mesh_ApplyPrepared does nothing.
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED: return fixedunits;
    case GL_PATH_GLSL: return 8;
    default: return 5;
    }
}

}  // namespace

// Unlike the other two, this has no on/off handling: a null pointer is cached and sent like any
// other value.
void R_Mesh_VertexPointer(int components, int gltype, std::size_t stride, const void *pointer,
                          const r_meshbuffer_t *buffer, std::size_t bufferoffset)
{
    if (!GL_PathIsGL(vid.renderpath))
        return;
    const gl_arraybinding_t wanted = {components, gltype, stride, pointer, buffer, bufferoffset};
    if (GL_ArrayBindingEquals(gl_state.vertexarray, wanted))
        return;
    gl_state.vertexarray = wanted;
    if (GL_PathGroup(vid.renderpath) == GL_PATH_GLSL) {
        GL_AttribPointer(0, wanted);
        return;
    }
    const void *source = GL_ArrayBindingSource(wanted);
    gl_entry.glVertexPointer(components, GLenum(gltype), GLsizei(stride), source);
    CHECKGLERROR;
}

void R_Mesh_ColorPointer(int components, int gltype, std::size_t stride, const void *pointer,
                         const r_meshbuffer_t *buffer, std::size_t bufferoffset)
{
    if (GL_PathIsGL(vid.renderpath))
        GL_OptionalArray(GL_ARRAY_COLOR, 0, &gl_state.colorarrayenabled, &gl_state.colorarray,
                         {components, gltype, stride, pointer, buffer, bufferoffset});
}

void R_Mesh_TexCoordPointer(int unitnum, int components, int gltype, std::size_t stride, const void *pointer,
                            const r_meshbuffer_t *buffer, std::size_t bufferoffset)
{
    if (!GL_PathIsGL(vid.renderpath))
        return;
    // unitnum indexes the cache directly and must lie between 0 and GL_MAXUNITS - 1.
    gl_textureunit_t &unit = gl_state.units[unitnum];
    GL_OptionalArray(GL_ARRAY_TEXCOORD, unitnum, &unit.arrayenabled, &unit.texcoordarray,
                     {components, gltype, stride, pointer, buffer, bufferoffset});
}

void R_Mesh_PrepareVertices_Vertex3f(int numvertices, const float *vertex3f, const r_meshbuffer_t *buffer,
                                     int bufferoffset)
{
    // Colour and units stay at their defaults, so their null pointers turn those arrays off and
    // the constant colour applies. The stride of 12 is three packed floats.
    r_preparedarrays_t p;
    buffer = R_Mesh_VertexSource(numvertices, 12, vertex3f, buffer, &bufferoffset);
    p.position = R_Mesh_Field(3, GL_FLOAT, 12, vertex3f, 0, buffer, bufferoffset);
    p.numunits = R_Mesh_PreparedUnits(1 + R_Mesh_FixedUnitsAfterZero());
    R_Mesh_ApplyPrepared(p);
}

void R_Mesh_PrepareVertices_Generic(int numvertices, const r_vertexgeneric_t *vertex, const r_meshbuffer_t *buffer,
                                    int bufferoffset)
{
    constexpr std::size_t stride = sizeof(r_vertexgeneric_t);
    r_preparedarrays_t p;
    buffer = R_Mesh_VertexSource(numvertices, stride, vertex, buffer, &bufferoffset);
    p.position = R_Mesh_Field(3, GL_FLOAT, stride, vertex, offsetof(r_vertexgeneric_t, vertex3f), buffer,
                              bufferoffset);
    p.color = R_Mesh_Field(4, GL_FLOAT, stride, vertex, offsetof(r_vertexgeneric_t, color4f), buffer, bufferoffset);
    p.units[0] = R_Mesh_Field(2, GL_FLOAT, stride, vertex, offsetof(r_vertexgeneric_t, texcoord2f), buffer,
                              bufferoffset);
    // Only unit 0 is filled; the rest of the count is there to switch off arrays that an earlier
    // layout enabled.
    p.numunits = R_Mesh_PreparedUnits(1 + R_Mesh_FixedUnitsAfterZero());
    R_Mesh_ApplyPrepared(p);
}

void R_Mesh_PrepareVertices_Mesh(int numvertices, const r_vertexmesh_t *vertex, const r_meshbuffer_t *buffer,
                                 int bufferoffset)
{
    constexpr std::size_t stride = sizeof(r_vertexmesh_t);
    r_preparedarrays_t p;
    buffer = R_Mesh_VertexSource(numvertices, stride, vertex, buffer, &bufferoffset);
    // Captures by reference, so it uses the buffer and offset as R_Mesh_VertexSource left them and
    // must not be called before that.
    const auto field = [&](int components, int gltype, std::size_t offset) {
        return R_Mesh_Field(components, gltype, stride, vertex, offset, buffer, bufferoffset);
    };
    p.position = field(3, GL_FLOAT, offsetof(r_vertexmesh_t, vertex3f));
    p.color = field(4, GL_FLOAT, offsetof(r_vertexmesh_t, color4f));
    p.units[0] = field(2, GL_FLOAT, offsetof(r_vertexmesh_t, texcoordtexture2f));
    const r_preparedarray_t lightmap = field(2, GL_FLOAT, offsetof(r_vertexmesh_t, texcoordlightmap2f));
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
        p.numunits = 1 + R_Mesh_FixedUnitsAfterZero();
        // Set on RP_GL11 too, where numunits is 1 and the entry is never applied.
        p.units[1] = lightmap;
        break;
    case GL_PATH_GLSL:
    case GL_PATH_SOFT:
        // Here unit 1 carries the first tangent vector and the lightmap coordinates move to unit
        // 4, unlike the fixed-function layout, where they sit on unit 1.
        p.units[1] = field(3, GL_FLOAT, offsetof(r_vertexmesh_t, svector3f));
        p.units[2] = field(3, GL_FLOAT, offsetof(r_vertexmesh_t, tvector3f));
        p.units[3] = field(3, GL_FLOAT, offsetof(r_vertexmesh_t, normal3f));
        p.units[4] = lightmap;
        p.numunits = 5;
        // Stops before the byte fields, which the rasteriser's float pointers cannot describe.
        if (GL_PathGroup(vid.renderpath) == GL_PATH_SOFT)
            break;
        // Bone indices must arrive as whole numbers, so index 7 reads as 7.0 in the shader. The
        // marker is stripped only on the GLSL path, so it is set only there. Unit 5 stays unfilled
        // and is turned off.
        p.units[6] = field(4, GL_UNSIGNED_BYTE | GL_TYPE_UNNORMALIZED, offsetof(r_vertexmesh_t, skeletalindex4ub));
        // Weights are normalised instead: 255 reads as 1.0 and 51 as 0.2.
        p.units[7] = field(4, GL_UNSIGNED_BYTE, offsetof(r_vertexmesh_t, skeletalweight4ub));
        p.numunits = 8;
        break;
    case GL_PATH_NONE:
        break;
    }
    R_Mesh_ApplyPrepared(p);
}

void R_Mesh_PrepareVertices_Generic_Arrays(int numvertices, const float *vertex3f, const float *color4f,
                                           const float *texcoord2f)
{
    r_preparedarrays_t p;
    p.position = R_Mesh_SeparateArray(numvertices, 3, vertex3f);
    p.color = R_Mesh_SeparateArray(numvertices, 4, color4f);
    p.units[0] = R_Mesh_SeparateArray(numvertices, 2, texcoord2f);
    // Fixed-function paths cover between one and three units: texunits of 0 gives 1, 2 gives 2 and
    // 8 gives 3. Units after 0 have no data here and are turned off.
    p.numunits = R_Mesh_PreparedUnits(std::min(3, std::max(1, vid.texunits)));
    R_Mesh_ApplyPrepared(p);
}

void R_Mesh_PrepareVertices_Mesh_Arrays(int numvertices, const float *vertex3f, const float *svector3f,
                                        const float *tvector3f, const float *normal3f, const float *color4f,
                                        const float *texcoordtexture2f, const float *texcoordlightmap2f)
{
    r_preparedarrays_t p;
    p.position = R_Mesh_SeparateArray(numvertices, 3, vertex3f);
    p.color = R_Mesh_SeparateArray(numvertices, 4, color4f);
    p.units[0] = R_Mesh_SeparateArray(numvertices, 2, texcoordtexture2f);
    if (GL_PathGroup(vid.renderpath) == GL_PATH_FIXED) {
        p.numunits = std::min(3, std::max(1, vid.texunits));
        // With a single texture unit there is nowhere to put the lightmap coordinates, so they are
        // left out; a third unit, if counted, is turned off.
        if (p.numunits >= 2)
            p.units[1] = R_Mesh_SeparateArray(numvertices, 2, texcoordlightmap2f);
    } else {
        p.units[1] = R_Mesh_SeparateArray(numvertices, 3, svector3f);
        p.units[2] = R_Mesh_SeparateArray(numvertices, 3, tvector3f);
        p.units[3] = R_Mesh_SeparateArray(numvertices, 3, normal3f);
        p.units[4] = R_Mesh_SeparateArray(numvertices, 2, texcoordlightmap2f);
        // Separate arrays carry no skeletal data, so on GLSL paths units 5 to 7 are covered merely
        // to turn them off.
        p.numunits = GL_PathGroup(vid.renderpath) == GL_PATH_GLSL ? 8 : 5;
    }
    R_Mesh_ApplyPrepared(p);
}

// Grows the scratch block to hold bytes (never shrinking it) and returns it.
static void *R_Mesh_ScratchBlock(std::size_t bytes)
{
    // Generic and mesh vertices share this block. After 100 generic vertices (3600 bytes), 40 mesh
    // vertices (3520 bytes) reuse it as it is. Growing may move it, so a pointer from an earlier
    // Begin call must not be used after another.
    if (bytes > gl_state.scratchcapacity) {
        gl_state.scratchdata = Mem_Alloc(r_main_mempool, gl_state.scratchdata, bytes, 16);
        gl_state.scratchcapacity = bytes;
    }
    return gl_state.scratchdata;
}

// Pairs with R_Mesh_EndGenericVertices, which takes the pointer and count from gl_state. The count
// and the block are shared with the mesh pair, so one pair must be finished before the other
// begins.
r_vertexgeneric_t *R_Mesh_BeginGenericVertices(int numvertices)
{
    gl_state.scratchgeneric =
        static_cast<r_vertexgeneric_t *>(R_Mesh_ScratchBlock(std::size_t(numvertices) * sizeof(r_vertexgeneric_t)));
    gl_state.scratchcount = numvertices;
    return gl_state.scratchgeneric;
}

bool R_Mesh_EndGenericVertices()
{
    // No static buffer is passed, so the vertices are copied to the dynamic buffer or read from
    // the scratch block itself. In the second case the block must stay unchanged until the draw
    // has used it.
    R_Mesh_PrepareVertices_Generic(gl_state.scratchcount, gl_state.scratchgeneric, nullptr, 0);
    // Only the typed pointer is cleared; the block and its capacity stay for the next Begin.
    gl_state.scratchgeneric = nullptr;
    gl_state.scratchcount = 0;
    return true;
}

// Follows the same pairing rule as the generic version; the returned vertices may hold old data,
// so the caller has to fill every field the path will read.
r_vertexmesh_t *R_Mesh_BeginMeshVertices(int numvertices)
{
    gl_state.scratchmesh =
        static_cast<r_vertexmesh_t *>(R_Mesh_ScratchBlock(std::size_t(numvertices) * sizeof(r_vertexmesh_t)));
    gl_state.scratchcount = numvertices;
    return gl_state.scratchmesh;
}

bool R_Mesh_EndMeshVertices()
{
    // Must run before the pointer and count are cleared, since both describe the vertices to
    // prepare.
    R_Mesh_PrepareVertices_Mesh(gl_state.scratchcount, gl_state.scratchmesh, nullptr, 0);
    gl_state.scratchmesh = nullptr;
    gl_state.scratchcount = 0;
    return true;
}
