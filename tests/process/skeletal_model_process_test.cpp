// skeletal_model_process_test.cpp - the real tolva binary precaches one
// skeletal model of every format (a PSK with its animation file) and lists
// them, as a dedicated server and as a client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/harnest_fixture.h"
#include "fixtures/itm_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/psk_fixture.h"

namespace {

// Puts generated skeletal models into the game directory, runs the binary once per test and judges
// it by its exit status and printed text. SetUp writes the files, PrecacheAllThenList turns names
// into a command line, and ExpectListed checks the result, so the two tests differ only in running
// as a dedicated server or as a client. A new format needs both a write in SetUp and an entry in
// names.
class SkeletalModelProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        const auto write = [&](const std::string &name, const std::vector<std::uint8_t> &bytes) {
            dir.Write("base/" + name, std::string(bytes.begin(), bytes.end()));
        };
        write("models/rig.hrn", SkelFixture_HARNEST().bytes);
        write("models/rig.vxm", SkelFixture_GLIMMERFEN(2).bytes);
        write("models/rig.psk", SkelFixture_PSK().bytes);
        write("models/rig.psa", SkelFixture_PSA().bytes);
        write("models/rig.itm", SkelFixture_ITM().bytes);
    }
    // SetUp also writes rig.psa, but it is not named here, so it is neither precached by itself
    // nor expected in the list.
    const std::vector<std::string> names = {"models/rig.hrn", "models/rig.vxm", "models/rig.psk", "models/rig.itm"};

    std::vector<std::string> PrecacheAllThenList() const
    {
        std::vector<std::string> args;
        for (const std::string &name : names)
            args.insert(args.end(), {"+modelprecache", name});
        args.insert(args.end(), {"+modellist", "+quit"});
        return args;
    }

    void ExpectListed(const process_result_t &r) const
    {
        EXPECT_EQ(r.status, 0) << r.err;
        const std::size_t list = r.out.find("Loaded models:\n");
        ASSERT_NE(list, std::string::npos) << r.out;
        for (const std::string &name : names)
            EXPECT_NE(r.out.find("K " + name + "\n", list), std::string::npos) << name << "\n" << r.out;
        // These are sought in the whole output, not just from the list on, because the models load
        // before the list is printed.
        for (const char *complaint : {"unknown/unsupported", "not found", "Host_Error", "has no geometry",
                                      "has no animations", "has no frames", "invalid size", "missing vertex"})
            EXPECT_EQ(r.out.find(complaint), std::string::npos) << complaint << "\n" << r.out;
    }
};

TEST_F(SkeletalModelProcess, ADedicatedServerPrecachesEveryFormatAndListsIt)
{
    ExpectListed(RunDedicated(PrecacheAllThenList()));
}

TEST_F(SkeletalModelProcess, AClientPrecachesEveryFormatAndListsIt)
{
    ExpectListed(Run(PrecacheAllThenList()));
}

} // namespace
