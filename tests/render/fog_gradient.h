// fog_gradient.h - the fog's height images for tests: a one-row 32-bit TGA
// of B, G, R, A pixels written into a game directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs_path.h"

// Writes <basedir>base/<name>.tga and rescans the file system.
inline void Fog_WriteGradient(const std::string &basedir, const std::string &name,
                              const std::vector<std::uint8_t> &bgra)
{
    const int width = int(bgra.size() / 4);
    std::uint8_t header[18] = {0, 0, 2};
    header[12] = std::uint8_t(width);
    header[13] = std::uint8_t(width >> 8);
    header[14] = 1;
    header[16] = 32;
    header[17] = 8;
    const std::filesystem::path path = basedir + "base/" + name + ".tga";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(header), sizeof(header));
    file.write(reinterpret_cast<const char *>(bgra.data()), std::streamsize(bgra.size()));
    file.close();
    FS_Rescan();
}
