// r_shadow_cvars.cpp - the console variables of real-time lights and shadows.
#include "render/r_shadow_cvars.h"

#include "core/cvar.h"

// Defines the tunable settings of real-time lighting as named variables with text defaults and
// help strings, then gathers their addresses in one table so other code can walk them all. Nothing
// is computed here: the values take effect where the renderer reads them. Each definition gives
// flags, name, default and description in that order, and CVAR_SAVE marks the settings that carry
// the save flag. The definitions are constinit, so they exist before any run-time initialiser, yet
// stay writable afterwards. A new setting needs both a definition and an entry in the table at the
// end.
constinit cvar_t r_shadow_bumpscale_basetexture = {0, "r_shadow_bumpscale_basetexture", "0",
    "makes normal maps from the base textures with this bump strength where a surface has none; 0 leaves them flat"};
// Applies where a height image is the source, while the basetexture strength covers surfaces that
// have no normal map. The two defaults differ: 4 here gives relief, 0 there gives none.
constinit cvar_t r_shadow_bumpscale_bumpmap = {0, "r_shadow_bumpscale_bumpmap", "4",
    "bump strength of normal maps made from height images"};
constinit cvar_t r_shadow_usenormalmap = {CVAR_SAVE, "r_shadow_usenormalmap", "1",
    "uses the normal maps of surfaces in real-time lighting"};
// A three-way choice rather than a switch, so a plain nonzero test cannot tell 1 from 2. Level 2
// is what brings the gloss2 intensity and exponent into play.
constinit cvar_t r_shadow_gloss = {CVAR_SAVE, "r_shadow_gloss", "1",
    "specular light: 0 none, 1 where a gloss map exists, 2 everywhere"};
// With the defaults, a surface lacking a gloss map gets 0.125 against 1 for a mapped one, an
// eighth of the strength, so level 2 adds only a faint shine to it.
constinit cvar_t r_shadow_gloss2intensity = {0, "r_shadow_gloss2intensity", "0.125",
    "strength of the specular light of surfaces without a gloss map (r_shadow_gloss 2)"};
constinit cvar_t r_shadow_glossintensity = {0, "r_shadow_glossintensity", "1",
    "strength of the specular light of gloss maps"};
// A higher exponent narrows the highlight. In the usual power form, a cosine of 0.9 gives about
// 0.034 at 32 and about 0.001 at 64, so the same surface point goes from dim to nearly black.
constinit cvar_t r_shadow_glossexponent = {0, "r_shadow_glossexponent", "32",
    "sharpness of the specular highlights of gloss maps"};
constinit cvar_t r_shadow_gloss2exponent = {0, "r_shadow_gloss2exponent", "32",
    "sharpness of the specular highlights of surfaces without a gloss map"};
constinit cvar_t r_shadow_glossexact = {0, "r_shadow_glossexact", "0",
    "computes the specular highlights by the exact reflection"};
// The divisor in R_Shadow_Attenuation is this bias plus the squared distance, so a positive bias
// keeps the quotient finite at the light itself. A larger bias dims the light near its centre more
// than at its edge.
constinit cvar_t r_shadow_lightattenuationdividebias = {0, "r_shadow_lightattenuationdividebias", "1",
    "changes attenuation texture generation"};
constinit cvar_t r_shadow_lightattenuationlinearscale = {0, "r_shadow_lightattenuationlinearscale", "2",
    "changes attenuation texture generation"};
constinit cvar_t r_shadow_lightintensityscale = {0, "r_shadow_lightintensityscale", "1",
    "brightness of all real-time lights"};
// The falloff works on distance as a share of the radius, so a larger radius stretches the same
// curve instead of changing its shape. A compiled light's box reaches one radius to each side of
// its origin, so twice the radius means eight times the volume to search for surfaces.
constinit cvar_t r_shadow_lightradiusscale = {0, "r_shadow_lightradiusscale", "1", "size of all real-time lights"};
// R_Shadow_MakeAttenuation receives the 3D choice as with3d and leaves the 3D texture null without
// it; the 1D and 2D textures are made either way. The 3D one takes 32 * 32 * 32 * 4 = 131072 bytes
// of pixels against 16384 for the 64 by 64 one.
constinit cvar_t r_shadow_texture3d = {0, "r_shadow_texture3d", "1",
    "uses a 3D texture for the light falloff where the device has them"};
constinit cvar_t r_shadow_realtime_dlight = {CVAR_SAVE, "r_shadow_realtime_dlight", "1",
    "lights the scene by the dynamic lights per pixel"};
constinit cvar_t r_shadow_realtime_dlight_shadows = {CVAR_SAVE, "r_shadow_realtime_dlight_shadows", "1",
    "lets the dynamic lights cast shadows"};
// Off by default while the dynamic lights are on, so a default setup keeps its lightmaps and adds
// only the moving lights per pixel.
constinit cvar_t r_shadow_realtime_world = {CVAR_SAVE, "r_shadow_realtime_world", "0",
    "lights the map by its real-time lights instead of its lightmaps"};
// Matters only together with r_shadow_realtime_world. At 0 the lightmaps add nothing, and areas
// that no real-time light reaches depend on other light sources such as the bounce grid.
constinit cvar_t r_shadow_realtime_world_lightmaps = {CVAR_SAVE, "r_shadow_realtime_world_lightmaps", "0",
    "brightness of the lightmaps kept under the map's real-time lights"};
constinit cvar_t r_shadow_realtime_world_shadows = {CVAR_SAVE, "r_shadow_realtime_world_shadows", "1",
    "lets the map's real-time lights cast shadows"};
// Three states: 0 never imports, 1 imports only as a fallback and 2 imports even when a light file
// exists. Code that tests only for nonzero would lose the difference between 1 and 2.
constinit cvar_t r_shadow_realtime_world_importlightentitiesfrommap = {
    0, "r_shadow_realtime_world_importlightentitiesfrommap", "1",
    "takes the map's lights from its light entities when it has no light file: 1 when none, 2 always"};
// The default is negative so that no single light is picked out; 0 has to stay free as a possible
// light number.
constinit cvar_t r_shadow_debuglight = {0, "r_shadow_debuglight", "-1", "draws only the world light of this number"};
constinit cvar_t gl_flashblend = {CVAR_SAVE, "gl_flashblend", "0",
    "draws the dynamic lights as glows instead of lighting the scene"};
constinit cvar_t r_shadow_usebihculling = {0, "r_shadow_usebihculling", "1",
    "finds what a light touches through the map's collision tree"};
// This and the portal test are off for dynamic lights, while the matching tests for compiled world
// lights are on. A moving light would pay for the extra culling again every frame, whereas a
// compiled light pays once and keeps the smaller lists.
constinit cvar_t r_shadow_realtime_dlight_svbspculling = {0, "r_shadow_realtime_dlight_svbspculling", "0",
    "culls what the dynamic lights touch by their shadow-volume tree"};
constinit cvar_t r_shadow_realtime_dlight_portalculling = {0, "r_shadow_realtime_dlight_portalculling", "0",
    "culls what the dynamic lights touch through the map's portals"};
// The kept data is the block filled by R_RTLight_StoreLists: surface and leaf lists plus bits for
// leaves and triangles. It describes the light's origin and radius at the time of compiling, so a
// light that moves or changes size must be compiled again.
constinit cvar_t r_shadow_realtime_world_compile = {0, "r_shadow_realtime_world_compile", "1",
    "keeps what each world light touches between frames"};
// Separate from keeping the lists, because the shadow geometry is a second step in
// R_RTLight_CompileWorld. That step runs only for a light that casts shadows and a model that
// offers the compile operation for the light's shadow mode.
constinit cvar_t r_shadow_realtime_world_compileshadow = {0, "r_shadow_realtime_world_compileshadow", "1",
    "keeps the shadow geometry of each world light between frames"};
constinit cvar_t r_shadow_realtime_world_compilesvbsp = {0, "r_shadow_realtime_world_compilesvbsp", "1",
    "culls the kept shadow geometry by a shadow-volume tree"};
constinit cvar_t r_shadow_realtime_world_compileportalculling = {
    0, "r_shadow_realtime_world_compileportalculling", "1",
    "culls what each world light touches through the map's portals when it is kept"};
constinit cvar_t r_shadow_sortsurfaces = {0, "r_shadow_sortsurfaces", "1",
    "sorts the surfaces of a light by material"};
// Only pixels inside the light's screen rectangle need filling, so small or distant lights gain
// the most and a light surrounding the eye gains little.
constinit cvar_t r_shadow_scissor = {0, "r_shadow_scissor", "1", "limits each light's drawing to its screen area"};
constinit cvar_t r_shadow_culllights_pvs = {CVAR_SAVE, "r_shadow_culllights_pvs", "1",
    "skips the lights that the map's visibility data hides"};
// Traces sample visibility and can miss a narrow gap. The jitter, enlarge, samples and delay
// settings below all work against lights that flicker off because of such misses.
constinit cvar_t r_shadow_culllights_trace = {CVAR_SAVE, "r_shadow_culllights_trace", "1",
    "skips the lights that traces show to be behind walls"};
// A moving start point lets successive frames look past different edges, so a gap missed in one
// frame can be found in a later one. Too large a value could start traces at points the eye cannot
// reach.
constinit cvar_t r_shadow_culllights_trace_eyejitter = {CVAR_SAVE, "r_shadow_culllights_trace_eyejitter", "16",
    "randomly moves the start of the light traces by up to this many units"};
constinit cvar_t r_shadow_culllights_trace_enlarge = {CVAR_SAVE, "r_shadow_culllights_trace_enlarge", "0.1",
    "grows each light's box by this share for the traces"};
// The count is per light and frame, so the cost multiplies: 50 tested lights at 16 samples make up
// to 800 traces a frame.
constinit cvar_t r_shadow_culllights_trace_samples = {CVAR_SAVE, "r_shadow_culllights_trace_samples", "16",
    "traces per light and frame"};
constinit cvar_t r_shadow_culllights_trace_tempsamples = {CVAR_SAVE, "r_shadow_culllights_trace_tempsamples", "16",
    "traces per temporary light and frame"};
// Bridges frames in which every trace misses. At 1 a light last seen at 10.0 seconds stays on
// until about 11.0, so a longer delay trades wasted drawing for steadier light.
constinit cvar_t r_shadow_culllights_trace_delay = {CVAR_SAVE, "r_shadow_culllights_trace_delay", "1",
    "seconds a light stays on after its last visible trace"};
// Zero is a marker for automatic length, not a volume of no length: a light of radius 300 then
// projects its shadows 600 units.
constinit cvar_t r_shadow_projectdistance = {0, "r_shadow_projectdistance", "0",
    "how far the shadow volumes reach; 0 for twice the light's radius"};
constinit cvar_t r_shadow_frontsidecasting = {0, "r_shadow_frontsidecasting", "1",
    "builds the shadow volumes from the faces towards the light instead of those away from it"};
// In OpenGL's polygon offset the factor scales with a polygon's depth slope and the units are a
// constant step. The volumes default to a constant step alone, 0 and 1, while the shadow-map
// casters use the slope alone, 2 and 0.
constinit cvar_t r_shadow_polygonfactor = {0, "r_shadow_polygonfactor", "0",
    "polygon offset factor of the shadow volumes"};
constinit cvar_t r_shadow_polygonoffset = {0, "r_shadow_polygonoffset", "1", "polygon offset of the shadow volumes"};
// Without one-pass drawing, front and back faces of a volume need different stencil operations and
// so two passes over the same geometry. This and gl_ext_stenciltwoside are two routes to the same
// saving.
constinit cvar_t gl_ext_separatestencil = {0, "gl_ext_separatestencil", "1",
    "draws both sides of the shadow volumes in one pass with separate stencil operations"};
constinit cvar_t gl_ext_stenciltwoside = {0, "gl_ext_stenciltwoside", "1",
    "draws both sides of the shadow volumes in one pass with two-sided stencil"};
// A compiled light records r_shadow.shadowmode when it is built: mode 1 uses the model's
// CompileShadowMap, other modes CompileShadowVolume. Geometry already kept stays in the form it
// was built for, so a change of method reaches static lights only when they are compiled again.
constinit cvar_t r_shadow_shadowmapping = {CVAR_SAVE, "r_shadow_shadowmapping", "1",
    "casts the shadows of lights through shadow maps instead of stencil volumes"};
constinit cvar_t r_shadow_shadowmapping_vsdct = {CVAR_SAVE, "r_shadow_shadowmapping_vsdct", "1",
    "looks shadow-map sides up through a small cube texture"};
// Negative asks for a choice by the device, so it must be resolved before it can serve as a filter
// level. The resolved state that shader parameters read is r_shadow_shadowmappcf, which starts at
// 0, no filtering.
constinit cvar_t r_shadow_shadowmapping_filterquality = {CVAR_SAVE, "r_shadow_shadowmapping_filterquality", "-1",
    "shadow-map filtering: -1 by the device, 0 none, 1 to 3 smoother"};
// A wish, not a result: the device has the last word. Shader code should follow
// r_shadow_shadowmapsampler, which starts false, because a comparison sampler and a plain depth
// lookup need different shader code.
constinit cvar_t r_shadow_shadowmapping_useshadowsampler = {CVAR_SAVE, "r_shadow_shadowmapping_useshadowsampler", "1",
    "compares shadow-map depths in the texture unit where the device allows"};
constinit cvar_t r_shadow_shadowmapping_depthbits = {CVAR_SAVE, "r_shadow_shadowmapping_depthbits", "24",
    "bits of the shadow-map depth: 16 or 24"};
// Sets the wanted size before the limits below. At 1, a radius of 300 asks for 300 texels, a
// radius of 1000 is held to the maximum of 512 and a radius of 10 is raised to the minimum of 32.
constinit cvar_t r_shadow_shadowmapping_precision = {CVAR_SAVE, "r_shadow_shadowmapping_precision", "1",
    "texels per unit of light radius of the shadow maps"};
constinit cvar_t r_shadow_shadowmapping_maxsize = {CVAR_SAVE, "r_shadow_shadowmapping_maxsize", "512",
    "largest side of one light's shadow map"};
constinit cvar_t r_shadow_shadowmapping_minsize = {CVAR_SAVE, "r_shadow_shadowmapping_minsize", "32",
    "smallest side of one light's shadow map"};
// Shared by all shadow maps of a frame, so it bounds how many fit: 8192 / 512 = 16 squares of the
// largest size along each axis, 256 in all. Raising the per-light maximum to 1024 cuts that to 64.
constinit cvar_t r_shadow_shadowmapping_texturesize = {CVAR_SAVE, "r_shadow_shadowmapping_texturesize", "8192",
    "side of the texture that holds every shadow map of the frame"};
// Keeps filter taps near the edge of one side from reading its neighbour in the shared texture.
// Wider filtering needs a wider border, and the border takes texels away from the useful area.
constinit cvar_t r_shadow_shadowmapping_bordersize = {CVAR_SAVE, "r_shadow_shadowmapping_bordersize", "5",
    "texels of border around each shadow-map side"};
// Must stay above 0, since a perspective projection has no usable depth at a near distance of 0.
// Larger values spread depth precision better but lose casters closer to the light than this.
constinit cvar_t r_shadow_shadowmapping_nearclip = {CVAR_SAVE, "r_shadow_shadowmapping_nearclip", "1",
    "near distance of the shadow-map views"};
// Too little bias makes lit surfaces shadow themselves in stripes; too much detaches shadows from
// the objects that cast them. It works together with the polygon offset of the casters, so tune
// the two as a pair.
constinit cvar_t r_shadow_shadowmapping_bias = {CVAR_SAVE, "r_shadow_shadowmapping_bias", "0.03",
    "depth bias of the shadow-map comparisons"};
constinit cvar_t r_shadow_shadowmapping_polygonfactor = {CVAR_SAVE, "r_shadow_shadowmapping_polygonfactor", "2",
    "polygon offset factor of the shadow-map casters"};
constinit cvar_t r_shadow_shadowmapping_polygonoffset = {CVAR_SAVE, "r_shadow_shadowmapping_polygonoffset", "0",
    "polygon offset of the shadow-map casters"};
constinit cvar_t r_shadow_deferred = {CVAR_SAVE, "r_shadow_deferred", "0",
    "lights the scene in a deferred pass after its geometry"};
// The sign carries meaning: 1 and -1 both turn the grid on but for different sets of lights, so
// test for nonzero to see whether it runs and for the sign to see which lights feed it.
constinit cvar_t r_shadow_bouncegrid = {CVAR_SAVE, "r_shadow_bouncegrid", "0",
    "adds light bounced off the surfaces through a grid of light values: 1 for every light, -1 for the map's lights"};
constinit cvar_t r_shadow_bouncegrid_blur = {CVAR_SAVE, "r_shadow_bouncegrid_blur", "0", "blurs the bounce grid"};
constinit cvar_t r_shadow_bouncegrid_bounceanglediffuse = {CVAR_SAVE, "r_shadow_bouncegrid_bounceanglediffuse", "0",
    "bounces photons in a random direction instead of a mirrored one"};
// With half the brightness kept at each bounce, a photon starting at 1 falls to 0.03125 after five
// bounces, below this limit, and needs seven to pass the static limit of 0.01. In dynamic mode the
// default maximum of two bounces would end that path first.
constinit cvar_t r_shadow_bouncegrid_dynamic_bounceminimumintensity = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_bounceminimumintensity", "0.05",
    "brightness below which a photon stops bouncing, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_culllightpaths = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_culllightpaths", "1",
    "drops the pieces of photon paths outside the view, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_directionalshading = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_directionalshading", "0",
    "keeps the direction of the bounced light, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_dlightparticlemultiplier = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_dlightparticlemultiplier", "1",
    "photons of the frame's dynamic lights compared to the world lights"};
constinit cvar_t r_shadow_bouncegrid_dynamic_hitmodels = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_hitmodels", "0",
    "lets photons hit models too, in dynamic mode"};
// Photon paths longer than the light's own radius let light that has bounced still reach surfaces
// beyond the direct falloff. Longer paths also cross more cells, so the cost of filling the grid
// rises with it.
constinit cvar_t r_shadow_bouncegrid_dynamic_lightradiusscale = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_lightradiusscale", "2",
    "length of the photon paths compared to the light's radius, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_maxbounce = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_maxbounce", "2",
    "bounces of a photon, in dynamic mode"};
// A ceiling on what the quality setting asks for: once it is reached, raising the quality brings
// no more photons. The static ceiling is ten times as high, since that work is not repeated each
// frame.
constinit cvar_t r_shadow_bouncegrid_dynamic_maxphotons = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_maxphotons", "25000",
    "photons of one update, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_quality = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_quality", "1",
    "photons per unit of light energy, in dynamic mode"};
// Cell size and cell count together fix the covered space: 64 cells of 64 units span 4096 units
// along x and y, and 32 cells span 2048 along z. Halving the spacing alone halves each span
// instead of only refining the grid.
constinit cvar_t r_shadow_bouncegrid_dynamic_spacing = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_spacing", "64",
    "size of a grid cell, in dynamic mode"};
// At 0 there is no waiting between updates. A larger interval saves time but lets bounced light
// lag behind moving lights.
constinit cvar_t r_shadow_bouncegrid_dynamic_updateinterval = {
    CVAR_SAVE, "r_shadow_bouncegrid_dynamic_updateinterval", "0",
    "seconds between updates, in dynamic mode"};
// The three limits multiply: 64 * 64 * 32 = 131072 cells. Doubling all three makes eight times as
// many cells to fill and upload. Only the dynamic mode has such limits here; the static group has
// none.
constinit cvar_t r_shadow_bouncegrid_dynamic_x = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_x", "64",
    "most grid cells along x, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_y = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_y", "64",
    "most grid cells along y, in dynamic mode"};
constinit cvar_t r_shadow_bouncegrid_dynamic_z = {CVAR_SAVE, "r_shadow_bouncegrid_dynamic_z", "32",
    "most grid cells along z, in dynamic mode"};
// With four channels a texel takes 4, 8 or 16 bytes at levels 0, 1 and 2, so the default 131072
// cells need 1 MiB at level 1. Normalised 8-bit texels cannot hold values above 1, which brighter
// cells would lose.
constinit cvar_t r_shadow_bouncegrid_floatcolors = {CVAR_SAVE, "r_shadow_bouncegrid_floatcolors", "1",
    "texels of the grid: 0 8-bit, 1 16-bit float, 2 32-bit float"};
constinit cvar_t r_shadow_bouncegrid_includedirectlighting = {
    CVAR_SAVE, "r_shadow_bouncegrid_includedirectlighting", "0",
    "records the light before its first bounce too"};
constinit cvar_t r_shadow_bouncegrid_intensity = {CVAR_SAVE, "r_shadow_bouncegrid_intensity", "4",
    "brightness of the bounced light on surfaces"};
// The default is 1/64, a small spread per cell: it takes 64 cells of travel to add up to 1. It
// builds on the initial width below.
constinit cvar_t r_shadow_bouncegrid_lightpathsize_conespread = {
    CVAR_SAVE, "r_shadow_bouncegrid_lightpathsize_conespread", "0.015625",
    "how much a photon path widens per cell it travels"};
constinit cvar_t r_shadow_bouncegrid_lightpathsize_initial = {
    CVAR_SAVE, "r_shadow_bouncegrid_lightpathsize_initial", "0.5",
    "width of a photon path, in cells"};
constinit cvar_t r_shadow_bouncegrid_normalizevectors = {CVAR_SAVE, "r_shadow_bouncegrid_normalizevectors", "1",
    "gives the photons' directions unit length"};
constinit cvar_t r_shadow_bouncegrid_particlebounceintensity = {
    CVAR_SAVE, "r_shadow_bouncegrid_particlebounceintensity", "2",
    "share of a surface's colour a photon keeps at each bounce"};
constinit cvar_t r_shadow_bouncegrid_particleintensity = {CVAR_SAVE, "r_shadow_bouncegrid_particleintensity", "0.25",
    "brightness of one photon"};
// A fixed seed repeats the same directions at every update, which keeps the grid steady from frame
// to frame. A seed taken from the time changes the noise with each update and shows as flicker in
// dynamic mode.
constinit cvar_t r_shadow_bouncegrid_rng_seed = {CVAR_SAVE, "r_shadow_bouncegrid_rng_seed", "0",
    "seed of the photons' random directions; below 0 from the time"};
constinit cvar_t r_shadow_bouncegrid_rng_type = {CVAR_SAVE, "r_shadow_bouncegrid_rng_type", "0",
    "random generator of the photons: 0 the 128-bit one, 1 the 32-bit one"};
constinit cvar_t r_shadow_bouncegrid_sortlightpaths = {CVAR_SAVE, "r_shadow_bouncegrid_sortlightpaths", "1",
    "sorts the photon paths before adding them to the grid"};
// Decides which family of settings applies, the static_ or the dynamic_ ones. Changing a value in
// the family not in use has no effect on the picture.
constinit cvar_t r_shadow_bouncegrid_static = {CVAR_SAVE, "r_shadow_bouncegrid_static", "1",
    "computes the grid once per change of settings from the map's lights instead of every frame"};
constinit cvar_t r_shadow_bouncegrid_static_bounceminimumintensity = {
    CVAR_SAVE, "r_shadow_bouncegrid_static_bounceminimumintensity", "0.01",
    "brightness below which a photon stops bouncing, in static mode"};
constinit cvar_t r_shadow_bouncegrid_static_directionalshading = {
    CVAR_SAVE, "r_shadow_bouncegrid_static_directionalshading", "1",
    "keeps the direction of the bounced light, in static mode"};
constinit cvar_t r_shadow_bouncegrid_static_lightradiusscale = {
    CVAR_SAVE, "r_shadow_bouncegrid_static_lightradiusscale", "2",
    "length of the photon paths compared to the light's radius, in static mode"};
constinit cvar_t r_shadow_bouncegrid_static_maxbounce = {CVAR_SAVE, "r_shadow_bouncegrid_static_maxbounce", "5",
    "bounces of a photon, in static mode"};
constinit cvar_t r_shadow_bouncegrid_static_maxphotons = {
    CVAR_SAVE, "r_shadow_bouncegrid_static_maxphotons", "250000",
    "photons of one update, in static mode"};
// Asks for 16 times the photons per unit of energy of the dynamic mode, under a ceiling only 10
// times as high, so the static mode reaches its ceiling at a lower total light energy.
constinit cvar_t r_shadow_bouncegrid_static_quality = {CVAR_SAVE, "r_shadow_bouncegrid_static_quality", "16",
    "photons per unit of light energy, in static mode"};
constinit cvar_t r_shadow_bouncegrid_static_spacing = {CVAR_SAVE, "r_shadow_bouncegrid_static_spacing", "64",
    "size of a grid cell, in static mode"};
// A brightness of 0 means no visible glow, so the occlusion settings below do nothing until this
// is raised.
constinit cvar_t r_coronas = {CVAR_SAVE, "r_coronas", "0", "brightness of the glows drawn around lights"};
constinit cvar_t r_coronas_occlusionsizescale = {CVAR_SAVE, "r_coronas_occlusionsizescale", "0.1",
    "size of the area whose visibility dims a corona, compared to the corona"};
constinit cvar_t r_coronas_occlusionquery = {CVAR_SAVE, "r_coronas_occlusionquery", "0",
    "dims the coronas by occlusion queries of the device"};
constinit cvar_t r_editlights = {0, "r_editlights", "0", "turns the light editor on"};
constinit cvar_t r_editlights_cursordistance = {0, "r_editlights_cursordistance", "1024",
    "greatest distance of the light editor's cursor from the eye"};
// Moves the cursor back towards the eye, while the pushoff below moves it along the surface
// normal. Seen at a shallow angle, pushing back alone hardly leaves the surface.
constinit cvar_t r_editlights_cursorpushback = {0, "r_editlights_cursorpushback", "0",
    "moves the cursor back from the surface it hits by this much"};
// Keeps a light placed at the cursor out of the wall, where the surface itself would block its
// light.
constinit cvar_t r_editlights_cursorpushoff = {0, "r_editlights_cursorpushoff", "4",
    "moves the cursor off the surface it hits along its normal by this much"};
// Snapping shifts each coordinate by less than one grid step, so a coarse grid can undo part of
// the distance gained by the push off the surface.
constinit cvar_t r_editlights_cursorgrid = {0, "r_editlights_cursorgrid", "4",
    "snaps the cursor to a grid of this size"};
// Unlike the rest of the editor's settings, this one carries CVAR_SAVE, since it shapes imported
// lights rather than the state of an editing session.
constinit cvar_t r_editlights_tolvalightsizescale = {CVAR_SAVE, "r_editlights_tolvalightsizescale", "1",
    "scales the radius of lights imported from light entities"};
constinit cvar_t r_editlights_drawproperties = {0, "r_editlights_drawproperties", "1",
    "shows the properties of the selected light"};
// The r_editlights_current_ group mirrors one selected light and so describes passing state, which
// is why none of it has the save flag. Origin, angles and colour hold three numbers in one text
// and must be parsed as vectors.
constinit cvar_t r_editlights_current_origin = {0, "r_editlights_current_origin", "0 0 0",
    "origin of the selected light"};
constinit cvar_t r_editlights_current_angles = {0, "r_editlights_current_angles", "0 0 0",
    "angles of the selected light"};
constinit cvar_t r_editlights_current_color = {0, "r_editlights_current_color", "1 1 1",
    "colour of the selected light"};
constinit cvar_t r_editlights_current_radius = {0, "r_editlights_current_radius", "0",
    "radius of the selected light"};
constinit cvar_t r_editlights_current_corona = {0, "r_editlights_current_corona", "0",
    "corona brightness of the selected light"};
constinit cvar_t r_editlights_current_coronasize = {0, "r_editlights_current_coronasize", "0",
    "corona size of the selected light"};
constinit cvar_t r_editlights_current_style = {0, "r_editlights_current_style", "0",
    "light style of the selected light"};
constinit cvar_t r_editlights_current_shadows = {0, "r_editlights_current_shadows", "0",
    "whether the selected light casts shadows"};
constinit cvar_t r_editlights_current_cubemap = {0, "r_editlights_current_cubemap", "0",
    "filter cube map of the selected light"};
constinit cvar_t r_editlights_current_ambient = {0, "r_editlights_current_ambient", "0",
    "ambient scale of the selected light"};
constinit cvar_t r_editlights_current_diffuse = {0, "r_editlights_current_diffuse", "1",
    "diffuse scale of the selected light"};
constinit cvar_t r_editlights_current_specular = {0, "r_editlights_current_specular", "1",
    "specular scale of the selected light"};
// This and the realtime flag below are independent: a light may have both, or neither, in which
// case it shines in neither mode.
constinit cvar_t r_editlights_current_normalmode = {0, "r_editlights_current_normalmode", "0",
    "whether the selected light shines while real-time world lighting is off"};
constinit cvar_t r_editlights_current_realtimemode = {0, "r_editlights_current_realtimemode", "0",
    "whether the selected light shines while real-time world lighting is on"};

// Lists the settings in the order of their definitions. The size is fixed by R_SHADOW_NUMCVARS:
// too many entries fail to compile, but too few compile and leave null pointers at the end for any
// loop over the full count to hit, so change the count together with the list. The pointers are
// const while the variables they name are not.
constinit cvar_t *const r_shadow_cvars[R_SHADOW_NUMCVARS] = {
    &r_shadow_bumpscale_basetexture, &r_shadow_bumpscale_bumpmap, &r_shadow_usenormalmap, &r_shadow_gloss,
    &r_shadow_gloss2intensity, &r_shadow_glossintensity, &r_shadow_glossexponent, &r_shadow_gloss2exponent,
    &r_shadow_glossexact, &r_shadow_lightattenuationdividebias, &r_shadow_lightattenuationlinearscale,
    &r_shadow_lightintensityscale, &r_shadow_lightradiusscale, &r_shadow_texture3d, &r_shadow_realtime_dlight,
    &r_shadow_realtime_dlight_shadows, &r_shadow_realtime_world, &r_shadow_realtime_world_lightmaps,
    &r_shadow_realtime_world_shadows, &r_shadow_realtime_world_importlightentitiesfrommap, &r_shadow_debuglight,
    &gl_flashblend, &r_shadow_usebihculling, &r_shadow_realtime_dlight_svbspculling,
    &r_shadow_realtime_dlight_portalculling, &r_shadow_realtime_world_compile, &r_shadow_realtime_world_compileshadow,
    &r_shadow_realtime_world_compilesvbsp, &r_shadow_realtime_world_compileportalculling, &r_shadow_sortsurfaces,
    &r_shadow_scissor, &r_shadow_culllights_pvs, &r_shadow_culllights_trace, &r_shadow_culllights_trace_eyejitter,
    &r_shadow_culllights_trace_enlarge, &r_shadow_culllights_trace_samples, &r_shadow_culllights_trace_tempsamples,
    &r_shadow_culllights_trace_delay, &r_shadow_projectdistance, &r_shadow_frontsidecasting, &r_shadow_polygonfactor,
    &r_shadow_polygonoffset, &gl_ext_separatestencil, &gl_ext_stenciltwoside, &r_shadow_shadowmapping,
    &r_shadow_shadowmapping_vsdct, &r_shadow_shadowmapping_filterquality, &r_shadow_shadowmapping_useshadowsampler,
    &r_shadow_shadowmapping_depthbits, &r_shadow_shadowmapping_precision, &r_shadow_shadowmapping_maxsize,
    &r_shadow_shadowmapping_minsize, &r_shadow_shadowmapping_texturesize, &r_shadow_shadowmapping_bordersize,
    &r_shadow_shadowmapping_nearclip, &r_shadow_shadowmapping_bias, &r_shadow_shadowmapping_polygonfactor,
    &r_shadow_shadowmapping_polygonoffset, &r_shadow_deferred, &r_shadow_bouncegrid, &r_shadow_bouncegrid_blur,
    &r_shadow_bouncegrid_bounceanglediffuse, &r_shadow_bouncegrid_dynamic_bounceminimumintensity,
    &r_shadow_bouncegrid_dynamic_culllightpaths, &r_shadow_bouncegrid_dynamic_directionalshading,
    &r_shadow_bouncegrid_dynamic_dlightparticlemultiplier, &r_shadow_bouncegrid_dynamic_hitmodels,
    &r_shadow_bouncegrid_dynamic_lightradiusscale, &r_shadow_bouncegrid_dynamic_maxbounce,
    &r_shadow_bouncegrid_dynamic_maxphotons, &r_shadow_bouncegrid_dynamic_quality,
    &r_shadow_bouncegrid_dynamic_spacing, &r_shadow_bouncegrid_dynamic_updateinterval, &r_shadow_bouncegrid_dynamic_x,
    &r_shadow_bouncegrid_dynamic_y, &r_shadow_bouncegrid_dynamic_z, &r_shadow_bouncegrid_floatcolors,
    &r_shadow_bouncegrid_includedirectlighting, &r_shadow_bouncegrid_intensity,
    &r_shadow_bouncegrid_lightpathsize_conespread, &r_shadow_bouncegrid_lightpathsize_initial,
    &r_shadow_bouncegrid_normalizevectors, &r_shadow_bouncegrid_particlebounceintensity,
    &r_shadow_bouncegrid_particleintensity, &r_shadow_bouncegrid_rng_seed, &r_shadow_bouncegrid_rng_type,
    &r_shadow_bouncegrid_sortlightpaths, &r_shadow_bouncegrid_static,
    &r_shadow_bouncegrid_static_bounceminimumintensity, &r_shadow_bouncegrid_static_directionalshading,
    &r_shadow_bouncegrid_static_lightradiusscale, &r_shadow_bouncegrid_static_maxbounce,
    &r_shadow_bouncegrid_static_maxphotons, &r_shadow_bouncegrid_static_quality, &r_shadow_bouncegrid_static_spacing,
    &r_coronas, &r_coronas_occlusionsizescale, &r_coronas_occlusionquery, &r_editlights, &r_editlights_cursordistance,
    &r_editlights_cursorpushback, &r_editlights_cursorpushoff, &r_editlights_cursorgrid,
    &r_editlights_tolvalightsizescale, &r_editlights_drawproperties, &r_editlights_current_origin,
    &r_editlights_current_angles, &r_editlights_current_color, &r_editlights_current_radius,
    &r_editlights_current_corona, &r_editlights_current_coronasize, &r_editlights_current_style,
    &r_editlights_current_shadows, &r_editlights_current_cubemap, &r_editlights_current_ambient,
    &r_editlights_current_diffuse, &r_editlights_current_specular, &r_editlights_current_normalmode,
    &r_editlights_current_realtimemode,
};
