// lightfiles_fuzz.h - what the three light-file targets share: the engine
// they start once, and the checks after each reader ran over the input.
#pragma once
#include <string>
#include <string_view>

#include "core/cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "render/gl_rmain.h"
#include "render/r_lightfiles.h"
#include "render/r_shadow.h"
#include "render/r_worldlights.h"

inline void LightFilesFuzz_Init()
{
    Memory_Init();
    Cmd_Init();
    host.nostdout = 1;                     // the readers' messages would only slow the run
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    R_Shadow_InitModule();
}

inline std::string LightFilesFuzz_Saved()
{
    std::size_t length = 0;
    char *text = R_Shadow_FormatWorldLights(&length);
    std::string out = text ? std::string(text, length) : std::string();
    if (text)
        Mem_Free(text);
    return out;
}

// The store after a reader ran over input split into at most pieces parts:
// no more lights than parts, no negative radius; its saved text read and
// saved again twice gives the same text (the first save rounds to "%f").
inline void LightFilesFuzz_Check(std::size_t pieces)
{
    FUZZ_CHECK(R_Shadow_CountWorldLights() <= pieces);
    for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
        if (const world_light_t *light = R_Shadow_WorldLightAt(i))
            FUZZ_CHECK(light->radius >= 0 && light->rtlight.radius >= 0);
    std::string saved = LightFilesFuzz_Saved();
    std::string again;
    for (int round = 0; round < 2; ++round) {
        R_Shadow_ClearWorldLights();
        R_Shadow_ParseRTLights(saved.data(), saved.size(), "saved");
        again = LightFilesFuzz_Saved();
        if (round == 0)
            saved = again;
    }
    FUZZ_CHECK(again == saved);
    R_Shadow_ClearWorldLights();
    Mem_CheckSentinelsGlobal();
}

inline std::size_t LightFilesFuzz_Lines(std::string_view text)
{
    std::size_t ends = 0;
    for (const char c : text)
        ends += c == '\n' || c == '\r';
    return ends;
}
