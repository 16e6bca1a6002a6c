// Skin files: the statement forms and their reports, the chain of files up
// to the first gap or the 256th, and every prefix of a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "models/model_shared.h"
#include "models/model_skin.h"

namespace {

using skinitems_t = std::vector<std::pair<std::string, std::string>>;

// Items in file order (the chain holds them newest first).
skinitems_t Items(const skinfile_t *skin)
{
    // Each item is inserted at the front, which undoes the newest-first order of the chain.
    skinitems_t out;
    for (const skinfileitem_t *item = skin->items; item; item = item->next)
        out.insert(out.begin(), {item->name, item->replacement});
    return out;
}

// The last line has no newline, so it also tests the end of the text. The capital in "Replace"
// keeps that line from being taken as the command, "tag_weapon," is dropped without a report, and
// "cape," gives an empty replacement.
const char *const skinfixture =
    "head,models/x/face.tga\n"
    "body , models/x/body\n"
    "\n"
    "replace legs models/x/legs\n"
    "Replace arms models/x/arms\n"
    "tag_weapon,\n"
    "tag_head\n"
    "replace hat\n"
    "a b c d e f g h i j k\n"
    "cape,\n"
    "// a comment line\n"
    "boots,leather";

class SkinFiles : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        // The order matters: the pools need the memory system, and fs_mempool has to exist before
        // a game directory is added.
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&developer_loading);
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        savedloadmodel = loadmodel;
        // The loader takes no model argument. It works on this global, using its name for the file
        // names, its pool for the items and numskins for the result.
        loadmodel = &model;
        std::snprintf(model.name, sizeof(model.name), "models/ruin.obj");
        model.mempool = Mem_AllocPool(model.name, 0, nullptr);
        // A count that no chain in these tests produces, so an untouched numskins can be told from
        // one that was written.
        model.numskins = 5;
    }
    void TearDown() override
    {
        Mem_FreePool(&model.mempool);
        // model dies with the fixture, so the global must not keep pointing at it.
        loadmodel = savedloadmodel;
    }
    void WriteSkin(int n, const std::string &text) const
    {
        dir.Write("models/ruin.obj_" + std::to_string(n) + ".skin", text);
    }
    temp_dir_t dir;
    model_t model = {};
    model_t *savedloadmodel = nullptr;
};

TEST_F(SkinFiles, StatementsAreReadAndBadLinesReportedByNumber)
{
    WriteSkin(0, skinfixture);
    skinfile_t *skins = nullptr;
    const std::string printed = Capture_Printed([&] { skins = Mod_LoadSkinFiles(); });
    ASSERT_NE(skins, nullptr);
    EXPECT_EQ(skins->next, nullptr);
    EXPECT_EQ(model.numskins, 1);
    EXPECT_EQ(Items(skins), (skinitems_t{{"head", "models/x/face.tga"},
                                         {"body", "models/x/body"},
                                         {"legs", "models/x/legs"},
                                         {"cape", ""},
                                         {"boots", "leather"}}));
    // The reported number counts from 0 and includes blank lines: "#4" is "Replace arms", the
    // fifth line of the fixture.
    const std::string prefix = "Mod_LoadSkinFiles: parsing error in file \"models/ruin.obj_0.skin\" on line #";
    const std::string notlike = ": does not look like tag or mesh line, or replace command, see "
                                "documentation in VX_GFX_SKINFILES extension in vxextensions.zh\n";
    EXPECT_EQ(printed, prefix + "4" + notlike + prefix + "6" + notlike + prefix +
                           "7: wrong number of parameters to command \"replace\", see documentation in "
                           "VX_GFX_SKINFILES extension in vxextensions.zh\n" +
                           prefix + "8: line with too many statements, skipping\n");
    Mod_FreeSkinFiles(skins);
    // Nothing stays in the model's pool, so the rejected lines left no allocation behind either.
    EXPECT_EQ(model.mempool->totalsize, 0u);
}

TEST_F(SkinFiles, DeveloperLoadingNamesEachItem)
{
    WriteSkin(0, "head,face\n");
    Cvar_SetQuick(&developer_loading, "1");
    skinfile_t *skins = nullptr;
    const std::string printed = Capture_Printed([&] { skins = Mod_LoadSkinFiles(); });
    EXPECT_NE(printed.find("Mod_LoadSkinFiles: parsed mesh \"head\" shader replacement \"face\"\n"),
              std::string::npos)
        << printed;
    Mod_FreeSkinFiles(skins);
}

TEST_F(SkinFiles, TheChainEndsAtTheFirstGapOrAfter256Files)
{
    EXPECT_EQ(Mod_LoadSkinFiles(), nullptr);
    EXPECT_EQ(model.numskins, 5);          // no file 0: the count is left alone

    WriteSkin(1, "a,b\n");
    EXPECT_EQ(Mod_LoadSkinFiles(), nullptr);   // file 1 without file 0 is never read

    WriteSkin(0, "");                      // an empty file still counts
    // File 2 is absent, so file 3 lies behind the gap and the count stays at 2.
    WriteSkin(3, "c,d\n");
    skinfile_t *skins = Mod_LoadSkinFiles();
    ASSERT_NE(skins, nullptr);
    EXPECT_EQ(model.numskins, 2);
    EXPECT_EQ(skins->items, nullptr);
    ASSERT_NE(skins->next, nullptr);
    EXPECT_EQ(Items(skins->next), (skinitems_t{{"a", "b"}}));
    EXPECT_EQ(skins->next->next, nullptr);
    Mod_FreeSkinFiles(skins);

    for (int n = 0; n < 300; n++)
        WriteSkin(n, "mesh" + std::to_string(n) + ",skin" + std::to_string(n) + "\n");
    skins = Mod_LoadSkinFiles();
    EXPECT_EQ(model.numskins, 256);
    int count = 0;
    // count is both the position in the chain and the number expected in the names, so this also
    // proves that the chain runs in file order, 0 to 255.
    for (const skinfile_t *s = skins; s; s = s->next, count++)
        ASSERT_EQ(Items(s), (skinitems_t{{"mesh" + std::to_string(count), "skin" + std::to_string(count)}}));
    EXPECT_EQ(count, 256);
    Mod_FreeSkinFiles(skins);
    // Freeing a null chain has to be harmless, since loading returns null when file 0 is absent.
    Mod_FreeSkinFiles(nullptr);
}

TEST_F(SkinFiles, EveryPrefixOfAFileParses)
{
    // The added line starts with a newline because the fixture ends without one. Its 200-letter
    // word is longer than an item's name can hold.
    const std::string text = std::string(skinfixture) + "\nreplace " + std::string(200, 'w') + " x\n";
    // Both ends are included, from the empty text to the whole one, so the cut falls inside each
    // word, separator and comment once.
    for (std::size_t length = 0; length <= text.size(); length++) {
        const std::string prefix = text.substr(0, length);
        skinfile_t skin = {};
        Capture_Printed([&] { Mod_SkinFile_Parse(&skin, prefix.c_str(), 0); });
        for (const skinfileitem_t *item = skin.items; item; item = item->next) {
            // A length below the array size means that the terminating zero still fits inside the
            // array.
            ASSERT_LT(std::strlen(item->name), sizeof(item->name));
            ASSERT_LT(std::strlen(item->replacement), sizeof(item->replacement));
        }
        // skin lives on the stack and its items in the pool, so emptying the pool releases them
        // together. skin.items must not be used afterwards.
        Mem_EmptyPool(model.mempool);
    }
    skinfile_t skin = {};
    Mod_SkinFile_Parse(&skin, text.c_str(), 0);
    // The chain holds the newest item first, so its head comes from the long line at the end.
    ASSERT_NE(skin.items, nullptr);
    EXPECT_EQ(std::string(skin.items->name), std::string(127, 'w'));   // words are cut to 127 characters
}

} // namespace
