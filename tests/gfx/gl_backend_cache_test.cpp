// The backend's cached state against the device: a seeded, bounded random
// sequence of setter, unit, array and buffer calls on paths 0, 1 and 2. After
// each call every cached field the path sends equals what glGet* reads, and
// the same request again sends nothing (the uncached operations aside).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_textures.h"

namespace {

// Queries the table does not hold, resolved for the check only.
struct glqueries_t {
    decltype(&::glGetTexEnviv) glGetTexEnviv = nullptr;
    decltype(&::glGetPointerv) glGetPointerv = nullptr;
};

// For names that return one value. A query that returns several would write past the variable,
// which is why the colour mask, depth range and current colour are read into arrays elsewhere.
GLint GLCache_Integer(GLenum name)
{
    GLint value = 0;
    gl_entry.glGetIntegerv(name, &value);
    return value;
}

GLfloat GLCache_Float(GLenum name)
{
    GLfloat value = 0;
    gl_entry.glGetFloatv(name, &value);
    return value;
}

// The fixture makes real textures for the bind calls and holds the comparison. Differences reads
// the device through the raw entry points and checks it against gl_state, handing arrays and
// texture units to ArrayDifferences and UnitDifferences. An empty string means that everything
// compared agrees.
class GLBackendCache : public GLBackendTest, public testing::WithParamInterface<int> {
protected:
    GLBackendCache() : GLBackendTest(32, 32) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal failure in the base class returns only from the base class's function, so it has
        // to be asked for here before any GL entry point is used.
        if (HasFatalFailure())
            return;
        // Looked up after the base SetUp, because SDL resolves GL functions for the current
        // context.
        queries.glGetTexEnviv = reinterpret_cast<decltype(queries.glGetTexEnviv)>(
            SDL_GL_GetProcAddress("glGetTexEnviv"));
        queries.glGetPointerv = reinterpret_cast<decltype(queries.glGetPointerv)>(
            SDL_GL_GetProcAddress("glGetPointerv"));
        MakeTextures();
    }
    void TearDown() override
    {
        // The names are deleted before the base class tears down what it set up. The copy is
        // needed because glDeleteTextures takes a pointer to GLuint.
        for (rtexture_t &t : textures) {
            const GLuint name = t.texnum;
            gl_entry.glDeleteTextures(1, &name);
        }
        GLBackendTest::TearDown();
    }

    // Two 2D textures (the first stands in as white), a cube map and a 3D texture.
    void MakeTextures()
    {
        // The order matches the textures array, so an index picked by the test selects the target
        // along with the name.
        const GLenum targets[4] = {GL_TEXTURE_2D, GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_3D};
        const unsigned char texel[4] = {255, 255, 255, 255};
        for (int i = 0; i < 4; ++i) {
            GLuint name = 0;
            gl_entry.glGenTextures(1, &name);
            gl_entry.glBindTexture(targets[i], name);
            if (targets[i] == GL_TEXTURE_3D)
                gl_entry.glTexImage3D(targets[i], 0, GL_RGBA, 1, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, texel);
            else if (targets[i] == GL_TEXTURE_CUBE_MAP)
                for (int face = 0; face < 6; ++face)
                    gl_entry.glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, GL_RGBA, 1, 1, 0,
                                          GL_BGRA, GL_UNSIGNED_BYTE, texel);
            else
                gl_entry.glTexImage2D(targets[i], 0, GL_RGBA, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, texel);
            // These binds go past the cache, so each target is left at 0 again.
            gl_entry.glBindTexture(targets[i], 0);
            textures[i].texnum = name;
            textures[i].target = targets[i];
        }
        r_texture_white = &textures[0];
    }

    // Every cached field the path sends against the device; the first
    // difference is named.
    std::string Differences(bool depthrangeset) const
    {
        const bool fixed = GL_PathGroup(vid.renderpath) == GL_PATH_FIXED;
        std::string out;
        // Keeps only the first difference among the single values; the array and unit checks
        // append theirs afterwards. The comparison is exact, which works because the test requests
        // values that a float holds exactly.
        const auto expect = [&out](const char *what, double cached, double device) {
            if (cached != device && out.empty())
                out = std::string(what) + ": cached " + std::to_string(cached) + ", device " +
                      std::to_string(device);
        };
        expect("cull enabled", gl_state.cullenabled, gl_entry.glIsEnabled(GL_CULL_FACE));
        expect("culled face", gl_state.culledface, GLCache_Integer(GL_CULL_FACE_MODE));
        expect("blend source", gl_state.blendsource, GLCache_Integer(GL_BLEND_SRC_RGB));
        expect("blend dest", gl_state.blenddest, GLCache_Integer(GL_BLEND_DST_RGB));
        expect("blend enabled", gl_state.blendenabled, gl_entry.glIsEnabled(GL_BLEND));
        expect("depth writes", gl_state.depthwrites, GLCache_Integer(GL_DEPTH_WRITEMASK));
        GLboolean mask[4] = {};
        gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        // Packs the channels with red in bit 0 and alpha in bit 3, the layout of the cached mask.
        // A mask with only red and blue on reads as 1 | 4 = 5.
        expect("colour mask", gl_state.colormask, mask[0] | mask[1] << 1 | mask[2] << 2 | mask[3] << 3);
        expect("depth test", gl_state.depthtest, gl_entry.glIsEnabled(GL_DEPTH_TEST));
        expect("depth func", gl_state.depthfunc, GLCache_Integer(GL_DEPTH_FUNC));
        // Until the test has set a range the cached one is not compared, so the caller passes
        // whether that has happened yet.
        if (depthrangeset) {
            GLfloat range[2] = {};
            gl_entry.glGetFloatv(GL_DEPTH_RANGE, range);
            expect("depth near", gl_state.depthrange[0], range[0]);
            expect("depth far", gl_state.depthrange[1], range[1]);
        }
        expect("offset factor", gl_state.polygonoffset[0], GLCache_Float(GL_POLYGON_OFFSET_FACTOR));
        expect("offset units", gl_state.polygonoffset[1], GLCache_Float(GL_POLYGON_OFFSET_UNITS));
        // The alpha test is fixed-function state, so it is compared on those paths alone.
        if (fixed) {
            expect("alpha test", gl_state.alphatest, gl_entry.glIsEnabled(GL_ALPHA_TEST));
            expect("alpha func", gl_state.alphafunc, GLCache_Integer(GL_ALPHA_TEST_FUNC));
            expect("alpha ref", gl_state.alpharef, GLCache_Float(GL_ALPHA_TEST_REF));
        }
        expect("scissor test", gl_state.scissortest, gl_entry.glIsEnabled(GL_SCISSOR_TEST));
        expect("array buffer", gl_state.arraybuffer, GLCache_Integer(GL_ARRAY_BUFFER_BINDING));
        expect("element buffer", gl_state.elementbuffer, GLCache_Integer(GL_ELEMENT_ARRAY_BUFFER_BINDING));
        expect("uniform buffer", gl_state.uniformbuffer, GLCache_Integer(GL_UNIFORM_BUFFER_BINDING));
        expect("framebuffer", gl_state.framebuffer, GLCache_Integer(GL_FRAMEBUFFER_BINDING));
        // The constant colour is compared only while the colour array is off. The fixed paths read
        // GL's current colour, the others the current value of attribute 1, which carries the
        // colour there.
        if (!gl_state.colorarrayenabled) {
            GLfloat color[4] = {};
            if (fixed)
                gl_entry.glGetFloatv(GL_CURRENT_COLOR, color);
            else
                gl_entry.glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, color);
            for (int c = 0; c < 4; ++c)
                expect("constant colour", gl_state.color[c], color[c]);
        }
        out += ArrayDifferences(fixed);
        out += UnitDifferences(fixed);
        return out;
    }

    // Where the device reads an array from, as a binding of the cache.
    gl_arraybinding_t DeviceArray(bool fixed, GLenum array, int attrib) const
    {
        gl_arraybinding_t b;
        GLint size = 0, type = 0, stride = 0, buffer = 0;
        void *pointer = nullptr;
        if (fixed) {
            // Size, type and stride are consecutive enum values for each of these three arrays, so
            // base + 1 and base + 2 name the other two. For the vertex array they are 0x807A,
            // 0x807B and 0x807C.
            const GLenum base = array == GL_VERTEX_ARRAY ? GL_VERTEX_ARRAY_SIZE
                                : array == GL_COLOR_ARRAY ? GL_COLOR_ARRAY_SIZE
                                                          : GL_TEXTURE_COORD_ARRAY_SIZE;
            gl_entry.glGetIntegerv(base, &size);
            gl_entry.glGetIntegerv(base + 1, &type);
            gl_entry.glGetIntegerv(base + 2, &stride);
            const GLenum binding = array == GL_VERTEX_ARRAY ? GL_VERTEX_ARRAY_BUFFER_BINDING
                                   : array == GL_COLOR_ARRAY ? GL_COLOR_ARRAY_BUFFER_BINDING
                                                             : GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING;
            gl_entry.glGetIntegerv(binding, &buffer);
            queries.glGetPointerv(array == GL_VERTEX_ARRAY ? GL_VERTEX_ARRAY_POINTER
                                  : array == GL_COLOR_ARRAY ? GL_COLOR_ARRAY_POINTER
                                                            : GL_TEXTURE_COORD_ARRAY_POINTER,
                                  &pointer);
        } else {
            // Attribute 0 is the position, 1 the colour, and 2 onwards the texture coordinates, so
            // unit 3 reads attribute 5.
            gl_entry.glGetVertexAttribiv(GLuint(attrib), GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
            gl_entry.glGetVertexAttribiv(GLuint(attrib), GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
            gl_entry.glGetVertexAttribiv(GLuint(attrib), GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
            gl_entry.glGetVertexAttribiv(GLuint(attrib), GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
            gl_entry.glGetVertexAttribPointerv(GLuint(attrib), GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        }
        b.components = size;
        b.gltype = type;
        b.stride = std::size_t(stride);
        b.pointer = pointer;
        b.bufferoffset = std::size_t(buffer);   // the buffer's name, for the comparison below
        return b;
    }

    static std::string ArrayDifference(const char *what, const gl_arraybinding_t &cached,
                                       const gl_arraybinding_t &device)
    {
        // With a buffer bound, GL reports the byte offset as the pointer, so the cached offset is
        // cast to compare alike: offset 4 becomes the address 4. Without one the client pointer is
        // compared and the buffer name is 0.
        const void *source = cached.buffer ? reinterpret_cast<const void *>(cached.bufferoffset) : cached.pointer;
        const int buffer = cached.buffer ? cached.buffer->bufferobject : 0;
        // GL_TYPE_UNNORMALIZED is the backend's own flag on top of the GL type and is not known to
        // the device, so it is masked off first.
        if (cached.components != device.components || (cached.gltype & ~GL_TYPE_UNNORMALIZED) != device.gltype ||
            cached.stride != device.stride || source != device.pointer || std::size_t(buffer) != device.bufferoffset)
            return std::string(what) + " array binding differs";
        return "";
    }

    std::string ArrayDifferences(bool fixed) const
    {
        std::string out;
        // A component count of 0 means that the cache holds no binding for this array, so there is
        // nothing to compare.
        if (gl_state.vertexarray.components)
            out += ArrayDifference("vertex", gl_state.vertexarray, DeviceArray(fixed, GL_VERTEX_ARRAY, 0));
        const bool colorenabled = fixed ? gl_entry.glIsEnabled(GL_COLOR_ARRAY) : ArrayEnabledAttrib(1);
        if (gl_state.colorarrayenabled != colorenabled)
            out += "colour array enabled differs; ";
        if (gl_state.colorarray.components)
            out += ArrayDifference("colour", gl_state.colorarray, DeviceArray(fixed, GL_COLOR_ARRAY, 1));
        for (int unit = 0; unit < vid.texarrayunits; ++unit) {
            const gl_textureunit_t &u = gl_state.units[unit];
            // Fixed-function texture coordinate state is read from the active client unit, so the
            // unit is selected first. The raw entry point is used because a backend call would
            // change the cache under test.
            if (fixed && gl_state.clientunit != unit)
                gl_entry.glClientActiveTexture(GLenum(GL_TEXTURE0 + unit));
            const bool enabled = fixed ? gl_entry.glIsEnabled(GL_TEXTURE_COORD_ARRAY) : ArrayEnabledAttrib(unit + 2);
            if (u.arrayenabled != enabled)
                out += "texcoord array " + std::to_string(unit) + " enabled differs; ";
            if (u.texcoordarray.components)
                out += ArrayDifference("texcoord", u.texcoordarray, DeviceArray(fixed, GL_TEXTURE_COORD_ARRAY,
                                                                                unit + 2));
            if (fixed && gl_state.clientunit != unit)
                gl_entry.glClientActiveTexture(GLenum(GL_TEXTURE0 + gl_state.clientunit));
        }
        // An unknown unit makes no claim about the device and is skipped.
        if (fixed && gl_state.clientunit != GL_UNIT_UNKNOWN &&
            GLCache_Integer(GL_CLIENT_ACTIVE_TEXTURE) != GL_TEXTURE0 + gl_state.clientunit)
            out += "client unit differs; ";
        return out;
    }

    static bool ArrayEnabledAttrib(int attrib)
    {
        GLint enabled = 0;
        gl_entry.glGetVertexAttribiv(GLuint(attrib), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        return enabled != 0;
    }

    std::string UnitDifferences(bool fixed) const
    {
        std::string out;
        // Read before the loop below moves the active unit, both for the comparison and to put it
        // back at the end.
        const GLint active = GLCache_Integer(GL_ACTIVE_TEXTURE);
        if (gl_state.unit != GL_UNIT_UNKNOWN && active != GL_TEXTURE0 + gl_state.unit)
            out += "active unit differs; ";
        for (int unit = 0; unit < vid.teximageunits; ++unit) {
            const gl_textureunit_t &u = gl_state.units[unit];
            gl_entry.glActiveTexture(GLenum(GL_TEXTURE0 + unit));
            const struct {
                GLenum target, binding;
                int cached;
            } targets[3] = {{GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D, u.name2d},
                            {GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D, u.name3d},
                            {GL_TEXTURE_CUBE_MAP, GL_TEXTURE_BINDING_CUBE_MAP, u.namecubemap}};
            for (const auto &t : targets) {
                if (GLCache_Integer(t.binding) != t.cached)
                    out += "unit " + std::to_string(unit) + " binding differs; ";
                // On the fixed paths a target must be enabled exactly when a texture is bound to
                // it: a name of 0 requires it to be off, any other name requires it to be on.
                if (fixed && gl_entry.glIsEnabled(t.target) != (t.cached != 0))
                    out += "unit " + std::to_string(unit) + " target enable differs; ";
            }
            if (fixed) {
                GLint mode = 0;
                queries.glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
                // A mode of 0 means that the cache has none recorded for the unit, so it is not
                // compared.
                if (u.envmode && mode != u.envmode)
                    out += "unit " + std::to_string(unit) + " env mode differs; ";
                GLfloat matrix[16] = {};
                gl_entry.glGetFloatv(GL_TEXTURE_MATRIX, matrix);
                float cached[16];
                // GL returns matrices column by column, so the cached one is converted to that
                // layout before the comparison, which is byte for byte.
                Mat4_ToFloatArrayColumnMajor(&u.matrix, cached);
                if (u.matrixenabled && std::memcmp(matrix, cached, sizeof(cached)) != 0)
                    out += "unit " + std::to_string(unit) + " matrix differs; ";
            }
        }
        // Without this the device would be left on the last unit visited, and the next bind could
        // go to a different unit from the one the cache believes active.
        gl_entry.glActiveTexture(GLenum(active));
        return out;
    }

    glqueries_t queries;
    // Only the name and target are filled in by MakeTextures; every other field stays zero.
    rtexture_t textures[4] = {};
};

// One call of the sequence: the request, and whether repeating it may send something.
struct cacheop_t {
    std::string name;
    // Called twice for each step, so it must hold its arguments by value and ask for the same
    // thing both times.
    std::function<void()> run;
    bool uncached = false;
};

// Each path on a context of its own: a start resets only what its reset sends.
TEST_P(GLBackendCache, CachedStateMatchesTheDeviceAndRepeatsSendNothing)
{
    // Static because their addresses stay in the cache and in the device after the step that
    // passed them. The sequence draws nothing, so their contents do not matter.
    static float positions[12] = {}, colors[16] = {}, texcoords[8] = {};
    {
        const int path = GetParam();
        StartBackend(path);
        // The first buffer backs the vertex, colour and texture coordinate arrays. The second
        // starts without data and is the one the update case writes to.
        r_meshbuffer_t *buffers[2] = {
            R_Mesh_CreateMeshBuffer(positions, sizeof(positions), "vertex", false, false, false, false),
            R_Mesh_CreateMeshBuffer(nullptr, 64, "index", true, false, true, true)};
        ASSERT_NE(buffers[0], nullptr);
        ASSERT_NE(buffers[1], nullptr);
        // A fixed seed for each path repeats the same sequence on every run, so the step number in
        // a failure leads back to the same call.
        std::mt19937 random(1234u + unsigned(path));
        // Returns 0 to n - 1, so n must be above 0. Cases that draw several numbers do so in
        // separate declarators, which fixes their order and keeps the sequence reproducible.
        const auto pick = [&random](int n) { return int(random() % unsigned(n)); };
        const int blends[] = {GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_COLOR};
        const int funcs[] = {GL_LEQUAL, GL_LESS, GL_ALWAYS, GL_GEQUAL};
        // GL_DECAL must stay last: the alpha function is picked from the first four entries to
        // leave it out.
        const int combines[] = {0, GL_MODULATE, GL_ADD, GL_REPLACE, GL_DECAL};
        bool depthrangeset = false;
        for (int step = 0; step < 400; ++step) {
            cacheop_t op;
            switch (pick(16)) {
            case 0: {
                const int a = blends[pick(5)], b = blends[pick(5)];
                op = {"GL_BlendFunc", [=] { GL_BlendFunc(a, b); }};
                break;
            }
            case 1: { const int s = pick(2); op = {"GL_DepthMask", [=] { GL_DepthMask(s); }}; break; }
            case 2: { const int s = pick(2); op = {"GL_DepthTest", [=] { GL_DepthTest(s); }}; break; }
            case 3: { const int f = funcs[pick(4)]; op = {"GL_DepthFunc", [=] { GL_DepthFunc(f); }}; break; }
            case 4: {
                // Near is 0, 0.25 or 0.5 and far is 1, 0.75 or 0.5, so near is never above far and
                // both compare exactly.
                const float n = float(pick(3)) * 0.25f, f = 1 - float(pick(3)) * 0.25f;
                // Stays set for the rest of the sequence, so every later step compares the range
                // too.
                depthrangeset = true;
                op = {"GL_DepthRange", [=] { GL_DepthRange(n, f); }};
                break;
            }
            case 5: {
                const float a = float(pick(3)), b = float(pick(3));
                op = {"GL_PolygonOffset", [=] { GL_PolygonOffset(a, b); }};
                break;
            }
            case 6: {
                // 0 stands beside the two faces as the request for no face.
                const int faces[] = {0, GL_FRONT, GL_BACK};
                const int f = faces[pick(3)];
                op = {"GL_CullFace", [=] { GL_CullFace(f); }};
                break;
            }
            case 7: { const int s = pick(2); op = {"GL_SetMirrorState", [=] { GL_SetMirrorState(s); }}; break; }
            case 8: { const int s = pick(2); op = {"GL_AlphaTest", [=] { GL_AlphaTest(s); }}; break; }
            case 9: {
                // Each bit switches one channel, in the bit order in which Differences packs the
                // device's mask.
                const int m = pick(16);
                op = {"GL_ColorMask", [=] { GL_ColorMask(m & 1, m & 2, m & 4, m & 8); }};
                break;
            }
            case 10: {
                const float c = float(pick(3)) * 0.5f;
                // The last value is read now, before the first run: if the colour array is on at
                // this point, the repeated call is allowed to send something.
                op = {"GL_Color", [=] { GL_Color(c, 1 - c, c, 1); }, gl_state.colorarrayenabled != 0};
                break;
            }
            case 11: { const int s = pick(2); op = {"GL_ScissorTest", [=] { GL_ScissorTest(s); }}; break; }
            case 12: {
                // Four of the five choices bind one of the textures and the fifth passes null.
                const int unit = pick(vid.teximageunits), which = pick(5);
                rtexture_t *t = which == 4 ? nullptr : &textures[which];
                op = {"R_Mesh_TexBind", [=] { R_Mesh_TexBind(unit, t); }};
                break;
            }
            case 13: {
                // No decal alpha: it is no alpha combine function.
                const int unit = pick(vid.texunits), rgb = combines[pick(5)], alpha = combines[pick(4)];
                const int scale = 1 + pick(2);
                op = {"R_Mesh_TexCombine", [=] { R_Mesh_TexCombine(unit, rgb, alpha, scale, 1); }};
                break;
            }
            case 14: {
                const int unit = pick(vid.texunits), kind = pick(3);
                // The lambda copies the matrix, so the address it passes is that of its own copy
                // and remains valid after this block ends.
                mat4_t m;
                Mat4_SetIdentity(&m);
                // Kind 0 passes null instead of the matrix; 1 and 2 give two matrices that differ
                // from the identity and from each other in this one element.
                m.m[0][3] = float(kind);
                op = {"R_Mesh_TexMatrix", [=] { R_Mesh_TexMatrix(unit, kind ? &m : nullptr); }};
                break;
            }
            default: {
                // These draws choose the call, the unit, whether the data comes from the buffer,
                // and a variation. The variation moves the offset from 0 to 4 within a buffer, and
                // for colours and texture coordinates it also decides between a real client
                // pointer and null.
                const int which = pick(4), unit = pick(vid.texarrayunits), inbuffer = pick(2), off = pick(2);
                const r_meshbuffer_t *buffer = inbuffer ? buffers[0] : nullptr;
                const std::size_t offset = inbuffer ? std::size_t(off) * 4 : 0;
                if (which == 0)
                    op = {"R_Mesh_VertexPointer",
                          [=] { R_Mesh_VertexPointer(3, GL_FLOAT, 12, positions, buffer, offset); }};
                else if (which == 1)
                    op = {"R_Mesh_ColorPointer",
                          [=] { R_Mesh_ColorPointer(4, GL_FLOAT, 16, off ? colors : nullptr, buffer, offset); }};
                else if (which == 2)
                    op = {"R_Mesh_TexCoordPointer", [=] {
                              R_Mesh_TexCoordPointer(unit, 2, GL_FLOAT, 8, off ? texcoords : nullptr, buffer,
                                                     offset);
                          }};
                else
                    op = {"R_Mesh_UpdateMeshBuffer", [=] {
                              // Marked as uncached because new data has to be sent on each call,
                              // even when it equals the last.
                              R_Mesh_UpdateMeshBuffer(buffers[1], colors, 16, true, 0);
                          }, true};
                break;
            }
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + op.name);
            op.run();
            // Runs before the recording starts, so its own queries are not counted as calls sent
            // by the repeat.
            ASSERT_EQ(Differences(depthrangeset), "");
            GLRecord_Start();
            // The same request again: the cache already holds the state, so the recorded list has
            // to be empty unless the step is marked as uncached.
            op.run();
            GLRecord_Stop();
            if (!op.uncached) {
                ASSERT_EQ(GLRecord_Calls(), std::vector<std::string>{});
            }
            // Asked after each step, so an error is reported with the call that raised it and does
            // not carry over to a later one.
            ASSERT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        }
        // The buffers may still be bound at this point. GL resets the current context's bindings
        // of a deleted buffer to 0, and the comparison that follows checks that the cache agrees.
        R_Mesh_DestroyMeshBuffer(buffers[0]);
        R_Mesh_DestroyMeshBuffer(buffers[1]);
        ASSERT_EQ(Differences(depthrangeset), "");
    }
}

// Each path becomes a test of its own, with its own fixture object, SetUp and TearDown.
INSTANTIATE_TEST_SUITE_P(Paths, GLBackendCache, testing::Values(RP_GL11, RP_GL13, RP_GL20));

}  // namespace
