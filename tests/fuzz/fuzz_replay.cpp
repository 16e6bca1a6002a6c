// fuzz_replay.cpp - runs one fuzz target without libFuzzer, so that make check
// replays its seeds and saved crashes as an ordinary test: first the seeds the
// target builds by code, then every file under the paths given (a missing
// path is skipped: a target may have no saved crash). With --write-seeds DIR
// it writes the code-built seeds there instead, as make fuzz's first corpus.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fsys = std::filesystem;

namespace {

void Replay_Run(const std::string &name, const std::string &input)
{
    std::printf("replay: %s (%zu bytes)\n", name.c_str(), input.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
}

std::string Replay_ReadFile(const fsys::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The regular files under path (itself when it is one), in name order.
std::vector<fsys::path> Replay_Files(const fsys::path &path)
{
    std::vector<fsys::path> files;
    if (fsys::is_regular_file(path))
        files.push_back(path);
    else if (fsys::is_directory(path))
        for (const fsys::directory_entry &entry : fsys::recursive_directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

int Replay_WriteSeeds(const fsys::path &dir)
{
    fsys::create_directories(dir);
    const std::vector<std::string> seeds = FuzzTarget_Seeds();
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(dir / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
    std::printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write-seeds")
        return Replay_WriteSeeds(argv[2]);
    std::size_t count = 0;
    const std::vector<std::string> seeds = FuzzTarget_Seeds();
    for (std::size_t i = 0; i < seeds.size(); ++i, ++count)
        Replay_Run("built seed " + std::to_string(i), seeds[i]);
    for (int a = 1; a < argc; ++a)
        for (const fsys::path &file : Replay_Files(argv[a])) {
            Replay_Run(file.string(), Replay_ReadFile(file));
            ++count;
        }
    std::printf("%zu inputs replayed\n", count);
    return 0;
}
