// PSK meshes from any bytes: refused with a host error or loaded sound, never
// read past the input.
#include "fixtures/psk_fixture.h"
#include "skeletal_fuzz.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    psk_options_t two;
    two.copies = 2;
    const std::vector<std::uint8_t> files[] = {SkelFixture_PSK().bytes, SkelFixture_PSK(two).bytes};
    std::vector<std::string> seeds;
    for (const auto &file : files)
        seeds.emplace_back(file.begin(), file.end());
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return SkeletalFuzz_Load(data, size);
}
