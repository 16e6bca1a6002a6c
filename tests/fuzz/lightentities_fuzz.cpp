// Light entities in entity text: each entity becomes at most one light, of
// radius 1 or more, and the lights save and read back alike.
#include "lightfiles_fuzz.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"{ \"classname\" \"light\" \"light\" \"255 128 0 300\" \"origin\" \"1 2 3\" \"delay\" \"1\" }\n"
            "{ \"_light\" \"200\" \"classname\" \"light_globe\" \"skin\" \"20\" \"pflags\" \"3\" }",
            "{ } { \"classname\" \"light_flame_large_yellow\" \"wait\" \"-1\" \"angle\" \"-90\" } junk"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (LightFilesFuzz_Init(), true);
    (void)ready;
    const std::string text = Fuzz_Text(data, size);
    R_Shadow_ParseLightEntities(text.c_str(), size % 2);
    std::size_t entities = 0;
    for (const char c : text)
        entities += c == '{';
    for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
        if (const world_light_t *light = R_Shadow_WorldLightAt(i))
            FUZZ_CHECK(light->radius >= 1);
    LightFilesFuzz_Check(entities);
    return 0;
}
