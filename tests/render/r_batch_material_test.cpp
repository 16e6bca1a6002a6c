// Batches of a mesh whose material script, with every vertex deformation,
// generator and the turbulence, is cut at every length and mutated: whatever
// the script became and whatever the request, every element stays in the
// batch's range and every array asked for is there (ASan watches the reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixtures/batch_material.h"
#include "fixtures/console_capture.h"
#include "render/gl_rmain.h"
#include "models/model_z3shader.h"
#include "models/z1bsp_fixture.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

namespace {

// Writes material scripts to disk, loads them onto one small mesh and checks the batches prepared
// from it. A test writes scripts/batch.shader, reloads the material and then prepares batches, so
// each batch follows the script written last. The surface state is shared with the renderer: SetUp
// saves it before the mesh is made, and TearDown puts it back before the frame data is freed.
class BatchMaterialScripts : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        R_Main_RegisterVariables();
        R_FrameData_BeginFrame();
        savedsurface = r_surface;
        BatchMaterial_Make(&batch);
    }
    void TearDown() override
    {
        Mod_FreeZ3Shaders();
        BatchMaterial_Release(&batch);
        r_surface = savedsurface;
        R_FrameData_FreeAll();
        Z1BSPFixture::TearDown();
    }
    surface_state_t savedsurface;
    batchmaterial_t batch;
};

TEST_F(BatchMaterialScripts, CutAndMutatedScriptsPrepareWithinTheirRange)
{
    const std::string script = BatchMaterial_Script();
    // The script, and the script without its deformations, cut at every length.
    std::string layersonly;
    // Goes line by line, which relies on the script ending in a newline: each step starts one past
    // the newline just found.
    for (std::size_t at = 0, end; at < script.size(); at = end + 1) {
        end = script.find('\n', at);
        // 15 is the length of the tab and the word together, so the whole start of the line is
        // compared.
        if (script.compare(at, 15, "\tdeformvertexes") != 0)
            layersonly += script.substr(at, end - at + 1);
    }
    std::vector<std::string> texts;
    // Lengths run from 0 to the full size, so the empty and the whole script are both in; 3
    // characters would give 4 texts. The cast gives both pointers one type, as the braced list
    // needs.
    for (const std::string *whole : {&script, static_cast<const std::string *>(&layersonly)})
        for (std::size_t n = 0; n <= whole->size(); ++n)
            texts.push_back(whole->substr(0, n));
    // A fixed seed repeats the same run. The requests below draw from the same generator, so one
    // more draw here changes all that follow.
    std::mt19937 rng(66);
    constexpr std::string_view alphabet = "0123456789 -.e()\n\t{}abcnuserwave";
    for (int m = 0; m < 300; ++m) {
        std::string text = script;
        // One to four characters are overwritten, three times in four from the alphabet and
        // otherwise with an arbitrary byte, zero included. The length stays the same.
        for (int k = 1 + int(rng() % 4); k > 0; --k)
            text[rng() % text.size()] = rng() % 4 ? alphabet[rng() % alphabet.size()] : char(rng());
        texts.push_back(text);
    }
    std::vector<int> order(BATCHMATERIAL_SURFACES);
    std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    for (const std::string &text : texts) {
        dir.Write("scripts/batch.shader", text);
        Capture_Printed([&] { BatchMaterial_LoadMaterial(&batch); });   // its images are missing
        R_FrameData_BeginFrame();
        for (int r = 0; r < 4; ++r) {
            // Nine request bits, 8 to 16, each set or clear at random.
            const int need = int(rng() & 0x1ff00);
            Cvar_SetValueQuick(&r_batch_debugdynamicvertexpath, float(rng() % 4 == 0));
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // At least one surface and at most all of them; being cut from a permutation, the list
            // names none twice.
            order.resize(1 + rng() % BATCHMATERIAL_SURFACES);
            if (rng() % 2)
                std::sort(order.begin(), order.end());
            const std::string broken = BatchMaterial_PrepareAndCheck(&batch, need, order);
            ASSERT_EQ(broken, "") << "request " << need << "\n" << text;
            // Back to full length, since the next round's iota has to fill in every surface again.
            order.resize(BATCHMATERIAL_SURFACES);
        }
    }
    // The deformations and the generators made batches dynamic.
    EXPECT_GT(r_refdef.counters[R_COUNTER_DYNAMIC_BATCHES], 0);
    // Each reason owns four counters in a row, so reason 2 would start 8 past the base.
    EXPECT_GT(r_refdef.counters[R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_DEFORM_WAVE], 0);
    EXPECT_GT(r_refdef.counters[R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_TCGEN_ENVIRONMENT], 0);
}

// Scripts read by the material loader and prepared through the batch: the
// mesh moves, and its coordinates turn, as each line says.
TEST_F(BatchMaterialScripts, ScriptedDeformationsAndTurbulenceReachThePreparedBatch)
{
    const double time = 1.5;
    const double savedtime = r_refdef.scene.time;
    r_refdef.scene.time = time;
    R_SurfState_ActivateModelEntity(&batch.entity, true, true, false);
    // The scene time is 1.5 only while the entity is activated; the batches prepared later are
    // still expected to move by 1.5.
    r_refdef.scene.time = savedtime;
    const model_mesh_t &mesh = batch.model.surfmesh;
    const struct { const char *name; const char *body; } cases[] = {
        {"wave", "\tdeformvertexes wave 64 sin 0 2 0.25 1\n"},
        {"move", "\tdeformvertexes move 1 2 3 sin 0.5 2 0.125 0.25\n"},
        {"turb", "\t{\n\t\tmap textures/a\n\t\ttcmod turb 0 0.25 0.1 0.5\n\t}\n"},
    };
    std::vector<int> all(BATCHMATERIAL_SURFACES);
    std::iota(all.begin(), all.end(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("scripts/batch.shader", std::string(BATCHMATERIAL_NAME) + "\n{\n" + c.body + "}\n");
        Capture_Printed([&] { BatchMaterial_LoadMaterial(&batch); });
        const int need = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_TEXCOORD;
        ASSERT_EQ(BatchMaterial_PrepareAndCheck(&batch, need, all), "");
        ASSERT_EQ(r_surface.batch_generated, 1);
        // With every vertex in the batch, vertex v of the batch can be held against vertex v of
        // the mesh.
        ASSERT_EQ(r_surface.batch_vertex_count, mesh.num_vertices);
        // At time 1.5 the phase is 0.125 + 0.375 = 0.5, where the sine is 0, so the move is the
        // base 0.5 and each vertex shifts by (0.5, 1, 1.5).
        const float move = float(0.5 + 2 * std::sin(2 * M_PI * (0.125 + 0.25 * time)));
        for (int v = 0; v < mesh.num_vertices; ++v) {
            SCOPED_TRACE(v);
            const float *p = mesh.data_vertex3f + 3 * v, *n = mesh.data_normal3f + 3 * v;
            const float *tc = mesh.data_texcoordtexture2f + 2 * v;
            float want[3] = {p[0], p[1], p[2]}, wanttc[2] = {tc[0], tc[1]};
            if (!std::strcmp(c.name, "wave")) {
                // The position spreads the phase over the mesh. Where the coordinates sum to 0, x
                // is 1.75, its fraction 0.75 gives a sine of -1, and the vertex goes 2 units
                // against its normal.
                const double x = (p[0] + p[1] + p[2]) / 64.0 + 0.25 + time;
                const float value = float(2 * std::sin(2 * M_PI * (x - std::floor(x))));
                for (int k = 0; k < 3; ++k)
                    want[k] += value * n[k];
            } else if (!std::strcmp(c.name, "move")) {
                for (int k = 0; k < 3; ++k)
                    want[k] += move * float(k + 1);
            } else {
                // Here x0 is 0.85; where x + z is 0 the first coordinate moves by 0.25 * sin(2 pi
                // * 0.85), about -0.2.
                const float x0 = float(0.1 + 0.5 * time);
                wanttc[0] += 0.25f * float(std::sin(2 * M_PI * ((p[0] + p[2]) / 1024 + x0)));
                wanttc[1] += 0.25f * float(std::sin(2 * M_PI * (p[1] / 1024 + x0)));
            }
            // Both arrays are checked in every case, so a deformation must also leave the
            // coordinates alone and the turbulence the positions.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(r_surface.batch_positions.data[3 * v + k], want[k], 1e-4);
            for (int k = 0; k < 2; ++k)
                EXPECT_NEAR(r_surface.batch_texcoords.data[2 * v + k], wanttc[k], 1e-5);
        }
    }
}

}  // namespace
