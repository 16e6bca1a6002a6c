// r_main_cvars.cpp - the renderer's own console variables.
#include "render/r_main_cvars.h"

#include "core/cvar.h"

// Defines the renderer's settings as records of flags, name, default text and description, and
// gathers their addresses in one table, r_main_cvars, so that they can be handled as a group.
// Defaults are text, which lets vectors such as "0 0 -1" take the same form as single numbers. All
// of it is constant-initialised, so records and table are ready before any dynamic initialiser
// runs. A new setting needs its definition, an entry in the table and a matching R_MAIN_NUMCVARS.
// The flags differ by purpose: CVAR_SAVE marks preferences, CVAR_READONLY marks reported state,
// and 0 is used for the rest.
constinit cvar_t gl_fogenable = {0, "gl_fogenable", "0", "draws fog with the fog variables below"};
constinit cvar_t gl_fogdensity = {0, "gl_fogdensity", "0.25", "thickness of the fog"};
// The three colour parts share the default 0.3, a dark neutral grey; unequal values tint the fog.
constinit cvar_t gl_fogred = {0, "gl_fogred", "0.3", "red part of the fog colour"};
constinit cvar_t gl_foggreen = {0, "gl_foggreen", "0.3", "green part of the fog colour"};
constinit cvar_t gl_fogblue = {0, "gl_fogblue", "0.3", "blue part of the fog colour"};
// Start and end both default to 0, an empty span, so a calculation that divides by their
// difference has to deal with that case first.
constinit cvar_t gl_fogstart = {0, "gl_fogstart", "0", "distance at which the fog begins"};
constinit cvar_t gl_fogend = {0, "gl_fogend", "0", "distance at which the fog is thickest"};
// Tied to fog being on, unlike r_farclip_base and r_farclip_world, whose descriptions carry no
// such condition.
constinit cvar_t gl_skyclip = {0, "gl_skyclip", "4608", "far distance of the view while fog is on"};
// This and r_damageblur are the amounts, and both default to 0. The r_motionblur_ settings below
// shape the blur but do not turn it on.
constinit cvar_t r_motionblur = {CVAR_SAVE, "r_motionblur", "0",
    "blends the previous frames into the view by this much when moving"};
constinit cvar_t r_damageblur = {CVAR_SAVE, "r_damageblur", "0",
    "blends the previous frames into the view by this much when hurt"};
// A smoothed speed drives the blur, not the momentary one; a larger value follows sudden changes
// sooner.
constinit cvar_t r_motionblur_averaging = {CVAR_SAVE, "r_motionblur_averaging", "0.1",
    "how fast the speed that drives the blur follows the real speed"};
constinit cvar_t r_motionblur_randomize = {CVAR_SAVE, "r_motionblur_randomize", "0.1",
    "random change of the blur amount from frame to frame"};
constinit cvar_t r_motionblur_minblur = {CVAR_SAVE, "r_motionblur_minblur", "0.5", "least blur while moving"};
constinit cvar_t r_motionblur_maxblur = {CVAR_SAVE, "r_motionblur_maxblur", "0.9", "most blur while moving"};
constinit cvar_t r_motionblur_velocityfactor = {CVAR_SAVE, "r_motionblur_velocityfactor", "1",
    "how much the player's speed adds to the blur"};
// With r_motionblur_velocityfactor_maxspeed this forms a ramp: 400 adds nothing, 800 adds the
// most, and 600 lies halfway. Keep the two apart so that the ramp has a width.
constinit cvar_t r_motionblur_velocityfactor_minspeed = {CVAR_SAVE, "r_motionblur_velocityfactor_minspeed", "400",
    "speed below which moving adds no blur"};
constinit cvar_t r_motionblur_velocityfactor_maxspeed = {CVAR_SAVE, "r_motionblur_velocityfactor_maxspeed", "800",
    "speed at which moving adds the most blur"};
constinit cvar_t r_motionblur_mousefactor = {CVAR_SAVE, "r_motionblur_mousefactor", "2",
    "how much turning the view adds to the blur"};
// The same kind of ramp for turning, here from 0 to 50, so by default even slow turning counts.
constinit cvar_t r_motionblur_mousefactor_minspeed = {CVAR_SAVE, "r_motionblur_mousefactor_minspeed", "0",
    "turning speed below which turning adds no blur"};
constinit cvar_t r_motionblur_mousefactor_maxspeed = {CVAR_SAVE, "r_motionblur_mousefactor_maxspeed", "50",
    "turning speed at which turning adds the most blur"};
// Off by default, so fullbright entities keep their light unless this is set.
constinit cvar_t r_equalize_entities_fullbright = {CVAR_SAVE, "r_equalize_entities_fullbright", "0",
    "lights fullbright entities evenly"};
constinit cvar_t r_equalize_entities_minambient = {CVAR_SAVE, "r_equalize_entities_minambient", "0.5",
    "least share of ambient light on evened entities"};
constinit cvar_t r_equalize_entities_by = {CVAR_SAVE, "r_equalize_entities_by", "0.7",
    "how far the light of evened entities is pulled to an even grey"};
// Doubles as a switch: 0 turns the pull toward grey off. The default 0.8 leaves it on, with the
// strength 0.7 from r_equalize_entities_by.
constinit cvar_t r_equalize_entities_to = {CVAR_SAVE, "r_equalize_entities_to", "0.8",
    "above 0: evened entities are pulled to an even grey"};
// The levels build on each other: 2 covers the world and adds the models.
constinit cvar_t r_depthfirst = {CVAR_SAVE, "r_depthfirst", "0",
    "draws depth before colour: 1 for the world, 2 for models too"};
// Depends on the device, so the finite far distance has to stay sensible even while this is 1.
constinit cvar_t r_useinfinitefarclip = {CVAR_SAVE, "r_useinfinitefarclip", "1",
    "projects the view with no far plane where the device allows"};
// The base part of the far distance; r_farclip_world adds to it once a map is there.
constinit cvar_t r_farclip_base = {0, "r_farclip_base", "65536", "far distance of the view without a map"};
// A factor, not a distance: a map of radius 4096 adds 8192, which on top of the base 65536 makes
// 73728.
constinit cvar_t r_farclip_world = {0, "r_farclip_world", "2", "far distance added per unit of the map's radius"};
// Has to stay above 0: a perspective projection with its near plane at the eye has no usable
// depth. Very small values cost depth precision far away.
constinit cvar_t r_nearclip = {0, "r_nearclip", "1", "distance from the eye of the near plane of the view"};
constinit cvar_t r_deformvertexes = {0, "r_deformvertexes", "1", "applies the vertex deformations of materials"};
constinit cvar_t r_transparent = {0, "r_transparent", "1", "draws transparent surfaces"};
// On by default, yet without effect until multisampling is on.
constinit cvar_t r_transparent_alphatocoverage = {0, "r_transparent_alphatocoverage", "1",
    "turns alpha-tested edges into coverage where multisampling is on"};
// Chooses which point of a surface is measured, while r_transparent_useplanardistance chooses how
// the distance is measured; the two combine freely.
constinit cvar_t r_transparent_sortsurfacesbynearest = {0, "r_transparent_sortsurfacesbynearest", "1",
    "sorts transparent surfaces by their nearest point instead of their centre"};
// Distance along the view is the same for all points of a plane facing the viewer, while distance
// from the eye grows toward the edges of the screen.
constinit cvar_t r_transparent_useplanardistance = {0, "r_transparent_useplanardistance", "0",
    "sorts transparent surfaces by distance along the view instead of from the eye"};
constinit cvar_t r_showoverdraw = {0, "r_showoverdraw", "0", "shows how often each pixel is drawn"};
// The value is an opacity, not a plain switch: 0.5 draws half-transparent boxes and 0 draws none.
constinit cvar_t r_showbboxes = {0, "r_showbboxes", "0",
    "shows the boxes of the server's entities, with this opacity"};
// Separate from r_showbboxes, so the boxes of the server and of the client game can be told apart
// by opacity.
constinit cvar_t r_showbboxes_client = {0, "r_showbboxes_client", "0",
    "shows the boxes of the client game's entities, with this opacity"};
// The value picks a colouring, not a strength; the description names 1 and 3.
constinit cvar_t r_showsurfaces = {0, "r_showsurfaces", "0",
    "draws each surface in a flat colour: 1 by surface, 3 by normal"};
// The value is a brightness, so fractions such as 0.2 give faint outlines.
constinit cvar_t r_showtris = {0, "r_showtris", "0", "outlines every triangle drawn, with this brightness"};
// The value is the length of the drawn vectors, so a useful setting depends on the size of the
// model.
constinit cvar_t r_shownormals = {0, "r_shownormals", "0",
    "draws the normal and tangent vectors of surfaces, this long"};
constinit cvar_t r_showlighting = {0, "r_showlighting", "0", "shows the area each light covers"};
constinit cvar_t r_showshadowvolumes = {0, "r_showshadowvolumes", "0", "shows the shadow volumes"};
// At 1 the brushes are drawn over the world and need the polygon offset below to win against walls
// in the same plane; at 2 the world is not drawn under them.
constinit cvar_t r_showcollisionbrushes = {0, "r_showcollisionbrushes", "0",
    "draws the collision brushes: 1 over the world, 2 in place of it"};
// In the usual polygon offset a negative factor pulls a surface toward the viewer, in proportion
// to its slope.
constinit cvar_t r_showcollisionbrushes_polygonfactor = {0, "r_showcollisionbrushes_polygonfactor", "-1",
    "polygon offset factor of the drawn collision brushes"};
// The constant part of the offset, added to the slope part; at 0 only the factor acts.
constinit cvar_t r_showcollisionbrushes_polygonoffset = {0, "r_showcollisionbrushes_polygonoffset", "0",
    "polygon offset of the drawn collision brushes"};
// One switch for the debug views as a group, not for a single one of them.
constinit cvar_t r_showdisabledepthtest = {0, "r_showdisabledepthtest", "0", "draws the debug views through walls"};
constinit cvar_t r_drawportals = {0, "r_drawportals", "0", "outlines the portals of the map"};
constinit cvar_t r_drawentities = {0, "r_drawentities", "1", "draws the entities"};
constinit cvar_t r_draw2d = {0, "r_draw2d", "1", "draws the 2D overlay (status bar, console, menus)"};
constinit cvar_t r_drawworld = {0, "r_drawworld", "1", "draws the map"};
// Master switch of the hiding test; the r_cullentities_trace_ settings below tune it and mean
// nothing while it is 0.
constinit cvar_t r_cullentities_trace = {0, "r_cullentities_trace", "1",
    "hides entities that traces show to be behind walls"};
constinit cvar_t r_cullentities_trace_entityocclusion = {0, "r_cullentities_trace_entityocclusion", "1",
    "lets brush entities hide what is behind them too"};
// Few traces a frame can miss a small visible part; r_cullentities_trace_delay makes up for it by
// letting several frames count.
constinit cvar_t r_cullentities_trace_samples = {0, "r_cullentities_trace_samples", "2",
    "traces per entity and frame for the hiding test"};
// Has its own count because temporary entities may not live long enough to gather results over
// many frames; the default -1 leaves them untested.
constinit cvar_t r_cullentities_trace_tempentitysamples = {0, "r_cullentities_trace_tempentitysamples", "-1",
    "traces per temporary entity for the hiding test; -1 tests none"};
// A share of the box, not a distance: 0.1 grows it by a tenth. A larger box hides less eagerly.
constinit cvar_t r_cullentities_trace_enlarge = {0, "r_cullentities_trace_enlarge", "0",
    "grows each entity's box by this share for the hiding test"};
// At 60 frames a second and 2 traces a frame, about 120 traces in a row have to fail before an
// entity disappears. Shorter delays hide sooner but risk flicker.
constinit cvar_t r_cullentities_trace_delay = {0, "r_cullentities_trace_delay", "1",
    "seconds an entity stays shown after its last visible trace"};
// Moving the start lets traces of later frames pass an edge that blocked earlier ones, and allows
// for the eye coming round a corner.
constinit cvar_t r_cullentities_trace_eyejitter = {0, "r_cullentities_trace_eyejitter", "16",
    "randomly moves the start of the hiding traces by up to this many units"};
constinit cvar_t r_sortentities = {0, "r_sortentities", "0", "sorts the entities by model before drawing them"};
constinit cvar_t r_drawviewmodel = {0, "r_drawviewmodel", "1", "draws the first-person weapon"};
constinit cvar_t r_drawexteriormodel = {0, "r_drawexteriormodel", "1",
    "draws the player's own body where it can be seen"};
constinit cvar_t r_speeds = {0, "r_speeds", "0", "displays rendering statistics and per-subsystem timings"};
// Takes effect at a renderer restart, so changing it does not alter textures that are already
// loaded.
constinit cvar_t r_fullbrights = {CVAR_SAVE, "r_fullbrights", "1",
    "enables glowing pixels in tolva textures (changes need r_restart to take effect)"};
// 1 is opaque and 0 invisible; values between them make water a transparent surface.
constinit cvar_t r_wateralpha = {CVAR_SAVE, "r_wateralpha", "1", "opacity of water surfaces"};
constinit cvar_t r_dynamic = {CVAR_SAVE, "r_dynamic", "1", "enables dynamic lights (light flashes)"};
// At 1 this is a fallback for maps without light data; at 2 it also replaces the light of maps
// that have some.
constinit cvar_t r_fakelight = {0, "r_fakelight", "0",
    "lights the map by the view direction: 1 where it has no light data, 2 always"};
constinit cvar_t r_fakelight_intensity = {0, "r_fakelight_intensity", "0.75",
    "brightness of the view-direction light"};
// Switches on the ambient, diffuse and pitch settings that follow; at 0 unlit entities are lit
// evenly and those are idle.
constinit cvar_t r_fullbright_directed = {0, "r_fullbright_directed", "0",
    "lights unlit entities from a fixed direction instead of evenly"};
// With ordinary ambient-plus-diffuse shading the defaults give 0.5 on a side turned away from the
// light and 0.5 + 0.75 = 1.25 on one that faces it.
constinit cvar_t r_fullbright_directed_ambient = {0, "r_fullbright_directed_ambient", "0.5",
    "ambient light of the directed fullbright light"};
constinit cvar_t r_fullbright_directed_diffuse = {0, "r_fullbright_directed_diffuse", "0.75",
    "diffuse light of the directed fullbright light"};
constinit cvar_t r_fullbright_directed_pitch = {0, "r_fullbright_directed_pitch", "20",
    "pitch from which the directed fullbright light comes"};
// At 1 the two pitches add up: a view pitch of 30 and the default 20 make 50, so the light follows
// the view.
constinit cvar_t r_fullbright_directed_pitch_relative = {0, "r_fullbright_directed_pitch_relative", "0",
    "adds the view pitch to the pitch of the directed fullbright light"};
constinit cvar_t r_fullbright = {0, "r_fullbright", "0", "makes the map and entities draw without lighting"};
// A mode, not a strength; the strength is r_shadows_darken. At 0 the other r_shadows_ settings
// have nothing to act on.
constinit cvar_t r_shadows = {CVAR_SAVE, "r_shadows", "0",
    "drops the models' shadows on the floor: 1 straight down, 2 away from the light"};
constinit cvar_t r_shadows_darken = {CVAR_SAVE, "r_shadows_darken", "0.5", "how dark the models' floor shadows are"};
// Order matters for the look: shadows drawn after the real-time lights darken those lights too.
constinit cvar_t r_shadows_drawafterrtlighting = {CVAR_SAVE, "r_shadows_drawafterrtlighting", "0",
    "draws the models' floor shadows after the real-time lights"};
constinit cvar_t r_shadows_castfrombmodels = {CVAR_SAVE, "r_shadows_castfrombmodels", "0",
    "lets brush entities drop floor shadows too"};
// A limit on reach: a model farther than this above the floor leaves no shadow there.
constinit cvar_t r_shadows_throwdistance = {CVAR_SAVE, "r_shadows_throwdistance", "500",
    "how far the models' floor shadows reach"};
// A vector written as three numbers in one text; the default points straight down the z axis.
constinit cvar_t r_shadows_throwdirection = {CVAR_SAVE, "r_shadows_throwdirection", "0 0 -1",
    "direction of the models' floor shadows"};
// Given in view space, so the centre moves with the viewer, not with the map.
constinit cvar_t r_shadows_focus = {CVAR_SAVE, "r_shadows_focus", "0 0 0",
    "point, in view space, on which the shadow map of the floor shadows centres"};
// Smaller values save memory and drawing time but give coarser shadow edges.
constinit cvar_t r_shadows_shadowmapscale = {CVAR_SAVE, "r_shadows_shadowmapscale", "0.25",
    "size of the floor-shadow map compared to the view"};
// Negative values stand for "use the default", which leaves 0 free as a real choice of no bias.
constinit cvar_t r_shadows_shadowmapbias = {CVAR_SAVE, "r_shadows_shadowmapbias", "-1",
    "depth bias of the floor-shadow map; below 0 the default"};
constinit cvar_t r_z1bsp_skymasking = {0, "r_z1bsp_skymasking", "1",
    "hides what lies behind the sky surfaces of maps of the first format"};
// Slope-dependent part, 0 by default, so brush entities are shifted by the constant part alone.
constinit cvar_t r_polygonoffset_submodel_factor = {0, "r_polygonoffset_submodel_factor", "0",
    "polygon offset factor of brush entities, against flickering on the walls they touch"};
// Positive, so brush entities are pushed away from the viewer and the wall they touch wins in a
// shared plane.
constinit cvar_t r_polygonoffset_submodel_offset = {0, "r_polygonoffset_submodel_offset", "14",
    "polygon offset of brush entities"};
constinit cvar_t r_polygonoffset_decals_factor = {0, "r_polygonoffset_decals_factor", "0",
    "polygon offset factor of decals"};
// The opposite sign of the brush entities' offset: decals are pulled toward the viewer so that
// they win over the surface they lie on.
constinit cvar_t r_polygonoffset_decals_offset = {0, "r_polygonoffset_decals_offset", "-14",
    "polygon offset of decals"};
// With density times distance d, the plain fog lets through e^-d and the squared one e^-(d*d): at
// 0.5 that is 0.61 against 0.78, at 2 it is 0.14 against 0.02. The squared form is clearer nearby
// and closes faster.
constinit cvar_t r_fog_exp2 = {0, "r_fog_exp2", "0", "uses a squared exponential fog instead of a plain one"};
// Pixels that nothing covers then match the fog, instead of showing as a hole behind fogged walls.
constinit cvar_t r_fog_clear = {0, "r_fog_clear", "1", "clears the screen to the fog colour"};
// Concerns fog set by the map or the game; the fog made from the gl_fog variables has its own
// switch, gl_fogenable.
constinit cvar_t r_drawfog = {CVAR_SAVE, "r_drawfog", "1", "draws fog where the map or the game sets it"};
// Written depth hides transparent surfaces drawn later behind it, so 2 relies on back-to-front
// order.
constinit cvar_t r_transparentdepthmasking = {CVAR_SAVE, "r_transparentdepthmasking", "0",
    "writes the depth of transparent surfaces: 1 where solid enough, 2 always"};
// With r_transparent_sortmaxdist this sets the range in which the sort tells distances apart; keep
// it below that one.
constinit cvar_t r_transparent_sortmindist = {CVAR_SAVE, "r_transparent_sortmindist", "0",
    "distance below which transparent surfaces are not sorted apart"};
constinit cvar_t r_transparent_sortmaxdist = {CVAR_SAVE, "r_transparent_sortmaxdist", "32768",
    "distance above which transparent surfaces are not sorted apart"};
// Spread evenly, 4096 steps over the default range of 32768 units are 8 units each; surfaces that
// fall into one step are not told apart by depth. More steps separate better but take more memory.
constinit cvar_t r_transparent_sortarraysize = {CVAR_SAVE, "r_transparent_sortarraysize", "4096",
    "number of depth steps of the transparent sort"};
// Independent of r_texture_dds_save: one reads the compressed files, the other writes them, so a
// first run can save and later runs load.
constinit cvar_t r_texture_dds_load = {CVAR_SAVE, "r_texture_dds_load", "0",
    "load compressed dds/ files instead of images"};
constinit cvar_t r_texture_dds_save = {CVAR_SAVE, "r_texture_dds_save", "0",
    "save compressed dds/ files of the images loaded"};
// Overwritten at every start, which is why it carries no save flag; a value typed in does not
// last.
constinit cvar_t r_textureunits = {0, "r_textureunits", "32", "texture units the renderer uses (set at every start)"};
// Read-only: it reports a state, and nothing is switched by it.
constinit cvar_t gl_combine = {CVAR_READONLY, "gl_combine", "1", "shows whether the texture-combine path is in use"};
// A wish, not a guarantee: the device has to support it.
constinit cvar_t r_usedepthtextures = {CVAR_SAVE, "r_usedepthtextures", "1",
    "reads depth from textures where the device allows"};
// Float channels hold values above 1, which 8-bit channels clip, at the price of more memory: four
// 8-bit channels take 4 bytes a pixel, 16-bit ones 8 and 32-bit ones 16.
constinit cvar_t r_viewfbo = {CVAR_SAVE, "r_viewfbo", "0",
    "renders the view into an off-screen target: 1 with 8 bits, 2 with 16-bit float, 3 with 32-bit float channels"};
// 1 is full resolution; smaller values trade sharpness for speed.
constinit cvar_t r_viewscale = {CVAR_SAVE, "r_viewscale", "1", "scale of the view's resolution"};
// Off by default; the five r_viewscale_fpsscaling_ settings below act only while this is on.
constinit cvar_t r_viewscale_fpsscaling = {CVAR_SAVE, "r_viewscale_fpsscaling", "0",
    "lowers the view's resolution when the frame rate drops"};
// The floor is one sixteenth, which keeps the scale from reaching 0 when the frame rate collapses.
constinit cvar_t r_viewscale_fpsscaling_min = {CVAR_SAVE, "r_viewscale_fpsscaling_min", "0.0625",
    "least view scale the frame-rate scaling goes to"};
// Higher values react harder to a missed target, which can make the scale swing back and forth.
constinit cvar_t r_viewscale_fpsscaling_multiply = {CVAR_SAVE, "r_viewscale_fpsscaling_multiply", "5",
    "how strongly the frame-rate scaling reacts"};
// Moving in steps of 0.01 keeps tiny frame-rate changes from altering the resolution all the time.
constinit cvar_t r_viewscale_fpsscaling_stepsize = {CVAR_SAVE, "r_viewscale_fpsscaling_stepsize", "0.01",
    "view scale steps of the frame-rate scaling"};
// At 1.00 the scale may cross its whole range in one frame; smaller values make the changes
// gradual.
constinit cvar_t r_viewscale_fpsscaling_stepmax = {CVAR_SAVE, "r_viewscale_fpsscaling_stepmax", "1.00",
    "largest change of the view scale in one frame"};
// Should lie below any frame-rate cap in force, or the target cannot be met and the scale keeps
// falling.
constinit cvar_t r_viewscale_fpsscaling_target = {CVAR_SAVE, "r_viewscale_fpsscaling_target", "70",
    "frame rate the frame-rate scaling aims for"};
constinit cvar_t r_glsl = {CVAR_READONLY, "r_glsl", "1", "shows whether the shader path is in use"};
// 1 keeps to maps that carry directions, while 2 applies the technique to the others as well.
constinit cvar_t r_glsl_deluxemapping = {CVAR_SAVE, "r_glsl_deluxemapping", "1",
    "uses the light directions of maps that carry them: 1 where present, 2 always"};
// Main switch: relief mapping, the step counts, the scale and the distance settings below refine
// this effect.
constinit cvar_t r_glsl_offsetmapping = {CVAR_SAVE, "r_glsl_offsetmapping", "0",
    "shifts textures by their height maps for depth"};
// More steps follow the height map more closely, and the cost grows with them for every pixel
// covered.
constinit cvar_t r_glsl_offsetmapping_steps = {CVAR_SAVE, "r_glsl_offsetmapping_steps", "2",
    "steps of the offset mapping"};
// Relief mapping has its own step counts, so r_glsl_offsetmapping_steps does not tune it.
constinit cvar_t r_glsl_offsetmapping_reliefmapping = {CVAR_SAVE, "r_glsl_offsetmapping_reliefmapping", "0",
    "uses relief mapping instead of plain offset mapping"};
constinit cvar_t r_glsl_offsetmapping_reliefmapping_steps = {
    CVAR_SAVE, "r_glsl_offsetmapping_reliefmapping_steps", "10",
    "steps of the relief mapping"};
// Refining works inside the coarse step where the surface was met. If each refining step halves
// that interval, 5 of them narrow it to 1/32, far finer than the 10 coarse steps alone.
constinit cvar_t r_glsl_offsetmapping_reliefmapping_refinesteps = {
    CVAR_SAVE, "r_glsl_offsetmapping_reliefmapping_refinesteps", "5",
    "refining steps of the relief mapping"};
// The depth in relation to the texture's size; large values make the surface swim at flat viewing
// angles.
constinit cvar_t r_glsl_offsetmapping_scale = {CVAR_SAVE, "r_glsl_offsetmapping_scale", "0.04",
    "depth of the offset mapping"};
constinit cvar_t r_glsl_offsetmapping_lod = {CVAR_SAVE, "r_glsl_offsetmapping_lod", "0",
    "weakens the offset mapping with distance"};
// Matters only with r_glsl_offsetmapping_lod on; at 32 units half of the effect is left.
constinit cvar_t r_glsl_offsetmapping_lod_distance = {CVAR_SAVE, "r_glsl_offsetmapping_lod_distance", "32",
    "distance at which the offset mapping has half its strength"};
// The user vectors below have no effect until this is on.
constinit cvar_t r_glsl_postprocess = {CVAR_SAVE, "r_glsl_postprocess", "0",
    "runs the post-processing shader over the view"};
// Four numbers in one text. Their meaning is up to the post-processing shader, so the default is
// all zero.
constinit cvar_t r_glsl_postprocess_uservec1 = {CVAR_SAVE, "r_glsl_postprocess_uservec1", "0 0 0 0",
    "first user vector handed to the post-processing shader"};
constinit cvar_t r_glsl_postprocess_uservec2 = {CVAR_SAVE, "r_glsl_postprocess_uservec2", "0 0 0 0",
    "second user vector handed to the post-processing shader"};
constinit cvar_t r_glsl_postprocess_uservec3 = {CVAR_SAVE, "r_glsl_postprocess_uservec3", "0 0 0 0",
    "third user vector handed to the post-processing shader"};
constinit cvar_t r_glsl_postprocess_uservec4 = {CVAR_SAVE, "r_glsl_postprocess_uservec4", "0 0 0 0",
    "fourth user vector handed to the post-processing shader"};
// Kept apart from the values, so a vector can be switched off and on again without losing its
// numbers. All four are on by default.
constinit cvar_t r_glsl_postprocess_uservec1_enable = {CVAR_SAVE, "r_glsl_postprocess_uservec1_enable", "1",
    "hands the first user vector to the post-processing shader"};
constinit cvar_t r_glsl_postprocess_uservec2_enable = {CVAR_SAVE, "r_glsl_postprocess_uservec2_enable", "1",
    "hands the second user vector to the post-processing shader"};
constinit cvar_t r_glsl_postprocess_uservec3_enable = {CVAR_SAVE, "r_glsl_postprocess_uservec3_enable", "1",
    "hands the third user vector to the post-processing shader"};
constinit cvar_t r_glsl_postprocess_uservec4_enable = {CVAR_SAVE, "r_glsl_postprocess_uservec4_enable", "1",
    "hands the fourth user vector to the post-processing shader"};
constinit cvar_t r_celshading = {CVAR_SAVE, "r_celshading", "0", "shades in flat bands instead of smoothly"};
constinit cvar_t r_celoutlines = {CVAR_SAVE, "r_celoutlines", "0", "draws dark outlines around models and walls"};
// Off by default, which leaves the r_water_ settings below idle.
constinit cvar_t r_water = {CVAR_SAVE, "r_water", "0", "draws reflecting and refracting water"};
constinit cvar_t r_water_cameraentitiesonly = {CVAR_SAVE, "r_water_cameraentitiesonly", "0",
    "draws camera surfaces only for entities that name a camera"};
// Applied to both axes, 0.5 turns 1920 x 1080 into 960 x 540, a quarter of the pixels for each
// water view.
constinit cvar_t r_water_resolutionmultiplier = {CVAR_SAVE, "r_water_resolutionmultiplier", "0.5",
    "resolution of the reflection and refraction views compared to the screen"};
constinit cvar_t r_water_clippingplanebias = {CVAR_SAVE, "r_water_clippingplanebias", "1",
    "moves the clip plane of the water views away from the surface by this much"};
// Separate from the reflection's amount, so the view into the water can be steadier than the
// mirror image on it.
constinit cvar_t r_water_refractdistort = {CVAR_SAVE, "r_water_refractdistort", "0.01",
    "how much the water's normal map distorts the refraction"};
constinit cvar_t r_water_reflectdistort = {CVAR_SAVE, "r_water_reflectdistort", "0.01",
    "how much the water's normal map distorts the reflection"};
// A bit mask: 1 for the scissor, 2 for culling, and 3 = 1 + 2 for both.
constinit cvar_t r_water_scissormode = {0, "r_water_scissormode", "3",
    "limits the water views to the water's screen area: 1 scissor, 2 culling, 3 both"};
// Water views draw the scene again, so leaving out costly lights there saves a good part of their
// price.
constinit cvar_t r_water_lowquality = {0, "r_water_lowquality", "0",
    "draws the water views without real-time lights and effects"};
constinit cvar_t r_water_hideplayer = {CVAR_SAVE, "r_water_hideplayer", "0",
    "hides the player's own body in the water views"};
constinit cvar_t r_water_fbo = {CVAR_SAVE, "r_water_fbo", "1", "renders the water views into off-screen targets"};
// Has its own switch beside r_lerpmodels, and unlike that one it is off by default.
constinit cvar_t r_lerpsprites = {CVAR_SAVE, "r_lerpsprites", "0", "enables animation smoothing on sprites"};
constinit cvar_t r_lerpmodels = {CVAR_SAVE, "r_lerpmodels", "1", "enables animation smoothing on models"};
constinit cvar_t r_lerplightstyles = {CVAR_SAVE, "r_lerplightstyles", "0",
    "enable animation smoothing on flickering lights"};
constinit cvar_t r_waterscroll = {CVAR_SAVE, "r_waterscroll", "1", "how much water surfaces ripple"};
// Off by default; the r_bloom_ settings below shape the glow but do not enable it.
constinit cvar_t r_bloom = {CVAR_SAVE, "r_bloom", "0", "adds a glow around bright areas"};
constinit cvar_t r_bloom_colorscale = {CVAR_SAVE, "r_bloom_colorscale", "1", "brightness of the glow"};
constinit cvar_t r_bloom_brighten = {CVAR_SAVE, "r_bloom_brighten", "2",
    "how much the glow brightens what it covers"};
constinit cvar_t r_bloom_blur = {CVAR_SAVE, "r_bloom_blur", "4",
    "width of the glow, in units of a 320-pixel wide screen"};
// The glow is blurred anyway, so a small image is enough; more pixels cost time in every blur
// pass.
constinit cvar_t r_bloom_resolution = {CVAR_SAVE, "r_bloom_resolution", "320",
    "horizontal resolution of the glow's image"};
// With 2, a brightness of 0.5 falls to 0.25 while 1 stays 1, so dim areas lose more than bright
// ones. 1 changes nothing.
constinit cvar_t r_bloom_colorexponent = {CVAR_SAVE, "r_bloom_colorexponent", "1",
    "raises the glow's colours to this power, which makes it stronger around the brightest areas"};
// A brightness of 0.125 or less ends at nothing, and 0.625 leaves 0.5. At 0 the whole view glows.
constinit cvar_t r_bloom_colorsubtract = {CVAR_SAVE, "r_bloom_colorsubtract", "0.125",
    "brightness taken away before the glow, so that only bright areas glow"};
constinit cvar_t r_bloom_scenebrightness = {CVAR_SAVE, "r_bloom_scenebrightness", "1",
    "brightness of the view under the glow"};
constinit cvar_t r_hdr_scenebrightness = {CVAR_SAVE, "r_hdr_scenebrightness", "1",
    "brightness of the view in the high-dynamic-range path"};
constinit cvar_t r_hdr_glowintensity = {CVAR_SAVE, "r_hdr_glowintensity", "1", "brightness of glow textures"};
// Turns on the adaptation that the settings below bound and pace.
constinit cvar_t r_hdr_irisadaptation = {CVAR_SAVE, "r_hdr_irisadaptation", "0",
    "adjusts the brightness of the view to the light around the eye"};
constinit cvar_t r_hdr_irisadaptation_multiplier = {CVAR_SAVE, "r_hdr_irisadaptation_multiplier", "2",
    "brightness the adaptation aims for"};
// Bounds the factor together with r_hdr_irisadaptation_maxvalue: by default the view is at most
// halved or made four times as bright. Keep this at or below the other.
constinit cvar_t r_hdr_irisadaptation_minvalue = {CVAR_SAVE, "r_hdr_irisadaptation_minvalue", "0.5",
    "least brightness factor of the adaptation"};
constinit cvar_t r_hdr_irisadaptation_maxvalue = {CVAR_SAVE, "r_hdr_irisadaptation_maxvalue", "4",
    "largest brightness factor of the adaptation"};
// State rather than preference: it holds the current factor, so it is not marked for saving. It
// begins at 1, which leaves the brightness unchanged.
constinit cvar_t r_hdr_irisadaptation_value = {0, "r_hdr_irisadaptation_value", "1",
    "the adaptation's current brightness factor"};
// Slower than the way down, as eyes take longer to get used to the dark: at a steady 0.1 a second
// the factor needs 10 seconds from 1 to 2, but at 0.5 only 2 seconds back.
constinit cvar_t r_hdr_irisadaptation_fade_up = {CVAR_SAVE, "r_hdr_irisadaptation_fade_up", "0.1",
    "how fast the adaptation brightens, per second"};
constinit cvar_t r_hdr_irisadaptation_fade_down = {CVAR_SAVE, "r_hdr_irisadaptation_fade_down", "0.5",
    "how fast the adaptation darkens, per second"};
// Sampling around the eye instead of at one point keeps a small step from changing the brightness
// abruptly.
constinit cvar_t r_hdr_irisadaptation_radius = {CVAR_SAVE, "r_hdr_irisadaptation_radius", "15",
    "distance around the eye over which the adaptation samples the light"};
// With weighting, a large triangle decides a shared vertex's normal more than a sliver beside it;
// without it both count the same.
constinit cvar_t r_smoothnormals_areaweighting = {0, "r_smoothnormals_areaweighting", "1",
    "weights the vertex normals and texture vectors of built meshes by the area of each triangle"};
constinit cvar_t developer_texturelogging = {0, "developer_texturelogging", "0",
    "produces a textures.log file containing names of skins and map textures the engine tried to load"};
constinit cvar_t gl_lightmaps = {0, "gl_lightmaps", "0", "draws the lightmaps alone, without textures"};
constinit cvar_t r_test = {0, "r_test", "0", "switch for renderer experiments"};
// Fewer draw calls lower the cost on the processor; the surfaces have to share a material to be
// joined.
constinit cvar_t r_batch_multidraw = {CVAR_SAVE, "r_batch_multidraw", "1",
    "draws runs of surfaces of one material in one call"};
// The default 0 lets surfaces of any size join a run.
constinit cvar_t r_batch_multidraw_mintriangles = {CVAR_SAVE, "r_batch_multidraw_mintriangles", "0",
    "least triangles of a surface drawn in the runs of one call"};
// A testing aid: it sends batches that do not need the per-frame arrays through them too, so
// expect it to be slower.
constinit cvar_t r_batch_debugdynamicvertexpath = {CVAR_SAVE, "r_batch_debugdynamicvertexpath", "0",
    "prepares every batch through the per-frame vertex arrays, to test them"};
// Moves the bone blending of vertices to the graphics card, which saves building the posed
// vertices for every frame.
constinit cvar_t r_glsl_skeletal = {CVAR_SAVE, "r_glsl_skeletal", "1",
    "render skeletal models faster using a gpu-skinning technique"};
// Values between 0 and 1 blend toward grey, so 0.5 is half as colourful.
constinit cvar_t r_glsl_saturation = {CVAR_SAVE, "r_glsl_saturation", "1",
    "colour saturation of the view: 0 grey, 1 normal"};
// Matters only while r_glsl_saturation is below 1.
constinit cvar_t r_glsl_saturation_redcompensate = {CVAR_SAVE, "r_glsl_saturation_redcompensate", "0",
    "keeps red areas red while the saturation is lowered"};
constinit cvar_t r_glsl_vertextextureblend_usebothalphas = {CVAR_SAVE, "r_glsl_vertextextureblend_usebothalphas", "0",
    "blends the layers of vertex-blended surfaces by both alpha values"};
constinit cvar_t r_framedatasize = {CVAR_SAVE, "r_framedatasize", "0.5",
    "size of renderer data cache used during one frame (for skeletal animation caching, light processing, etc)"};
// 4 megabytes are 4194304 bytes. The buffer grows as needed, so too small a value costs a
// reallocation, not missing geometry.
constinit cvar_t r_buffermegs_vertex = {CVAR_SAVE, "r_buffermegs_vertex", "4",
    "megabytes of each dynamic vertex buffer (grows as needed)"};
// An index takes 2 bytes here, so 1 megabyte holds 524288 of them, or 174762 triangles.
constinit cvar_t r_buffermegs_index16 = {CVAR_SAVE, "r_buffermegs_index16", "1",
    "megabytes of each dynamic 16-bit element buffer (grows as needed)"};
// At 4 bytes an index the same megabyte holds half as many: 262144, or 87381 triangles.
constinit cvar_t r_buffermegs_index32 = {CVAR_SAVE, "r_buffermegs_index32", "1",
    "megabytes of each dynamic 32-bit element buffer (grows as needed)"};
// A quarter megabyte is 262144 bytes; fractions are allowed because the value is not a whole
// count.
constinit cvar_t r_buffermegs_uniform = {CVAR_SAVE, "r_buffermegs_uniform", "0.25",
    "megabytes of each dynamic uniform buffer (grows as needed)"};
constinit cvar_t r_batch_dynamicbuffer = {CVAR_SAVE, "r_batch_dynamicbuffer", "0",
    "keeps the per-frame vertex arrays of batches in dynamic buffers"};

// The entries follow the order of the definitions above. One entry too many for R_MAIN_NUMCVARS
// does not compile, but one too few leaves a null pointer at the end, which a loop over the full
// count would run into. The pointers are constant while the variables they lead to stay
// changeable.
constinit cvar_t *const r_main_cvars[R_MAIN_NUMCVARS] = {
    &gl_fogenable, &gl_fogdensity, &gl_fogred, &gl_foggreen, &gl_fogblue, &gl_fogstart, &gl_fogend, &gl_skyclip,
    &r_motionblur, &r_damageblur, &r_motionblur_averaging, &r_motionblur_randomize, &r_motionblur_minblur,
    &r_motionblur_maxblur, &r_motionblur_velocityfactor, &r_motionblur_velocityfactor_minspeed,
    &r_motionblur_velocityfactor_maxspeed, &r_motionblur_mousefactor, &r_motionblur_mousefactor_minspeed,
    &r_motionblur_mousefactor_maxspeed, &r_equalize_entities_fullbright, &r_equalize_entities_minambient,
    &r_equalize_entities_by, &r_equalize_entities_to, &r_depthfirst, &r_useinfinitefarclip, &r_farclip_base,
    &r_farclip_world, &r_nearclip, &r_deformvertexes, &r_transparent, &r_transparent_alphatocoverage,
    &r_transparent_sortsurfacesbynearest, &r_transparent_useplanardistance, &r_showoverdraw, &r_showbboxes,
    &r_showbboxes_client, &r_showsurfaces, &r_showtris, &r_shownormals, &r_showlighting, &r_showshadowvolumes,
    &r_showcollisionbrushes, &r_showcollisionbrushes_polygonfactor, &r_showcollisionbrushes_polygonoffset,
    &r_showdisabledepthtest, &r_drawportals, &r_drawentities, &r_draw2d, &r_drawworld, &r_cullentities_trace,
    &r_cullentities_trace_entityocclusion, &r_cullentities_trace_samples, &r_cullentities_trace_tempentitysamples,
    &r_cullentities_trace_enlarge, &r_cullentities_trace_delay, &r_cullentities_trace_eyejitter, &r_sortentities,
    &r_drawviewmodel, &r_drawexteriormodel, &r_speeds, &r_fullbrights, &r_wateralpha, &r_dynamic, &r_fakelight,
    &r_fakelight_intensity, &r_fullbright_directed, &r_fullbright_directed_ambient, &r_fullbright_directed_diffuse,
    &r_fullbright_directed_pitch, &r_fullbright_directed_pitch_relative, &r_fullbright, &r_shadows, &r_shadows_darken,
    &r_shadows_drawafterrtlighting, &r_shadows_castfrombmodels, &r_shadows_throwdistance, &r_shadows_throwdirection,
    &r_shadows_focus, &r_shadows_shadowmapscale, &r_shadows_shadowmapbias, &r_z1bsp_skymasking,
    &r_polygonoffset_submodel_factor, &r_polygonoffset_submodel_offset, &r_polygonoffset_decals_factor,
    &r_polygonoffset_decals_offset, &r_fog_exp2, &r_fog_clear, &r_drawfog, &r_transparentdepthmasking,
    &r_transparent_sortmindist, &r_transparent_sortmaxdist, &r_transparent_sortarraysize, &r_texture_dds_load,
    &r_texture_dds_save, &r_textureunits, &gl_combine, &r_usedepthtextures, &r_viewfbo, &r_viewscale,
    &r_viewscale_fpsscaling, &r_viewscale_fpsscaling_min, &r_viewscale_fpsscaling_multiply,
    &r_viewscale_fpsscaling_stepsize, &r_viewscale_fpsscaling_stepmax, &r_viewscale_fpsscaling_target, &r_glsl,
    &r_glsl_deluxemapping, &r_glsl_offsetmapping, &r_glsl_offsetmapping_steps, &r_glsl_offsetmapping_reliefmapping,
    &r_glsl_offsetmapping_reliefmapping_steps, &r_glsl_offsetmapping_reliefmapping_refinesteps,
    &r_glsl_offsetmapping_scale, &r_glsl_offsetmapping_lod, &r_glsl_offsetmapping_lod_distance, &r_glsl_postprocess,
    &r_glsl_postprocess_uservec1, &r_glsl_postprocess_uservec2, &r_glsl_postprocess_uservec3,
    &r_glsl_postprocess_uservec4, &r_glsl_postprocess_uservec1_enable, &r_glsl_postprocess_uservec2_enable,
    &r_glsl_postprocess_uservec3_enable, &r_glsl_postprocess_uservec4_enable, &r_celshading, &r_celoutlines, &r_water,
    &r_water_cameraentitiesonly, &r_water_resolutionmultiplier, &r_water_clippingplanebias, &r_water_refractdistort,
    &r_water_reflectdistort, &r_water_scissormode, &r_water_lowquality, &r_water_hideplayer, &r_water_fbo,
    &r_lerpsprites, &r_lerpmodels, &r_lerplightstyles, &r_waterscroll, &r_bloom, &r_bloom_colorscale,
    &r_bloom_brighten, &r_bloom_blur, &r_bloom_resolution, &r_bloom_colorexponent, &r_bloom_colorsubtract,
    &r_bloom_scenebrightness, &r_hdr_scenebrightness, &r_hdr_glowintensity, &r_hdr_irisadaptation,
    &r_hdr_irisadaptation_multiplier, &r_hdr_irisadaptation_minvalue, &r_hdr_irisadaptation_maxvalue,
    &r_hdr_irisadaptation_value, &r_hdr_irisadaptation_fade_up, &r_hdr_irisadaptation_fade_down,
    &r_hdr_irisadaptation_radius, &r_smoothnormals_areaweighting, &developer_texturelogging, &gl_lightmaps, &r_test,
    &r_batch_multidraw, &r_batch_multidraw_mintriangles, &r_batch_debugdynamicvertexpath, &r_glsl_skeletal,
    &r_glsl_saturation, &r_glsl_saturation_redcompensate, &r_glsl_vertextextureblend_usebothalphas, &r_framedatasize,
    &r_buffermegs_vertex, &r_buffermegs_index16, &r_buffermegs_index32, &r_buffermegs_uniform, &r_batch_dynamicbuffer,
};
