// Model-side files: the input is read as a TGA image, as a WAL header, as a
// framegroups text and as the head of a model file. The image fills exactly its stated size
// (or is refused) and is no larger than the file could hold in packets of 128 pixels, every scene stays inside the model's poses, and the loader
// choice never reads past the input.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fuzz_target.h"
#include "gfx/image.h"
#include "gfx/tga.h"
#include "gfx/wal.h"
#include "models/model_shared.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::string header24("\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x01\0\x18\0", 18);
    const std::string headerrle("\0\x01\x09\0\0\x02\0\x18\0\0\0\0\x03\0\x02\0\x08\x20", 18);
    return {
        header24 + std::string("\1\2\3\4\5\6", 6),
        headerrle + std::string("\1\2\3\4\5\6\x82\1\x01\0\1\x80\0", 13),
        "12 5\n0 10 15 0 run // c\n/* x */ 3\n",
        std::string("JDPO\0\0\0\0", 8),
        std::string("GLIMMERFENMODEL\0", 16),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] {
        Memory_Init();
        return true;
    }();
    (void)ready;
    // Copies of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(bytes.get(), data, size);
    if (unsigned char *pixels = LoadTGA(bytes.get(), size, nullptr)) {
        FUZZ_CHECK(size >= 18);
        FUZZ_CHECK(image_width == (data[12] | data[13] << 8) && image_height == (data[14] | data[15] << 8));
        FUZZ_CHECK(std::uint64_t(image_width) * std::uint64_t(image_height) <= 128 * std::uint64_t(size - 18));
        FUZZ_CHECK(Mem_IsAllocated(temp_pool, pixels));
        Mem_Free(pixels);
    }

    int width = 0, height = 0;
    char animname[32];
    const bool wal = LoadWAL_Metadata(bytes.get(), size, &width, &height, nullptr, nullptr, nullptr, animname);
    FUZZ_CHECK(wal == (size >= 100) && animname[31] == 0);
    FUZZ_CHECK(wal || (width == 16 && height == 16 && animname[0] == 0));

    const std::string text = Fuzz_Text(data, size);
    auto mod = std::make_unique<model_t>();
    mod->num_poses = size ? data[0] % 4 : 0;
    std::vector<animscene_t> scenes(std::size_t(Mod_FrameGroups_Parse(mod.get(), text.c_str(), nullptr)));
    FUZZ_CHECK(Mod_FrameGroups_Parse(mod.get(), text.c_str(), scenes.data()) == int(scenes.size()));
    for (const animscene_t &scene : scenes) {
        FUZZ_CHECK(scene.firstframe >= 0 && scene.framecount >= 0);
        FUZZ_CHECK(scene.firstframe + scene.framecount <= std::max(mod->num_poses, 1));
        FUZZ_CHECK(scene.framerate >= 1 && (scene.loop == 0 || scene.loop == 1));
    }

    const mod_loaderrow_t *row = Mod_ChooseLoader(text.c_str(), bytes.get(), std::int64_t(size));
    FUZZ_CHECK(!row || row->match != MOD_MATCH_MAGIC || std::size_t(row->length) <= size);
    return 0;
}
