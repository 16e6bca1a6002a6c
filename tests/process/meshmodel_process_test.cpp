// meshmodel_process_test.cpp - the real tolva binary precaches one mesh model
// or sprite of every format and lists them, as a client (skins and frame
// images) and as a dedicated server (geometry only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/mesh_fixture.h"
#include "fixtures/process_fixture.h"

namespace {

// The names list drives both halves of a test: it becomes the command line and then the expected
// listing. A format added in SetUp is only tested once its path is in names too.
class MeshModelProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        const auto write = [&](const std::string &name, const std::vector<std::uint8_t> &bytes) {
            dir.Write("base/" + name, std::string(bytes.begin(), bytes.end()));
        };
        write("progs/box.mdl", MeshFixture_MDL().bytes);
        write("models/box.md2", MeshFixture_MD2().bytes);
        write("models/box.md3", MeshFixture_JDP3().bytes);
        // The listing has to show this file with 3 submodels, the one entry whose line carries a
        // suffix; ExpectListed spells that out.
        dir.Write("base/models/box.obj", MeshFixture_OBJ(meshbox_t{}, 2));
        write("sprites/classic.spr", MeshFixture_JDSP(1).bytes);
        write("sprites/hl.spr", MeshFixture_JDSP(2, 3).bytes);
        write("sprites/s32.spr", MeshFixture_JDSP(32).bytes);
        write("sprites/flare.sp2", MeshFixture_JDS2("sprites/flare", 2, 8, 8).bytes);
        // Writes sprites/flare_0.tga and sprites/flare_1.tga, 8 by 8 like the two frames of
        // flare.sp2 above, under the same name prefix.
        for (int i = 0; i < 2; i++)
            write("sprites/flare_" + std::to_string(i) + ".tga", MeshFixture_TGA(8, 8, 0xFF20A0FF));
        // Kept out of names because loading it ends the process, which would stop the listing from
        // being printed.
        dir.Write("base/maps/src.map", "{\n}\n");
    }
    const std::vector<std::string> names = {"progs/box.mdl",       "models/box.md2", "models/box.md3",
                                            "models/box.obj",      "sprites/classic.spr", "sprites/hl.spr",
                                            "sprites/s32.spr",     "sprites/flare.sp2"};

    // Gives two arguments per name and then the two closing commands, 18 in all for the eight
    // names. The listing has to come after the last precache to show every model.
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
        // The names are searched from this heading on, so a path printed earlier, such as in a
        // loader's message, cannot pass for a list entry.
        const std::size_t list = r.out.find("Loaded models:\n");
        ASSERT_NE(list, std::string::npos) << r.out;
        for (const std::string &name : names) {
            // The newline belongs to the match: an entry with an unexpected suffix fails, and so
            // does box.obj without its submodel count.
            const std::string line = name == "models/box.obj" ? name + " (3 submodels)\n" : name + "\n";
            EXPECT_NE(r.out.find("K " + line, list), std::string::npos) << name << "\n" << r.out;
        }
        // These are searched in the whole output, since a complaint would be printed during the
        // precaches, before the list.
        for (const char *complaint : {"unknown/unsupported", "not found", "Host_Error", "failed to load"})
            EXPECT_EQ(r.out.find(complaint), std::string::npos) << complaint << "\n" << r.out;
    }
};

TEST_F(MeshModelProcess, ADedicatedServerPrecachesEveryFormatAndListsIt)
{
    ExpectListed(RunDedicated(PrecacheAllThenList()));
}

TEST_F(MeshModelProcess, AClientPrecachesEveryFormatWithItsImages)
{
    ExpectListed(Run(PrecacheAllThenList()));
}

// At start-up a host error is fatal, so the refusal ends the process with its message.
TEST_F(MeshModelProcess, AMapSourceIsRefusedWithItsMessage)
{
    const process_result_t r = RunDedicated({"+modelprecache", "maps/src.map", "+quit"});
    // A run that gets as far as +quit ends with status 0, as the other tests expect, so a nonzero
    // status shows that the process stopped earlier.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Host_Error: Mod_MAP_Load: not yet implemented\n"), std::string::npos) << r.out;
}

} // namespace
