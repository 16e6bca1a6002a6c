// The renderer's console variables: the main module's in the fog edition
// and the others, the shadow module's 119, the sky's four and the world
// surfaces' six, each with its default and its saved or read-only flag as
// listed here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/cmd.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_sky.h"

namespace {

// One variable a line: name, quoted default, then S (saved) or R (read-only).
const char *const r_cvars_main = R"(gl_fogenable "0"
gl_fogdensity "0.25"
gl_fogred "0.3"
gl_foggreen "0.3"
gl_fogblue "0.3"
gl_fogstart "0"
gl_fogend "0"
gl_skyclip "4608"
r_motionblur "0" S
r_damageblur "0" S
r_motionblur_averaging "0.1" S
r_motionblur_randomize "0.1" S
r_motionblur_minblur "0.5" S
r_motionblur_maxblur "0.9" S
r_motionblur_velocityfactor "1" S
r_motionblur_velocityfactor_minspeed "400" S
r_motionblur_velocityfactor_maxspeed "800" S
r_motionblur_mousefactor "2" S
r_motionblur_mousefactor_minspeed "0" S
r_motionblur_mousefactor_maxspeed "50" S
r_equalize_entities_fullbright "0" S
r_equalize_entities_minambient "0.5" S
r_equalize_entities_by "0.7" S
r_equalize_entities_to "0.8" S
r_depthfirst "0" S
r_useinfinitefarclip "1" S
r_farclip_base "65536"
r_farclip_world "2"
r_nearclip "1"
r_deformvertexes "1"
r_transparent "1"
r_transparent_alphatocoverage "1"
r_transparent_sortsurfacesbynearest "1"
r_transparent_useplanardistance "0"
r_showoverdraw "0"
r_showbboxes "0"
r_showbboxes_client "0"
r_showsurfaces "0"
r_showtris "0"
r_shownormals "0"
r_showlighting "0"
r_showshadowvolumes "0"
r_showcollisionbrushes "0"
r_showcollisionbrushes_polygonfactor "-1"
r_showcollisionbrushes_polygonoffset "0"
r_showdisabledepthtest "0"
r_drawportals "0"
r_drawentities "1"
r_draw2d "1"
r_drawworld "1"
r_cullentities_trace "1"
r_cullentities_trace_entityocclusion "1"
r_cullentities_trace_samples "2"
r_cullentities_trace_tempentitysamples "-1"
r_cullentities_trace_enlarge "0"
r_cullentities_trace_delay "1"
r_cullentities_trace_eyejitter "16"
r_sortentities "0"
r_drawviewmodel "1"
r_drawexteriormodel "1"
r_speeds "0"
r_fullbrights "1" S
r_wateralpha "1" S
r_dynamic "1" S
r_fakelight "0"
r_fakelight_intensity "0.75"
r_fullbright_directed "0"
r_fullbright_directed_ambient "0.5"
r_fullbright_directed_diffuse "0.75"
r_fullbright_directed_pitch "20"
r_fullbright_directed_pitch_relative "0"
r_fullbright "0"
r_shadows "0" S
r_shadows_darken "0.5" S
r_shadows_drawafterrtlighting "0" S
r_shadows_castfrombmodels "0" S
r_shadows_throwdistance "500" S
r_shadows_throwdirection "0 0 -1" S
r_shadows_focus "0 0 0" S
r_shadows_shadowmapscale "0.25" S
r_shadows_shadowmapbias "-1" S
r_z1bsp_skymasking "1"
r_polygonoffset_submodel_factor "0"
r_polygonoffset_submodel_offset "14"
r_polygonoffset_decals_factor "0"
r_polygonoffset_decals_offset "-14"
r_fog_exp2 "0"
r_fog_clear "1"
r_drawfog "1" S
r_transparentdepthmasking "0" S
r_transparent_sortmindist "0" S
r_transparent_sortmaxdist "32768" S
r_transparent_sortarraysize "4096" S
r_texture_dds_load "0" S
r_texture_dds_save "0" S
r_textureunits "32"
gl_combine "1" R
r_usedepthtextures "1" S
r_viewfbo "0" S
r_viewscale "1" S
r_viewscale_fpsscaling "0" S
r_viewscale_fpsscaling_min "0.0625" S
r_viewscale_fpsscaling_multiply "5" S
r_viewscale_fpsscaling_stepsize "0.01" S
r_viewscale_fpsscaling_stepmax "1.00" S
r_viewscale_fpsscaling_target "70" S
r_glsl "1" R
r_glsl_deluxemapping "1" S
r_glsl_offsetmapping "0" S
r_glsl_offsetmapping_steps "2" S
r_glsl_offsetmapping_reliefmapping "0" S
r_glsl_offsetmapping_reliefmapping_steps "10" S
r_glsl_offsetmapping_reliefmapping_refinesteps "5" S
r_glsl_offsetmapping_scale "0.04" S
r_glsl_offsetmapping_lod "0" S
r_glsl_offsetmapping_lod_distance "32" S
r_glsl_postprocess "0" S
r_glsl_postprocess_uservec1 "0 0 0 0" S
r_glsl_postprocess_uservec2 "0 0 0 0" S
r_glsl_postprocess_uservec3 "0 0 0 0" S
r_glsl_postprocess_uservec4 "0 0 0 0" S
r_glsl_postprocess_uservec1_enable "1" S
r_glsl_postprocess_uservec2_enable "1" S
r_glsl_postprocess_uservec3_enable "1" S
r_glsl_postprocess_uservec4_enable "1" S
r_celshading "0" S
r_celoutlines "0" S
r_water "0" S
r_water_cameraentitiesonly "0" S
r_water_resolutionmultiplier "0.5" S
r_water_clippingplanebias "1" S
r_water_refractdistort "0.01" S
r_water_reflectdistort "0.01" S
r_water_scissormode "3"
r_water_lowquality "0"
r_water_hideplayer "0" S
r_water_fbo "1" S
r_lerpsprites "0" S
r_lerpmodels "1" S
r_lerplightstyles "0" S
r_waterscroll "1" S
r_bloom "0" S
r_bloom_colorscale "1" S
r_bloom_brighten "2" S
r_bloom_blur "4" S
r_bloom_resolution "320" S
r_bloom_colorexponent "1" S
r_bloom_colorsubtract "0.125" S
r_bloom_scenebrightness "1" S
r_hdr_scenebrightness "1" S
r_hdr_glowintensity "1" S
r_hdr_irisadaptation "0" S
r_hdr_irisadaptation_multiplier "2" S
r_hdr_irisadaptation_minvalue "0.5" S
r_hdr_irisadaptation_maxvalue "4" S
r_hdr_irisadaptation_value "1"
r_hdr_irisadaptation_fade_up "0.1" S
r_hdr_irisadaptation_fade_down "0.5" S
r_hdr_irisadaptation_radius "15" S
r_smoothnormals_areaweighting "1"
developer_texturelogging "0"
gl_lightmaps "0"
r_test "0"
r_batch_multidraw "1" S
r_batch_multidraw_mintriangles "0" S
r_batch_debugdynamicvertexpath "0" S
r_glsl_skeletal "1" S
r_glsl_saturation "1" S
r_glsl_saturation_redcompensate "0" S
r_glsl_vertextextureblend_usebothalphas "0" S
r_framedatasize "0.5" S
r_buffermegs_vertex "4" S
r_buffermegs_index16 "1" S
r_buffermegs_index32 "1" S
r_buffermegs_uniform "0.25" S
r_batch_dynamicbuffer "0" S)";
// The text starts right after the opening bracket because a newline there would be read as an
// empty first row, counted as a variable and reported as missing. The rows can stand in any order,
// as each is looked up by name, but their number has to equal R_SHADOW_NUMCVARS.
const char *const r_cvars_shadow = R"(r_shadow_bumpscale_basetexture "0"
r_shadow_bumpscale_bumpmap "4"
r_shadow_usenormalmap "1" S
r_shadow_gloss "1" S
r_shadow_gloss2intensity "0.125"
r_shadow_glossintensity "1"
r_shadow_glossexponent "32"
r_shadow_gloss2exponent "32"
r_shadow_glossexact "0"
r_shadow_lightattenuationdividebias "1"
r_shadow_lightattenuationlinearscale "2"
r_shadow_lightintensityscale "1"
r_shadow_lightradiusscale "1"
r_shadow_texture3d "1"
r_shadow_realtime_dlight "1" S
r_shadow_realtime_dlight_shadows "1" S
r_shadow_realtime_world "0" S
r_shadow_realtime_world_lightmaps "0" S
r_shadow_realtime_world_shadows "1" S
r_shadow_realtime_world_importlightentitiesfrommap "1"
r_shadow_debuglight "-1"
gl_flashblend "0" S
r_shadow_usebihculling "1"
r_shadow_realtime_dlight_svbspculling "0"
r_shadow_realtime_dlight_portalculling "0"
r_shadow_realtime_world_compile "1"
r_shadow_realtime_world_compileshadow "1"
r_shadow_realtime_world_compilesvbsp "1"
r_shadow_realtime_world_compileportalculling "1"
r_shadow_sortsurfaces "1"
r_shadow_scissor "1"
r_shadow_culllights_pvs "1" S
r_shadow_culllights_trace "1" S
r_shadow_culllights_trace_eyejitter "16" S
r_shadow_culllights_trace_enlarge "0.1" S
r_shadow_culllights_trace_samples "16" S
r_shadow_culllights_trace_tempsamples "16" S
r_shadow_culllights_trace_delay "1" S
r_shadow_projectdistance "0"
r_shadow_frontsidecasting "1"
r_shadow_polygonfactor "0"
r_shadow_polygonoffset "1"
gl_ext_separatestencil "1"
gl_ext_stenciltwoside "1"
r_shadow_shadowmapping "1" S
r_shadow_shadowmapping_vsdct "1" S
r_shadow_shadowmapping_filterquality "-1" S
r_shadow_shadowmapping_useshadowsampler "1" S
r_shadow_shadowmapping_depthbits "24" S
r_shadow_shadowmapping_precision "1" S
r_shadow_shadowmapping_maxsize "512" S
r_shadow_shadowmapping_minsize "32" S
r_shadow_shadowmapping_texturesize "8192" S
r_shadow_shadowmapping_bordersize "5" S
r_shadow_shadowmapping_nearclip "1" S
r_shadow_shadowmapping_bias "0.03" S
r_shadow_shadowmapping_polygonfactor "2" S
r_shadow_shadowmapping_polygonoffset "0" S
r_shadow_deferred "0" S
r_shadow_bouncegrid "0" S
r_shadow_bouncegrid_blur "0" S
r_shadow_bouncegrid_bounceanglediffuse "0" S
r_shadow_bouncegrid_dynamic_bounceminimumintensity "0.05" S
r_shadow_bouncegrid_dynamic_culllightpaths "1" S
r_shadow_bouncegrid_dynamic_directionalshading "0" S
r_shadow_bouncegrid_dynamic_dlightparticlemultiplier "1" S
r_shadow_bouncegrid_dynamic_hitmodels "0" S
r_shadow_bouncegrid_dynamic_lightradiusscale "2" S
r_shadow_bouncegrid_dynamic_maxbounce "2" S
r_shadow_bouncegrid_dynamic_maxphotons "25000" S
r_shadow_bouncegrid_dynamic_quality "1" S
r_shadow_bouncegrid_dynamic_spacing "64" S
r_shadow_bouncegrid_dynamic_updateinterval "0" S
r_shadow_bouncegrid_dynamic_x "64" S
r_shadow_bouncegrid_dynamic_y "64" S
r_shadow_bouncegrid_dynamic_z "32" S
r_shadow_bouncegrid_floatcolors "1" S
r_shadow_bouncegrid_includedirectlighting "0" S
r_shadow_bouncegrid_intensity "4" S
r_shadow_bouncegrid_lightpathsize_conespread "0.015625" S
r_shadow_bouncegrid_lightpathsize_initial "0.5" S
r_shadow_bouncegrid_normalizevectors "1" S
r_shadow_bouncegrid_particlebounceintensity "2" S
r_shadow_bouncegrid_particleintensity "0.25" S
r_shadow_bouncegrid_rng_seed "0" S
r_shadow_bouncegrid_rng_type "0" S
r_shadow_bouncegrid_sortlightpaths "1" S
r_shadow_bouncegrid_static "1" S
r_shadow_bouncegrid_static_bounceminimumintensity "0.01" S
r_shadow_bouncegrid_static_directionalshading "1" S
r_shadow_bouncegrid_static_lightradiusscale "2" S
r_shadow_bouncegrid_static_maxbounce "5" S
r_shadow_bouncegrid_static_maxphotons "250000" S
r_shadow_bouncegrid_static_quality "16" S
r_shadow_bouncegrid_static_spacing "64" S
r_coronas "0" S
r_coronas_occlusionsizescale "0.1" S
r_coronas_occlusionquery "0" S
r_editlights "0"
r_editlights_cursordistance "1024"
r_editlights_cursorpushback "0"
r_editlights_cursorpushoff "4"
r_editlights_cursorgrid "4"
r_editlights_tolvalightsizescale "1" S
r_editlights_drawproperties "1"
r_editlights_current_origin "0 0 0"
r_editlights_current_angles "0 0 0"
r_editlights_current_color "1 1 1"
r_editlights_current_radius "0"
r_editlights_current_corona "0"
r_editlights_current_coronasize "0"
r_editlights_current_style "0"
r_editlights_current_shadows "0"
r_editlights_current_cubemap "0"
r_editlights_current_ambient "0"
r_editlights_current_diffuse "1"
r_editlights_current_specular "1"
r_editlights_current_normalmode "0"
r_editlights_current_realtimemode "0")";
// Compared without a row count, so a row dropped from this list would go unnoticed; a new sky
// variable has to be added here to be checked.
const char *const r_cvars_sky = R"(r_sky "1" S
r_skyscroll1 "1" S
r_skyscroll2 "2" S
r_sky_scissor "1")";
// Same row format as the lists above. None of these rows has a flag, so a variable here that gains
// the saved or read-only flag is reported as differing.
const char *const r_cvars_worldsurfaces = R"(r_ambient "0"
r_lockpvs "0"
r_lockvisibility "0"
r_useportalculling "2"
r_usesurfaceculling "1"
r_z3bsp_renderskydepth "0")";

// The listed variables that differ from the registered ones, one line each; "" when all match.
std::string R_Cvars_Compare(const char *listing)
{
    // Walks the listing and not the registered variables, so it cannot report a variable that is
    // registered but not listed.
    std::istringstream in(listing);
    std::string line, differences;
    while (std::getline(in, line)) {
        // The first two quotes bound the default, which may itself hold spaces, as in "0 0 -1".
        // For the row r_sky "1" S, q1 is 6 and q2 is 8, giving the name r_sky, the default 1 and
        // the flag text " S". Each row needs exactly one space before the first quote, since the
        // name is cut at q1 - 1.
        const std::size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
        const std::string name = line.substr(0, q1 - 1), def = line.substr(q1 + 1, q2 - q1 - 1);
        // Keeps the space in front of the letter, which is why the tests below look for " S" and "
        // R". A row that ends at its second quote gives an empty string, meaning neither flag.
        const std::string flag = line.substr(q2 + 1);
        const cvar_t *var = Cvar_FindVar(name.c_str());
        // Goes on to the next row after noting the name, so one run lists all the missing
        // variables and the checks below never see a null pointer.
        if (!var) {
            differences += name + " missing\n";
            continue;
        }
        // Any other ending, such as a trailing space or two letters, falls through to 0 and asks
        // for a variable with neither flag.
        const std::uint32_t want = flag == " S" ? CVAR_SAVE : flag == " R" ? CVAR_READONLY : 0;
        // Compares text, not numbers: a default of "1.00" does not match "1". Both the default and
        // the current string must match, so a variable changed since its registration is reported
        // too. Flags other than saved and read-only are masked out and may be set freely, and a
        // missing or empty description counts as a difference.
        if (def != var->defstring || def != var->string || (var->flags & (CVAR_SAVE | CVAR_READONLY)) != want ||
            !var->description || !*var->description)
            differences += line + " differs\n";
    }
    return differences;
}

// Gives each test initialised memory and command systems with no renderer variables registered by
// the fixture itself; the test picks the edition and calls the registration it wants to examine.
class RendererVariables : public testing::Test {
protected:
    void SetUp() override
    {
        // Memory comes up before the commands, and both before a test body registers anything.
        Memory_Init();
        Cmd_Init();
        // The tests assign game_edition directly, and TearDown puts this value back so that the
        // choice does not carry over into later tests.
        savededition = game_edition;
    }
    void TearDown() override { game_edition = savededition; }
    // Counts rows the way R_Cvars_Compare reads them, one per getline. A blank row would count,
    // but a newline at the very end would not add one.
    static int Count(const char *listing)
    {
        std::istringstream in(listing);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            ++n;
        return n;
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so its lifetime
    // spans the whole test.
    enginestate_guard_t engine_state;
    int savededition = 0;
};

TEST_F(RendererVariables, TheFogEditionRegistersEveryMainVariable)
{
    // Set before the registration, which looks at the edition to decide on the fog variables and
    // on the value of r_fullbrights.
    game_edition = GAME_LIGHTINGMOD;
    R_Main_RegisterVariables();
    // Must come after the registration, which would otherwise set the value again. Without it the
    // current string would not match the listed "1" and the row would be reported.
    Cvar_SetValueQuick(&r_fullbrights, 1);     // the edition turns it off; compared at its default here
    // The comparison cannot notice a row lost from the listing, so the length is pinned
    // separately.
    EXPECT_EQ(Count(r_cvars_main), 176);
    EXPECT_EQ(R_Cvars_Compare(r_cvars_main), "");
}

TEST_F(RendererVariables, OtherEditionsLeaveTheFogFamilyOut)
{
    // The edition is left as SetUp found it, so this test relies on the starting edition being one
    // that has no fog variables and keeps r_fullbrights at 1.
    R_Main_RegisterVariables();
    for (const char *name : {"gl_fogenable", "gl_fogdensity", "gl_fogred", "gl_foggreen", "gl_fogblue", "gl_fogstart",
                             "gl_fogend", "gl_skyclip"})
        EXPECT_EQ(Cvar_FindVar(name), nullptr) << name;
    // The variable objects exist even when unregistered, and code may read them directly. They
    // must then read as 0: gl_skyclip shows this best, as its listed default is 4608.
    EXPECT_EQ(gl_fogenable.value, 0);
    EXPECT_EQ(gl_skyclip.value, 0);
    // Cuts the eight fog rows off the front, leaving 168 of the 176. This depends on those rows
    // standing together at the top of the list, directly before r_motionblur; the space in the
    // search text makes it match that whole name and not a longer one.
    const std::string listing = std::string(r_cvars_main).substr(std::string(r_cvars_main).find("r_motionblur "));
    EXPECT_EQ(R_Cvars_Compare(listing.c_str()), "");
}

TEST_F(RendererVariables, TwoEditionsTurnFullbrightsOff)
{
    // The two editions expected to give 0 are set between two that keep the default of 1, so a
    // value carried over from the pass before would show up.
    const struct { int edition; int fullbrights; } cases[] = {
        {GAME_NORMAL, 1}, {GAME_LIGHTINGMOD, 0}, {GAME_BARETEXTURES, 0}, {GAME_SOLVAINE, 1},
    };
    for (const auto &c : cases) {
        // Each pass has its own guard and initialises memory and commands again, so every edition
        // registers its variables from a fresh start. The guard is declared first and is destroyed
        // at the end of the pass, before the next one begins.
        enginestate_guard_t guard;
        Memory_Init();
        Cmd_Init();
        game_edition = c.edition;
        R_Main_RegisterVariables();
        // Read straight after the registration, with nothing in between, because the registration
        // itself is what applies the edition's choice.
        EXPECT_EQ(r_fullbrights.integer, c.fullbrights) << c.edition;
    }
}

TEST_F(RendererVariables, ShadowSkyAndWorldSurfaceVariables)
{
    // The three modules register separate lists, and all of them run before the first comparison.
    // R_Main_RegisterVariables is not called, so no main variable is compared here.
    R_Shadow_InitModule();
    R_Sky_Init();
    R_WorldSurfaces_Init();
    // Ties the listing to the module's own constant: adding a shadow variable means changing both
    // the constant and the list.
    EXPECT_EQ(Count(r_cvars_shadow), R_SHADOW_NUMCVARS);
    EXPECT_EQ(R_Cvars_Compare(r_cvars_shadow), "");
    EXPECT_EQ(R_Cvars_Compare(r_cvars_sky), "");
    EXPECT_EQ(R_Cvars_Compare(r_cvars_worldsurfaces), "");
    // The initialisation has to provide these two console commands besides the variables.
    for (const char *name : {"r_replacemaptexture", "r_listmaptextures"})
        EXPECT_TRUE(Cmd_Exists(name)) << name;
    // The texts this system keeps from elsewhere.
    EXPECT_STREQ(r_sky.description, "enables sky rendering (black otherwise)");
    // R_Cvars_Compare only asks that a description is not empty, so the exact wording of these few
    // is checked one by one.
    EXPECT_STREQ(r_ambient.description, "brightens map, value is 0-128");
    EXPECT_STREQ(r_shadow_lightattenuationlinearscale.description, "changes attenuation texture generation");
    // This one belongs to the main list, which this test does not register; the text is read from
    // the variable object itself.
    EXPECT_STREQ(r_framedatasize.description, "size of renderer data cache used during one frame (for skeletal "
                                              "animation caching, light processing, etc)");
}

}  // namespace
