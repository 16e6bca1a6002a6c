// surface_gl_fixture.h - a GL test that draws through the caller surfaces:
// a game directory for image files, skin frames and the built-in textures on
// a render path (2 unless a derived test sets another before SetUp), a world
// entity and model in the scene, and a perspective view.
#pragma once
#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend_raster.h"
#include "models/model_shared.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_modules.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"

// A registered renderer module by name, to run its callbacks alone.
inline const render_module_t &SurfaceGL_Module(const char *name)
{
    for (const render_module_t &m : r_modules)
        if (m.name && !std::strcmp(m.name, name))
            return m;
    ADD_FAILURE() << name << " not registered";
    return r_modules[0];
}

class SurfaceGLTest : public GLBackendTest {
protected:
    using GLBackendTest::GLBackendTest;
    std::optional<tempgame_t> game;
    surface_state_t savedsurface;
    render_entity_t world;
    model_t worldmodel;
    int renderpath = RP_GL20;

    void SetUp() override
    {
        GLBackendTest::SetUp();
        if (HasFatalFailure())
            return;
        if (renderpath != RP_GL20)
            StartBackend(renderpath);
        game.emplace("surfacegl", false);
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_novis, &r_trippy, &r_shadow_gloss, &r_shadow_glossintensity, &r_shadow_gloss2intensity,
                            &r_shadow_glossexponent, &r_shadow_gloss2exponent, &r_shadow_bumpscale_basetexture,
                            &r_shadow_bumpscale_bumpmap, &r_mipnormalmaps, &developer, &developer_loading,
                            &r_texture_dds_load, &r_texture_dds_save})
            Cvar_RegisterVariable(var);
        cls.state = CA_DISCONNECTED;
        TextureModule_Start(renderpath);
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        savedsurface = r_surface;
        worldmodel.numskins = 1;
        worldmodel.num_surfaces = 1;
        world.model = &worldmodel;
        std::fill_n(world.fullbright_colour, 3, 1.0f);
        r_refdef.scene.world_entity = &world;
        r_refdef.scene.world_model = &worldmodel;
        r_refdef.view.brightness = 1;
        vid.width = contextwidth;
        vid.height = contextheight;
    }
    void TearDown() override
    {
        R_FrameData_FreeAll();
        r_surface = savedsurface;
        R_SkinFrame_FreeStore();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        game.reset();
        GLBackendTest::TearDown();
    }
    // A file in the game directory, found by the next search.
    void WriteFile(const std::string &name, const std::string &bytes) const
    {
        const std::filesystem::path path = game->base() + "base/" + name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream file(path, std::ios::binary);
        file.write(bytes.data(), std::streamsize(bytes.size()));
        file.close();
        FS_Rescan();
    }
    // A 32-bit TGA of B, G, R, A pixels, rows top first, at <name>.tga.
    void WriteTGA(const std::string &name, int width, int height, const std::vector<std::uint8_t> &bgra) const
    {
        std::string bytes(18, '\0');
        bytes[2] = 2;
        bytes[12] = char(width);
        bytes[14] = char(height);
        bytes[16] = 32;
        bytes[17] = 0x28;
        bytes.append(bgra.begin(), bgra.end());
        WriteFile(name + ".tga", bytes);
    }
    // The eye at origin, tan_half_fov each way, over the whole window, cleared to black.
    void View(const float origin[3], float pitch, float yaw, float tan_half_fov = 1)
    {
        render_view_t &v = r_refdef.view;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, origin[0], origin[1], origin[2], pitch, yaw, 0, 1);
        R_View_RecalcVectors();
        v.rect_x = v.rect_y = 0;
        v.rect_width = contextwidth;
        v.rect_height = contextheight;
        v.tan_half_fov_x = v.tan_half_fov_y = tan_half_fov;
        v.perspective = 1;
        v.cull_normal = 0;
        r_refdef.near_clip = 1;
        r_refdef.far_clip = 1024;
        R_View_ApplyProjection(0, 0, nullptr, nullptr);
        GL_ColorMask(1, 1, 1, 1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
    }
    // B, G, R, A of a pixel of a frame read back, y from the bottom.
    std::array<int, 4> Pixel(const std::vector<std::uint8_t> &frame, int x, int y) const
    {
        const std::size_t i = (std::size_t(y) * contextwidth + x) * 4;
        return {frame[i], frame[i + 1], frame[i + 2], frame[i + 3]};
    }
};
