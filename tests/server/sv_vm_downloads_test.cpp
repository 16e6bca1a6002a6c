// sv_vm_downloads_test.cpp - a pack that a download put under "dlcache/"
// supplies files to every ordinary look-up, but never the server's program
// or its line-number file: those come from the game's own packs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/server_fixture.h"
#include "server/server.h"
#include "vm/progsvm.h"

namespace fsys = std::filesystem;

namespace {

std::string Text(const std::vector<unsigned char> &bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The game's program lives in its own pack; a downloaded pack mounted
// above it, as a finished download mounts it, holds another program.
class SVProgsOutsideDownloads : public testing::Test {
protected:
    serverfixture_t server;                // first: holds the engine-state guard
    const progs_file_t own = ServerFixture_Program();
    const progs_file_t fetched = ServerFixture_Program({.frame = 2, .steps = {"echo fetched\n"}});

    void SetUp() override
    {
        const fsys::path game = server.root() / "game";
        fsys::remove(game / "progs.dat");
        fsys::remove(game / "progs.lno");
        const zipfixture_file_t ownfiles[] = {{.name = "progs.dat", .data = Text(own.bytes)},
                                              {.name = "progs.lno", .data = Text(own.lno)}};
        PackFixture_WriteFile((game / "base.pk3").string(), PackFixture_ZIP(ownfiles));
        ASSERT_TRUE(FS_AddPackFullPath((game / "base.pk3").c_str(), "base.pk3", nullptr, false));
        fsys::create_directories(game / "dlcache");
        const zipfixture_file_t fetchedfiles[] = {{.name = "progs.dat", .data = Text(fetched.bytes)},
                                                  {.name = "progs.lno", .data = "not line numbers"},
                                                  {.name = "notes.txt", .data = "fetched notes"}};
        PackFixture_WriteFile((game / "dlcache" / "fetched.pk3").string(), PackFixture_ZIP(fetchedfiles));
        ASSERT_TRUE(FS_AddPack("dlcache/fetched.pk3", nullptr, true));
        ASSERT_NE(CRC16_Block(own.bytes.data(), own.bytes.size()),
                  CRC16_Block(fetched.bytes.data(), fetched.bytes.size()));
    }
};

TEST_F(SVProgsOutsideDownloads, OrdinaryLookUpsStillReachTheDownloadedPack)
{
    EXPECT_STREQ(FS_WhichPack("progs.dat"), "dlcache/fetched.pk3");
    EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFile, "progs.dat"), Text(fetched.bytes));
    EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFile, "notes.txt"), "fetched notes");
    EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFileOutsideDownloads, "progs.dat"), Text(own.bytes));
    EXPECT_EQ(PackFixture_Loaded(FS_LoadVirtualFileOutsideDownloads, "notes.txt"), "(none)");
}

TEST_F(SVProgsOutsideDownloads, TheServerLoadsTheGamesOwnProgram)
{
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    const prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    EXPECT_EQ(prog->filecrc, CRC16_Block(own.bytes.data(), own.bytes.size()));
    // The line numbers came from beside that program, not from the download.
    EXPECT_NE(prog->statement_linenums, nullptr);
}

} // namespace
