// The palette's files: the input is cut into "gfx/palette.lmp", the
// colour-map palette, "gfx/colormap.lmp" and "pics/colormap.pcx" by its first
// four bytes (each a length in units of 64 bytes, what is left going to the
// last). Every size builds the tables, from the files where they are long
// enough and from the built-in defaults where not.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "gfx/palette.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"

namespace {

constexpr const char *palette_fuzz_files[] = {"gfx/palette.lmp", "gfx/colormap_palette.lmp", "gfx/colormap.lmp",
                                              "pics/colormap.pcx"};

void Palette_FuzzWrite(const char *name, const std::uint8_t *data, std::size_t size)
{
    const std::filesystem::path path = std::filesystem::path(fs_writedir) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::string whole = {12, 2, char(255), 0};
    whole += std::string(768, 'p') + std::string(128, 'c') + std::string(16385, char(224)) + std::string(900, 'x');
    return {whole, std::string(4, 0), std::string("\x0c\x01\x02\x03short")};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (FuzzMaps_Model(), true);   // memory, commands and files
    (void)ready;
    if (size < 4)
        return 0;
    std::size_t at = 4;
    for (std::size_t i = 0; i < std::size(palette_fuzz_files); i++) {
        const std::size_t left = size - at;
        const std::size_t part = i + 1 == std::size(palette_fuzz_files) ? left : std::min(left, data[i] * std::size_t(64));
        Palette_FuzzWrite(palette_fuzz_files[i], data + at, part);
        at += part;
    }
    Palette_Build();
    return 0;
}
