// Batches of a mesh whose material script, with every vertex deformation,
// generator and the turbulence, is cut at every length and mutated: whatever
// the script became and whatever the request, every element stays in the
// batch's range and every array asked for is there (ASan watches the reads).
#include <gtest/gtest.h>

#include <algorithm>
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
    for (std::size_t at = 0, end; at < script.size(); at = end + 1) {
        end = script.find('\n', at);
        if (script.compare(at, 15, "\tdeformvertexes") != 0)
            layersonly += script.substr(at, end - at + 1);
    }
    std::vector<std::string> texts;
    for (const std::string *whole : {&script, static_cast<const std::string *>(&layersonly)})
        for (std::size_t n = 0; n <= whole->size(); ++n)
            texts.push_back(whole->substr(0, n));
    std::mt19937 rng(66);
    constexpr std::string_view alphabet = "0123456789 -.e()\n\t{}abcnuserwave";
    for (int m = 0; m < 300; ++m) {
        std::string text = script;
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
            const int need = int(rng() & 0x1ff00);
            Cvar_SetValueQuick(&r_batch_debugdynamicvertexpath, float(rng() % 4 == 0));
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            order.resize(1 + rng() % BATCHMATERIAL_SURFACES);
            if (rng() % 2)
                std::sort(order.begin(), order.end());
            const std::string broken = BatchMaterial_PrepareAndCheck(&batch, need, order);
            ASSERT_EQ(broken, "") << "request " << need << "\n" << text;
            order.resize(BATCHMATERIAL_SURFACES);
        }
    }
    // The deformations and the generators made batches dynamic.
    EXPECT_GT(r_refdef.counters[R_COUNTER_DYNAMIC_BATCHES], 0);
    EXPECT_GT(r_refdef.counters[R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_DEFORM_WAVE], 0);
    EXPECT_GT(r_refdef.counters[R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_TCGEN_ENVIRONMENT], 0);
}

}  // namespace
