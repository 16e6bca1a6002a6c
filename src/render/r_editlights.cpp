// r_editlights.cpp - the light editor: cursor, selection, overlay, sprites
// and the commands that create, change, copy and remove world lights.
#include "render/r_editlights.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/cl_collision.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "gfx/draw.h"
#include "gfx/draw_font.h"
#include "gfx/gl_backend.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_lightfiles.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_sprite.h"
#include "render/r_worldlights.h"
#include "screen/cl_screen.h"
#include "world/collision.h"

// Lets a user place and change world lights while looking at them in the game. Each cursor update
// traces from the eye to place the cursor and picks the light best lined up with the view; the
// HUD, the sprites and most commands then work on that selection. An edit copies the light's
// values into an edit_values_t, changes the copy and hands it back whole through
// R_EditLights_Apply. The selection is the shared r_shadow_selectedlight, so
// R_EditLights_UpdateCursor has to run first for the others to see a current choice.
constinit int r_editlights_lockcursor = 0;
// World position set by R_EditLights_UpdateCursor, after grid snapping; the spawn command, the HUD
// and the cursor sprite read it.
constinit float r_editlights_cursorlocation[3] = {};
// Holds values only, copied field by field, so a paste still works after the light they came from
// is gone.
static world_light_t r_editlights_copied{};   // zeroed until the first copy

// Restores the lock, the cursor and the copied values to their start state. The selection is kept
// elsewhere, in r_shadow_selectedlight, and is not touched here.
void R_EditLights_ResetState()
{
    r_editlights_lockcursor = 0;
    std::fill_n(r_editlights_cursorlocation, 3, 0.0f);
    r_editlights_copied = world_light_t{};
}

// The editor's line of sight: solid only, through glass, water and sky.
static void R_EditLights_Trace(trace_t *trace, const float start[3], const float end[3])
{
    // The cursor trace and the light pick share this mask, so both stop at the same walls: a light
    // seen through a window can be picked, and the cursor lands beyond the pane.
    constexpr int skipmaterials = MATERIALFLAG_WATERALPHA | MATERIALFLAG_SKY | MATERIALFLAG_NODRAW |
                                  MATERIALFLAG_ALPHATEST | MATERIALFLAG_BLENDED | MATERIALFLAG_WATERSURFACE |
                                  MATERIALFLAG_REFRACTION;
    CL_TraceLine(trace, start, end, 0, nullptr, SUPERCONTENTS_SOLID, 0, skipmaterials,
                 collision_extendmovelength.value, 1, 0, nullptr, 0, 1);
}

// The world light nearest the line of sight within about 18 degrees, with a
// clear line back to the eye; none when there is none.
static world_light_t *R_EditLights_BestLight()
{
    const render_view_t &view = r_refdef.view;
    world_light_t *best = nullptr;
    float bestrating = 0;
    // Slots can be empty after a removal, so the range is an upper bound on the lights, not their
    // count.
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i) {
        world_light_t *light = R_Shadow_WorldLightAt(i);
        if (!light)
            continue;
        float v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = light->origin[k] - view.eye[k];
        const double length = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        // Cosine of the angle between the view direction and the light: 1 straight ahead, 0 at the
        // side, negative behind. This relies on axis_forward having unit length.
        float rating = float((view.axis_forward[0] * v[0] + view.axis_forward[1] * v[1] +
                              view.axis_forward[2] * v[2]) / length);
        if (rating < 0.95f)
            continue;
        // Distance lowers the rating, so a near light can beat one that is better centred: 0.96 at
        // 16 units gives 0.96 / 2 = 0.48, while 1.0 at 160 units gives 1 / 11 = 0.09.
        rating = float(rating / (1 + 0.0625 * length));
        // Written as a negation so that NaN is skipped as well: a light exactly at the eye has
        // length 0 and rates 0 / 0, which also slips past the 0.95 test above. Lights that can't
        // win are dropped here, before the costlier trace.
        if (!(rating > bestrating))
            continue;
        trace_t trace;
        R_EditLights_Trace(&trace, light->origin, view.eye);
        // A fraction of 1 means nothing solid was met on the way to the eye. The best rating rises
        // only then, so a hidden light can't shut out a visible one with a lower rating.
        if (trace.fraction == 1) {
            best = light;
            bestrating = rating;
        }
    }
    return best;
}

// Moves the cursor to what the view points at, then renews the selection unless it is locked. With
// the editor off it drops the selection, locked or not, so no light stays selected outside editing
// mode.
void R_EditLights_UpdateCursor()
{
    if (!r_editlights.integer) {
        R_Shadow_SelectLight(nullptr);
        return;
    }
    const render_view_t &view = r_refdef.view;
    float end[3];
    for (int i = 0; i < 3; ++i)
        end[i] = view.eye[i] + view.axis_forward[i] * r_editlights_cursordistance.value;
    trace_t trace;
    R_EditLights_Trace(&trace, view.eye, end);
    // Stays at 0 0 0 when the trace hits nothing within the cursor distance, which puts the cursor
    // at the world origin.
    float position[3] = {};
    if (trace.fraction < 1) {
        // The pull back toward the eye is capped at the distance travelled, so the cursor can't
        // end up behind the eye. With a distance of 1000, a fraction of 0.01 and a pushback of 50,
        // it is pulled back 10, not 50.
        const double pull = std::min(trace.fraction * r_editlights_cursordistance.value,
                                     double(r_editlights_cursorpushback.value));
        // Two offsets from the hit point: back along the view by the pull, then out along the
        // surface normal by the pushoff, which lifts the cursor off the wall even at a grazing
        // angle.
        for (int i = 0; i < 3; ++i)
            position[i] = float(trace.endpos[i] - view.axis_forward[i] * pull +
                                trace.plane.normal[i] * r_editlights_cursorpushoff.value);
    }
    // No grid (0 or less) leaves the cursor where it is rather than NaN.
    const float grid = r_editlights_cursorgrid.value;
    // Snaps each axis to the nearest multiple of the grid, halves going up: with a grid of 4, 5.9
    // becomes 4, 6 becomes 8 and -6 becomes -4.
    for (int i = 0; i < 3; ++i)
        r_editlights_cursorlocation[i] = grid > 0 ? std::floor(position[i] / grid + 0.5f) * grid : position[i];
    // The lock holds only the selection; the cursor has already moved by this point.
    if (r_editlights_lockcursor)
        return;
    R_Shadow_SelectLight(R_EditLights_BestLight());
}

static const char *R_EditLights_YesNo(bool value)
{
    return value ? "yes" : "no";
}

// The selected light's slot index, or -1.
static int R_EditLights_SelectedIndex()
{
    // Empty slots read as null, as does the selection when there is none, so the second test keeps
    // an empty slot from matching "nothing selected".
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (R_Shadow_WorldLightAt(i) == r_shadow_selectedlight && r_shadow_selectedlight)
            return int(i);
    return -1;
}

// Copies the light's values into the r_editlights_current_ cvars. It runs on each HUD draw with a
// selection, so a value typed into one of these cvars is overwritten at the next draw and never
// reaches the light from here.
static void R_EditLights_MirrorSelection(const world_light_t *l)
{
    char text[256];
    const auto settriple = [&](cvar_t *var, const float v[3]) {
        // The buffer has room for the largest floats: %f prints at most 47 characters for one, so
        // three with two spaces and the terminator take 144 of the 256.
        std::snprintf(text, sizeof(text), "%f %f %f", double(v[0]), double(v[1]), double(v[2]));
        Cvar_SetQuick(var, text);
    };
    settriple(&r_editlights_current_origin, l->origin);
    settriple(&r_editlights_current_angles, l->angles);
    settriple(&r_editlights_current_color, l->color);
    Cvar_SetValueQuick(&r_editlights_current_radius, l->radius);
    Cvar_SetValueQuick(&r_editlights_current_corona, l->corona);
    Cvar_SetValueQuick(&r_editlights_current_coronasize, l->coronasizescale);
    Cvar_SetValueQuick(&r_editlights_current_style, float(l->style));
    Cvar_SetValueQuick(&r_editlights_current_shadows, float(l->shadow));
    Cvar_SetQuick(&r_editlights_current_cubemap, l->cubemapname);
    Cvar_SetValueQuick(&r_editlights_current_ambient, l->ambientscale);
    Cvar_SetValueQuick(&r_editlights_current_diffuse, l->diffusescale);
    Cvar_SetValueQuick(&r_editlights_current_specular, l->specularscale);
    Cvar_SetValueQuick(&r_editlights_current_normalmode, (l->flags & LIGHTFLAG_NORMALMODE) ? 1 : 0);
    Cvar_SetValueQuick(&r_editlights_current_realtimemode, (l->flags & LIGHTFLAG_REALTIMEMODE) ? 1 : 0);
}

// The attribute makes the compiler check the arguments from the fifth parameter on against the
// format in the fourth. Text past 255 characters is cut.
[[gnu::format(printf, 4, 5)]] static void R_EditLights_HUDLine(float x, float y, bool colorcodes, const char *format,
                                                               ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // DrawQ_String's flag has the opposite sense, hence the negation: with colorcodes false, as
    // for the light's properties, the text is drawn as it stands.
    DrawQ_String(x, y, text, 0, 8, 8, 1, 1, 1, 1, 0, nullptr, !colorcodes, &fonts[FONT_DEFAULT]);
}

// Prints the light's own settings first, then figures from its rtlight under "Render stats". Rows
// are 8 units apart, the height of a character, with one row left blank at 149.
static void R_EditLights_DrawProperties(float x, const world_light_t *l, int index)
{
    const rt_light_t &rt = l->rtlight;
    // The finished text goes through "%s", so a percent sign in a cubemap name is printed and not
    // read as a format.
    const auto line = [x](float y, const char *text) { R_EditLights_HUDLine(x, y, false, "%s", text); };
    char t[256];
    const auto d = [](float v) { return double(v); };
    R_EditLights_HUDLine(x, 29, false, "Light #%i properties:", index);
    std::snprintf(t, sizeof(t), "Origin       : %.0f %.0f %.0f\n", d(l->origin[0]), d(l->origin[1]), d(l->origin[2]));
    line(37, t);
    std::snprintf(t, sizeof(t), "Angles       : %.0f %.0f %.0f\n", d(l->angles[0]), d(l->angles[1]), d(l->angles[2]));
    line(45, t);
    std::snprintf(t, sizeof(t), "Color        : %.2f %.2f %.2f\n", d(l->color[0]), d(l->color[1]), d(l->color[2]));
    line(53, t);
    std::snprintf(t, sizeof(t), "Radius       : %.0f\n", d(l->radius));
    line(61, t);
    std::snprintf(t, sizeof(t), "Corona       : %.0f\n", d(l->corona));
    line(69, t);
    std::snprintf(t, sizeof(t), "Style        : %i\n", l->style);
    line(77, t);
    std::snprintf(t, sizeof(t), "Shadows      : %s\n", R_EditLights_YesNo(l->shadow));
    line(85, t);
    std::snprintf(t, sizeof(t), "Cubemap      : %s\n", l->cubemapname);
    line(93, t);
    std::snprintf(t, sizeof(t), "CoronaSize   : %.2f\n", d(l->coronasizescale));
    line(101, t);
    std::snprintf(t, sizeof(t), "Ambient      : %.2f\n", d(l->ambientscale));
    line(109, t);
    std::snprintf(t, sizeof(t), "Diffuse      : %.2f\n", d(l->diffusescale));
    line(117, t);
    std::snprintf(t, sizeof(t), "Specular     : %.2f\n", d(l->specularscale));
    line(125, t);
    std::snprintf(t, sizeof(t), "NormalMode   : %s\n", R_EditLights_YesNo(l->flags & LIGHTFLAG_NORMALMODE));
    line(133, t);
    std::snprintf(t, sizeof(t), "RealTimeMode : %s\n", R_EditLights_YesNo(l->flags & LIGHTFLAG_REALTIMEMODE));
    line(141, t);
    line(157, "Render stats\n");
    std::snprintf(t, sizeof(t), "Current color: %.3f %.3f %.3f\n", d(rt.currentcolor[0]), d(rt.currentcolor[1]),
                  d(rt.currentcolor[2]));
    line(165, t);
    std::snprintf(t, sizeof(t), "Shadow size  : %ix%ix6\n", rt.shadowmapsidesize, rt.shadowmapsidesize);
    line(173, t);
    std::snprintf(t, sizeof(t), "World surfs  : %i\n", rt.cached_numsurfaces);
    line(181, t);
    std::snprintf(t, sizeof(t), "Shadow ents  : %i + %i noself\n", rt.cached_numshadowentities,
                  rt.cached_numshadowentities_noselfshadow);
    line(189, t);
    std::snprintf(t, sizeof(t), "Lit ents     : %i + %i noself\n", rt.cached_numlightentities,
                  rt.cached_numlightentities_noselfshadow);
    line(197, t);
    std::snprintf(t, sizeof(t), "BG photons   : %.3f\n", d(rt.bouncegrid_photons));
    line(205, t);
    std::snprintf(t, sizeof(t), "BG radius    : %.0f\n", d(rt.bouncegrid_effectiveradius));
    line(213, t);
    std::snprintf(t, sizeof(t), "BG color     : %.3f %.3f %.3f\n", d(rt.bouncegrid_photoncolor[0]),
                  d(rt.bouncegrid_photoncolor[1]), d(rt.bouncegrid_photoncolor[2]));
    line(221, t);
    std::snprintf(t, sizeof(t), "BG stats     : %i traces %i hits\n", rt.bouncegrid_traces, rt.bouncegrid_hits);
    // The last row ends at 229 + 8 = 237, inside the 243 high backdrop drawn by
    // R_EditLights_DrawHUD; more rows need a taller backdrop.
    line(229, t);
}

void R_EditLights_DrawHUD()
{
    if (!r_editlights.integer)
        return;
    const world_light_t *selected = r_shadow_selectedlight;
    // Comes before the drawproperties test, so the cvars follow the selection even while the panel
    // is hidden. With nothing selected they keep the values of the last light.
    if (selected)
        R_EditLights_MirrorSelection(selected);
    if (!r_editlights_drawproperties.integer)
        return;
    // The panel hangs from the right edge of the console area: at a width of 640 the text starts
    // at 320 and the backdrop covers 315 to 565.
    const float x = vid_conwidth.value - 320;
    DrawQ_Pic(x - 5, 0, nullptr, 250, 243, 0, 0, 0, 0.75f, 0);
    R_EditLights_HUDLine(x, 5, true, "Cursor origin: %.0f %.0f %.0f", double(r_editlights_cursorlocation[0]),
                         double(r_editlights_cursorlocation[1]), double(r_editlights_cursorlocation[2]));
    // The first number counts the lights that exist, the second the slots, so they differ once
    // there are empty slots.
    R_EditLights_HUDLine(x, 13, true, "Total lights : %i active (%i total)", int(R_Shadow_CountWorldLights()),
                         int(R_Shadow_WorldLightRange()));
    if (selected)
        R_EditLights_DrawProperties(x, selected, R_EditLights_SelectedIndex());
}

// Chooses the tint and picture of a light's sprite. The tint is half the light's color, held
// between a dim grey and unit length so that both dark and very bright lights stay readable.
void R_EditLights_LightSpriteLook(const world_light_t *light, float color[3], const char **picture)
{
    for (int i = 0; i < 3; ++i)
        color[i] = light->color[i] * 0.5f;
    float length = std::sqrt(color[0] * color[0] + color[1] * color[1] + color[2] * color[2]);
    // The limit is about the length of 0.1 0.1 0.1, the square root of 0.03, so a black or nearly
    // black light gets that grey instead of an invisible sprite.
    if (length < 0.1732f) {
        std::fill_n(color, 3, 0.1f);
        length = std::sqrt(0.03f);
    }
    // Dividing by the length keeps the hue: a light of 4 0 0 is halved to 2 0 0 and drawn as 1 0
    // 0, while 1 1 1 becomes 0.5 0.5 0.5 with length 0.87 and passes unchanged.
    if (length > 1)
        for (int i = 0; i < 3; ++i)
            color[i] /= length;
    // First index: has a cubemap; second: casts shadows. A light with a cubemap but no shadows
    // takes [1][0], "cubemapnoshadowlight".
    static constexpr const char *pictures[2][2] = {
        {"gfx/editlights/noshadow", "gfx/editlights/light"},
        {"gfx/editlights/cubemapnoshadowlight", "gfx/editlights/cubemaplight"},
    };
    *picture = pictures[light->cubemapname[0] != 0][light->shadow != 0];
}

// A square 16 units wide, spanned by the view's right and up axes, so it faces the viewer from
// wherever it is seen.
void R_EditLights_SpriteSquare(const float origin[3], float vertex3f[12])
{
    R_BuildSpriteQuad(vertex3f, origin, r_refdef.view.axis_right, r_refdef.view.axis_up, 8, -8, -8, 8);
}

// Shared by the editor's sprites; the cursor adds one more flag on top.
static constexpr std::uint32_t r_editlights_spriteflags =
    MATERIALFLAG_ALPHA | MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_BLENDED | MATERIALFLAG_TWOSIDED;

// Finds the loaded picture by exact name, so the names used for drawing must equal those in
// r_shadow.editorsprites. Without a match it returns null, which the caller passes on to the draw
// call.
static skin_frame_t *R_EditLights_SpriteFrame(const char *picture)
{
    for (skin_frame_t *f : r_shadow.editorsprites)
        if (f && !std::strcmp(f->name, picture))
            return f;
    return nullptr;
}

// The square at origin as a caller surface, tinted; transparent, so it
// writes no depth.
static void R_EditLights_DrawSquare(const float origin[3], const float color[3], const char *picture,
                                    std::uint32_t materialflags)
{
    // One s, t pair for each corner, in the order in which the quad's vertices are built; changing
    // one order without the other turns or mirrors the picture.
    static constexpr float texcoord2f[8] = {0, 1, 0, 0, 1, 0, 1, 1};
    float vertex3f[12];
    R_EditLights_SpriteSquare(origin, vertex3f);
    // The vertices are already in world coordinates, so both transforms are the identity.
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, color[0], color[1], color[2], 1, 4, vertex3f,
                                     texcoord2f, nullptr, nullptr, nullptr, nullptr, 2,
                                     reinterpret_cast<const int *>(quad_elements32.data()), quad_elements16.data(),
                                     false, false);
    // Has to follow the activation above, which sets up the arrays this draws: 4 vertices and 2
    // triangles. The arrays are locals, so the draw can't be put off until after the return.
    R_DrawCallerSurface(R_EditLights_SpriteFrame(picture), &identity, materialflags, 0, 4, 0, 2, false, false);
}

// Has the form of a surface draw callback: the entity pointer is the light itself, and the other
// parameters go unused. The selected light gets a second, white square in the same place as its
// marker.
void R_EditLights_DrawLightSprite(const void *entity, const rt_light_t *, int, const int *)
{
    const auto *light = static_cast<const world_light_t *>(entity);
    float color[3];
    const char *picture;
    R_EditLights_LightSpriteLook(light, color, &picture);
    R_EditLights_DrawSquare(light->origin, color, picture, r_editlights_spriteflags);
    static constexpr float white[3] = {1, 1, 1};
    if (light == r_shadow_selectedlight)
        R_EditLights_DrawSquare(light->origin, white, "gfx/editlights/selection", r_editlights_spriteflags);
}

void R_EditLights_DrawCursorSprite(const void *, const rt_light_t *, int, const int *)
{
    static constexpr float white[3] = {1, 1, 1};
    // Without the depth test the cursor shows even where a wall or model lies in front of it.
    R_EditLights_DrawSquare(r_editlights_cursorlocation, white, "gfx/editlights/cursor",
                            r_editlights_spriteflags | MATERIALFLAG_NODEPTHTEST);
}

// Gate for the commands that need the editor on; each passes the message to print when it is off.
static bool R_EditLights_InEditingMode(const char *message)
{
    if (r_editlights.integer)
        return true;
    Con_Print(message);
    return false;
}

static bool R_EditLights_HaveSelection()
{
    if (r_shadow_selectedlight)
        return true;
    Con_Print("No selected light.\n");
    return false;
}

// Shared by the spawn, edit and toggle commands, so a change in wording shows in all of them.
constexpr const char *R_EDITLIGHTS_SPAWNMODE = "Cannot spawn light when not in editing mode.  Set r_editlights to 1.\n";

// The text is a single literal and is not built from edit_keywords, so a new keyword needs its own
// line here too.
void R_EditLights_Help_f()
{
    Con_Print(
    "Documentation on r_editlights system:\n"
    "Settings:\n"
    "r_editlights : enable/disable editing mode\n"
    "r_editlights_cursordistance : maximum distance of cursor from eye\n"
    "r_editlights_cursorpushback : push back cursor this far from surface\n"
    "r_editlights_cursorpushoff : push cursor off surface this far\n"
    "r_editlights_cursorgrid : snap cursor to grid of this size\n"
    "r_editlights_tolvalightsizescale : imported tolva light entity size scaling\n"
    "Commands:\n"
    "r_editlights_help : this help\n"
    "r_editlights_clear : remove all lights\n"
    "r_editlights_reload : reload .rtlights, .lights file, or entities\n"
    "r_editlights_lock : lock selection to current light, if already locked - unlock\n"
    "r_editlights_save : save to .rtlights file\n"
    "r_editlights_spawn : create a light with default settings\n"
    "r_editlights_edit command : edit selected light - more documentation below\n"
    "r_editlights_remove : remove selected light\n"
    "r_editlights_toggleshadow : toggles on/off selected light's shadow property\n"
    "r_editlights_importlightentitiesfrommap : reload light entities\n"
    "r_editlights_importlightsfile : reload .light file (produced by rayforge)\n"
    "Edit commands:\n"
    "origin x y z : set light location\n"
    "originx x: set x component of light location\n"
    "originy y: set y component of light location\n"
    "originz z: set z component of light location\n"
    "move x y z : adjust light location\n"
    "movex x: adjust x component of light location\n"
    "movey y: adjust y component of light location\n"
    "movez z: adjust z component of light location\n"
    "angles x y z : set light angles\n"
    "anglesx x: set x component of light angles\n"
    "anglesy y: set y component of light angles\n"
    "anglesz z: set z component of light angles\n"
    "color r g b : set color of light (can be brighter than 1 1 1)\n"
    "radius radius : set radius (size) of light\n"
    "colorscale grey : multiply color of light (1 does nothing)\n"
    "colorscale r g b : multiply color of light (1 1 1 does nothing)\n"
    "radiusscale scale : multiply radius (size) of light (1 does nothing)\n"
    "sizescale scale : multiply radius (size) of light (1 does nothing)\n"
    "originscale x y z : multiply origin of light (1 1 1 does nothing)\n"
    "style style : set lightstyle of light (flickering patterns, switches, etc)\n"
    "cubemap basename : set filter cubemap of light\n"
    "shadows 1/0 : turn on/off shadows\n"
    "corona n : set corona intensity\n"
    "coronasize n : set corona size (0-1)\n"
    "ambient n : set ambient intensity (0-1)\n"
    "diffuse n : set diffuse intensity (0-1)\n"
    "specular n : set specular intensity (0-1)\n"
    "normalmode 1/0 : turn on/off rendering of this light in rtworld 0 mode\n"
    "realtimemode 1/0 : turn on/off rendering of this light in rtworld 1 mode\n"
    "<nothing> : print light properties to console\n"
    );
}

// Needs neither editing mode nor a selection.
void R_EditLights_Clear_f()
{
    R_Shadow_ClearWorldLights();
}

void R_EditLights_Save_f()
{
    // Without a loaded world there is nothing to save, and the command ends silently.
    if (cl.worldmodel)
        R_Shadow_SaveWorldLights();
}

void R_EditLights_Spawn_f()
{
    if (!R_EditLights_InEditingMode(R_EDITLIGHTS_SPAWNMODE))
        return;
    // The count includes the command's own name, so 1 means no parameters.
    if (Cmd_Argc() != 1) {
        Con_Print("r_editlights_spawn does not take parameters\n");
        return;
    }
    const float angles[3] = {0, 0, 0}, color[3] = {1, 1, 1};
    // Read in the order R_EditLights_Apply uses, this is a white light with style 0, shadows on,
    // radius 200, corona 0 at size 0.25, ambient 0, diffuse and specular 1, and no cubemap.
    R_Shadow_NewWorldLight(r_editlights_cursorlocation, angles, color, 0, 1, 200, 0, 0.25f, 0, 1, 1, nullptr,
                           LIGHTFLAG_REALTIMEMODE);
}

// Every saved property of a light but its origin's owner.
struct edit_values_t {
    // Handlers change this copy and not the light, so an edit that fails halfway is simply
    // dropped.
    float origin[3], angles[3], color[3];
    float radius, corona, coronasizescale, ambientscale, diffusescale, specularscale;
    int style, shadow, flags;
    // R_EditLights_ValuesOf copies this many bytes out of the light's own name, so that array must
    // not be smaller than this one.
    char cubemapname[64];
};

// Takes a full copy of the light's editable values. A field added to edit_values_t has to be
// filled here, passed on in R_EditLights_Apply and stored in R_EditLights_CopyInfo_f; otherwise
// edits or pastes would lose it.
static edit_values_t R_EditLights_ValuesOf(const world_light_t *l)
{
    edit_values_t v{};
    std::copy_n(l->origin, 3, v.origin);
    std::copy_n(l->angles, 3, v.angles);
    std::copy_n(l->color, 3, v.color);
    v.radius = l->radius;
    v.corona = l->corona;
    v.coronasizescale = l->coronasizescale;
    v.ambientscale = l->ambientscale;
    v.diffusescale = l->diffusescale;
    v.specularscale = l->specularscale;
    v.style = l->style;
    v.shadow = l->shadow;
    v.flags = l->flags;
    std::memcpy(v.cubemapname, l->cubemapname, sizeof(v.cubemapname));
    return v;
}

// The one place where changed values go back to a light. The arguments go by position and numbers
// convert silently, so two swapped ones would still compile.
static void R_EditLights_Apply(world_light_t *l, const edit_values_t &v)
{
    R_Shadow_UpdateWorldLight(l, v.origin, v.angles, v.color, v.style, v.shadow, v.radius, v.corona,
                              v.coronasizescale, v.ambientscale, v.diffusescale, v.specularscale, v.cubemapname,
                              v.flags);
}

// Text that doesn't start with a number reads as 0, so a mistyped value is not reported.
static double R_EditLights_Number(int arg)
{
    return std::atof(Cmd_Argv(arg));
}

// A first letter of y, Y or t means true; other text is parsed as an integer, and anything but 0
// is true.
static int R_EditLights_Boolean(int arg)
{
    const char *text = Cmd_Argv(arg);
    if (text[0] == 'y' || text[0] == 'Y' || text[0] == 't')
        return 1;
    return R_Shadow_ParseInt(text) != 0;
}

// Sets, adds to or multiplies the components [first, first + count) from
// the arguments from 2 on, in double precision.
enum edit_op_t { EDIT_SET, EDIT_ADD, EDIT_MUL };
static void R_EditLights_Combine(float *v, int first, int count, edit_op_t op)
{
    for (int i = 0; i < count; ++i) {
        // Arguments 0 and 1 are the command and the keyword. The values start at 2 whichever
        // component is first, so "originz 5" reads argument 2 into v[2].
        const double a = R_EditLights_Number(2 + i);
        float &c = v[first + i];
        c = float(op == EDIT_SET ? a : op == EDIT_ADD ? double(c) + a : double(c) * a);
    }
}

// These values index edit_usages, so both lists must keep the same order. The %s there receives
// the keyword as typed.
enum edit_usage_t { USAGE_XYZ, USAGE_VALUE, USAGE_COLOR, USAGE_COLORSCALE };
static constexpr const char *edit_usages[] = {
    "usage: r_editlights_edit %s x y z\n",
    "usage: r_editlights_edit %s value\n",
    "usage: r_editlights_edit %s red green blue\n",
    "usage: r_editlights_edit %s red green blue  (OR grey instead of red green blue)\n",
};

// One keyword: the argument count it takes (0: it checks its own), its usage
// message, and what it does to the values; false asks for the usage.
struct edit_keyword_t {
    const char *name;
    // Counts the command and the keyword as well: "origin x y z" makes 5, and one value makes 3.
    int argc;
    edit_usage_t usage;
    bool (*apply)(edit_values_t *v, int param);
    // Its meaning depends on the handler: an edit_op_t, an axis, an operation and axis packed
    // together, an index into edit_scalars or a flag bit.
    int param;
};

// Serves origin, originscale and move, which differ only in the operation given as param.
static bool R_EditLights_EditOrigin(edit_values_t *v, int op)
{
    R_EditLights_Combine(v->origin, 0, 3, edit_op_t(op));
    return true;
}
// The param is operation * 3 + axis. For "movey" it is 4: 4 % 3 = 1 picks y and 4 / 3 = 1 is
// EDIT_ADD. This depends on the numeric order of edit_op_t.
static bool R_EditLights_EditOriginAxis(edit_values_t *v, int param)
{
    R_EditLights_Combine(v->origin, param % 3, 1, edit_op_t(param / 3));
    return true;
}
static bool R_EditLights_EditAngles(edit_values_t *v, int)
{
    R_EditLights_Combine(v->angles, 0, 3, EDIT_SET);
    return true;
}
static bool R_EditLights_EditAnglesAxis(edit_values_t *v, int axis)
{
    R_EditLights_Combine(v->angles, axis, 1, EDIT_SET);
    return true;
}
static bool R_EditLights_EditColor(edit_values_t *v, int)
{
    R_EditLights_Combine(v->color, 0, 3, EDIT_SET);
    return true;
}
// Takes either three factors or a single grey, which is why its table entry has argc 0 and the
// count is checked here. Other counts return false and bring up the usage.
static bool R_EditLights_EditColorScale(edit_values_t *v, int)
{
    if (Cmd_Argc() == 5) {
        R_EditLights_Combine(v->color, 0, 3, EDIT_MUL);
        return true;
    }
    if (Cmd_Argc() != 3)
        return false;
    // R_EditLights_Combine would read a separate argument for each channel, so the single factor
    // is applied by hand: grey 2 turns 1 0.5 0.25 into 2 1 0.5.
    const double grey = R_EditLights_Number(2);
    for (float &c : v->color)
        c = float(double(c) * grey);
    return true;
}
// Indexed by the param of the EditScalar entries in edit_keywords, 0 for radius up to 5 for
// specular; reordering this list means renumbering those.
static constexpr float edit_values_t::*edit_scalars[] = {
    &edit_values_t::radius,       &edit_values_t::corona,       &edit_values_t::coronasizescale,
    &edit_values_t::ambientscale, &edit_values_t::diffusescale, &edit_values_t::specularscale,
};
static bool R_EditLights_EditScalar(edit_values_t *v, int which)
{
    // Treats the one float as an array of length 1, so first must stay 0.
    R_EditLights_Combine(&(v->*edit_scalars[which]), 0, 1, EDIT_SET);
    return true;
}
static bool R_EditLights_EditRadiusScale(edit_values_t *v, int)
{
    R_EditLights_Combine(&v->radius, 0, 1, EDIT_MUL);
    return true;
}
static bool R_EditLights_EditStyle(edit_values_t *v, int)
{
    v->style = R_Shadow_ParseInt(Cmd_Argv(2));
    return true;
}
static bool R_EditLights_EditCubemap(edit_values_t *v, int)
{
    // The name may be left out, so 2 or 3 arguments are valid; more, such as a name with an
    // unquoted space, ask for the usage. Names longer than 63 characters are cut.
    if (Cmd_Argc() > 3)
        return false;
    std::snprintf(v->cubemapname, sizeof(v->cubemapname), "%s", Cmd_Argc() == 3 ? Cmd_Argv(2) : "");
    return true;
}
static bool R_EditLights_EditShadows(edit_values_t *v, int)
{
    v->shadow = R_EditLights_Boolean(2);
    return true;
}
static bool R_EditLights_EditFlag(edit_values_t *v, int bit)
{
    // Sets or clears this one bit and leaves the rest, so normalmode and realtimemode can be on
    // together.
    v->flags = R_EditLights_Boolean(2) ? v->flags | bit : v->flags & ~bit;
    return true;
}

// Names are compared whole, so "move" and "movex" don't clash and the order of entries is free. A
// new keyword needs an entry here and, if no handler fits, a new one.
static constexpr edit_keyword_t edit_keywords[] = {
    {"origin", 5, USAGE_XYZ, R_EditLights_EditOrigin, EDIT_SET},
    {"originscale", 5, USAGE_XYZ, R_EditLights_EditOrigin, EDIT_MUL},
    {"originx", 3, USAGE_VALUE, R_EditLights_EditOriginAxis, 0},
    {"originy", 3, USAGE_VALUE, R_EditLights_EditOriginAxis, 1},
    {"originz", 3, USAGE_VALUE, R_EditLights_EditOriginAxis, 2},
    {"move", 5, USAGE_XYZ, R_EditLights_EditOrigin, EDIT_ADD},
    {"movex", 3, USAGE_VALUE, R_EditLights_EditOriginAxis, 3},
    {"movey", 3, USAGE_VALUE, R_EditLights_EditOriginAxis, 4},
    {"movez", 3, USAGE_VALUE, R_EditLights_EditOriginAxis, 5},
    {"angles", 5, USAGE_XYZ, R_EditLights_EditAngles, 0},
    {"anglesx", 3, USAGE_VALUE, R_EditLights_EditAnglesAxis, 0},
    {"anglesy", 3, USAGE_VALUE, R_EditLights_EditAnglesAxis, 1},
    {"anglesz", 3, USAGE_VALUE, R_EditLights_EditAnglesAxis, 2},
    {"color", 5, USAGE_COLOR, R_EditLights_EditColor, 0},
    {"radius", 3, USAGE_VALUE, R_EditLights_EditScalar, 0},
    {"colorscale", 0, USAGE_COLORSCALE, R_EditLights_EditColorScale, 0},
    {"radiusscale", 3, USAGE_VALUE, R_EditLights_EditRadiusScale, 0},
    {"sizescale", 3, USAGE_VALUE, R_EditLights_EditRadiusScale, 0},
    {"style", 3, USAGE_VALUE, R_EditLights_EditStyle, 0},
    {"cubemap", 0, USAGE_VALUE, R_EditLights_EditCubemap, 0},
    {"shadows", 3, USAGE_VALUE, R_EditLights_EditShadows, 0},
    {"corona", 3, USAGE_VALUE, R_EditLights_EditScalar, 1},
    {"coronasize", 3, USAGE_VALUE, R_EditLights_EditScalar, 2},
    {"ambient", 3, USAGE_VALUE, R_EditLights_EditScalar, 3},
    {"diffuse", 3, USAGE_VALUE, R_EditLights_EditScalar, 4},
    {"specular", 3, USAGE_VALUE, R_EditLights_EditScalar, 5},
    {"normalmode", 3, USAGE_VALUE, R_EditLights_EditFlag, LIGHTFLAG_NORMALMODE},
    {"realtimemode", 3, USAGE_VALUE, R_EditLights_EditFlag, LIGHTFLAG_REALTIMEMODE},
};

// Reached when the keyword is missing or unknown. It prints six decimals where the HUD rounds, so
// exact values can be read here.
static void R_EditLights_PrintProperties(const world_light_t *l)
{
    Con_Print("usage: r_editlights_edit [property] [value]\n");
    Con_Print("Selected light's properties:\n");
    Con_Printf("Origin       : %f %f %f\n", double(l->origin[0]), double(l->origin[1]), double(l->origin[2]));
    Con_Printf("Angles       : %f %f %f\n", double(l->angles[0]), double(l->angles[1]), double(l->angles[2]));
    Con_Printf("Color        : %f %f %f\n", double(l->color[0]), double(l->color[1]), double(l->color[2]));
    Con_Printf("Radius       : %f\n", double(l->radius));
    Con_Printf("Corona       : %f\n", double(l->corona));
    Con_Printf("Style        : %i\n", l->style);
    Con_Printf("Shadows      : %s\n", R_EditLights_YesNo(l->shadow));
    Con_Printf("Cubemap      : %s\n", l->cubemapname);
    Con_Printf("CoronaSize   : %f\n", double(l->coronasizescale));
    Con_Printf("Ambient      : %f\n", double(l->ambientscale));
    Con_Printf("Diffuse      : %f\n", double(l->diffusescale));
    Con_Printf("Specular     : %f\n", double(l->specularscale));
    Con_Printf("NormalMode   : %s\n", R_EditLights_YesNo(l->flags & LIGHTFLAG_NORMALMODE));
    Con_Printf("RealTimeMode : %s\n", R_EditLights_YesNo(l->flags & LIGHTFLAG_REALTIMEMODE));
}

void R_EditLights_Edit_f()
{
    if (!R_EditLights_InEditingMode(R_EDITLIGHTS_SPAWNMODE) || !R_EditLights_HaveSelection())
        return;
    world_light_t *light = r_shadow_selectedlight;
    const char *name = Cmd_Argv(1);
    for (const edit_keyword_t &k : edit_keywords) {
        if (std::strcmp(name, k.name))
            continue;
        // A fresh copy of the light as it is now, so values the keyword doesn't touch go back
        // unchanged.
        edit_values_t v = R_EditLights_ValuesOf(light);
        // The count is checked first, so a handler with a fixed argc runs only when its arguments
        // are there. On either failure the usage is printed and the light keeps its values.
        if ((k.argc && Cmd_Argc() != k.argc) || !k.apply(&v, k.param)) {
            Con_Printf(edit_usages[k.usage], name);
            return;
        }
        R_EditLights_Apply(light, v);
        return;
    }
    R_EditLights_PrintProperties(light);
}

// Runs the edit command once per light. The command line stays the same, so "r_editlights_editall
// move 0 0 16" raises each light by 16; a wrong argument count prints the usage once per light.
void R_EditLights_EditAll_f()
{
    if (!R_EditLights_InEditingMode("Cannot edit lights when not in editing mode. Set r_editlights to 1.\n"))
        return;
    world_light_t *previous = r_shadow_selectedlight;
    const std::size_t range = R_Shadow_WorldLightRange();
    for (std::size_t i = 0; i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i)) {
            // R_EditLights_Edit_f works on the selection alone, so each light is selected in turn,
            // and the earlier selection is put back after the loop.
            R_Shadow_SelectLight(light);
            R_EditLights_Edit_f();
        }
    if (range)
        R_Shadow_SelectLight(previous);
}

void R_EditLights_Remove_f()
{
    // The mode is tested first, so outside editing mode only that message appears; past both tests
    // the pointer to free is not null.
    if (!R_EditLights_InEditingMode("Cannot remove light when not in editing mode.  Set r_editlights to 1.\n") ||
        !R_EditLights_HaveSelection())
        return;
    R_Shadow_FreeWorldLight(r_shadow_selectedlight);
}

// Changes the selected light by one edit of its values.
template <typename F>
static void R_EditLights_ChangeSelected(const char *modemessage, F &&edit)
{
    if (!R_EditLights_InEditingMode(modemessage) || !R_EditLights_HaveSelection())
        return;
    // The callback gets a copy to change, and the light is updated in one call once it returns.
    edit_values_t v = R_EditLights_ValuesOf(r_shadow_selectedlight);
    edit(&v);
    R_EditLights_Apply(r_shadow_selectedlight, v);
}

void R_EditLights_ToggleShadow_f()
{
    // Any nonzero value becomes 0 and 0 becomes 1.
    R_EditLights_ChangeSelected(R_EDITLIGHTS_SPAWNMODE, [](edit_values_t *v) { v->shadow = !v->shadow; });
}

void R_EditLights_ToggleCorona_f()
{
    // Works as a switch and doesn't remember the old intensity: 0.5 goes to 0, and the next toggle
    // gives 1.
    R_EditLights_ChangeSelected(R_EDITLIGHTS_SPAWNMODE, [](edit_values_t *v) { v->corona = v->corona == 0 ? 1 : 0; });
}

void R_EditLights_ImportLightEntitiesFromMap_f()
{
    // The current lights go before the load starts, whether or not it finds any, so unsaved edits
    // are lost.
    R_Shadow_ClearWorldLights();
    R_Shadow_LoadWorldLightsFromMap();
}

void R_EditLights_ImportLightsFile_f()
{
    // Clears first, so the file's lights take the place of the current ones and are not added to
    // them.
    R_Shadow_ClearWorldLights();
    R_Shadow_LoadLightsFile();
}

// Stores the selected light's values for a later paste, all but the origin.
void R_EditLights_CopyInfo_f()
{
    if (!R_EditLights_InEditingMode("Cannot copy light info when not in editing mode.  Set r_editlights to 1.\n") ||
        !R_EditLights_HaveSelection())
        return;
    const world_light_t *l = r_shadow_selectedlight;
    world_light_t &c = r_editlights_copied;
    std::copy_n(l->angles, 3, c.angles);
    std::copy_n(l->color, 3, c.color);
    c.radius = l->radius;
    c.style = l->style;
    std::memcpy(c.cubemapname, l->cubemapname, sizeof(c.cubemapname));
    c.shadow = l->shadow;
    c.corona = l->corona;
    c.coronasizescale = l->coronasizescale;
    c.ambientscale = l->ambientscale;
    c.diffusescale = l->diffusescale;
    c.specularscale = l->specularscale;
    c.flags = l->flags;
}

void R_EditLights_PasteInfo_f()
{
    R_EditLights_ChangeSelected(
        "Cannot paste light info when not in editing mode.  Set r_editlights to 1.\n", [](edit_values_t *v) {
            edit_values_t copied = R_EditLights_ValuesOf(&r_editlights_copied);
            // The target keeps its own position while everything else is replaced. Before the
            // first copy the stored values are zero, so a paste then gives radius 0 and a black
            // color.
            std::copy_n(v->origin, 3, copied.origin);
            *v = copied;
        });
}

void R_EditLights_Lock_f()
{
    if (!R_EditLights_InEditingMode("Cannot lock on light when not in editing mode.  Set r_editlights to 1.\n"))
        return;
    // Unlocking is tested first, so it works even when nothing is selected any more; locking needs
    // a selection to hold on to.
    if (r_editlights_lockcursor)
        r_editlights_lockcursor = 0;
    else if (r_shadow_selectedlight)
        r_editlights_lockcursor = 1;
    else
        Con_Print("No selected light to lock on.\n");
}
