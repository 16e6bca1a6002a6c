// HARNEST and GLIMMERFEN models from any bytes: refused with a host error or
// loaded sound, never read past the input.
#include "fixtures/harnest_fixture.h"
#include "skeletal_fuzz.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::vector<std::uint8_t> files[] = {SkelFixture_HARNEST().bytes, SkelFixture_GLIMMERFEN(2).bytes};
    std::vector<std::string> seeds;
    for (const auto &file : files)
        seeds.emplace_back(file.begin(), file.end());
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return SkeletalFuzz_Load(data, size);
}
