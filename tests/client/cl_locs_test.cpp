// Map locations: the file's points and boxes, the nearest-location search,
// the commands, saving and reloading, and hostile files cut and mutated.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/cl_locs.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"

namespace {

// Feeds location text to the client's parser, directly or through the locs_ commands, and reads
// the result back from the list at cl.locnodes. Locs copies that list into plain values, so a test
// can keep a snapshot while the nodes are freed and the list is rebuilt. The parser, the name
// search and the commands all work on this one list. Parsing adds to what is there, so a test that
// needs an empty list runs locs_clear or frees the nodes first.
struct loc_t {
    std::string name;
    float mins[3], maxs[3];
};

std::vector<loc_t> Locs()
{
    std::vector<loc_t> out;
    for (const cl_locnode_t *n = cl.locnodes; n; n = n->next)
        out.push_back({n->name, {n->mins[0], n->mins[1], n->mins[2]}, {n->maxs[0], n->maxs[1], n->maxs[2]}});
    return out;
}

class CLLocs : public testing::Test {
    enginestate_guard_t engine_state;
    tempgame_t game{"cllocs"};

protected:
    void SetUp() override
    {
        ClientWorld_Start();
        // The commands need this connected state: locs_reload and locs_save answer "No level
        // loaded!" without it.
        ClientWorld_Connect(PROTOCOL_TOLVA);
        cl.worldmodel = ClientWorld_Model(1, mod_brushz1);
    }
    void TearDown() override { ClientWorld_ForgetModels(); }

    static void Parse(const std::string &text) { CL_Locs_ParseText(text.data(), text.size()); }
    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, true); });
    }
};

TEST_F(CLLocs, PointsAndBoxesReadAsTheFileLaysThemOut)
{
    // Ten lines give five entries. Besides the comment and the blank line, three are dropped: a
    // point with two numbers, a box with an unquoted name and a box with five numbers. A lone \r
    // has to end the fifth line, or the next line would run into its name.
    Parse("// a comment line\r\n"
          "256 512 -64 Red$loc_name_separatorArmor\r\n"
          "\n"
          "  0, 0, 0, 100,100,100, \"hall\"  \n"
          "8 8 8 $loc_name_mh$loc_name_ssg$loc_name_\r"
          "1 2 name-without-third\n"
          "1,2,3,4,5,6,hall-unquoted\n"
          "1,2,3,4,5,\"five\"\n"
          "1 2 3 4 5 6 seven\n"
          "200,0,0,100,50,50,\"back to front\"");
    const std::vector<loc_t> locs = Locs();
    ASSERT_EQ(locs.size(), 5u);
    EXPECT_EQ(locs[0].name, "Red Armor");
    // Points are written in eighths of a unit, so 256 / 8 = 32, 512 / 8 = 64 and -64 / 8 = -8.
    // Boxes are in whole units and keep their numbers, as the 100 below shows.
    EXPECT_EQ(locs[0].mins[0], 32);
    EXPECT_EQ(locs[0].mins[1], 64);
    EXPECT_EQ(locs[0].maxs[2], -8);
    EXPECT_EQ(locs[1].name, "hall");
    EXPECT_EQ(locs[1].maxs[1], 100);
    EXPECT_EQ(locs[2].name, "MEGASSG$loc_name_") << "a macro cut short stays text";
    // Without commas the line is a point: three numbers are its position and all the rest, digits
    // included, is its name.
    EXPECT_EQ(locs[3].name, "4 5 6 seven");
    EXPECT_EQ(locs[4].name, "back to front");
    // The corners are sorted axis by axis: x came as 200 then 100, and the smaller becomes the
    // minimum.
    EXPECT_EQ(locs[4].mins[0], 100);
    EXPECT_EQ(locs[4].maxs[0], 200);
}

TEST_F(CLLocs, TheNearestLocationNamesAPlace)
{
    char name[64];
    const float p[3] = {5, 5, 5};
    CL_Locs_FindLocationName(name, sizeof(name), p);
    EXPECT_STREQ(name, "LOC=5:5:5");
    Parse("0,0,0,10,10,10,\"box\"\n104 104 104 near\n");
    CL_Locs_FindLocationName(name, sizeof(name), p);
    EXPECT_STREQ(name, "box") << "inside the box: distance 0";
    // "near" lies at 104 / 8 = 13, so it is 0.5 away on each axis, about 0.87 in all; the box ends
    // at 10, 2.5 away on each axis, about 4.3.
    const float q[3] = {12.5f, 12.5f, 12.5f};
    CL_Locs_FindLocationName(name, sizeof(name), q);
    EXPECT_STREQ(name, "near");
    Parse("3 3 3 later\n");                // closer, but the box is already under 1
    // The earlier entries survive the second Parse, so the box that holds p still answers.
    CL_Locs_FindLocationName(name, sizeof(name), p);
    EXPECT_STREQ(name, "box");
    // The size counts the terminator: 3 bytes leave room for two letters.
    CL_Locs_FindLocationName(name, 3, q);
    EXPECT_STREQ(name, "ne");
}

TEST_F(CLLocs, CommandsAddRemoveAndClear)
{
    EXPECT_EQ(Run("locs_add 1 2"), "usage: locs_add x y z[ x y z] name\n");
    EXPECT_EQ(Run("locs_add 32 64 -8 spot"), "");
    EXPECT_EQ(Run("locs_add 0 0 0 -10 -10 -10 box"), "");
    std::vector<loc_t> locs = Locs();
    ASSERT_EQ(locs.size(), 2u);
    EXPECT_EQ(locs[0].mins[2], -8) << "added points are in units";
    EXPECT_EQ(locs[1].mins[0], -10);
    EXPECT_EQ(Run("locs_removenearest"), "");   // the view is at the origin, in the box
    locs = Locs();
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].name, "spot");
    cl_locnode_t stray{};
    // A node that is not in the list is reported instead of unlinked. Searching back from position
    // 0 matches only the start of the message, so whatever follows the bracket may vary.
    EXPECT_EQ(Capture_Printed([&] { CL_Locs_FreeNode(&stray); }).rfind("CL_Locs_FreeNode: no such node! (", 0), 0u);
    Run("locs_clear");
    EXPECT_TRUE(Locs().empty());
    EXPECT_EQ(Run("locs_removenearest"), "no loc point or box found for your location\n");
    EXPECT_EQ(Run("locs_save"), "No loc points/boxes exist!\n");
}

TEST_F(CLLocs, SavedLocationsReloadAsTheyWere)
{
    std::snprintf(cl.worldnamenoextension, sizeof(cl.worldnamenoextension), "maps/a");
    Run("locs_add 32 64 -8 \"MEGA SSG\"");
    Run("locs_add 0 0 0 100 100 100 \"big hall\"");
    // 1.5 * 8 = 12, so this point too has a whole number to be saved as and comes back exactly.
    Run("locs_add 1.5 2 3 \"Red RL room\"");
    const std::vector<loc_t> before = Locs();
    EXPECT_NE(Run("locs_save").find("Warning"), std::string::npos) << "points and boxes mixed";
    std::int64_t size = 0;
    unsigned char *file = FS_LoadVirtualFile("maps/a.loc", temp_pool, true, &size);
    ASSERT_NE(file, nullptr);
    const std::string text(reinterpret_cast<const char *>(file), std::size_t(size));
    Mem_Free(file);
    // Saving reverses the parser's steps: units times 8 for points, and known words turned back
    // into macros. The leading newline in the pattern pins the match to the start of a line.
    EXPECT_NE(text.find("\n256 512 -64 $loc_name_mh$loc_name_separator$loc_name_ssg\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n0.0,0.0,0.0,100.0,100.0,100.0,\"big hall\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("// maps/a.loc ", 0), 0u) << text;
    // Emptied first, so that whatever Locs finds afterwards can only have come from the saved
    // file.
    Run("locs_clear");
    EXPECT_EQ(Run("locs_reload"), "");
    const std::vector<loc_t> after = Locs();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].name, before[i].name);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(after[i].mins[k], before[i].mins[k]);
            EXPECT_EQ(after[i].maxs[k], before[i].maxs[k]);
        }
    }
    cls.state = CA_DISCONNECTED;
    EXPECT_EQ(Run("locs_reload"), "No level loaded!\n");
    EXPECT_EQ(Run("locs_save"), "No level loaded!\n");
}

TEST_F(CLLocs, ReloadFallsBackToTheLocsFolder)
{
    std::snprintf(cl.worldnamenoextension, sizeof(cl.worldnamenoextension), "maps/b");
    std::snprintf(cl.worldbasename, sizeof(cl.worldbasename), "b");
    const std::string text = "8 16 24 here\n";
    // Only this file is written; nothing is put at maps/b.loc, the name that the saving test above
    // uses for its map.
    ASSERT_TRUE(FS_WriteFile("locs/b.loc", std::as_bytes(std::span(text))));
    Run("locs_reload");
    const std::vector<loc_t> locs = Locs();
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].mins[2], 3);
}

// Every prefix of a file and random mutations of it parse or skip lines,
// within the input and the name limit (ASan sees any overrun: each input is
// an exact-size heap block).
TEST_F(CLLocs, HostileFilesParseOrSkipLines)
{
    const std::string head = "256 512 -64 Red$loc_name_separatorArmor\n0,0,0,100,100,100,\"hall\"\n"
                             "1,2,3,4,5,6,unquoted\n";
    const std::string longline = "9 9 9 " + std::string(20000, 'n') + "\n";
    const std::string tail = "1 1 1 trailing$loc_name_s";
    const std::string file = head + longline + tail;
    // An ASSERT that fails in here leaves only the lambda, so the loops below would go on with the
    // next input.
    auto parse = [](const std::string &bytes) {
        const auto exact = std::make_unique<char[]>(bytes.size() + 1);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        CL_Locs_ParseText(exact.get(), bytes.size());
        for (const cl_locnode_t *n = cl.locnodes; n; n = n->next)
            ASSERT_LE(std::strlen(n->name), CL_LOCNAME_MAX);
        // Freeing the head moves cl.locnodes to the next node, which ends the loop and gives the
        // next input an empty list.
        while (cl.locnodes)
            CL_Locs_FreeNode(cl.locnodes);
    };
    // Every cut of the short lines; the long name's line in steps.
    for (std::size_t cut = 0; cut <= head.size() + tail.size(); cut++)
        parse((head + tail).substr(0, cut));
    // The long line has 20007 bytes, so steps of 997 make 21 cuts instead of some twenty thousand.
    for (std::size_t cut = head.size(); cut <= file.size(); cut += 997)
        parse(file.substr(0, cut));
    // The unquoted box is skipped, which leaves four. The long name is cut at the limit and its
    // remainder is dropped, not read as another entry; the last line counts although no newline
    // ends it.
    Parse(file);
    const std::vector<loc_t> locs = Locs();
    ASSERT_EQ(locs.size(), 4u);
    EXPECT_EQ(locs[2].name.size(), CL_LOCNAME_MAX);
    EXPECT_EQ(locs[3].name, "trailing$loc_name_s");
    // The fixed seed gives the same mutations on each run, so a failure can be repeated.
    std::mt19937 rng(49);
    for (int round = 0; round < 500; round++) {
        std::string m = head + tail;
        // The string holds 11 characters that matter to the parser, such as quotes, separators,
        // line ends and the macro sign; the modulus must match that count if one is added.
        for (int k = 0; k < 4; k++)
            m[rng() % m.size()] = "\",\r\n 0-.$x\t"[rng() % 11];
        parse(m);
    }
}

} // namespace
