// ".rtlights" text: each line becomes at most one light, radii are never
// negative and what is saved reads back to the same text.
#include "lightfiles_fuzz.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"!0 0 0 300 1 1 1 0\n0 0 0 300 1 1 1 0 \"\" 0 0 90 0\r\n",
            "1 2 3 4 5 6 7 8 \"cubemaps/1\" 1 2 3 4 5 6 7 8 0x12\r-1 -2 -3 nan 0 0 0 3 \"\"\" 0 0 450 0\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (LightFilesFuzz_Init(), true);
    (void)ready;
    const char *text = reinterpret_cast<const char *>(data);
    R_Shadow_ParseRTLights(text, size, "fuzz.rtlights");
    LightFilesFuzz_Check(LightFilesFuzz_Lines({text, size}));
    return 0;
}
