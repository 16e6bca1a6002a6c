// fs_downloads_test.cpp - the look-up that passes over the packs under
// "dlcache/": which packs count as downloaded, and that a link in the game's
// own pack cannot lead into one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/vm_fixture.h"

namespace fsys = std::filesystem;

namespace {

// A game directory whose own pack holds "x.dat" and a link to "only.dat".
class FSOutsideDownloads : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        root = VMFixture_MakeGameTree("tolva_fsdownloads");
        game = root / "game";
        const zipfixture_file_t own[] = {{.name = "x.dat", .data = "own"},
                                         {.name = "link.dat", .data = "only.dat", .unixmode = 0120777}};
        PackFixture_WriteFile((game / "base.pk3").string(), PackFixture_ZIP(own));
    }
    void TearDown() override { fsys::remove_all(root); }

    // The search path afresh: the game directory with its own pack, then the
    // named pack (holding "x.dat" and "only.dat") mounted as a download is.
    void Mount(const std::string &name)
    {
        FS_ClearSearchPath();
        FS_AddGameDirectory((game.string() + "/").c_str());
        const fsys::path path = game / name;
        fsys::create_directories(path.parent_path());
        if (name.ends_with("dir")) {
            fsys::create_directories(path);
            PackFixture_WriteFile((path / "x.dat").string(), std::vector<std::uint8_t>{'g', 'o', 't'});
            PackFixture_WriteFile((path / "only.dat").string(), std::vector<std::uint8_t>{'o', 'n', 'e'});
        } else {
            const zipfixture_file_t files[] = {{.name = "x.dat", .data = "got"}, {.name = "only.dat", .data = "one"}};
            PackFixture_WriteFile(path.string(), PackFixture_ZIP(files));
        }
        ASSERT_TRUE(FS_AddPack(name.c_str(), nullptr, true));
    }

    fsys::path root, game;
};

TEST_F(FSOutsideDownloads, PassesOverEveryPackUnderDlcacheOnly)
{
    const struct {
        const char *pack;
        bool download;
    } cases[] = {
        {"dlcache/a.pk3", true},
        {"DLCache/b.pk3", true},           // names compare without case
        {"dlcache/sub/c.pk3", true},
        {"dlcache/d.pk3dir", true},        // a directory used as a pack
        {"dlcachex/e.pk3", false},
        {"mine/dlcache/f.pk3", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pack);
        Mount(c.pack);
        EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFile, "x.dat"), "got");
        EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFile, "link.dat"), "one");
        EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFileOutsideDownloads, "x.dat"), c.download ? "own" : "got");
        EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFileOutsideDownloads, "link.dat"), c.download ? "(none)" : "one");
        EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFileOutsideDownloads, "only.dat"), c.download ? "(none)" : "one");
    }
}

} // namespace
