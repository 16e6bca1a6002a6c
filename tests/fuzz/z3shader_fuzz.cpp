// Material scripts: the input, split at its first byte 1, is read as a script
// file and as the definition file. Every entry found keeps its counts inside
// their arrays, a killed entry has no layers, a water entry none of the flags
// it replaces, and the first well-formed entry of the text is found.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "models/model_z3shader.h"

namespace {

std::filesystem::path z3shader_fuzzdir;

void Z3Shader_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    z3shader_fuzzdir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_z3shader_" + std::to_string(getpid()));
    std::filesystem::create_directories(z3shader_fuzzdir / "scripts");
    FS_AddGameDirectory((z3shader_fuzzdir.string() + "/").c_str());
}

void Z3Shader_FuzzWrite(const char *name, std::string_view data)
{
    std::ofstream(z3shader_fuzzdir / name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

void Z3Shader_FuzzCheck(const z3shader_t *s)
{
    FUZZ_CHECK(s->numlayers >= 0 && s->numlayers <= Z3SHADER_MAXLAYERS);
    FUZZ_CHECK(!s->killed || s->numlayers == 0);
    if (s->textureflags & Z3SHADERFLAG_WATERSHADER)
        FUZZ_CHECK(!(s->textureflags & (Z3SHADERFLAG_REFRACTION | Z3SHADERFLAG_REFLECTION | Z3SHADERFLAG_CAMERA)));
    for (int i = 0; i < s->numlayers; ++i) {
        const z3shaderlayer_t &layer = s->layers[i];
        FUZZ_CHECK(layer.numframes >= 0 && layer.numframes <= Z3SHADER_MAXFRAMES);
        FUZZ_CHECK(layer.numframes == 0 || layer.texturenames);
        for (int f = 0; f < layer.numframes; ++f)
            FUZZ_CHECK(std::char_traits<char>::length(layer.texturenames[f]) < Z3SHADER_NAMESIZE);
    }
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        "a\n{\n\tsurfaceparm nodraw\n\t{\n\t\tmap $lightmap\n\t\ttcmod stretch user1sin 1 2 3 4\n\t}\n}\n"
        "\x01{\n}\n{\n\tmine 0x10\n}\n",
        "w\n{\n\tvx_water 0 1 1 1 1 1 1 1 1 1 1\n\tvxcamera\n\tdeformvertexes move 1 2 3 sin 0 1 0 1\n}\n",
        "k { vxshaderkillifcvar x == 0 }\n",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Z3Shader_FuzzInit(), true);
    (void)ready;
    const std::vector<std::string_view> pieces =
        Fuzz_Split(std::string_view(reinterpret_cast<const char *>(data), size), '\x01', 2);
    Z3Shader_FuzzWrite("scripts/fuzz.shader", pieces[0]);
    Z3Shader_FuzzWrite("scripts/custinfoparms.txt", pieces.size() > 1 ? pieces[1] : std::string_view());
    Mod_LoadZ3Shaders();

    // The text's first name, when a brace follows it, names an entry.
    const std::string text = Fuzz_Text(reinterpret_cast<const std::uint8_t *>(pieces[0].data()), pieces[0].size());
    const char *cursor = text.c_str();
    if (Token_ParseBasic(&cursor, false, false, true)) {
        char name[Z3SHADER_NAMESIZE];
        Str_SNPrintf(name, sizeof(name), "%s", token_buffer);
        if (Token_ParseBasic(&cursor, false, false, true) && token_buffer[0] == '{' && !token_buffer[1]) {
            const z3shader_t *s = Mod_FindZ3Shader(name);
            FUZZ_CHECK(s != nullptr);
            Z3Shader_FuzzCheck(s);
        }
    }
    Mod_FreeZ3Shaders();
    return 0;
}
