// r_sprite_bench.cpp - 10,000 label sprites queued through the transparent
// queue and drawn on Mesa's llvmpipe, beside bare draws of the same quads
// (one draw per quad, as the sprites make) from a prebuilt array in the
// same run; glFinish after each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "models/model_material.h"
#include "models/model_sprite.h"
#include "render/gl_rmain.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_shader_generic.h"
#include "render/r_skinframe.h"
#include "render/r_sprite.h"
#include "render_scene_fixture.h"
#include "screen/cl_screen.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// Compares two ways of drawing the same 10,000 quads: through the sprite code and the mesh queue,
// and by direct mesh draws. Before the loop, each entity gets a random place in view, and its quad
// is built with the sprite code's own axes, so both sides cover the same pixels. Every iteration
// then times the queued sprites and the bare draws one after the other, each closed by glFinish.
// The quads are built for the view set beforehand, and the loop sets that view again before each
// pass.
constexpr int BENCH_LABELS = 10000;

// A one-frame label model of a 4 x 4 white picture.
struct benchlabel_t {
    model_t model;
    sprite_frame_t frame = {2, -2, -2, 2};
    texture_t texture;
    benchlabel_t()
    {
        // The model owns this pool, which the destructor frees.
        model.mempool = Mem_AllocPool("bench label", 0, nullptr);
        // 4 x 4 pixels of 4 bytes each make 64 bytes, all 255 for opaque white.
        const std::vector<std::uint8_t> white(64, 255);
        skin_frame_t *skin = R_SkinFrame_LoadBGRA("benchlabel", TEXF_CLAMP, white.data(), 4, 4, false);
        // The material loader takes its model from the global loadmodel, so this model stands in
        // for the call and the former value is put back afterwards.
        model_t *saved = loadmodel;
        loadmodel = &model;
        Mod_LoadCustomMaterial(&texture, "benchlabel", 0, MATERIALFLAG_WALL | MATERIALFLAG_FULLBRIGHT, skin);
        loadmodel = saved;
        model.type = mod_sprite;
        model.sprnum_type = SPR_LABEL;
        // These point at members of this same object, so a copied or moved label would still refer
        // to the old one.
        model.sprite_frames = &frame;
        model.data_textures = &texture;
        model.num_textures = 1;
        model.Draw = R_Model_Sprite_Draw;
    }
    ~benchlabel_t() { Mem_FreePool(&model.mempool); }
};

void BM_LabelSprites(benchmark::State &state)
{
    // Declared first, so it is destroyed last, after the label and the entities.
    benchscene_t scene(640, 480);
    if (!scene.ok) {
        state.SkipWithError("no GL context");
        return;
    }
    Mod_SpriteInit();
    for (cvar_t *v : {&vid_conwidth, &vid_conheight})
        Cvar_RegisterVariable(v);
    benchlabel_t label;
    std::vector<render_entity_t> entities(BENCH_LABELS);
    // A fixed seed gives the same layout in every run.
    std::mt19937 rng(70);
    std::uniform_real_distribution<float> depth(50, 900), side(-0.8f, 0.8f);
    scene.View();
    // The same quads, built once from the labels' own axes.
    std::vector<float> vertex3f, texcoord2f;
    std::vector<std::uint16_t> elements;
    for (render_entity_t &e : entities) {
        const float z = depth(rng);
        // The sideways offsets grow with the distance, which keeps the sprites within a fixed
        // cone: at z = 100 they reach 80 units to either side, at z = 900 they reach 720.
        Mat4_CreateTranslate(&e.model_to_world, z, side(rng) * z, side(rng) * z);
        e.model = &label.model;
        e.blended_frames[0] = {0, 1};
        float o[3], h[3], v[3], angle, quad[12];
        int edge;
        R_Sprite_Axes(&e, o, h, v, &edge, &angle);
        R_BuildSpriteQuad(quad, o, h, v, -2, 2, -2, 2);
        vertex3f.insert(vertex3f.end(), quad, quad + 12);
        texcoord2f.insert(texcoord2f.end(), {0, 1, 0, 0, 1, 0, 1, 1});
    }
    // The indices count from each quad's own first corner, because the bare draws move the vertex
    // pointer on by 12 floats per quad instead of offsetting the indices.
    for (int q = 0; q < BENCH_LABELS; ++q)
        for (int k : {0, 1, 2, 0, 2, 3})
            elements.push_back(std::uint16_t(k));
    std::chrono::duration<double> ours{}, bare{};
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    for (auto _ : state) {
        scene.View();
        const auto t0 = bench_clock::now();
        // Empties the queue first, so that each iteration draws this frame's sprites and no
        // earlier ones.
        MeshQueue_Reset();
        for (render_entity_t &e : entities)
            R_Model_Sprite_Draw(&e);
        MeshQueue_DrawAll();
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        // The prebuilt corners already include each sprite's origin, so they are drawn without a
        // further transform.
        R_SetEntityMatrix(&identity);
        R_SetupShader_Generic(label.texture.currentskinframe->base_texture, nullptr, GL_MODULATE, 1, false, false,
                              false);
        GL_Color(1, 1, 1, 1);
        for (int q = 0; q < BENCH_LABELS; ++q) {
            R_Mesh_PrepareVertices_Generic_Arrays(4, vertex3f.data() + q * 12, nullptr, texcoord2f.data() + q * 8);
            R_Mesh_Draw(0, 4, 0, 2, nullptr, nullptr, 0, elements.data(), nullptr, 0);
        }
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    BenchScene_Report(state, "sprites", BENCH_LABELS, ours, bare);
    MeshQueue_Forget();
}
BENCHMARK(BM_LabelSprites)->Unit(benchmark::kMillisecond);

} // namespace
