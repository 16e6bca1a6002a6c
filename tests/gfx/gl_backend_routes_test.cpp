// One coloured, textured, blended triangle drawn through every route of the
// backend reads back the same on paths 0, 1 and 2, within 1 per channel: each
// preparation form and the scratch vertices, 16- and 32-bit client elements,
// a static index buffer at gl_vbo 1 and 3, the dynamic index store,
// glDrawArrays and manual feeding. Path 2 draws with a small program of ours
// whose attributes are bound as the backend numbers them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_textures.h"
#include "render/r_bufferdata.h"

namespace {

// Side of the square window in pixels; the frame comparisons take it as their row length.
constexpr int ROUTE_SIZE = 32;

// Already in clip space, between -1 and 1, since the vertex shader passes positions through
// untransformed.
const float route_positions[9] = {-0.8f, -0.8f, 0, 0.8f, -0.7f, 0, 0.1f, 0.8f, 0};
const float route_colors[12] = {1, 0.2f, 0, 0.8f, 0, 1, 0.4f, 0.5f, 0.3f, 0, 1, 1};
const float route_texcoords[6] = {0, 0, 1, 0, 0.5f, 1};
// Nine zeros, three floats for each of three vertices, so one array can stand for any of the
// per-vertex vectors the mesh form asks for.
const float route_zero[9] = {};
// The first triangle, 0 0 0, has no area. A route that loses the triangle or byte offset therefore
// draws nothing and differs from the others.
const int route_element3i[6] = {0, 0, 0, 0, 1, 2};        // the triangle is the second
const std::uint16_t route_element3s[6] = {0, 0, 0, 0, 1, 2};

// The three attribute names must match those UseProgram binds; position, colour and texture
// coordinate go to locations 0, 1 and 2.
const char *const route_vertexshader =
    "#version 120\n"
    "attribute vec3 Attrib_Position;\nattribute vec4 Attrib_Color;\nattribute vec2 Attrib_TexCoord0;\n"
    "varying vec4 color;\nvarying vec2 texcoord;\n"
    "void main() { gl_Position = vec4(Attrib_Position, 1.0); color = Attrib_Color; texcoord = Attrib_TexCoord0; }\n";
const char *const route_fragmentshader =
    "#version 120\nuniform sampler2D Texture;\nvarying vec4 color;\nvarying vec2 texcoord;\n"
    "void main() { gl_FragColor = texture2D(Texture, texcoord) * color; }\n";

// Gathers vertex v from the separate arrays, stepping 3, 4 and 2 floats per vertex, so interleaved
// and array routes draw from the same numbers.
r_vertexgeneric_t Route_Generic(int v)
{
    r_vertexgeneric_t g = {};
    std::memcpy(g.vertex3f, route_positions + v * 3, sizeof(g.vertex3f));
    std::memcpy(g.color4f, route_colors + v * 4, sizeof(g.color4f));
    std::memcpy(g.texcoord2f, route_texcoords + v * 2, sizeof(g.texcoord2f));
    return g;
}

// Built from Route_Generic so that both vertex forms agree. The fields not copied stay zero.
r_vertexmesh_t Route_Mesh(int v)
{
    const r_vertexgeneric_t g = Route_Generic(v);
    r_vertexmesh_t m = {};
    std::memcpy(m.vertex3f, g.vertex3f, sizeof(m.vertex3f));
    std::memcpy(m.color4f, g.color4f, sizeof(m.color4f));
    std::memcpy(m.texcoordtexture2f, g.texcoord2f, sizeof(m.texcoordtexture2f));
    return m;
}

// Owns the texture, the program and the interleaved vertices that the routes share. A test calls
// StartPath once for each render path and then Draw for each frame it wants to compare.
class GLBackendRoutes : public GLBackendTest {
protected:
    GLBackendRoutes() : GLBackendTest(ROUTE_SIZE, ROUTE_SIZE) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before any GL entry is used.
        if (HasFatalFailure())
            return;
        // A 2x2 texture of four colours, sampled nearest.
        const unsigned char texels[16] = {255, 255, 255, 255, 0, 255, 255, 255, 255, 0, 255, 200, 255, 255, 0, 255};
        GLuint name = 0;
        gl_entry.glGenTextures(1, &name);
        gl_entry.glBindTexture(GL_TEXTURE_2D, name);
        gl_entry.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels);
        // GL's default minifying filter expects mipmaps, and this texture has a single level;
        // without this setting it would be incomplete and not sample its texels.
        gl_entry.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl_entry.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        texture = {.texnum = name, .target = GL_TEXTURE_2D};
        for (int v = 0; v < 3; ++v) {
            generic[v] = Route_Generic(v);
            mesh[v] = Route_Mesh(v);
        }
    }
    void TearDown() override
    {
        // The GL objects go before the base TearDown, while the context they belong to is still
        // there.
        const GLuint name = texture.texnum;
        gl_entry.glDeleteTextures(1, &name);
        if (program)
            gl_entry.glDeleteProgram(program);
        GLBackendTest::TearDown();
    }

    GLuint CompileShader(GLenum type, const char *source)
    {
        const GLuint shader = gl_entry.glCreateShader(type);
        gl_entry.glShaderSource(shader, 1, &source, nullptr);
        gl_entry.glCompileShader(shader);
        GLint ok = 0;
        gl_entry.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        // An expectation, not an assertion: GoogleTest's fatal assertions need a function
        // returning void, and this one returns the shader.
        EXPECT_EQ(ok, GL_TRUE);
        return shader;
    }

    void UseProgram()
    {
        // Lets go of the program from an earlier call, so that a path may be started more than
        // once in a test.
        if (program)
            gl_entry.glDeleteProgram(program);
        program = gl_entry.glCreateProgram();
        const GLuint shaders[2] = {CompileShader(GL_VERTEX_SHADER, route_vertexshader),
                                   CompileShader(GL_FRAGMENT_SHADER, route_fragmentshader)};
        for (GLuint shader : shaders)
            gl_entry.glAttachShader(program, shader);
        // Locations take effect at the next link, so all three are bound before glLinkProgram.
        gl_entry.glBindAttribLocation(program, 0, "Attrib_Position");
        gl_entry.glBindAttribLocation(program, 1, "Attrib_Color");
        gl_entry.glBindAttribLocation(program, 2, "Attrib_TexCoord0");
        gl_entry.glLinkProgram(program);
        // An attached shader is only marked for deletion here; GL frees it once the program goes,
        // so nothing else has to remember these names.
        for (GLuint shader : shaders)
            gl_entry.glDeleteShader(shader);
        GLint ok = 0;
        gl_entry.glGetProgramiv(program, GL_LINK_STATUS, &ok);
        ASSERT_EQ(ok, GL_TRUE);
        gl_entry.glUseProgram(program);
    }

    // Starts the path with the draw state every route shares.
    void StartPath(int path)
    {
        // Has to come first: starting the backend puts its state back to defaults, which would
        // undo the settings below.
        StartBackend(path);
        if (path == RP_GL20)
            UseProgram();
        else
            gl_entry.glUseProgram(0);      // the fixed-function paths draw without one
        GL_DepthTest(0);
        GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        R_Mesh_TexBind(0, &texture);
    }

    // The frame one route draws over the cleared window.
    std::vector<std::uint8_t> Draw(const std::function<void()> &route)
    {
        // Blue 0.4 is stored as 0.4 * 255 = 102, the value by which the route test recognises
        // background.
        const float background[4] = {0.2f, 0.3f, 0.4f, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, background, 1, 0);
        R_BufferData_BeginFrame();
        route();
        // Checked after each route, so an error is reported against the route that raised it and
        // not against a later one.
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        return ReadPixelsBGRA();
    }

    // Sets a gl_vbo variable for one route.
    static void Vbo(cvar_t *var, const char *value)
    {
        // Setting the variable alone changes nothing yet: R_Mesh_SetUseVBO turns the variables
        // into the gl_state flags.
        Cvar_SetQuick(var, value);
        R_Mesh_SetUseVBO();
    }

    rtexture_t texture = {};
    GLuint program = 0;
    r_vertexgeneric_t generic[3] = {};
    r_vertexmesh_t mesh[3] = {};
};

// One way to submit the triangle, with the name shown when its frame differs.
struct route_t {
    const char *name;
    std::function<void()> draw;
};

TEST_F(GLBackendRoutes, EveryRouteDrawsTheSameTriangleOnEveryPath)
{
    // Both draws ask for one triangle starting at triangle 1, which skips the degenerate one; they
    // differ only in the element size.
    const auto draw3s = [] { R_Mesh_Draw(0, 3, 1, 1, nullptr, nullptr, 0, route_element3s, nullptr, 0); };
    const auto draw3i = [] { R_Mesh_Draw(0, 3, 1, 1, route_element3i, nullptr, 0, nullptr, nullptr, 0); };
    // The routes capture these two by reference and read them when they draw. That lets one table
    // serve all the paths, although every path makes new buffers.
    r_meshbuffer_t *staticvertices = nullptr;
    r_meshbuffer_t *staticindices = nullptr;
    const route_t routes[] = {
        {"generic, 16-bit elements", [&] { R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0); draw3s(); }},
        {"generic, 32-bit elements", [&] { R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0); draw3i(); }},
        {"generic arrays", [&] {
             R_Mesh_PrepareVertices_Generic_Arrays(3, route_positions, route_colors, route_texcoords);
             draw3s();
         }},
        {"mesh", [&] { R_Mesh_PrepareVertices_Mesh(3, mesh, nullptr, 0); draw3i(); }},
        {"mesh arrays", [&] {
             // The three zero arrays between positions and colours fill the vectors this triangle
             // does not need, and the same coordinates serve both texture coordinate sets.
             R_Mesh_PrepareVertices_Mesh_Arrays(3, route_positions, route_zero, route_zero, route_zero, route_colors,
                                                route_texcoords, route_texcoords);
             draw3s();
         }},
        {"scratch generic", [&] {
             // Begin hands out room for three vertices; they must be written before End, which
             // makes them the arrays the draw reads.
             std::memcpy(R_Mesh_BeginGenericVertices(3), generic, sizeof(generic));
             R_Mesh_EndGenericVertices();
             draw3s();
         }},
        {"scratch mesh", [&] {
             std::memcpy(R_Mesh_BeginMeshVertices(3), mesh, sizeof(mesh));
             R_Mesh_EndMeshVertices();
             draw3i();
         }},
        {"static vertex buffer", [&] {
             R_Mesh_PrepareVertices_Generic(3, generic, staticvertices, 0);
             draw3i();
         }},
        {"static index buffer at gl_vbo 1", [&] {
             // Variables are changed inside the route and put back at its end, because the routes
             // after it run with whatever it leaves.
             Vbo(&gl_vbo, "1");
             R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0);
             // Here the second triangle is picked by its number, with the buffer offset at 0.
             R_Mesh_Draw(0, 3, 1, 1, nullptr, nullptr, 0, route_element3s, staticindices, 0);
             Vbo(&gl_vbo, "3");
         }},
        {"static index buffer at gl_vbo 3", [&] {
             R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0);
             // The same triangle picked by offset instead: triangle 0, with the client pointer
             // moved on by 3 elements and the buffer offset by 3 * 2 = 6 bytes.
             R_Mesh_Draw(0, 3, 0, 1, nullptr, nullptr, 0, route_element3s + 3, staticindices, 6);
         }},
        {"dynamic vertices and indices", [&] {
             // Both flags have to be on before the vertices are prepared, since preparing is the
             // step that stores them.
             Vbo(&gl_vbo_dynamicvertex, "1");
             Vbo(&gl_vbo_dynamicindex, "1");
             R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0);
             draw3i();
             Vbo(&gl_vbo_dynamicvertex, "0");
             Vbo(&gl_vbo_dynamicindex, "0");
         }},
        {"draw arrays", [&] {
             R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0);
             // With no elements of either size there is nothing to index, so vertices 0 to 2 are
             // drawn in order.
             R_Mesh_Draw(0, 3, 0, 1, nullptr, nullptr, 0, nullptr, nullptr, 0);
         }},
        {"manual feeding", [&] {
             // Switched on ahead of the preparation and off after the draw, so the whole route
             // runs in this mode and the next path does not.
             Cvar_SetQuick(&gl_mesh_testmanualfeeding, "1");
             R_Mesh_PrepareVertices_Generic(3, generic, nullptr, 0);
             draw3s();
             Cvar_SetQuick(&gl_mesh_testmanualfeeding, "0");
         }},
    };
    // Filled once, by the first route on the first path, and kept across paths, so the
    // fixed-function frames are compared with the one drawn by the program.
    std::vector<std::uint8_t> reference;
    for (const int path : {RP_GL20, RP_GL13, RP_GL11}) {
        StartPath(path);
        // Made after StartPath, because buffers belong to the started backend and its shutdown
        // deletes them. The pair is destroyed again before the next path starts.
        staticvertices = R_Mesh_CreateMeshBuffer(generic, sizeof(generic), "v", false, false, false, false);
        staticindices = R_Mesh_CreateMeshBuffer(route_element3s, sizeof(route_element3s), "i", true, false, false,
                                                true);
        ASSERT_NE(staticvertices, nullptr);
        ASSERT_NE(staticindices, nullptr);
        for (const route_t &route : routes) {
            SCOPED_TRACE(testing::Message() << "path " << path << ": " << route.name);
            const std::vector<std::uint8_t> frame = Draw(route.draw);
            if (reference.empty()) {
                reference = frame;
                int covered = 0;
                // A sanity check on the first frame, as an empty one would match other empty ones.
                // The triangle covers about 1.235 of the 4 units of clip space, some 316 of 1024
                // pixels, and more than 256 must differ from the background.
                for (std::size_t i = 0; i < frame.size(); i += 4)
                    covered += frame[i] != 102;   // blue of the background
                EXPECT_GT(covered, ROUTE_SIZE * ROUTE_SIZE / 4);
            }
            EXPECT_EQ(GLFrame_Compare(frame, reference, ROUTE_SIZE, 1), "");
        }
        R_Mesh_DestroyMeshBuffer(staticvertices);
        R_Mesh_DestroyMeshBuffer(staticindices);
    }
}

// A quad over the whole window in one colour over a white texel, blended over
// the background: every pixel is the blend the test computes, within 2.
TEST_F(GLBackendRoutes, ABlendedQuadMatchesAComputedReference)
{
    const float color[4] = {1, 0.5f, 0.25f, 0.5f}, background[4] = {0.2f, 0.3f, 0.4f, 1};
    // The texture coordinates stay zero, so every pixel samples the first texel, which is white
    // and leaves the vertex colour unchanged.
    r_vertexgeneric_t quad[4] = {};
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int v = 0; v < 4; ++v) {
        quad[v].vertex3f[0] = corners[v][0];
        quad[v].vertex3f[1] = corners[v][1];
        std::memcpy(quad[v].color4f, color, sizeof(color));
    }
    // Starts as zeros, and the loop writes only three channels, so alpha stays 0 in each expected
    // pixel.
    std::vector<std::uint8_t> expected(std::size_t(ROUTE_SIZE) * ROUTE_SIZE * 4);
    // Blue, for example, is 0.25 * 0.5 + 0.4 * 0.5 = 0.325, times 255 is 82.9, and adding 0.5
    // before the cut makes 83. Green comes to 102 and red to 153.
    for (std::size_t i = 0; i < expected.size(); i += 4)
        for (int c = 0; c < 3; ++c)   // blue, green, red from red, green, blue
            expected[i + std::size_t(c)] =
                std::uint8_t(255 * (color[2 - c] * color[3] + background[2 - c] * (1 - color[3])) + 0.5f);
    for (const int path : {RP_GL20, RP_GL13, RP_GL11}) {
        SCOPED_TRACE(path);
        StartPath(path);
        std::vector<std::uint8_t> frame = Draw([&] {
            R_Mesh_PrepareVertices_Generic(4, quad, nullptr, 0);
            // The shared table's first six elements, 0 1 2 0 2 3, split the four corners into two
            // triangles.
            R_Mesh_Draw(0, 4, 0, 2, nullptr, nullptr, 0, quad_elements16.data(), nullptr, 0);
        });
        for (std::size_t i = 3; i < frame.size(); i += 4)
            frame[i] = 0;                  // the window's alpha is not blended
        EXPECT_EQ(GLFrame_Compare(frame, expected, ROUTE_SIZE, 2), "");
    }
}

}  // namespace
