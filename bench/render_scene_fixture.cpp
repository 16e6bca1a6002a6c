// render_scene_fixture.cpp - see render_scene_fixture.h.
#include "render_scene_fixture.h"

#include <unistd.h>

#include <fstream>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_modelsurfaces.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_volume.h"
#include "render/r_skinframe.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"

// Brings up just enough of the renderer on an offscreen GL context for benchmarks to draw, and
// takes it down again. Most of what it sets up is global (vid, r_refdef, cls, the memory pools),
// so the destructor puts that state back by hand, and only when ok is set. Images from WriteTGA
// land in the directory that the constructor adds to the search path. View sets up and clears a
// frame before a scene is drawn, BareFullScreenQuad draws the baseline, and BenchScene_Report
// turns both timings into counters.
benchscene_t::benchscene_t(int w, int h) : width(w), height(h)
{
    // The destructor does not undo this, so a later scene in the same process must not run it
    // again.
    if (!zone_pool)
        Memory_Init();
    Cmd_Init();
    // Taken before the registrations below, so that the restore in the destructor also covers
    // them.
    Cvar_SaveInitState();
    for (cvar_t *var : gl_backend_variables)
        Cvar_RegisterVariable(var);
    for (cvar_t *var : {&r_buffermegs_vertex, &r_buffermegs_index16, &r_buffermegs_index32, &r_buffermegs_uniform})
        Cvar_RegisterVariable(var);
    std::string error;
    ok = GLContext_Open(width, height, &window, &context, &error);
    // From here the destructor has only the cvars to restore; callers must check ok before
    // drawing.
    if (!ok)
        return;
    // vid is global and its size is overwritten below; the destructor copies this back.
    savedvid = vid;
    GLContext_SetRenderPath(RP_GL20);
    vid.width = width;
    vid.height = height;
    // Only a file system that was wholly absent is set up here, and only then does the destructor
    // clear the search path and free the pool.
    ownsfilesystem = !fs_searchpaths && !fs_mempool;
    if (ownsfilesystem)
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // The process id keeps benchmarks running at the same time out of each other's files.
    root = std::filesystem::temp_directory_path() / ("tolva_bench_scene_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "base");
    FS_AddGameDirectory((root / "base/").string().c_str());
    R_Main_RegisterVariables();
    for (cvar_t *var : {&r_novis, &r_trippy, &r_shadow_gloss, &r_shadow_glossintensity, &r_shadow_gloss2intensity,
                        &r_shadow_glossexponent, &r_shadow_gloss2exponent, &r_shadow_bumpscale_basetexture,
                        &r_shadow_bumpscale_bumpmap, &r_mipnormalmaps, &developer, &developer_loading,
                        &r_texture_dds_load, &r_texture_dds_save})
        Cvar_RegisterVariable(var);
    cls.state = CA_DISCONNECTED;
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    R_Shader_InitBuiltinTexts();
    R_GLSL_ResetPermutations();
    gl_backend_start();
    TextureModule_Start(RP_GL20);
    TextureModule_MakeBuiltins();
    R_SkinFrame_ResetStore();
    worldmodel.numskins = 1;
    worldmodel.num_surfaces = 1;
    world.model = &worldmodel;
    std::fill_n(world.fullbright_colour, 3, 1.0f);
    // These are raw pointers to members of this object, so the scene must outlive any drawing and
    // the destructor has to null them.
    r_refdef.scene.world_entity = &world;
    r_refdef.scene.world_model = &worldmodel;
    r_refdef.view.brightness = 1;
}

benchscene_t::~benchscene_t()
{
    if (ok) {
        r_refdef.scene.world_entity = nullptr;
        r_refdef.scene.world_model = nullptr;
        // Textures, shaders and backend objects go while the context is still open, since GL calls
        // need a current one. The pools follow, and the context closes after them.
        R_SkinFrame_FreeStore();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        gl_backend_shutdown();
        // Scratch that lives in the renderer's pool, forgotten with it, so a
        // benchmark run again does not write to freed memory.
        R_Model_ForgetSurfaceList();
        R_Shadow_ClearVolumeState();
        Mem_FreePool(&r_main_mempool);
        Mem_FreePool(&cls.long_term_pool);
        GLContext_Close(window, context);
        vid = savedvid;
        gl_entry = {};
        if (ownsfilesystem) {
            FS_ClearSearchPath();
            Mem_FreePool(&fs_mempool);
        }
        std::filesystem::remove_all(root);
    }
    // Outside the test of ok, because the constructor saves the cvar state before opening the
    // context can fail.
    Cvar_RestoreInitState();
}

void benchscene_t::WriteTGA(const std::string &name, int w, int h, std::uint32_t bgra) const
{
    // An 18-byte TGA header: type 2 is uncompressed true colour, the sizes are little-endian
    // 16-bit (a width of 300 is stored as 44, 1), and 0x28 means 8 alpha bits with the top row
    // first.
    std::string bytes(18, '\0');
    bytes[2] = 2;
    bytes[12] = char(w);
    bytes[13] = char(w >> 8);
    bytes[14] = char(h);
    bytes[15] = char(h >> 8);
    bytes[16] = 32;
    bytes[17] = 0x28;
    // The low byte goes first, which is TGA's blue, green, red, alpha order: 0xff0000ff is written
    // as ff 00 00 ff, an opaque blue.
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 4; ++c)
            bytes.push_back(char(bgra >> (8 * c)));
    const std::filesystem::path path = root / "base" / (name + ".tga");
    // The name may hold subdirectories, and opening an ofstream does not create them.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void benchscene_t::View() const
{
    render_view_t &v = r_refdef.view;
    Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 0, 0, 0, 0, 0, 0, 1);
    // Works from the camera matrix, so it has to follow the line that sets it.
    R_View_RecalcVectors();
    v.rect_x = v.rect_y = 0;
    v.rect_width = width;
    v.rect_height = height;
    // The tangent of 45 degrees is 1, which makes the full angle 90 degrees.
    v.tan_half_fov_x = v.tan_half_fov_y = 1;
    v.perspective = 1;
    v.cull_normal = 0;
    r_refdef.near_clip = 1;
    r_refdef.far_clip = 1024;
    R_View_ApplyProjection(0, 0, nullptr, nullptr);
    // glClear obeys the write masks; with one left off by an earlier draw, old colour or depth
    // would survive the clear.
    GL_ColorMask(1, 1, 1, 1);
    GL_DepthMask(1);
    GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
}

// count is the work of one iteration, while both durations are sums over all iterations. With a
// count of 1,000, 50 iterations, 0.5 s for ours and 0.25 s for bare, the rates are 100,000 and
// 200,000 per second and the ratio is 2; above 1 means ours is slower.
void BenchScene_Report(benchmark::State &state, const char *unit, double count, std::chrono::duration<double> ours,
                       std::chrono::duration<double> bare)
{
    const double total = count * double(state.iterations());
    state.counters[std::string(unit) + "_per_s"] = total / ours.count();
    state.counters[std::string("bare_") + unit + "_per_s"] = total / bare.count();
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
}

void benchscene_t::BareFullScreenQuad() const
{
    // Corners at -1 and 1 match the orthographic bounds below, so with identity matrices the quad
    // reaches the window's edges whatever its size.
    static const float vertex3f[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    static const float texcoord2f[8] = {0, 1, 1, 1, 1, 0, 0, 0};
    static const std::uint16_t elements[6] = {0, 1, 2, 0, 2, 3};
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    r_viewport_t viewport;
    R_Viewport_InitOrtho(&viewport, &identity, 0, 0, width, height, -1, -1, 1, 1, 1, -1, nullptr);
    // The viewport and entity matrix set here are not put back afterwards.
    R_SetViewport(&viewport);
    R_SetEntityMatrix(&identity);
    R_SetupShader_Generic(r_texture_white, nullptr, GL_MODULATE, 1, false, false, false);
    // Without the depth test, depth left by earlier drawing cannot reject pixels, so the whole
    // window is filled.
    GL_DepthTest(0);
    GL_Color(1, 1, 1, 1);
    R_Mesh_PrepareVertices_Generic_Arrays(4, vertex3f, nullptr, texcoord2f);
    R_Mesh_Draw(0, 4, 0, 2, nullptr, nullptr, 0, elements, nullptr, 0);
}
