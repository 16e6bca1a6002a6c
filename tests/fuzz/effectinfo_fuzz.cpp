// Effect files: the input is an effect file added to the level's effect
// names. Whatever it holds, every name stays terminated inside its slot, the
// names fill the slots from 1 without a gap, and no name is stored twice.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "server/server.h"
#include "server/sv_sound.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        "effect TE_BLOOD\neffect sparks\n// a comment\neffect \"quoted name\"\r\neffect three tokens\n",
        "effect /* block */ smoke\n\n\neffect\n effect smoke trail\neffect smoke\n",
        "effect a b c d e f g h i j k l m n o p q r s\neffect " + std::string(1500, 'x') + "\n",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text = Fuzz_Text(data, size);
    std::memset(sv.effect_names, 0, sizeof(sv.effect_names));
    std::strcpy(sv.effect_names[1], "TE_GUNSHOT");
    SV_ParseEffectInfo("effectinfo.txt", text.c_str());
    std::set<std::string> seen;
    bool gap = false;
    for (int i = 1; i < SV_MAXEFFECTS; ++i) {
        const char *name = sv.effect_names[i];
        FUZZ_CHECK(std::memchr(name, 0, sizeof(sv.effect_names[i])) != nullptr);
        if (!name[0]) {
            gap = true;
            continue;
        }
        FUZZ_CHECK(!gap);
        FUZZ_CHECK(seen.insert(name).second);
    }
    return 0;
}
