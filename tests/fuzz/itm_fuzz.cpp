// INTERTOLVAMODEL models from any bytes: refused with a host error, left
// empty with a message, or loaded sound; never read past the input.
#include "fixtures/itm_fixture.h"
#include "skeletal_fuzz.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    itm_options_t v1, still;
    v1.version = 1;
    still.animated = false;
    still.blends = false;
    still.adjacency = false;
    const std::vector<std::uint8_t> files[] = {SkelFixture_ITM().bytes, SkelFixture_ITM(v1).bytes,
                                               SkelFixture_ITM(still).bytes};
    std::vector<std::string> seeds;
    for (const auto &file : files)
        seeds.emplace_back(file.begin(), file.end());
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return SkeletalFuzz_Load(data, size);
}
