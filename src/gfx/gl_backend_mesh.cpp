// gl_backend_mesh.cpp - buffer records and uploads, buffer statistics, and
// the draw call by render path.
#include "gfx/gl_backend_mesh.h"

#include <cstring>
#include <initializer_list>

#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "softrast/vxsoftrast.h"

// Keeps the records of GPU buffers, uploads their contents and issues triangle draws for the
// current render path. Creating a buffer allocates a record in gl_state.meshbuffers and passes
// through the update function, which makes the GL name on first need. Binds go through cached
// names in gl_state, so code that deletes a buffer has to keep those in step. A draw first
// resolves its element arrays to client memory or an index buffer, counts itself, and then goes to
// GL or to the software rasteriser. A debugging mode feeds GL vertex by vertex from the client
// arrays recorded in gl_state.
constinit int r_meshbuffer_count = 0;

// Stores name in the cached slot and binds it when it changed.
static void GL_BindBufferCached(int *cached, GLenum target, int bufferobject)
{
    // The bind is skipped when the cache already holds the name, so a glBindBuffer made elsewhere
    // without updating the slot would leave later binds wrongly skipped.
    if (*cached == bufferobject)
        return;
    *cached = bufferobject;
    gl_entry.glBindBuffer(target, GLuint(bufferobject));
    CHECKGLERROR;
}

void GL_BindArrayBuffer(int bufferobject)
{
    GL_BindBufferCached(&gl_state.arraybuffer, GL_ARRAY_BUFFER, bufferobject);
}

void GL_BindElementBuffer(int bufferobject)
{
    GL_BindBufferCached(&gl_state.elementbuffer, GL_ELEMENT_ARRAY_BUFFER, bufferobject);
}

void GL_BindUniformBuffer(int bufferobject)
{
    GL_BindBufferCached(&gl_state.uniformbuffer, GL_UNIFORM_BUFFER, bufferobject);
}

r_meshbuffer_t *R_Mesh_CreateMeshBuffer(const void *data, std::size_t size, const char *name, bool isindexbuffer,
                                        bool isuniformbuffer, bool isdynamic, bool isindex16)
{
    // Records exist only while the backend runs.
    if (!gl_state.active)
        return nullptr;
    // Uniform buffers depend on their own extension; vertex and index buffers share the other one.
    if (isuniformbuffer ? !vid.support.arb_uniform_buffer_object : !vid.support.arb_vertex_buffer_object)
        return nullptr;
    // The static settings do not hold back dynamic buffers. A static uniform buffer follows the
    // vertex setting, as it is not an index buffer.
    if (!isdynamic && !(isindexbuffer ? gl_state.usevbo_staticindex : gl_state.usevbo_staticvertex))
        return nullptr;
    // The whole record is assigned, so a reused one starts with bufferobject 0 and an empty name;
    // the upload below relies on that 0 to generate a fresh GL name.
    auto *buffer = static_cast<r_meshbuffer_t *>(Mem_ExpandableArray_AllocRecord(&gl_state.meshbuffers));
    *buffer = {.size = size, .isindexbuffer = isindexbuffer, .isuniformbuffer = isuniformbuffer,
               .isdynamic = isdynamic, .isindex16 = isindex16};
    Str_SNPrintf(buffer->name, sizeof(buffer->name), "%s", name ? name : "");
    ++r_meshbuffer_count;
    R_Mesh_UpdateMeshBuffer(buffer, data, size, false, 0);
    return buffer;
}

// Counts the upload, generates the GL name if there is none, binds the buffer to the target of its
// kind and sends the data. A partial update needs an earlier whole upload, because glBufferSubData
// writes inside existing storage and cannot enlarge it.
void R_Mesh_UpdateMeshBuffer(r_meshbuffer_t *buffer, const void *data, std::size_t size, bool partial,
                             std::size_t offset)
{
    if (!buffer)
        return;
    int *const counters = r_refdef.counters;
    // Counted before the path test, so uploads are tallied even where nothing reaches a device.
    // Uniform uploads without the index flag are added to the vertex counters.
    if (buffer->isindexbuffer) {
        ++counters[R_COUNTER_INDEXBUFFERUPLOADCOUNT];
        counters[R_COUNTER_INDEXBUFFERUPLOADSIZE] += int(size);
    } else {
        ++counters[R_COUNTER_VERTEXBUFFERUPLOADCOUNT];
        counters[R_COUNTER_VERTEXBUFFERUPLOADSIZE] += int(size);
    }
    // A partial update leaves the recorded size alone: 64 bytes written into a 4096-byte buffer
    // still leave size at 4096.
    if (!partial)
        buffer->size = size;
    if (!GL_PathIsGL(vid.renderpath))
        return;
    // The name is 0 for a new record and again after R_Mesh_DeleteMeshBufferObjects, so the next
    // upload recreates the device buffer under the same record.
    if (!buffer->bufferobject) {
        GLuint name = 0;
        gl_entry.glGenBuffers(1, &name);
        buffer->bufferobject = int(name);
        CHECKGLERROR;
    }
    GLenum target = GL_ARRAY_BUFFER;
    if (buffer->isuniformbuffer) {
        GL_BindUniformBuffer(buffer->bufferobject);
        target = GL_UNIFORM_BUFFER;
    } else if (buffer->isindexbuffer) {
        GL_BindElementBuffer(buffer->bufferobject);
        target = GL_ELEMENT_ARRAY_BUFFER;
    } else {
        GL_BindArrayBuffer(buffer->bufferobject);
    }
    if (partial)
        gl_entry.glBufferSubData(target, GLintptr(offset), GLsizeiptr(size), data);
    else
        gl_entry.glBufferData(target, GLsizeiptr(size), data, buffer->isdynamic ? GL_STREAM_DRAW : GL_STATIC_DRAW);
    CHECKGLERROR;
    // Uniform buffers are unbound after the upload, while vertex and index buffers stay bound and
    // cached.
    if (buffer->isuniformbuffer)
        GL_BindUniformBuffer(0);
}

void R_Mesh_DestroyMeshBuffer(r_meshbuffer_t *buffer)
{
    if (!buffer)
        return;
    // The device drops a deleted buffer from its arrays, and the record may be
    // reused: no cached array may still hold it.
    for (gl_arraybinding_t *binding : {&gl_state.vertexarray, &gl_state.colorarray})
        if (binding->buffer == buffer)
            *binding = {};
    // Texture coordinate arrays are held per unit, so each unit has to be searched; one buffer may
    // feed several of them.
    for (gl_textureunit_t &unit : gl_state.units)
        if (unit.texcoordarray.buffer == buffer)
            unit.texcoordarray = {};
    if (GL_PathIsGL(vid.renderpath)) {
        // GL hands the name out again: no cached binding may keep it.
        for (int *cached : {&gl_state.uniformbuffer, &gl_state.arraybuffer, &gl_state.elementbuffer})
            if (*cached == buffer->bufferobject)
                *cached = 0;
        const GLuint name = GLuint(buffer->bufferobject);
        gl_entry.glDeleteBuffers(1, &name);
        CHECKGLERROR;
    }
    // The record is released last, since its address and GL name are used by the steps above.
    Mem_ExpandableArray_FreeRecord(&gl_state.meshbuffers, buffer);
    --r_meshbuffer_count;
}

void R_Mesh_DeleteMeshBufferObjects()
{
    if (!GL_PathIsGL(vid.renderpath))
        return;
    const std::size_t end = Mem_ExpandableArray_IndexRange(&gl_state.meshbuffers);
    // The index range can include free slots, which come back as null and are skipped.
    for (std::size_t i = 0; i < end; ++i) {
        auto *buffer = static_cast<r_meshbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&gl_state.meshbuffers, i));
        if (buffer && buffer->bufferobject) {
            const GLuint name = GLuint(buffer->bufferobject);
            gl_entry.glDeleteBuffers(1, &name);
            buffer->bufferobject = 0;
        }
    }
    CHECKGLERROR;
}

// The values index kindnames, count and bytes in R_Mesh_PrintMeshBufferStats, so the order here
// and the order of the names there must change together.
enum r_meshbufferkind_t { R_MESHBUFFER_INDEX16, R_MESHBUFFER_INDEX32, R_MESHBUFFER_VERTEX, R_MESHBUFFER_UNIFORM };

// The uniform flag is tested first, the same precedence that picks the bind target in
// R_Mesh_UpdateMeshBuffer.
static r_meshbufferkind_t R_Mesh_BufferKind(const r_meshbuffer_t &buffer)
{
    if (buffer.isuniformbuffer)
        return R_MESHBUFFER_UNIFORM;
    if (buffer.isindexbuffer)
        return buffer.isindex16 ? R_MESHBUFFER_INDEX16 : R_MESHBUFFER_INDEX32;
    return R_MESHBUFFER_VERTEX;
}

void R_Mesh_PrintMeshBufferStats(bool printeach)
{
    static constexpr const char *kindnames[4] = {"index16", "index32", "vertex", "uniform"};
    int count[4] = {}, bytes[4] = {};
    const std::size_t end = Mem_ExpandableArray_IndexRange(&gl_state.meshbuffers);
    for (std::size_t i = 0; i < end; ++i) {
        const auto *buffer =
            static_cast<const r_meshbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&gl_state.meshbuffers, i));
        if (!buffer)
            continue;
        const r_meshbufferkind_t kind = R_Mesh_BufferKind(*buffer);
        ++count[kind];
        // Sums the recorded sizes, which are those of the last whole uploads, not figures asked of
        // the driver.
        bytes[kind] += int(buffer->size);
        if (printeach)
            Con_Printf("buffer #%i %s = %i bytes (%s %s)\n", int(i), buffer->name, int(buffer->size),
                       buffer->isdynamic ? "dynamic" : "static", kindnames[kind]);
    }
    const int totalcount = count[0] + count[1] + count[2] + count[3];
    const int totalbytes = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    // Megabytes are bytes divided by 1048576, so 524288 bytes print as 0.500.
    Con_Printf("%i 16bit indexbuffers totalling %i bytes (%.3f MB)\n%i 32bit indexbuffers totalling %i bytes (%.3f "
               "MB)\n%i vertexbuffers totalling %i bytes (%.3f MB)\n%i uniformbuffers totalling %i bytes (%.3f "
               "MB)\ncombined %i buffers totalling %i bytes (%.3fMB)\n",
               count[0], bytes[0], bytes[0] / 1048576.0, count[1], bytes[1], bytes[1] / 1048576.0, count[2],
               bytes[2], bytes[2] / 1048576.0, count[3], bytes[3], bytes[3] / 1048576.0, totalcount, totalbytes,
               totalbytes / 1048576.0);
}

// Element arrays of one draw, after the offset to the first triangle.
struct r_drawelements_t {
    const int *element3i;
    const r_meshbuffer_t *element3i_indexbuffer;
    // Byte offset into the index buffer, passed to GL in place of a pointer when that buffer is
    // bound.
    std::size_t element3i_bufferoffset;
    const std::uint16_t *element3s;
    const r_meshbuffer_t *element3s_indexbuffer;
    std::size_t element3s_bufferoffset;
};

// With gl_paranoid set: every client element must name a vertex of the draw.
static bool R_Mesh_ElementsValid(const r_drawelements_t &e, int numelements, int firstvertex, int numvertices)
{
    // One past the last vertex allowed: firstvertex 100 with 50 vertices accepts 100 to 149 and
    // rejects 150.
    const int last = firstvertex + numvertices;
    // Generic over the element type, so it serves both 32-bit and 16-bit arrays. A null array
    // passes, and indices that live only in an index buffer are not looked at.
    const auto check = [&](auto elements, const char *arrayname) {
        for (int i = 0; elements && i < numelements; ++i)
            if (int(elements[i]) < firstvertex || int(elements[i]) >= last) {
                Con_Printf("R_Mesh_Draw: invalid vertex index %i (outside range %i - %i) in %s array\n",
                           int(elements[i]), firstvertex, last, arrayname);
                return false;
            }
        return true;
    };
    return check(e.element3i, "element3i") && check(e.element3s, "element3s");
}

// Sends one generic attribute of the manual form from a client array.
static void R_Mesh_ManualAttribute(int attrib, const gl_arraybinding_t &b, int v)
{
    const unsigned char *p = static_cast<const unsigned char *>(b.pointer) + std::size_t(v) * b.stride;
    // Components the array lacks keep these defaults, so a two-component coordinate is sent as (x,
    // y, 0, 1).
    float f[4] = {0, 0, 0, 1};
    const int n = b.components;
    if (n < 1 || n > 4)
        return;
    // The type may carry the GL_TYPE_UNNORMALIZED bit, which selects raw values: an unsigned byte
    // 255 becomes 1.0 without the bit and 255.0 with it. Types not listed send nothing, so the
    // attribute keeps its former value.
    switch (b.gltype) {
    case GL_FLOAT: std::memcpy(f, p, sizeof(float) * std::size_t(n)); break;
    case GL_BYTE:
        for (int i = 0; i < n; ++i)
            f[i] = float(reinterpret_cast<const signed char *>(p)[i]) * (1.0f / 127.0f);
        break;
    case GL_UNSIGNED_BYTE: for (int i = 0; i < n; ++i) f[i] = float(p[i]) * (1.0f / 255.0f); break;
    case GL_UNSIGNED_BYTE | GL_TYPE_UNNORMALIZED: for (int i = 0; i < n; ++i) f[i] = float(p[i]); break;
    case GL_SHORT | GL_TYPE_UNNORMALIZED:
        for (int i = 0; i < n; ++i) {
            std::int16_t s;
            // Copied bytewise because p need not be aligned for a 16-bit read.
            std::memcpy(&s, p + 2 * i, 2);
            f[i] = float(s);
        }
        break;
    default: return;
    }
    gl_entry.glVertexAttrib4f(GLuint(attrib), f[0], f[1], f[2], f[3]);
}

// Fixed function's texture coordinates of one vertex: floats, signed bytes or
// signed shorts, integers unscaled.
static void R_Mesh_ManualTexCoord(int unit, const gl_arraybinding_t &b, int v)
{
    const unsigned char *p = static_cast<const unsigned char *>(b.pointer) + std::size_t(v) * b.stride;
    float f[4] = {0, 0, 0, 1};
    const int n = b.components;
    if (n < 1 || n > 4)
        return;
    switch (b.gltype) {
    case GL_FLOAT: std::memcpy(f, p, sizeof(float) * std::size_t(n)); break;
    case GL_BYTE: for (int i = 0; i < n; ++i) f[i] = float(reinterpret_cast<const signed char *>(p)[i]); break;
    case GL_SHORT:
        for (int i = 0; i < n; ++i) {
            std::int16_t s;
            std::memcpy(&s, p + 2 * i, 2);
            f[i] = float(s);
        }
        break;
    default: return;
    }
    // With a single coordinate unit the plain call is enough; glMultiTexCoord4f is used only when
    // there are at least two.
    if (vid.texarrayunits >= 2)
        gl_entry.glMultiTexCoord4f(GLenum(GL_TEXTURE0 + unit), f[0], f[1], f[2], f[3]);
    else
        gl_entry.glTexCoord4f(f[0], f[1], f[2], f[3]);
}

// Sends one vertex between glBegin and glEnd: texture coordinates, then colour, then position.
// Position must be last, because glVertex or generic attribute 0 is what emits the vertex with the
// values current at that moment.
static void R_Mesh_ManualVertex(int v)
{
    const bool glsl = vid.renderpath == RP_GL20;
    for (int unit = 0; unit < vid.texarrayunits && unit < GL_MAXUNITS; ++unit) {
        const gl_textureunit_t &u = gl_state.units[unit];
        if (!u.arrayenabled || !u.texcoordarray.pointer)
            continue;
        // Slots 0 and 1 are position and colour, so unit 0 feeds attribute 2 and unit 5 feeds
        // attribute 7, matching the locations bound by name when programs are built.
        if (glsl)
            R_Mesh_ManualAttribute(unit + 2, u.texcoordarray, v);
        else
            R_Mesh_ManualTexCoord(unit, u.texcoordarray, v);
    }
    const gl_arraybinding_t &c = gl_state.colorarray;
    // Other component counts or types send no colour, and the current colour then applies to the
    // vertex.
    if (gl_state.colorarrayenabled && c.pointer && c.components == 4) {
        const unsigned char *p = static_cast<const unsigned char *>(c.pointer) + std::size_t(v) * c.stride;
        if (c.gltype == GL_FLOAT) {
            float f[4];
            std::memcpy(f, p, sizeof(f));
            if (glsl)
                gl_entry.glVertexAttrib4f(1, f[0], f[1], f[2], f[3]);
            else
                gl_entry.glColor4f(f[0], f[1], f[2], f[3]);
        } else if (c.gltype == GL_UNSIGNED_BYTE) {
            // The N form maps bytes 0 to 255 onto 0.0 to 1.0, as glColor4ub does, so both paths
            // see the same colour.
            if (glsl)
                gl_entry.glVertexAttrib4Nub(1, p[0], p[1], p[2], p[3]);
            else
                gl_entry.glColor4ub(p[0], p[1], p[2], p[3]);
        }
    }
    const gl_arraybinding_t &pos = gl_state.vertexarray;
    // Without a float position in client memory nothing is emitted for this vertex.
    if (!pos.pointer || pos.gltype != GL_FLOAT)
        return;
    float f[4] = {0, 0, 0, 1};
    // Any component count other than 3 or 4 is read as 2, leaving z at 0 and w at 1.
    const int n = pos.components == 3 || pos.components == 4 ? pos.components : 2;
    std::memcpy(f, static_cast<const unsigned char *>(pos.pointer) + std::size_t(v) * pos.stride,
                sizeof(float) * std::size_t(n));
    if (glsl)
        gl_entry.glVertexAttrib4f(0, f[0], f[1], f[2], n == 4 ? f[3] : 1.0f);
    else if (n == 3)
        gl_entry.glVertex3f(f[0], f[1], f[2]);
    else if (n == 4)
        gl_entry.glVertex4f(f[0], f[1], f[2], f[3]);
    else
        gl_entry.glVertex2f(f[0], f[1]);
}

// Walks the elements one at a time, taking the 32-bit array first, whereas R_Mesh_DrawGL prefers
// the 16-bit one; a caller that gives both must make them agree. With neither, vertices run on
// from firstvertex: two triangles from 8 use 8 to 13.
static void R_Mesh_DrawManual(const r_drawelements_t &e, int firstvertex, int numelements)
{
    gl_entry.glBegin(GL_TRIANGLES);
    for (int i = 0; i < numelements; ++i)
        R_Mesh_ManualVertex(e.element3i ? e.element3i[i] : e.element3s ? int(e.element3s[i]) : firstvertex + i);
    gl_entry.glEnd();
    CHECKGLERROR;
}

static void R_Mesh_DrawIndexed(int firstvertex, int numvertices, int numelements, GLenum type, const void *indices)
{
    const bool range = gl_mesh_drawrangeelements.integer && gl_entry.glDrawRangeElements &&
                       (vid.renderpath == RP_GL11 || vid.renderpath == RP_GL13 || vid.renderpath == RP_GL20);
    // The range end is inclusive, hence the minus 1: firstvertex 100 with 50 vertices gives 100 to
    // 149. Indices outside it are undefined behaviour in GL.
    if (range)
        gl_entry.glDrawRangeElements(GL_TRIANGLES, GLuint(firstvertex), GLuint(firstvertex + numvertices - 1),
                                     numelements, type, indices);
    else
        gl_entry.glDrawElements(GL_TRIANGLES, numelements, type, indices);
    CHECKGLERROR;
}

static void R_Mesh_DrawGL(const r_drawelements_t &e, int firstvertex, int numvertices, int numelements)
{
    CHECKGLERROR;
    // GLES has no glBegin, so manual feeding is ignored there.
    const bool gles = vid.renderpath == RP_GLES1 || vid.renderpath == RP_GLES2;
    if (gl_mesh_testmanualfeeding.integer && !gles) {
        R_Mesh_DrawManual(e, firstvertex, numelements);
        return;
    }
    // Index buffers come before client arrays, and within each the 16-bit elements come before the
    // 32-bit ones. A record without a GL name counts as having no buffer.
    if (e.element3s_indexbuffer && e.element3s_indexbuffer->bufferobject) {
        GL_BindElementBuffer(e.element3s_indexbuffer->bufferobject);
        R_Mesh_DrawIndexed(firstvertex, numvertices, numelements, GL_UNSIGNED_SHORT,
                           reinterpret_cast<const void *>(e.element3s_bufferoffset));
    } else if (e.element3i_indexbuffer && e.element3i_indexbuffer->bufferobject) {
        GL_BindElementBuffer(e.element3i_indexbuffer->bufferobject);
        R_Mesh_DrawIndexed(firstvertex, numvertices, numelements, GL_UNSIGNED_INT,
                           reinterpret_cast<const void *>(e.element3i_bufferoffset));
    } else if (e.element3s) {
        // While an element buffer is bound GL reads the pointer as an offset into it, so it must
        // be unbound before client indices are drawn.
        GL_BindElementBuffer(0);
        R_Mesh_DrawIndexed(firstvertex, numvertices, numelements, GL_UNSIGNED_SHORT, e.element3s);
    } else if (e.element3i) {
        GL_BindElementBuffer(0);
        R_Mesh_DrawIndexed(firstvertex, numvertices, numelements, GL_UNSIGNED_INT, e.element3i);
    } else {
        // Without elements the count comes from numvertices, and the triangle range plays no part.
        gl_entry.glDrawArrays(GL_TRIANGLES, firstvertex, numvertices);
        CHECKGLERROR;
    }
}

// Moves client element indices into the frame's dynamic index buffer when
// dynamic index buffers are in use.
static void R_Mesh_StoreDynamicElements(r_drawelements_t &e, int numelements)
{
    if (!gl_state.usevbo_dynamicindex)
        return;
    int offset = 0;
    // At most one array is stored, the 16-bit one if present, since that is the one the draw would
    // pick. If the store returns null, the client pointer is still there and is drawn instead.
    if (e.element3s && !e.element3s_indexbuffer) {
        e.element3s_indexbuffer = R_BufferData_Store(std::size_t(numelements) * 2, e.element3s,
                                                     R_BUFFERDATA_INDEX16, &offset);
        // The stored copy starts at the first triangle already, so this offset replaces the old
        // one and needs nothing added.
        e.element3s_bufferoffset = std::size_t(offset);
    } else if (!e.element3s && e.element3i && !e.element3i_indexbuffer) {
        e.element3i_indexbuffer = R_BufferData_Store(std::size_t(numelements) * 4, e.element3i,
                                                     R_BUFFERDATA_INDEX32, &offset);
        e.element3i_bufferoffset = std::size_t(offset);
    }
}

void R_Mesh_Draw(int firstvertex, int numvertices, int firsttriangle, int numtriangles, const int *element3i,
                 const r_meshbuffer_t *element3i_indexbuffer, int element3i_bufferoffset,
                 const std::uint16_t *element3s, const r_meshbuffer_t *element3s_indexbuffer,
                 int element3s_bufferoffset)
{
    // Zero counts are dropped quietly unless developer_extra is set; negative ones are always
    // reported to the developer console.
    if (numvertices < 3 || numtriangles < 1) {
        if (numvertices < 0 || numtriangles < 0 || developer_extra.integer)
            Con_DevPrintf("R_Mesh_Draw(%d, %d, %d, %d, %8p, %8p, %8x, %8p, %8p, %8x);\n", firstvertex, numvertices,
                          firsttriangle, numtriangles, static_cast<const void *>(element3i),
                          static_cast<const void *>(element3i_indexbuffer), unsigned(element3i_bufferoffset),
                          static_cast<const void *>(element3s), static_cast<const void *>(element3s_indexbuffer),
                          unsigned(element3s_bufferoffset));
        return;
    }
    const int numelements = numtriangles * 3;
    // Moves every form of the elements to the first triangle. Client pointers advance by 3
    // elements per triangle, buffer offsets by 12 or 6 bytes: firsttriangle 10 means 30 elements,
    // or 120 bytes of 32-bit and 60 of 16-bit indices.
    r_drawelements_t e = {element3i ? element3i + firsttriangle * 3 : nullptr, element3i_indexbuffer,
                          std::size_t(element3i_bufferoffset) + (element3i_indexbuffer ? firsttriangle * 12u : 0u),
                          element3s ? element3s + firsttriangle * 3 : nullptr, element3s_indexbuffer,
                          std::size_t(element3s_bufferoffset) + (element3s_indexbuffer ? firsttriangle * 6u : 0u)};
    const bool glpath = GL_PathIsGL(vid.renderpath);
    // Falls back to the client arrays when static index buffers are off, or when gl_vbo is 3 and
    // an offset is not zero. The test follows the adjustment above, so a nonzero firsttriangle in
    // an index buffer counts as an offset too.
    if (glpath && (!gl_state.usevbo_staticindex ||
                   (gl_vbo.integer == 3 && (e.element3i_bufferoffset || e.element3s_bufferoffset)))) {
        e.element3i_indexbuffer = e.element3s_indexbuffer = nullptr;
        e.element3i_bufferoffset = e.element3s_bufferoffset = 0;
    }
    if (glpath)
        R_Mesh_StoreDynamicElements(e, numelements);
    int *const counters = r_refdef.counters;
    // Counted before the checks below, so draws rejected by gl_paranoid or suppressed by r_render
    // are still in the statistics.
    ++counters[R_COUNTER_DRAWS];
    counters[R_COUNTER_DRAWS_VERTICES] += numvertices;
    counters[R_COUNTER_DRAWS_ELEMENTS] += numelements;
    if (gl_paranoid.integer && !R_Mesh_ElementsValid(e, numelements, firstvertex, numvertices))
        return;
    // With r_render off, 2D drawing still goes through.
    if (!r_render.integer && !r_refdef.stage2d)
        return;
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
    case GL_PATH_GLSL: R_Mesh_DrawGL(e, firstvertex, numvertices, numelements); break;
    case GL_PATH_SOFT:
        // The rasteriser gets the client pointers alone; index buffers and their offsets are not
        // passed on.
        VXSOFTRAST_DrawTriangles(firstvertex, numvertices, numtriangles, e.element3i,
                                 reinterpret_cast<const unsigned short *>(e.element3s));
        break;
    case GL_PATH_NONE: break;
    }
}
