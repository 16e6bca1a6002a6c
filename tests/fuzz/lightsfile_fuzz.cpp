// Imported ".lights" text: each line becomes at most one light with a
// radius of 15 to 4096, and the lights save and read back alike.
#include "lightfiles_fuzz.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"1 2 3 0.5 100 200 300 0 0 0 1 0 0 5\n0 0 0 0 0 0 0 0 0 0 0 0 0 0\r\n",
            "1 2 3 0 1e30 1 1 0 0 0 0 0 0 99999999999\r1 2 3\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (LightFilesFuzz_Init(), true);
    (void)ready;
    const char *text = reinterpret_cast<const char *>(data);
    R_Shadow_ParseLightsFile(text, size, "fuzz.lights");
    for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
        if (const world_light_t *light = R_Shadow_WorldLightAt(i))
            FUZZ_CHECK(light->radius >= 15 && light->radius <= 4096);
    LightFilesFuzz_Check(LightFilesFuzz_Lines({text, size}));
    return 0;
}
