// model_brush.cpp - the set-up every map format shares: its variables and the
// template materials of Z1 map textures.
#include "models/model_brush.h"

#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "models/model_shared.h"
#include "world/collision.h"

// Defines the console variables that the map loaders, curve subdivision, collision and rendering
// share, plus five template materials for Z1 map textures. Each variable is a constant-initialised
// cvar_t giving flags, name, default and description, so it holds its default before any dynamic
// initialiser runs, but the console learns of it through Mod_BrushInit. That function walks a
// pointer list of the variables, applies one edition-specific override, then fills the templates
// through Mod_PrepareTemplate. Until it has run the templates are all zero, with empty names and
// no contents, so it has to come before any Z1 map takes its materials from them.
constinit cvar_t mod_bsp_portalize = {0, "mod_bsp_portalize", "1",
    "enables portal generation from BSP tree (may take several seconds per map), used by r_drawportals, "
    "r_useportalculling, r_shadow_realtime_world_compileportalculling, sv_cullentities_portal"};
constinit cvar_t r_novis = {0, "r_novis", "0",
    "draws whole level, see also sv_cullentities_pvs 0"};
constinit cvar_t r_nosurftextures = {0, "r_nosurftextures", "0",
    "pretends there was no texture lump found in the z1bsp/hlbsp loading (useful for debugging this rare case)"};
// This is an error bound, so a smaller value gives more polygons. Rendering and collision have
// separate sets of four limits: the defaults here are tolerance 4 and 65536 vertices, against 15
// and 4225 for collision. Changing one set leaves the other as it is, so the drawn curve and the
// solid one need not match exactly.
constinit cvar_t r_subdivisions_tolerance = {0, "r_subdivisions_tolerance", "4",
    "maximum error tolerance on curve subdivision for rendering purposes (in other words, the curves will"
    " be given as many polygons as necessary to represent curves at this quality)"};
// At 0 the tolerance alone may leave a flat curve undivided; a higher value forces extra
// subdivisions even where the error is already small enough.
constinit cvar_t r_subdivisions_mintess = {0, "r_subdivisions_mintess", "0",
    "minimum number of subdivisions (values above 0 will smooth curves that don't need it)"};
constinit cvar_t r_subdivisions_maxtess = {0, "r_subdivisions_maxtess", "1024",
    "maximum number of subdivisions (prevents curves beyond a certain detail level, limits smoothing)"};
constinit cvar_t r_subdivisions_maxvertices = {0, "r_subdivisions_maxvertices", "65536",
    "maximum vertices allowed per subdivided curve"};
constinit cvar_t r_subdivisions_collision_tolerance = {0, "r_subdivisions_collision_tolerance", "15",
    "maximum error tolerance on curve subdivision for collision purposes (usually a larger error "
    "tolerance than for rendering)"};
constinit cvar_t r_subdivisions_collision_mintess = {0, "r_subdivisions_collision_mintess", "0",
    "minimum number of subdivisions (values above 0 will smooth curves that don't need it)"};
constinit cvar_t r_subdivisions_collision_maxtess = {0, "r_subdivisions_collision_maxtess", "1024",
    "maximum number of subdivisions (prevents curves beyond a certain detail level, limits smoothing)"};
constinit cvar_t r_subdivisions_collision_maxvertices = {0, "r_subdivisions_collision_maxvertices", "4225",
    "maximum vertices allowed per subdivided curve"};
constinit cvar_t r_trippy = {0, "r_trippy", "0",
    "easter egg"};
constinit cvar_t r_fxaa = {CVAR_SAVE, "r_fxaa", "0",
    "fast approximate anti aliasing"};
constinit cvar_t mod_noshader_default_offsetmapping = {CVAR_SAVE, "mod_noshader_default_offsetmapping", "1",
    "use offsetmapping by default on all surfaces that are not using z3 shader files"};
constinit cvar_t mod_obj_orientation = {0, "mod_obj_orientation", "1",
    "fix orientation of OBJ models to the usual conventions (if zero, use coordinates as is)"};
constinit cvar_t mod_z2bsp_littransparentsurfaces = {0, "mod_z2bsp_littransparentsurfaces", "0",
    "lights transparent surfaces (such as rain) whose lightmaps the Z2 map compiler left out"};
constinit cvar_t mod_z3bsp_curves_collisions = {0, "mod_z3bsp_curves_collisions", "1",
    "enables collisions with curves (SLOW)"};
// Works on groups of triangles: at 16, a curve of 100 triangles falls into 7 groups, six of 16 and
// one of 4, and a group whose combined check misses needs no test of its single triangles. The
// next variable is the same setting for particle effects, so tune both.
constinit cvar_t mod_z3bsp_curves_collisions_stride = {0, "mod_z3bsp_curves_collisions_stride", "16",
    "collisions against curves: optimize performance by doing a combined collision check for this "
    "triangle amount first (-1 avoids any box tests)"};
constinit cvar_t mod_z3bsp_curves_stride = {0, "mod_z3bsp_curves_stride", "16",
    "particle effect collisions against curves: optimize performance by doing a combined collision check "
    "for this triangle amount first (-1 avoids any box tests)"};
constinit cvar_t mod_z3bsp_optimizedtraceline = {0, "mod_z3bsp_optimizedtraceline", "1",
    "whether to use optimized traceline code for line traces (as opposed to tracebox code)"};
constinit cvar_t mod_z3bsp_debugtracebrush = {0, "mod_z3bsp_debugtracebrush", "0",
    "selects different tracebrush bsp recursion algorithms (for debugging purposes only)"};
// The value is an exponent: the side is 128 shifted left by it. The default 4 gives 128 * 16 =
// 2048, so one merged texture has room for 16 * 16 = 256 of the original lightmaps; each step up
// quadruples its area.
constinit cvar_t mod_z3bsp_lightmapmergepower = {CVAR_SAVE, "mod_z3bsp_lightmapmergepower", "4",
    "merges the tolva3 128x128 lightmap textures into larger lightmap group textures to speed up "
    "rendering, 1 = 256x256, 2 = 512x512, 3 = 1024x1024, 4 = 2048x2048, 5 = 4096x4096, ..."};
constinit cvar_t mod_z3bsp_nolightmaps = {CVAR_SAVE, "mod_z3bsp_nolightmaps", "0",
    "do not load lightmaps in Z3BSP maps (to save video RAM, but be warned: it looks ugly)"};
constinit cvar_t mod_z3bsp_sRGBlightmaps = {0, "mod_z3bsp_sRGBlightmaps", "0",
    "treat lightmaps from Z3 maps as sRGB when vid_sRGB is active"};
constinit cvar_t mod_z3bsp_tracelineofsight_brushes = {0, "mod_z3bsp_tracelineofsight_brushes", "0",
    "enables culling of entities behind detail brushes, curves, etc"};
// Counterpart of mod_noshader_default_offsetmapping: which of the two applies depends on whether
// the surface uses a z3 shader file, so switching the effect off by default everywhere means
// changing both.
constinit cvar_t mod_z3shader_default_offsetmapping = {CVAR_SAVE, "mod_z3shader_default_offsetmapping", "1",
    "use offsetmapping by default on all surfaces that are using z3 shader files"};
constinit cvar_t mod_z3shader_default_offsetmapping_scale = {CVAR_SAVE, "mod_z3shader_default_offsetmapping_scale", "1",
    "default scale used for offsetmapping"};
constinit cvar_t mod_z3shader_default_offsetmapping_bias = {CVAR_SAVE, "mod_z3shader_default_offsetmapping_bias", "0",
    "default bias used for offsetmapping"};
// The factor is the part of a depth bias that grows with the slope of the polygon, and the offset
// below is the constant part. With 0 and -2 the default bias is the same at every viewing angle.
constinit cvar_t mod_z3shader_default_polygonfactor = {0, "mod_z3shader_default_polygonfactor", "0",
    "biases depth values of 'polygonoffset' shaders to prevent z-fighting artifacts"};
constinit cvar_t mod_z3shader_default_polygonoffset = {0, "mod_z3shader_default_polygonoffset", "-2",
    "biases depth values of 'polygonoffset' shaders to prevent z-fighting artifacts"};
// With GL_ONE GL_ONE the source alpha has no effect; with GL_SRC_ALPHA GL_ONE it scales what is
// added. A colour value of 200 at alpha 0.5 adds 200 in the first case and 100 in the second.
// Mod_BrushInit turns this on for one game edition, so the 0 here is not the starting value
// everywhere.
constinit cvar_t mod_z3shader_force_addalpha = {0, "mod_z3shader_force_addalpha", "0",
    "treat GL_ONE GL_ONE (or add) blendfunc as GL_SRC_ALPHA GL_ONE for compatibility with older Glimmerfen releases"};
constinit cvar_t mod_z3shader_force_terrain_alphaflag = {0, "mod_z3shader_force_terrain_alphaflag", "0",
    "for multilayered terrain shaders force TEXF_ALPHA flag on both layers"};
constinit cvar_t mod_z1bsp_polygoncollisions = {0, "mod_z1bsp_polygoncollisions", "0",
    "disables use of precomputed cliphulls and instead collides with polygons (uses Bounding Interval "
    "Hierarchy optimizations)"};
constinit cvar_t mod_collision_bih = {0, "mod_collision_bih", "1",
    "enables use of generated Bounding Interval Hierarchy tree instead of compiled bsp tree in collision code"};
constinit cvar_t mod_recalculatenodeboxes = {0, "mod_recalculatenodeboxes", "1",
    "enables use of generated node bounding boxes based on BSP tree portal reconstruction, rather than "
    "the node boxes supplied by the map compiler"};

// Registration order is the order of the list.
static cvar_t *const mod_brush_variables[] = {
    &mod_bsp_portalize,
    &r_novis,
    &r_nosurftextures,
    &r_subdivisions_tolerance,
    &r_subdivisions_mintess,
    &r_subdivisions_maxtess,
    &r_subdivisions_maxvertices,
    &r_subdivisions_collision_tolerance,
    &r_subdivisions_collision_mintess,
    &r_subdivisions_collision_maxtess,
    &r_subdivisions_collision_maxvertices,
    &r_trippy,
    &r_fxaa,
    &mod_noshader_default_offsetmapping,
    &mod_obj_orientation,
    &mod_z2bsp_littransparentsurfaces,
    &mod_z3bsp_curves_collisions,
    &mod_z3bsp_curves_collisions_stride,
    &mod_z3bsp_curves_stride,
    &mod_z3bsp_optimizedtraceline,
    &mod_z3bsp_debugtracebrush,
    &mod_z3bsp_lightmapmergepower,
    &mod_z3bsp_nolightmaps,
    &mod_z3bsp_sRGBlightmaps,
    &mod_z3bsp_tracelineofsight_brushes,
    &mod_z3shader_default_offsetmapping,
    &mod_z3shader_default_offsetmapping_scale,
    &mod_z3shader_default_offsetmapping_bias,
    &mod_z3shader_default_polygonfactor,
    &mod_z3shader_default_polygonoffset,
    &mod_z3shader_force_addalpha,
    &mod_z3shader_force_terrain_alphaflag,
    &mod_z1bsp_polygoncollisions,
    &mod_collision_bih,
    &mod_recalculatenodeboxes,
};

// The five templates are writable globals with external linkage, zero until Mod_BrushInit fills
// them. Later changes to one would reach whatever copies from it afterwards, so treat them as
// read-only after start-up.
constinit texture_t mod_z1bsp_texture_solid = {};
constinit texture_t mod_z1bsp_texture_sky = {};
constinit texture_t mod_z1bsp_texture_lava = {};
constinit texture_t mod_z1bsp_texture_slime = {};
constinit texture_t mod_z1bsp_texture_water = {};

// Resets the whole material and then sets three fields, so nothing survives from an earlier call
// and every other field keeps the default of texture_t. Calling it again with the same arguments
// gives the same template.
static void Mod_PrepareTemplate(texture_t *texture, const char *name, std::uint32_t z3surfaceflags,
                                int supercontents)
{
    *texture = texture_t{};
    // The size bound cuts an overlong name to fit the array. Passing the name through "%s" keeps
    // any percent sign in it from being read as a format.
    Str_SNPrintf(texture->name, sizeof(texture->name), "%s", name);
    texture->z3surfaceflags = z3surfaceflags;
    // The SUPERCONTENTS bits arrive combined in a signed int; the conversion to unsigned keeps the
    // bit pattern, even if the top bit is set.
    texture->supercontents = std::uint32_t(supercontents);
}

// Call this once the game edition is known, because the override below reads game_edition at that
// moment and is not revisited here.
void Mod_BrushInit()
{
    // The list holds pointers, so the global objects themselves are registered and not copies. A
    // variable defined above but left out of the list would still compile, yet would not be
    // registered here.
    for (cvar_t *var : mod_brush_variables)
        Cvar_RegisterVariable(var);
    // Comes after the loop so that the variable is already registered when its value is replaced.
    if (game_edition == GAME_PREDECESSOR)
        Cvar_SetQuick(&mod_z3shader_force_addalpha, "1");
    // Opaque as a solid leaf is: a line of sight traced against a wall's faces must stop there.
    Mod_PrepareTemplate(&mod_z1bsp_texture_solid, "solid", 0, SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE);
    // Sky carries neither the solid nor the opaque bit; it is told apart by its own contents bit.
    // It is also the one template that turns off both lightmaps and dynamic lights.
    Mod_PrepareTemplate(&mod_z1bsp_texture_sky, "sky",
                        Z3SURFACEFLAG_SKY | Z3SURFACEFLAG_NOIMPACT | Z3SURFACEFLAG_NOMARKS |
                            Z3SURFACEFLAG_NOLIGHTMAP | Z3SURFACEFLAG_NODLIGHT,
                        SUPERCONTENTS_SKY | SUPERCONTENTS_NODROP);
    // Lava shares the NODROP bit with sky, while slime and water below go without it. The leading
    // asterisk is how Z1 maps mark liquid textures, so it belongs to the name.
    Mod_PrepareTemplate(&mod_z1bsp_texture_lava, "*lava", Z3SURFACEFLAG_NOMARKS,
                        SUPERCONTENTS_LAVA | SUPERCONTENTS_NODROP);
    Mod_PrepareTemplate(&mod_z1bsp_texture_slime, "*slime", Z3SURFACEFLAG_NOMARKS, SUPERCONTENTS_SLIME);
    Mod_PrepareTemplate(&mod_z1bsp_texture_water, "*water", Z3SURFACEFLAG_NOMARKS, SUPERCONTENTS_WATER);
}
