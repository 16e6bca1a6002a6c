// fs_search_test.cpp - string lists and the wildcard search over the plain
// directories and packs of the search path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/filematch.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"

namespace fsys = std::filesystem;

namespace {

// Copies each name into a std::string, so the result outlives StrList_Free and comparisons go by
// text instead of by pointer. Only the first numstrings slots are read; slots that are allocated
// but unused stay out.
std::vector<std::string> Strings(const strlist_t &list)
{
    return {list.strings, list.strings + list.numstrings};
}

class StrListTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override { Memory_Init(); }
};

TEST_F(StrListTest, SortUniqueKeepsOneOfEachNameWithoutCase)
{
    strlist_t list;
    StrList_Init(&list);
    // Five names with two pairs that differ only in case: the plain sort must keep all five, and
    // the unique sort must bring them down to a, b and c.
    for (const char *s : {"b", "A", "a", "B", "c"})
        StrList_Add(&list, s);
    StrList_Sort(&list, false);
    ASSERT_EQ(list.numstrings, 5);
    // Either spelling may come first among names equal without case, so the check ignores case.
    // Only "c", which has a single spelling, is compared exactly below.
    EXPECT_STRCASEEQ(list.strings[0], "a");
    EXPECT_STRCASEEQ(list.strings[1], "a");
    StrList_Sort(&list, true);
    ASSERT_EQ(list.numstrings, 3);
    EXPECT_STRCASEEQ(list.strings[0], "a");
    EXPECT_STRCASEEQ(list.strings[1], "b");
    EXPECT_STREQ(list.strings[2], "c");
    StrList_Free(&list);
    EXPECT_EQ(list.numstrings, 0);
    EXPECT_EQ(list.strings, nullptr);
    StrList_Add(&list, "again");                          // reusable after a free
    EXPECT_EQ(Strings(list), std::vector<std::string>{"again"});
    StrList_Free(&list);
}

TEST_F(StrListTest, GrowsByWholeBlocksOfSlots)
{
    strlist_t list;
    StrList_Init(&list);
    // Fills the first block to its last slot, with names "0" to "4095". The list must not have
    // grown early at this point.
    for (int i = 0; i < STRLIST_GROWTH; i++)
        StrList_Add(&list, std::to_string(i).c_str());
    EXPECT_EQ(list.maxstrings, 4096);
    // Name number 4097 is the first that does not fit, so capacity goes from 4096 to 8192.
    // Checking slots 0 and 4096 afterwards shows that the old names survive the growth and the new
    // one lands right behind them.
    StrList_Add(&list, "4096");
    EXPECT_EQ(list.maxstrings, 8192);
    EXPECT_STREQ(list.strings[0], "0");
    EXPECT_STREQ(list.strings[4096], "4096");
    StrList_Free(&list);
}

TEST_F(StrListTest, AddDirectoryJoinsPathAndEntryNames)
{
    // The process id keeps test runs that go on at the same time out of each other's directories.
    const fsys::path dir = fsys::temp_directory_path() / ("tolva_strlist_" + std::to_string(getpid()));
    fsys::create_directories(dir / "sub");
    std::ofstream(dir / "file.txt") << "x";
    const std::string base = dir.parent_path().string() + "/";
    const std::string rel = dir.filename().string() + "/";

    strlist_t list;
    StrList_Init(&list);
    // The directory read is base plus rel, but only rel goes into the names: with base "/tmp/" and
    // rel "tolva_strlist_7/" the file is listed as "tolva_strlist_7/file.txt". Both parts bring
    // their own trailing slash.
    StrList_AddDirectory(&list, base.c_str(), rel.c_str());
    // Directory entries arrive in no fixed order, so the list is sorted before it is compared.
    StrList_Sort(&list, false);
    EXPECT_EQ(Strings(list), (std::vector<std::string>{rel + "file.txt", rel + "sub"}));
    StrList_Free(&list);

    StrList_AddDirectory(&list, (dir.string() + "/").c_str(), "");
    StrList_Sort(&list, false);
    EXPECT_EQ(Strings(list), (std::vector<std::string>{"file.txt", "sub"}));
    StrList_Free(&list);

    // The list is empty after the free above, so a count of 0 shows that a directory that does not
    // exist adds nothing.
    StrList_AddDirectory(&list, (dir.string() + "/absent/").c_str(), "");
    EXPECT_EQ(list.numstrings, 0);
    fsys::remove_all(dir);
}

// A search path of one game directory: plain files and one ZIP pack.
class FSSearchTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        root = fsys::temp_directory_path() / ("tolva_fssearch_" + std::to_string(getpid()));
        // Clears leftovers of an earlier run that had the same process id; stray files would show
        // up in the search results.
        fsys::remove_all(root);
        // The trailing slash is needed because file names are appended to this string directly.
        dir = root.string() + "/game/";
        for (const char *name : {"a.cfg", "maps/f1k1.bsp", "maps/f1k2.bsp", "maps/sub/deep.bsp", "maps/notes.txt",
                                 "sound/x/one.wav", "sound/y/two.wav"}) {
            fsys::create_directories(fsys::path(dir + name).parent_path());
            std::ofstream(dir + name) << "x";
        }
        // maps/f1k1.bsp in the pack and in the directory: exactly the same name twice.
        PackFixture_WriteFile(dir + "pak0.pk3", PackFixture_ZIP(std::vector<zipfixture_file_t>{
                                                    {"A.CFG", "x"},
                                                    {"Maps/F2K1.bsp", "x"},
                                                    {"maps/f1k1.bsp", "x"},
                                                    {"models/p/head.mdl", "x"}}));
        std::ofstream(root / "secret.txt") << "outside";
        // Comes after all files are written, since the call is given only the directory and has to
        // find pak0.pk3 there by itself.
        FS_AddGameDirectory(dir.c_str());
    }
    void TearDown() override
    {
        // The search path is cleared while its pool and the files on disk still exist; both go
        // away in the lines below.
        FS_ClearSearchPath();
        Mem_FreePool(&fs_mempool);
        fs_writedir[0] = 0;
        fsys::remove_all(root);
    }

    // Turns a null result into an empty vector, so a pattern without matches compares like any
    // other. A refused pattern would look the same, which is why the refusal tests call FS_Search
    // themselves. The names are copied out before FS_FreeSearch releases them.
    static std::vector<std::string> Search(const char *pattern)
    {
        fssearchlist_t *list = FS_Search(pattern, false, true);
        if (!list)
            return {};
        std::vector<std::string> out(list->filenames, list->filenames + list->numfilenames);
        FS_FreeSearch(list);
        return out;
    }

    fsys::path root;
    std::string dir;
};

TEST_F(FSSearchTest, MatchesDirectoriesAndPacksAlike)
{
    // Names are listed in sorted order without case, which puts F2K1 after f1k2. A wildcard stays
    // within one path level, and "maps" from the directory and "Maps" from the pack count as one
    // entry for "*".
    const struct {
        const char *pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"*.cfg", {"a.cfg"}},                                            // one name for a.cfg and A.CFG
        {"maps/*.bsp", {"maps/f1k1.bsp", "maps/f1k2.bsp", "Maps/F2K1.bsp"}},   // not maps/sub/deep.bsp
        {"maps/F?K1.BSP", {"maps/f1k1.bsp", "Maps/F2K1.bsp"}},   // the fixed part is listed as given
        {"maps/*/*.bsp", {"maps/sub/deep.bsp"}},
        {"sound/*/*.wav", {"sound/x/one.wav", "sound/y/two.wav"}},
        {"models/*", {"models/p"}},                                      // a pack's directories are found too
        {"*", {"a.cfg", "maps", "models", "pak0.pk3", "sound"}},
        {"maps/f1k1.bsp", {"maps/f1k1.bsp"}},                            // no wildcard at all
        {"*.none", {}},
        {"nothing/*", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> got = Search(c.pattern);
        // Names equal without case come out as one; which spelling is the sort's.
        ASSERT_EQ(got.size(), c.names.size());
        for (std::size_t i = 0; i < got.size(); i++)
            EXPECT_STRCASEEQ(got[i].c_str(), c.names[i].c_str());
    }
}

TEST_F(FSSearchTest, RefusesPatternsBeginningWithPunctuation)
{
    for (const char *pattern : {"./x", "/etc/*", ":x", "\\x", ".*"}) {
        SCOPED_TRACE(pattern);
        // Google Test allows one stdout capture at a time, so each pass must fetch its output
        // before the next one starts. The exact comparison also shows that the message is printed
        // once and nothing else with it.
        testing::internal::CaptureStdout();
        EXPECT_EQ(FS_Search(pattern, true, true), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Don't use punctuation at the beginning of a search pattern!\n");
    }
}

TEST_F(FSSearchTest, RefusesPatternsThatLeaveTheGameTree)
{
    // secret.txt lies beside the game directory, one step above it.
    for (const char *pattern : {"maps/../*", "maps/../../*.txt", "maps/..", "a:/*", "maps/c:*", "maps//*",
                                "maps\\..\\*", "maps/./*", "*/.*"}) {
        SCOPED_TRACE(pattern);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FS_Search(pattern, true, true), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "FS_Search(\"" + std::string(pattern) + "\"): nasty filename rejected\n");
    }
}

TEST_F(FSSearchTest, ResultIsOneBlockOfTheZone)
{
    fssearchlist_t *list = FS_Search("maps/*.txt", false, true);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->numfilenames, 1);
    EXPECT_STREQ(list->filenames[0], "maps/notes.txt");
    EXPECT_TRUE(Mem_IsAllocated(zone_pool, list));
    // The first name starts right at the beginning of filenamesbuffer, so it is part of the list's
    // own storage and must not be used after FS_FreeSearch.
    EXPECT_EQ(list->filenames[0], list->filenamesbuffer);
    FS_FreeSearch(list);
}

} // namespace
