// Screenshots of a lit room on Mesa's GLSL path, eyes inside it: each wall
// against a reference cast pixel by pixel into the room's description (a
// coloured ".lit" wall, a floor of two light styles, an alpha-tested fence
// whose holes show the clear colour), and the same pictures through the
// lightmap modes, the dynamic vertex path, client arrays and fog; the
// software path driven with the GLSL program's mode and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/level_view.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_fog.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"
#include "screen/cl_screen.h"
#include "softrast/vxsoftrast.h"

namespace {

constexpr int shot_width = 320;
constexpr int shot_height = 240;
constexpr float eye[3] = {128, 128, 64};
constexpr float texels_per_unit = 1.0f / 16;   // 16 x 16 textures: one repeat per 256 units
constexpr float room_maxs[3] = {256, 256, 128};

// Light of each wall (west, east, south, north, floor, ceiling): the east
// wall coloured, which only the ".lit" companion carries.
constexpr std::uint8_t wall_light[Z1MAP_WALLS][3] = {
    {32, 32, 32}, {128, 64, 32}, {64, 64, 64}, {80, 80, 80}, {64, 64, 64}, {0, 0, 0},
};
constexpr int floor_second_style = 1;

// The room of the fixture: every wall in "wall" but the "{fence" north wall
// and the sky ceiling; the floor lit by styles 0 and 1 (its second layer
// holds half its light).
z1map_t ShotRoom(bool dlit)
{
    z1map_t map = Z1Map_Room();
    for (int w = 0; w < Z1MAP_WALLS; ++w) {
        z1map_wall_t &wall = map.rooms[0].walls[std::size_t(w)];
        if (w != Z1MAP_WALL_CEILING && w != Z1MAP_WALL_NORTH)
            wall.texture = Z1MAP_TEX_WALL;
        wall.texscale[0] = wall.texscale[1] = texels_per_unit;
        std::copy_n(wall_light[w], 3, wall.light);
    }
    map.rooms[0].walls[Z1MAP_WALL_FLOOR].styles[1] = floor_second_style;
    map.lit = true;
    map.dlit = dlit;
    return map;
}

// The values the world pass left for the walls: on the GLSL path each
// uniform its last program has (zero past the uniform's own components),
// on the software path the rasteriser's slots. Read inside the pass, since
// the frame's light pass selects another shader afterwards.
struct worldvalues_t {
    std::map<int, std::array<float, 16>> uniforms;   // by uniform id
    std::vector<float> slots;
};
worldvalues_t shot_values;
mod_drawentity_t shot_draw = nullptr;

void Shot_RecordWorldValues(render_entity_t *ent)
{
    shot_draw(ent);
    if (vid.renderpath == RP_SOFT) {
        shot_values.slots.assign(std::begin(vxsoft.uniform4f), std::end(vxsoft.uniform4f));
        return;
    }
    const shader_permutation_t *p = r_glsl_permutation;
    shot_values.uniforms.clear();
    for (int id = 0; p && p->program && id < SHADERUNIFORM_COUNT; ++id) {
        if (p->loc[id] < 0)
            continue;
        std::array<float, 16> v = {};
        gl_entry.glGetUniformfv(p->program, p->loc[id], v.data());
        shot_values.uniforms[id] = v;
    }
}

// Where a ray from the eye leaves the room: the wall and the point.
struct roomhit_t {
    int wall = -1;
    float point[3] = {};
};

roomhit_t Room_Cast(const float dir[3])
{
    roomhit_t hit;
    float nearest = 1e30f;
    for (int axis = 0; axis < 3; ++axis) {
        if (dir[axis] == 0)
            continue;
        const bool towardmax = dir[axis] > 0;
        const float t = ((towardmax ? room_maxs[axis] : 0) - eye[axis]) / dir[axis];
        if (t < nearest) {
            nearest = t;
            hit.wall = 2 * axis + (towardmax ? 1 : 0);
        }
    }
    for (int k = 0; k < 3; ++k)
        hit.point[k] = eye[k] + nearest * dir[k];
    return hit;
}

// The two in-face axes of a wall, as the map writer's texinfo takes them.
void Wall_Axes(int wall, int *u, int *v)
{
    const int axis = wall / 2;
    *u = axis == 0 ? 1 : 0;
    *v = axis == 2 ? 1 : 2;
}

// The texel (s, t) of a wall a ray meets, and the point.
struct roomtexel_t {
    int wall = -1;
    int s = 0, t = 0;
    float point[3] = {};
};

class RoomShot : public LevelViewTest {
protected:
    RoomShot() : LevelViewTest(shot_width, shot_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        if (HasFatalFailure())
            return;
        Palette_Init();
        Cmd_AddConsoleCommand("gl_texturemode", GL_TextureMode_f, "");
        Capture_Printed([] { Cmd_ExecuteString("gl_texturemode gl_nearest", CMD_SRC_CONSOLE, false); });
        for (const bool dlit : {true, false}) {
            const z1map_file_t file = Z1Map_Make(ShotRoom(dlit), Z1MAP_V29);
            const std::string name = dlit ? "maps/room" : "maps/nodlit";
            dir.Write(name + ".bsp", std::string(file.bsp.begin(), file.bsp.end()));
            dir.Write(name + ".lit", std::string(file.lit.begin(), file.lit.end()));
            if (dlit)
                dir.Write(name + ".dlit", std::string(file.dlit.begin(), file.dlit.end()));
        }
        SetStyles(256, 512);
        cl.cszh_draw_world = 1;            // as the client sets it at each level start
    }
    void TearDown() override
    {
        cl.cszh_draw_world = 0;
        r_fog = {};
        Capture_Printed([] { Cmd_ExecuteString("gl_texturemode gl_linear_mipmap_linear", CMD_SRC_CONSOLE, false); });
        LevelViewTest::TearDown();
    }
    static void SetStyles(int first, int second)
    {
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), 256);
        r_refdef.scene.style_scale256[0] = std::uint16_t(first);
        r_refdef.scene.style_scale256[floor_second_style] = std::uint16_t(second);
    }
    // The level loaded afresh on the path (its lightmaps built from the
    // styles now set) and one screen update of the view (pitch, yaw) from
    // the eye; the world pass's values land in shot_values.
    std::vector<std::uint8_t> Shot(const char *map, float pitch, float yaw, int path = RP_GL20)
    {
        if (world)
            Mod_UnloadModel(world);
        world = nullptr;
        StartBackend(path);
        EXPECT_NE(LoadLevel(map), nullptr);
        if (world && world->Draw != Shot_RecordWorldValues) {
            shot_draw = world->Draw;
            world->Draw = Shot_RecordWorldValues;
        }
        shot_values = {};
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, eye[0], eye[1], eye[2], pitch, yaw, 0, 1);
        SCR_UpdateScreen();
        mode = path == RP_SOFT ? level_worldpass.softmode : level_worldpass.glslmode;
        return ReadPixelsBGRA();
    }
    // The ray through a point of the window (pixels, y from the bottom) in the last view.
    static roomhit_t CastPixel(float x, float y)
    {
        const render_view_t &v = r_refdef.view;
        const float ndcx = 2 * x / shot_width - 1, ndcy = 2 * y / shot_height - 1;
        float dir[3];
        for (int k = 0; k < 3; ++k)
            dir[k] = v.axis_forward[k] + ndcx * v.tan_half_fov_x * v.axis_right[k] +
                     ndcy * v.tan_half_fov_y * v.axis_up[k];
        return Room_Cast(dir);
    }
    static roomtexel_t Texel(const roomhit_t &hit)
    {
        roomtexel_t texel;
        texel.wall = hit.wall;
        int u, v;
        Wall_Axes(hit.wall, &u, &v);
        texel.s = int(std::floor(hit.point[u] * texels_per_unit));
        texel.t = int(std::floor(hit.point[v] * texels_per_unit));
        std::copy_n(hit.point, 3, texel.point);
        return texel;
    }
    // The pixel's texel when its centre and the corners a pixel around it
    // meet one texel of one wall at least 2 units in from the wall's edges.
    static bool ClearTexel(int px, int py, roomtexel_t *out)
    {
        *out = Texel(CastPixel(px + 0.5f, py + 0.5f));
        int u, v;
        Wall_Axes(out->wall, &u, &v);
        const auto inside = [&](int k) { return out->point[k] > 2 && out->point[k] < room_maxs[k] - 2; };
        if (!inside(u) || !inside(v))
            return false;
        for (const float dx : {-1.0f, 2.0f})
            for (const float dy : {-1.0f, 2.0f}) {
                const roomtexel_t corner = Texel(CastPixel(px + dx, py + dy));
                if (corner.wall != out->wall || corner.s != out->s || corner.t != out->t)
                    return false;
            }
        return true;
    }
    // A channel of the wall's lightmap: the style layers summed at their scales.
    static int LightSample(int wall, int channel)
    {
        int sum = r_refdef.scene.style_scale256[0] * wall_light[wall][channel];
        if (wall == Z1MAP_WALL_FLOOR)
            sum += r_refdef.scene.style_scale256[floor_second_style] * (wall_light[wall][channel] >> 1);
        return std::min(255, sum >> 8);
    }
    static bool Hole(const roomtexel_t &texel)
    {
        return texel.wall == Z1MAP_WALL_NORTH && ((texel.s ^ texel.t) & 1);
    }
    // R, G, B the room's description gives the texel: the texture's palette
    // colour times twice the lightmap; the fence's holes keep the clear
    // colour, black.
    static std::array<float, 3> Reference(const roomtexel_t &texel)
    {
        const int x = texel.s & 15, y = texel.t & 15;
        if (Hole(texel))
            return {0, 0, 0};
        const unsigned int bgra = palette_tables.bgra_complete[16 + ((x + y) & 63)];
        std::array<float, 3> rgb;
        for (int c = 0; c < 3; ++c) {
            const float colour = float((bgra >> (8 * (2 - c))) & 255);
            rgb[std::size_t(c)] = std::min(255.0f, colour * 2 * float(LightSample(texel.wall, c)) / 255);
        }
        return rgb;
    }
    // The largest channel difference between the frame and want() over the
    // pixels clear of texel and wall edges (the sky ceiling is not compared).
    template <typename F>
    int WorstAgainst(const std::vector<std::uint8_t> &frame, F want, int *compared, std::string *where) const
    {
        int worst = 0;
        *compared = 0;
        for (int py = 0; py < shot_height; ++py) {
            for (int px = 0; px < shot_width; ++px) {
                roomtexel_t texel;
                if (!ClearTexel(px, py, &texel) || texel.wall == Z1MAP_WALL_CEILING)
                    continue;
                const std::array<float, 3> rgb = want(texel);
                const std::size_t i = (std::size_t(py) * shot_width + px) * 4;
                for (int c = 0; c < 3; ++c) {
                    const int d = int(std::lround(std::abs(float(frame[i + 2 - std::size_t(c)]) - rgb[std::size_t(c)])));
                    if (d > worst) {
                        worst = d;
                        *where = "pixel " + std::to_string(px) + ", " + std::to_string(py) + " of wall " +
                                 std::to_string(texel.wall);
                    }
                }
                ++*compared;
            }
        }
        return worst;
    }
    int mode = -1;
};

struct shotview_t {
    const char *name;
    float pitch, yaw;
    int wall;                              // the wall filling the middle of the view
};
constexpr shotview_t shot_views[] = {
    {"east: the coloured wall", 0, 0, Z1MAP_WALL_EAST},
    {"north: the fence", 0, 90, Z1MAP_WALL_NORTH},
    {"down: the floor of two styles", 90, 0, Z1MAP_WALL_FLOOR},
};

// Each wall, the floor at two values of its second style, and the fence's
// holes match the description within 3; every mode-7 picture is lit from
// the ".lit" colours through the ".dlit" directions.
TEST_F(RoomShot, EachViewMatchesTheRoomsDescription)
{
    const struct { const char *name; int second; } styles[] = {{"second style 512", 512}, {"second style 128", 128}};
    for (const auto &style : styles) {
        SCOPED_TRACE(style.name);
        SetStyles(256, style.second);
        for (const shotview_t &view : shot_views) {
            SCOPED_TRACE(view.name);
            const std::vector<std::uint8_t> frame = Shot("maps/room.bsp", view.pitch, view.yaw);
            EXPECT_EQ(mode, SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE);
            int compared = 0, onwall = 0, holes = 0;
            std::string where;
            const int worst = WorstAgainst(frame, [&](const roomtexel_t &t) {
                onwall += t.wall == view.wall;
                holes += Hole(t);
                return Reference(t);
            }, &compared, &where);
            EXPECT_GT(onwall, shot_width * shot_height / 4);
            EXPECT_LE(worst, 3) << where;
            if (view.wall == Z1MAP_WALL_NORTH) {
                EXPECT_GT(holes, onwall / 4) << "the fence is compared at its holes";
            }
        }
    }
}

// Mode 5 (deluxe maps off), 7 (the ".dlit" directions, each the face's
// normal) and 9 (forced, on the map without ".dlit") light each wall alike.
TEST_F(RoomShot, TheLightmapModesGiveOneImage)
{
    const struct { const char *name; const char *map; int deluxe; int mode; } modes[] = {
        {"lightmap", "maps/room.bsp", 0, SHADERMODE_LIGHTMAP},
        {"model-space directions", "maps/room.bsp", 1, SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE},
        {"forced lightmap", "maps/nodlit.bsp", 2, SHADERMODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP},
    };
    for (const shotview_t &view : shot_views) {
        SCOPED_TRACE(view.name);
        std::vector<std::uint8_t> first;
        for (const auto &m : modes) {
            SCOPED_TRACE(m.name);
            Cvar_SetValueQuick(&r_glsl_deluxemapping, float(m.deluxe));
            const std::vector<std::uint8_t> frame = Shot(m.map, view.pitch, view.yaw);
            EXPECT_EQ(mode, m.mode);
            if (first.empty())
                first = frame;
            EXPECT_EQ(GLFrame_Compare(first, frame, shot_width, 2), "");
        }
    }
    Cvar_SetQuick(&r_glsl_deluxemapping, r_glsl_deluxemapping.defstring);
}

// The rasteriser gets the GLSL path's mode 5 and bits for the room, and each
// value the GLSL program holds at the end of the world pass sits in its
// slot, with fog off and on (which adds the fog's uniforms).
TEST_F(RoomShot, TheSoftwarePathGetsTheModeAndValuesOfTheGLSLProgram)
{
    struct slotted_t {
        shader_uniform_t id;
        int slot;
        int floats;
    };
    constexpr slotted_t slots[] = {
        {SHADERUNIFORM_ALPHA, 28, 4}, {SHADERUNIFORM_COLOR_AMBIENT, 31, 4}, {SHADERUNIFORM_COLOR_DIFFUSE, 32, 4},
        {SHADERUNIFORM_COLOR_SPECULAR, 33, 4}, {SHADERUNIFORM_COLOR_GLOW, 34, 4}, {SHADERUNIFORM_COLOR_PANTS, 35, 4},
        {SHADERUNIFORM_COLOR_SHIRT, 36, 4}, {SHADERUNIFORM_DEFERREDMOD_DIFFUSE, 40, 4},
        {SHADERUNIFORM_DEFERREDMOD_SPECULAR, 41, 4}, {SHADERUNIFORM_EYEPOSITION, 43, 4},
        {SHADERUNIFORM_FOGCOLOR, 44, 4}, {SHADERUNIFORM_FOGHEIGHTFADE, 45, 4}, {SHADERUNIFORM_FOGPLANE, 46, 4},
        {SHADERUNIFORM_FOGPLANEVIEWDIST, 47, 4}, {SHADERUNIFORM_FOGRANGERECIP, 48, 4},
        {SHADERUNIFORM_LIGHTCOLOR, 49, 4}, {SHADERUNIFORM_LIGHTDIR, 50, 4},
        {SHADERUNIFORM_OFFSETMAPPING_SCALESTEPS, 52, 4}, {SHADERUNIFORM_SPECULARPOWER, 64, 4},
        {SHADERUNIFORM_TEXMATRIX, 78, 16}, {SHADERUNIFORM_BACKGROUNDTEXMATRIX, 82, 16},
        {SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX, VXSOFT_UNIFORM_MODELVIEWPROJECTIONMATRIX, 16},
        {SHADERUNIFORM_MODELVIEWMATRIX, VXSOFT_UNIFORM_MODELVIEWMATRIX, 16},
        {SHADERUNIFORM_PIXELTOSCREENTEXCOORD, 94, 4}, {SHADERUNIFORM_MODELTOREFLECTCUBE, 95, 16},
        {SHADERUNIFORM_NORMALMAPSCROLLBLEND, 104, 4}, {SHADERUNIFORM_OFFSETMAPPING_LODDISTANCE, 105, 4},
        {SHADERUNIFORM_OFFSETMAPPING_BIAS, 106, 4},
    };
    Cvar_SetValueQuick(&r_glsl_deluxemapping, 0);
    for (const bool fog : {false, true}) {
        SCOPED_TRACE(fog ? "fog" : "no fog");
        r_fog = {};
        if (fog) {
            r_fog.density = 1;
            r_fog.red = r_fog.green = r_fog.blue = 0.5f;
        }
        for (const shotview_t &view : shot_views) {
            SCOPED_TRACE(view.name);
            Shot("maps/room.bsp", view.pitch, view.yaw);
            EXPECT_EQ(mode, SHADERMODE_LIGHTMAP);
            const std::uint32_t bits = level_worldpass.glslbits;
            const worldvalues_t program = shot_values;
            Shot("maps/room.bsp", view.pitch, view.yaw, RP_SOFT);
            EXPECT_EQ(mode, SHADERMODE_LIGHTMAP);
            EXPECT_EQ(level_worldpass.softbits, bits);
            ASSERT_EQ(shot_values.slots.size(), std::size_t(VXSOFT_UNIFORMS * 4));
            EXPECT_GE(program.uniforms.size(), fog ? 8u : 4u);
            for (const auto &[id, held] : program.uniforms) {
                SCOPED_TRACE(shader_uniform_names[id]);
                const slotted_t *s = std::find_if(std::begin(slots), std::end(slots),
                                                  [id = id](const slotted_t &e) { return e.id == id; });
                ASSERT_NE(s, std::end(slots)) << "a uniform without a slot";
                for (int i = 0; i < s->floats; ++i)
                    EXPECT_FLOAT_EQ(shot_values.slots[std::size_t(s->slot * 4 + i)], held[std::size_t(i)])
                        << "slot " << s->slot << " component " << i;
            }
        }
    }
    Cvar_SetQuick(&r_glsl_deluxemapping, r_glsl_deluxemapping.defstring);
}

// The batch's vertices copied for every draw, and client arrays instead of
// buffer objects, draw the same pixels as the static buffers do.
TEST_F(RoomShot, DynamicVerticesAndClientArraysDrawTheSamePixels)
{
    const struct { const char *name; cvar_t *var; float value; } routes[] = {
        {"dynamic vertex path", &r_batch_debugdynamicvertexpath, 1},
        {"no buffer objects", &gl_vbo, 0},
    };
    for (const shotview_t &view : shot_views) {
        SCOPED_TRACE(view.name);
        const std::vector<std::uint8_t> base = Shot("maps/room.bsp", view.pitch, view.yaw);
        for (const auto &r : routes) {
            SCOPED_TRACE(r.name);
            Cvar_SetValueQuick(r.var, r.value);
            const std::vector<std::uint8_t> frame = Shot("maps/room.bsp", view.pitch, view.yaw);
            Cvar_SetQuick(r.var, r.var->defstring);
            EXPECT_EQ(GLFrame_Compare(base, frame, shot_width, 1), "");
        }
    }
}

// Fog over the whole room mixes each reference pixel with the fog colour
// by the fog mask at the point the pixel shows; the fence's holes show the
// clear colour, the fog's.
TEST_F(RoomShot, FogMixesTheReferenceByTheMaskAtEachPoint)
{
    r_fog.density = 1;
    r_fog.red = 0.5f;
    r_fog.green = 0.25f;
    r_fog.blue = 0.75f;
    for (const shotview_t &view : shot_views) {
        SCOPED_TRACE(view.name);
        const std::vector<std::uint8_t> frame = Shot("maps/room.bsp", view.pitch, view.yaw);
        ASSERT_TRUE(r_fogstate.enabled);
        // The mask is read in the world's space, as the frame drew it.
        R_SurfState_ActivateModelEntity(&worldentity, false, false, false);
        float least = 1;
        int compared = 0;
        std::string where;
        const int worst = WorstAgainst(frame, [&](const roomtexel_t &t) {
            const float mask = Hole(t) ? 0 : R_FogFactorAtPoint(t.point);
            least = std::min(least, Hole(t) ? 1 : mask);
            std::array<float, 3> rgb = Reference(t);
            for (int c = 0; c < 3; ++c)
                rgb[std::size_t(c)] = rgb[std::size_t(c)] * mask + 255 * r_fogstate.color[c] * (1 - mask);
            return rgb;
        }, &compared, &where);
        r_surface.entity = nullptr;
        EXPECT_GT(compared, shot_width * shot_height / 4);
        EXPECT_LT(least, 0.8f) << "the fog shows";
        EXPECT_LE(worst, 4) << where;
    }
}

} // namespace
