// z3bsp_process_test.cpp - the real tolva binary precaches the Z3 room maps of
// versions 46, 47 and 48 and lists each with its sub-models, as a client
// (lightmaps inside the file and beside it) and as a dedicated server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/process_fixture.h"
#include "fixtures/z3map_fixture.h"

namespace {

// Writes one room map for each of three versions, precaches them in a single run and checks the
// printed model list. SetUp makes the maps and any lightmap images that lie beside them,
// PrecacheAllThenList builds the command line from names, and ExpectListed reads the output. The
// tests differ only in running as a dedicated server or as a client. The versions in SetUp and the
// entries in names must be kept in step.
class Z3BSPProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        for (int version : {46, 47, 48}) {
            z3map_t map;
            map.version = version;
            // Versions 46, 47 and 48 get 1, 2 and 3 lightmaps, so the count differs from map to
            // map; 47 alone keeps them outside the file.
            map.lightmaps = version - 45;
            map.external = version == 47;
            const z3map_file_t file = Z3Map_Make(map);
            const std::string base = "base/maps/z3v" + std::to_string(version);
            dir.Write(base + ".bsp", std::string(file.bsp.begin(), file.bsp.end()));
            // The images go in a directory named like the map without its extension: the first of
            // version 47 is base/maps/z3v47/lm_0000.tga. With no external lightmaps the loop
            // writes nothing.
            for (std::size_t i = 0; i < file.externallightmaps.size(); ++i) {
                char image[32];
                std::snprintf(image, sizeof(image), "/lm_%04d.tga", int(i));
                dir.Write(base + image, std::string(file.externallightmaps[i].begin(), file.externallightmaps[i].end()));
            }
        }
    }
    const std::vector<std::string> names = {"maps/z3v46.bsp", "maps/z3v47.bsp", "maps/z3v48.bsp"};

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
            EXPECT_NE(r.out.find("K " + name + " (2 submodels)\n", list), std::string::npos) << name << "\n" << r.out;
        // The whole output is searched, since a loading complaint would come before the list.
        for (const char *complaint : {"unknown/unsupported", "not found", "Host_Error", "invalid"})
            EXPECT_EQ(r.out.find(complaint), std::string::npos) << complaint << "\n" << r.out;
    }
};

TEST_F(Z3BSPProcess, ADedicatedServerPrecachesEachVersionAndListsItsSubmodels)
{
    ExpectListed(RunDedicated(PrecacheAllThenList()));
}

TEST_F(Z3BSPProcess, AClientPrecachesEachVersionWithItsLightmaps)
{
    ExpectListed(Run(PrecacheAllThenList()));
}

} // namespace
