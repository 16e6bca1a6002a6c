// fs_path_test.cpp - the search path over base, user and game directories:
// layering of packs and plain directories, the write directory, finding files,
// deletion markers, game-directory changes, the self pack and options file,
// and the file-system commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/common.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"
#include "server/server.h"

namespace fsys = std::filesystem;

namespace {

// A base and a user directory under a fresh temporary root; the edition's
// first base game directory is "base".
class FSPathTest : public testing::Test {
    // GoogleTest calls TearDown before it destroys the fixture, and members are destroyed in
    // reverse order of declaration. Anything declared above this guard would therefore still be
    // alive when its reset runs, while root, storage and argv below are already gone.
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The process id in the root's name keeps test programs running side by side apart, and
    // remove_all clears what an earlier process with the same id may have left. The working
    // directory moves into the tree so that relative names, such as an options file or an empty
    // -basedir, resolve there. Neither the base nor the user directory is created here: a test
    // that needs one makes it through Put, PutZip or PutPak.
    void SetUp() override
    {
        root = fsys::temp_directory_path() / ("tolva_fspath_" + std::to_string(getpid()));
        fsys::remove_all(root);
        fsys::create_directories(root / "cwd");
        fsys::current_path(root / "cwd");
        base = (root / "basedir").string() + "/";
        // This form, without the final slash, is what goes after -userdir; user, with the slash,
        // is the form the expected paths are built from.
        userswitch = (root / "userdir").string();
        user = userswitch + "/";
        Memory_Init();
        Cmd_Init();
        FS_Init_Commands();
    }
    void TearDown() override
    {
        // Step out of the tree before removing it, or the process would be left in a working
        // directory that no longer exists.
        fsys::current_path(fsys::temp_directory_path());
        fsys::remove_all(root);
    }

    // Program arguments: the switches given, then -basedir of the fixture.
    void SetArgs(std::vector<std::string> switches)
    {
        // The first argument is the program name, as in main. SetArgs({"-nohome"}) thus gives
        // tolva, -nohome, -basedir and the base path, an argc of 4.
        storage = {"tolva"};
        storage.insert(storage.end(), switches.begin(), switches.end());
        storage.insert(storage.end(), {"-basedir", base});
        // The pointers are taken only once storage has its final size. Growing the vector moves
        // its strings, and a short string keeps its characters inside the object, so earlier
        // pointers would dangle.
        argv.clear();
        for (const std::string &s : storage)
            argv.push_back(s.c_str());
        // Only pointers are handed over, so storage and argv must stay unchanged while the engine
        // reads its arguments. That is why they are members of the fixture and not locals.
        program_args = {int(argv.size()), argv.data()};
    }
    // Start-up as the host runs it; the console output.
    std::string Start(std::vector<std::string> switches)
    {
        SetArgs(std::move(switches));
        // GoogleTest allows one capture of standard output at a time, so neither Start nor Run may
        // be called while a test is capturing by itself.
        testing::internal::CaptureStdout();
        // The self pack comes before the edition and the path because an options file inside it
        // can add switches that have to be in place when the search path is set up.
        FS_Init_SelfPack();
        GameEdition_ChooseAtStartup();
        FS_Init();
        return testing::internal::GetCapturedStdout();
    }
    static void Put(const std::string &path, const std::string &text = "x")
    {
        // Creating the parents makes Put the way to bring a game directory into being: Put(base +
        // "mod/f") is there for the directory mod, and nothing reads f itself. In the same way a
        // file below v.pk3dir creates that virtual pack.
        fsys::create_directories(fsys::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static void PutZip(const std::string &path, std::vector<zipfixture_file_t> files)
    {
        fsys::create_directories(fsys::path(path).parent_path());
        PackFixture_WriteFile(path, PackFixture_ZIP(files));
    }
    static void PutPak(const std::string &path, std::vector<pakfixture_file_t> files)
    {
        fsys::create_directories(fsys::path(path).parent_path());
        PackFixture_WriteFile(path, PackFixture_PAK(files));
    }
    // The search path from its head: a plain directory by its path, a pack by
    // its shortname, a virtual pack by its shortname and "(v)".
    static std::vector<std::string> SearchPath()
    {
        std::vector<std::string> out;
        // A directory b.pk3dir shows up here as b.pk3(v), since its shortname lacks the "dir" that
        // the path and which commands print.
        for (const fssearchpath_t *s = fs_searchpaths; s; s = s->next)
            out.push_back(!s->pack ? s->filename : std::string(s->pack->shortname) + (s->pack->vpack ? "(v)" : ""));
        return out;
    }
    // Where the name is found: "dir:" + directory, "pack:" + shortname, or "none".
    static std::string Where(const char *name)
    {
        // The 7 is a value that no outcome below accepts for a miss or a directory. If FS_FindFile
        // left the index alone, the result would be one of the error texts and the comparison in
        // the test would fail.
        int index = 7;
        const fssearchpath_t *s = FS_FindFile(name, &index, true);
        if (!s)
            return index == -1 ? "none" : "index not reset";
        // A virtual pack is a directory on disk, so it has no entry index and is reported like a
        // plain directory: a file in v.pk3dir gives "dir:" and the path ending in v.pk3dir/.
        if (s->pack && !s->pack->vpack)
            return index >= 0 ? std::string("pack:") + s->pack->shortname : "index -1 in a pack";
        return index == -1 ? std::string("dir:") + s->filename : "index set for a directory";
    }
    static std::string Run(const char *line)
    {
        // The capture spans just the one command, so a test can compare the whole output and also
        // notice an extra message.
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false);
        return testing::internal::GetCapturedStdout();
    }

    fsys::path root;
    std::string base, user, userswitch;
    // Owns the characters that argv points to; replacing an element means refreshing the matching
    // pointer in argv.
    std::vector<std::string> storage;
    std::vector<const char *> argv;
};

// The expected order runs from the plain directory to the ZIP-type packs and then the PAKs, with
// the later name first within each kind: b.pk3dir before a.pk3, and b.pak before a.pak. A PAK
// never comes before a ZIP here, whatever its name.
TEST_F(FSPathTest, LayersPacksOfAGameDirectoryUnderItsPlainFiles)
{
    const std::string dir = base + "base/";
    PutPak(dir + "a.pak", {{"a.txt", "pak a"}});
    PutPak(dir + "b.pak", {{"b.txt", "pak b"}});
    PutZip(dir + "a.pk3", {{"c.txt", "zip a"}});
    Put(dir + "b.pk3dir/d.txt");
    Put(dir + "plain.txt");
    Put(dir + "notes.zip");                               // not a pack extension
    Start({"-nohome"});
    EXPECT_EQ(SearchPath(), (std::vector<std::string>{dir, "b.pk3(v)", "a.pk3", "b.pak", "a.pak"}));
    EXPECT_STREQ(fs_writedir, dir.c_str());
}

TEST_F(FSPathTest, OrdersGameDirectoriesAndPicksTheWriteDirectory)
{
    // Both trees hold all three directories, so an entry absent from the expected path was left
    // out because of the switches and not because the disk lacks it.
    for (const char *d : {"base", "mod1", "mod2"}) {
        Put(base + d + "/f");
        Put(user + d + "/f");
    }
    const struct {
        std::vector<std::string> switches;
        std::vector<std::string> path;
        std::string writedir;
    } cases[] = {
        {{"-nohome"}, {base + "base/"}, base + "base/"},
        {{"-userdir", userswitch}, {user + "base/", base + "base/"}, user + "base/"},
        {{"-nohome", "-game", "mod1", "-game", "mod2"},
         {base + "mod2/", base + "mod1/", base + "base/"},
         base + "mod2/"},
        {{"-userdir", userswitch, "-game", "mod1"},
         {user + "mod1/", base + "mod1/", user + "base/", base + "base/"},
         user + "mod1/"},
        // A user directory equal to the base directory is no separate one.
        {{"-userdir", base.substr(0, base.size() - 1)}, {base + "base/"}, base + "base/"},
    };
    for (const auto &c : cases) {
        // The label adds the number of switches because the second switch alone is not distinct:
        // the third case reads "-game 5", and the two with the same -userdir end in 2 and 4.
        SCOPED_TRACE(c.switches.size() > 1 ? c.switches[1] + " " + std::to_string(c.switches.size()) : c.switches[0]);
        // The cases share one process. Without clearing the path and the count, the next start
        // would begin with the game directories of the previous case, such as mod1 and mod2 from
        // the third.
        FS_ClearSearchPath();
        fs_numgamedirs = 0;
        Start(c.switches);
        // In these cases the write directory is also the head of the path, so a file written by
        // the engine is the first one found under its name. For each game directory the user copy
        // precedes the base copy.
        EXPECT_EQ(SearchPath(), c.path);
        EXPECT_EQ(std::string(fs_writedir), c.writedir);
    }
}

TEST_F(FSPathTest, WritesUnderTheUserDirectoryOfTheLastGameDirectory)
{
    Put(base + "base/f");
    Put(base + "mod/f");
    // The old log lies in what will be the write directory. Start-up removes the file instead of
    // emptying it, which is why the check asks whether it exists and not how long it is.
    Put(user + "mod/zconsole.log", "last run");
    Start({"-userdir", userswitch, "-game", "mod", "-condebug"});
    EXPECT_FALSE(fsys::exists(user + "mod/zconsole.log"));   // the console log starts afresh
    // The name is relative to the write directory, and maps does not exist there yet, so opening
    // for writing also has to create the missing parent directory.
    fsfile_t *f = FS_OpenRealFile("maps/new.cfg", "wb", false);
    ASSERT_NE(f, nullptr);
    FS_Print(f, "seta x 1\n");
    FS_Close(f);
    EXPECT_TRUE(fsys::exists(user + "mod/maps/new.cfg"));
    EXPECT_FALSE(fsys::exists(base + "mod/maps/new.cfg"));
}

TEST_F(FSPathTest, BaseDirectorySwitchIsNormalised)
{
    Put(base + "base/f");
    const struct {
        std::string given;
        std::string basedir;
    } cases[] = {
        {base, base},                                      // one trailing '/' removed, then put back
        {base.substr(0, base.size() - 1), base},
        {"", ""},                                          // the current directory
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        FS_ClearSearchPath();
        SetArgs({"-nohome"});
        // SetArgs puts the base path last, so the last element is the one to replace. The
        // assignment may move the characters, hence the new pointer in argv; the array itself
        // stays where program_args already points.
        storage.back() = c.given;
        argv.back() = storage.back().c_str();
        testing::internal::CaptureStdout();
        // These are the steps of Start written out, because Start would call SetArgs again and put
        // the fixture's own base path back.
        FS_Init_SelfPack();
        GameEdition_ChooseAtStartup();
        FS_Init();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(fs_basedir), c.basedir);
    }
}

TEST_F(FSPathTest, UserDirectoryIsTheHomeDirectoryWhenHomeIsSet)
{
    Put(base + "base/f");
    const std::string home = (root / "home").string();
    // The home directory is only named and never created in this test, so both expected paths come
    // from the value of HOME and not from a look at the disk.
    setenv("HOME", home.c_str(), 1);
    Start({});
    EXPECT_EQ(std::string(fs_userdir), home + "/." + gameuserdirname + "/");
    EXPECT_EQ(std::string(fs_writedir), home + "/." + gameuserdirname + "/base/");   // chosen before it exists

    FS_ClearSearchPath();
    // Even with -home given, there is nothing to build a user directory from once HOME is gone, so
    // the write directory falls back to the base tree.
    unsetenv("HOME");
    Start({"-home"});
    EXPECT_STREQ(fs_userdir, "");                        // the base directory: no separate one
    EXPECT_EQ(std::string(fs_writedir), base + "base/");
}

// A whole tree: base and user directories (the user one under HOME), the
// base game directory and a mod, each with plain files and packs, driven
// through the console commands.
TEST_F(FSPathTest, HomeTreeWithModThroughTheCommands)
{
    const std::string home = (root / "home").string();
    setenv("HOME", home.c_str(), 1);
    // The user directory's name depends on the edition, yet the files under it must be on disk
    // before Start scans. The edition is therefore chosen once ahead of time, and Start later sets
    // the arguments and chooses again.
    SetArgs({});
    GameEdition_ChooseAtStartup();                                  // names the user directory
    const std::string u = home + "/." + gameuserdirname + "/";
    const std::string bb = base + "base/", bm = base + "mod/", ub = u + "base/", um = u + "mod/";
    // The same names recur in several packs with different texts, so the loaded content shows
    // which holder answered: maps/f1.bsp reads pak0, pak1 or zip.
    PutPak(bb + "pak0.pak", {{"gfx/palette.lmp", "pak0"}, {"maps/f1.bsp", "pak0"}, {"sound/old.wav", "pak0"}});
    PutPak(bb + "pak1.pak", {{"gfx/palette.lmp", "pak1"}, {"maps/f1.bsp", "pak1"}});
    PutZip(bb + "z.pk3", {{"maps/f1.bsp", "zip"}, {"progs.dat", "base progs"}});
    Put(bb + "plain.cfg", "plain");
    Put(bb + "maps/x.cfg", "x");
    // On a POSIX system a backslash and a colon are ordinary characters in a file name, so these
    // two files can really be created.
    Put(bb + "a\\b", "backslash");
    Put(bb + "c:x", "colon");
    Put(base + "outside.txt", "outside");
    PutZip(bm + "m.pk3", {{"sound/old.wav", "mod"}});
    Put(bm + "v.pk3dir/virtual.txt", "virtual");
    PutZip(ub + "u.pk3", {{"progs.dat", "user progs"}});
    PutZip(um + "um.pk3", {{"sound/old.wav", ""}});
    Start({"-game", "mod"});
    ASSERT_EQ(std::string(fs_userdir), u);
    EXPECT_EQ(std::string(fs_writedir), um);

    // The last game directory comes first, and for each one the user tree comes before the base
    // tree: user mod, base mod, user base, base base. Within a directory the plain files precede
    // the packs. The number after a real pack counts its entries, while a virtual pack has none to
    // show.
    EXPECT_EQ(Run("path"), "Current search path:\n" + um + "\n" + um + "um.pk3 (1 files)\n" + bm + "\n" + bm +
                               "v.pk3dir (virtual pack)\n" + bm + "m.pk3 (1 files)\n" + ub + "\n" + ub +
                               "u.pk3 (1 files)\n" + bb + "\n" + bb + "z.pk3 (2 files)\n" + bb +
                               "pak1.pak (2 files)\n" + bb + "pak0.pak (3 files)\n");
    const struct {
        const char *name;
        std::string which;
        const char *content;
    } found[] = {
        {"maps/f1.bsp", "is in package z.pk3", "zip"},              // a ZIP over the PAKs of its directory
        {"gfx/palette.lmp", "is in package pak1.pak", "pak1"},       // a later PAK over an earlier one
        {"progs.dat", "is in package u.pk3", "user progs"},          // the user directory over the base one
        {"sound/old.wav", "is in package um.pk3", ""},               // an empty file, while deletions are off
        {"virtual.txt", "is in virtual package v.pk3dir", "virtual"},
        {"plain.cfg", "is file " + bb + "plain.cfg", "plain"},
    };
    for (const auto &f : found) {
        SCOPED_TRACE(f.name);
        // The parentheses make the first addition one of text and std::string. Read from the left,
        // it would add two character pointers, which does not compile.
        EXPECT_EQ(Run(("which " + std::string(f.name)).c_str()), f.name + (" " + f.which) + "\n");
        // The size starts at -1 so that a load that leaves it unset is noticed. It also tells an
        // empty file from a failure: sound/old.wav returns a buffer and size 0, whereas a name
        // that is not found returns null.
        std::int64_t size = -1;
        unsigned char *data = FS_LoadVirtualFile(f.name, temp_pool, true, &size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), std::size_t(size)), f.content);
        // The loaded buffer belongs to the caller, who has to free it.
        Mem_Free(data);
    }
    // maps/f1.bsp is in three packs but is listed once, and names from packs and from plain
    // directories come out in one sorted list.
    EXPECT_EQ(Run("dir maps/*"), "maps/f1.bsp\nmaps/x.cfg\n");

    // The empty entry of the mod's user pack deletes the name for everything after it.
    Run("fs_empty_files_in_pack_mark_deletions 1");
    // No rescan happened since the switch was set, so it is consulted at each lookup. um.pk3
    // stands ahead of m.pk3 and pak0.pak, and the search ends at its empty entry before it reaches
    // the full copies there.
    EXPECT_EQ(Run("which sound/old.wav"), "sound/old.wav isn't anywhere\n");
    EXPECT_EQ(FS_OpenVirtualFile("sound/old.wav", true), nullptr);

    // Unsafe names are refused before the disk is asked, even where it holds
    // them (all but the absolute path lie under a directory of the search path).
    const std::string refused[] = {"a\\b", "c:x", "maps//x.cfg", "../outside.txt", "..", bb + "plain.cfg"};
    for (const std::string &name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Where(name.c_str()), "none");
        EXPECT_FALSE(FS_FileExists(name.c_str()));
        EXPECT_EQ(FS_FileType(name.c_str()), 0);
        // The text in front of the refusal names the entry point, "which" for the command and the
        // function's own name further down, so each check shows which caller reported the name.
        EXPECT_EQ(Run(("which " + name).c_str()), "which(\"" + name + "\"): nasty filename rejected\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(FS_WhichPack(name.c_str()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "FS_WhichPack(\"" + name + "\"): nasty filename rejected\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(FS_OpenVirtualFile(name.c_str(), true), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "FS_OpenVirtualFile(\"" + name + "\", true): nasty filename rejected\n");
        EXPECT_EQ(FS_LoadVirtualFile(name.c_str(), temp_pool, true, nullptr), nullptr);
    }

    // A pack added later is found after a rescan, ahead of the packs already there.
    PutZip(um + "zz.pk3", {{"maps/f1.bsp", "newest"}});
    // Which packs exist is settled when the path is built. A new pack file on disk goes unnoticed
    // until the rescan, and z.pk3 still answers.
    EXPECT_EQ(Run("which maps/f1.bsp"), "maps/f1.bsp is in package z.pk3\n");
    Run("fs_rescan");
    EXPECT_EQ(Run("which maps/f1.bsp"), "maps/f1.bsp is in package zz.pk3\n");
    const std::vector<std::string> path = SearchPath();
    ASSERT_GE(path.size(), 3u);
    // Entry 0 is the plain user directory of the mod. Its packs follow with the later name first,
    // so zz.pk3 comes before um.pk3.
    EXPECT_EQ(path[1], "zz.pk3");
    EXPECT_EQ(path[2], "um.pk3");
}

TEST_F(FSPathTest, FindsTheFirstHolderAlongThePath)
{
    const std::string b = base + "base/", u = user + "base/", m = base + "mod/";
    Put(u + "user.txt");
    Put(b + "user.txt");
    Put(b + "plain.txt");
    Put(b + "maps/sub/deep.txt");
    // The copy of plain.txt in a.pak loses to the plain file beside the pack. both.txt sits in
    // a.pak, in b.pak and in the mod's z.pk3, and the mod wins because its directory is searched
    // before base.
    PutPak(b + "a.pak", {{"plain.txt", "in a.pak"}, {"maps/pak.bsp", "a"}, {"both.txt", "a"}});
    PutPak(b + "b.pak", {{"both.txt", "b"}});
    PutZip(m + "z.pk3", {{"both.txt", "zip"}, {"Maps/Mixed.BSP", "zip"}});
    Put(m + "v.pk3dir/virtual.txt");
    Start({"-userdir", userswitch, "-game", "mod"});
    const struct {
        const char *name;
        std::string where;
    } cases[] = {
        {"user.txt", "dir:" + u},                         // the user directory before the base directory
        {"plain.txt", "dir:" + b},                        // a directory's plain files before its packs
        {"both.txt", "pack:z.pk3"},                       // a later game directory first
        {"maps/pak.bsp", "pack:a.pak"},
        {"MAPS/PAK.BSP", "pack:a.pak"},                   // packs compare without case
        {"maps/mixed.bsp", "pack:z.pk3"},
        {"maps/sub", "dir:" + b},                         // a directory counts
        {"virtual.txt", "dir:" + m + "v.pk3dir/"},
        {"USER.TXT", "none"},                             // plain directories follow the system's case
        {"missing.txt", "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Where(c.name), c.where);
    }
    EXPECT_TRUE(FS_FileExists("both.txt"));
    EXPECT_FALSE(FS_FileExists("missing.txt"));
    // The result has three forms: the shortname for a real pack, an empty string for a plain or
    // virtual directory, and null when the name is nowhere. A caller must test for null before
    // using it as text.
    EXPECT_STREQ(FS_WhichPack("both.txt"), "z.pk3");
    EXPECT_STREQ(FS_WhichPack("plain.txt"), "");
    EXPECT_STREQ(FS_WhichPack("virtual.txt"), "");
    EXPECT_EQ(FS_WhichPack("missing.txt"), nullptr);
}

TEST_F(FSPathTest, EmptyPackEntryDeletesTheNameForLaterEntries)
{
    const std::string b = base + "base/", m = base + "mod/";
    Put(b + "maps/x.bsp", "plain");
    // The path becomes the mod directory, b.pk3, a.pk3 and then base. The empty maps/x.bsp in
    // b.pk3 thus stands before both the full copy in a.pk3 and the plain file in base.
    PutZip(m + "a.pk3", {{"maps/x.bsp", "full"}, {"maps/y.bsp", "kept"}});
    PutZip(m + "b.pk3", {{"maps/x.bsp", ""}});
    Start({"-nohome", "-game", "mod"});

    EXPECT_EQ(Where("maps/x.bsp"), "pack:b.pk3");        // off: an empty file like any other
    // An empty file still opens: the handle is valid and its size is 0, unlike the null handle for
    // a name that is not found.
    fsfile_t *f = FS_OpenVirtualFile("maps/x.bsp", true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FS_FileSize(f), 0);
    FS_Close(f);

    Cvar_SetQuick(&fs_empty_files_in_pack_mark_deletions, "1");
    EXPECT_EQ(Where("maps/x.bsp"), "none");              // hides a.pk3 and the plain file of base
    // The deletion concerns the one name only; b.pk3 has no entry for maps/y.bsp, so the search
    // goes on to a.pk3 as usual.
    EXPECT_EQ(Where("maps/y.bsp"), "pack:a.pk3");
    // This file is found without a rescan, because plain directories are looked up on disk at the
    // time of the search, unlike the set of packs.
    Put(m + "maps/x.bsp", "patched");                     // searched before the packs of its directory
    EXPECT_EQ(Where("maps/x.bsp"), "dir:" + m);
}

TEST_F(FSPathTest, GameDirectoryNamesAreCheckedForSafety)
{
    Put(base + "base/f");
    Put(base + "mod/modinfo.txt", "A mod\n");
    Put(base + "bare/f");
    Start({"-nohome"});
    // The results differ in kind: null for a refused name, the text "missing" for a proper name
    // without a directory, the content of modinfo.txt with its line end kept, and an empty string
    // for a directory without that file. "mod/" and "./mod" are refused although mod exists, so
    // the spelling alone decides.
    const struct {
        const char *name;
        const char *result;                                // null: refused
    } cases[] = {
        {"mod", "A mod\n"}, {"bare", ""},    {"absent", "missing"}, {"../x", nullptr}, {"a\\b", nullptr},
        {"mod/", nullptr},  {"", nullptr},   {"/etc", nullptr},     {"c:x", nullptr},  {"./mod", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *r = FS_CheckGameDir(c.name);
        if (c.result)
            EXPECT_STREQ(r, c.result);
        else
            EXPECT_EQ(r, nullptr);
    }
}

TEST_F(FSPathTest, ListsGameDirectoriesThatDescribeThemselves)
{
    Put(base + "base/f");
    Put(base + "zeta/modinfo.txt", "Zeta");
    Put(user + "Alpha/modinfo.txt", "Alpha from user");
    Put(base + "Alpha/modinfo.txt", "Alpha from base");
    Put(base + "plain/f");                                // no modinfo.txt: not offered
    Put(base + "empty/modinfo.txt", "");                  // empty text: not offered
    Start({"-userdir", userswitch});
    // Alpha exists in both trees but counts once, with the description from the user tree.
    // Together with zeta that makes two, sorted by name and not by tree.
    ASSERT_EQ(fs_all_gamedirs_count, 2);
    EXPECT_STREQ(fs_all_gamedirs[0].name, "Alpha");
    EXPECT_STREQ(fs_all_gamedirs[0].description, "Alpha from user");
    EXPECT_STREQ(fs_all_gamedirs[1].name, "zeta");
    EXPECT_STREQ(fs_all_gamedirs[1].description, "Zeta");
}

TEST_F(FSPathTest, StartupWarnsAndRefusesBadGameSwitches)
{
    const std::string out = Start({"-nohome", "-game", "absent"});
    // The base game directory was never created in this test. Start-up only warns about it and
    // goes on, as it does for the absent mod.
    EXPECT_NE(out.find("WARNING: base gamedir " + base + "base/ not found!\n"), std::string::npos);
    EXPECT_NE(out.find("WARNING: -game " + base + "absent/ not found!\n"), std::string::npos);
    // The count covers directories given by -game; the edition's own base directory is not among
    // them.
    ASSERT_EQ(fs_numgamedirs, 1);                         // used all the same
    EXPECT_STREQ(fs_gamedirs[0], "absent");

    SetArgs({"-nohome", "-game", "../up"});
    // The start-up that exits runs in a child process, so the state of the parent is untouched.
    // The expected message is a regular expression, which is why the dots are escaped.
    EXPECT_EXIT(
        {
            terminal_fd = 2;                      // the death test reads standard error
            FS_Init();
        },
        testing::ExitedWithCode(1), "Tolva Error: Nasty -game name rejected: \\.\\./up");
}

TEST_F(FSPathTest, KeepsAtMostSixteenGameSwitches)
{
    std::vector<std::string> switches = {"-nohome"};
    // The switches name g0 to g17. The first sixteen are kept, so g15 is the last one in force,
    // and g16 and g17 are dropped.
    for (int i = 0; i < 18; i++)
        switches.insert(switches.end(), {"-game", "g" + std::to_string(i)});
    Start(switches);
    ASSERT_EQ(fs_numgamedirs, MAX_GAMEDIRS);
    EXPECT_STREQ(fs_gamedirs[15], "g15");
    EXPECT_TRUE(std::string(fs_gamedir.string).starts_with("g0 g1 g2 "));
    EXPECT_TRUE(std::string(fs_gamedir.string).ends_with(" g14 g15"));
}

TEST_F(FSPathTest, ModNameAndScreenshotNameFollowTheLastGameDirectory)
{
    Put(base + "base/f");
    Put(base + "mod/f");
    // Without -game, the mod name is the base directory, while the screenshot name is a separate
    // text and the gamedir variable is empty. With -game mod, both names become mod; -modname then
    // replaces the mod name alone and leaves the screenshot name as it was.
    const struct {
        std::vector<std::string> switches;
        const char *modname;
        const char *screenshot;
        const char *gamedir;
    } cases[] = {
        {{"-nohome"}, "base", "vx", ""},
        {{"-nohome", "-game", "mod"}, "mod", "mod", "mod"},
        {{"-nohome", "-game", "mod", "-modname", "named"}, "named", "mod", "mod"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.switches.size());
        FS_ClearSearchPath();
        fs_numgamedirs = 0;
        Start(c.switches);
        EXPECT_STREQ(fs_modname, c.modname);
        EXPECT_STREQ(scr_screenshot_name.string, c.screenshot);
        EXPECT_STREQ(fs_gamedir.string, c.gamedir);
    }
}

TEST_F(FSPathTest, ChangeGameDirsRefusesAsAWhole)
{
    Put(base + "base/f");
    Put(base + "mod/f");
    Start({"-nohome", "-game", "mod"});
    // The head pointer is kept to show that a refused or needless change leaves the existing path
    // in place, without building an equal one.
    const fssearchpath_t *before = fs_searchpaths;
    // One row more than the limit, so that the case with 17 names fits. Rows left from an earlier
    // case do no harm, since the count passed in tells how many are read.
    char names[MAX_GAMEDIRS + 1][MAX_GAMEDIR_NAME] = {"mod"};
    const struct {
        std::vector<const char *> names;
        bool failmissing;
        const char *message;
        int result;
    } cases[] = {
        {{"MOD"}, true, "", 1},                            // the same ones in another case: nothing to do
        {{"mod", "../x"}, true, "Nasty gamedir name rejected: ../x\n", 0},
        {{"mod", "a\\b"}, true, "Nasty gamedir name rejected: a\\b\n", 0},
        {{"x/"}, true, "Nasty gamedir name rejected: x/\n", 0},
        {{"absent"}, true, nullptr, 0},
        {std::vector<const char *>(MAX_GAMEDIRS + 1, "mod"), true, "That is too many gamedirs (17 > 16)\n", 0},
    };
    // This message contains the base path, known only at run time, so the table marks the case
    // with a null message and the text is filled in here.
    const std::string missing = "Gamedir missing: " + base + "absent/\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names.back());
        for (std::size_t i = 0; i < c.names.size(); i++)
            Str_SNPrintf(names[i], MAX_GAMEDIR_NAME, "%s", c.names[i]);
        testing::internal::CaptureStdout();
        // One bad name refuses the whole request: for mod and ../x the result is 0 and mod remains
        // the only active directory. Naming the active set in another case returns 1, although
        // nothing is rebuilt.
        EXPECT_EQ(FS_ChangeGameDirs(int(c.names.size()), names, true, c.failmissing), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message ? c.message : missing);
        EXPECT_EQ(fs_searchpaths, before);                // no rescan
        ASSERT_EQ(fs_numgamedirs, 1);
        EXPECT_STREQ(fs_gamedirs[0], "mod");
    }
}

TEST_F(FSPathTest, ChangeGameDirsRebuildsThePath)
{
    Put(base + "base/f");
    Put(base + "mod/f");
    Start({"-nohome", "-game", "mod"});
    const char names[2][MAX_GAMEDIR_NAME] = {"absent", "other"};
    testing::internal::CaptureStdout();
    // Neither directory exists on disk. With the last argument false, both are accepted and enter
    // the search path, the later one first.
    EXPECT_EQ(FS_ChangeGameDirs(2, names, true, false), 1);        // missing is allowed here
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(SearchPath(), (std::vector<std::string>{base + "other/", base + "absent/", base + "base/"}));
    EXPECT_STREQ(fs_gamedir.string, "absent other");
    EXPECT_EQ(std::string(fs_writedir), base + "other/");
    // The configuration of the new directories is loaded and the video restarted.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cmd_text.data) + cmd_text.readcount,
                          std::size_t(cmd_text.cursize - cmd_text.readcount)),
              "\nloadconfig\nvid_restart\n\n");
}

TEST_F(FSPathTest, RescanChangesTheEditionForADerivativeDirectory)
{
    const gameedition_t &pack1 = game_edition_table[1];           // a derivative of row 0
    // The rest depends on row 1 belonging to the group of row 0, so a changed table stops the test
    // here and not at a puzzling later check.
    ASSERT_EQ(pack1.group, game_edition_table[0].mode);
    Put(base + "base/f");
    Put(base + pack1.gamedirname2 + "/f");
    Start({"-nohome", "-game", pack1.gamedirname2});
    EXPECT_EQ(game_edition, game_edition_table[0].mode);         // the first scan keeps the start-up choice
    // The rescan finds the game directory of row 1 active and switches to that edition. The
    // directory then appears twice in the path, once from -game and once as a base game directory
    // of the new edition.
    Run("fs_rescan");
    EXPECT_EQ(game_edition, pack1.mode);
    // The derivative's own directory is now a base game directory too.
    EXPECT_EQ(SearchPath(), (std::vector<std::string>{base + pack1.gamedirname2 + "/",
                                                      base + pack1.gamedirname2 + "/", base + "base/"}));
}

TEST_F(FSPathTest, GameDirCommand)
{
    Put(base + "base/f");
    Put(base + "mod/f");
    Put(base + "new/f");
    Start({"-nohome", "-game", "mod"});
    EXPECT_EQ(Run("gamedir"), "gamedirs active: mod\n");
    std::string many = "gamedir";
    for (int i = 0; i < 17; i++)
        many += " new";
    EXPECT_EQ(Run(many.c_str()), "Too many gamedirs (17 > 16)\n");
    // No server or connection is started; the two state variables are set by hand. Each is put
    // back before the next step, since the last command has to succeed.
    sv.active = 1;
    EXPECT_EQ(Run("gamedir new"), "Can not change gamedir while client is connected or server is running!\n");
    sv.active = 0;
    cls.state = CA_CONNECTED;
    EXPECT_EQ(Run("gamedir new"), "Can not change gamedir while client is connected or server is running!\n");
    cls.state = CA_DISCONNECTED;
    // The command insists that the directory exists, so this request fails and mod stays active,
    // as the next check confirms.
    EXPECT_EQ(Run("gamedir absent"), "Gamedir missing: " + base + "absent/\n");
    EXPECT_STREQ(fs_gamedirs[0], "mod");
    Run("gamedir new");
    ASSERT_EQ(fs_numgamedirs, 1);
    EXPECT_STREQ(fs_gamedirs[0], "new");
    EXPECT_EQ(SearchPath().front(), base + "new/");
}

TEST_F(FSPathTest, PathAndWhichCommands)
{
    const std::string b = base + "base/";
    Put(b + "plain.txt");
    PutPak(b + "a.pak", {{"inpak.txt", "x"}, {"two.txt", "x"}});
    Put(b + "v.pk3dir/virtual.txt");
    Start({"-nohome"});
    EXPECT_EQ(Run("path"), "Current search path:\n" + b + "\n" + b + "v.pk3dir (virtual pack)\n" + b +
                               "a.pak (2 files)\n");
    const struct {
        const char *line;
        std::string out;
    } cases[] = {
        {"which plain.txt", "plain.txt is file " + b + "plain.txt\n"},
        {"which inpak.txt", "inpak.txt is in package a.pak\n"},
        {"which virtual.txt", "virtual.txt is in virtual package v.pk3dir\n"},
        {"which nothing", "nothing isn't anywhere\n"},
        {"which", "usage:\nwhich <file>\n"},
        {"which a b", "usage:\nwhich <file>\n"},
    };
    // The command takes exactly one name, so both none and two print the usage. For a virtual pack
    // the answer keeps the full v.pk3dir, as the path listing does.
    for (const auto &c : cases)
        EXPECT_EQ(Run(c.line), c.out) << c.line;
}

TEST_F(FSPathTest, DirAndLsCommands)
{
    const std::string b = base + "base/";
    for (const char *name : {"a1.cfg", "bb2.cfg", "c3.cfg", "dddd4.cfg", "e5.cfg"})
        Put(b + name);
    Start({"-nohome"});
    EXPECT_EQ(Run("dir *.cfg"), "a1.cfg\nbb2.cfg\nc3.cfg\ndddd4.cfg\ne5.cfg\n");
    EXPECT_EQ(Run("dir *.none"), "No files found.\n");
    // A pattern that climbs out of the game tree lists nothing, though the disk holds a match.
    Put(base + "outside/secret.txt");
    // Both commands print the refusal and then their usual line for an empty result, so a refused
    // pattern ends like one without a match.
    for (const char *command : {"ls", "dir"})
        EXPECT_EQ(Run((std::string(command) + " maps/../../outside/*").c_str()),
                  "FS_Search(\"maps/../../outside/*\"): nasty filename rejected\nNo files found.\n")
            << command;
    EXPECT_EQ(Run("dir a b"), "usage:\ndir [path/pattern]\n");
    // Longest name 9: columns of 10 characters, two per 25-character line.
    con_linewidth = 25;
    EXPECT_EQ(Run("ls *.cfg"), "a1.cfg    bb2.cfg\nc3.cfg    dddd4.cfg\ne5.cfg\n");
    // At 15 characters only one column of 10 fits, so ls prints one name per line, the same text
    // as dir.
    con_linewidth = 15;
    EXPECT_EQ(Run("ls *.cfg"), "a1.cfg\nbb2.cfg\nc3.cfg\ndddd4.cfg\ne5.cfg\n");
}

TEST_F(FSPathTest, OptionsFilePrecedesTheCommandLine)
{
    Put(base + "base/f");
    Put(base + "fromopt/f");
    // SetUp made cwd the working directory, so this is where the options file is found. The line
    // break separates arguments like a space, and the quotes around -modname are dropped.
    Put((root / "cwd" / "glimmerfen.opt").string(), "-game fromopt\n\"-modname\" optname");
    Start({"-nohome", "-modname", "cmdname"});
    // The options go in right after the program name: tolva, -game, fromopt, -modname, optname,
    // and then -nohome, -modname, cmdname, -basedir and the path. The file's -modname is therefore
    // the first one met.
    ASSERT_GE(program_args.argc, 5);
    EXPECT_STREQ(program_args.argv[0], "tolva");
    EXPECT_STREQ(program_args.argv[1], "-game");
    EXPECT_STREQ(program_args.argv[2], "fromopt");
    EXPECT_STREQ(program_args.argv[3], "-modname");
    EXPECT_STREQ(program_args.argv[4], "optname");
    // As in main, a null pointer follows the last argument and is not counted in argc.
    EXPECT_EQ(program_args.argv[program_args.argc], nullptr);
    EXPECT_STREQ(fs_modname, "optname");                 // the first occurrence wins
    ASSERT_EQ(fs_numgamedirs, 1);

    FS_ClearSearchPath();
    fs_numgamedirs = 0;
    // Start sets the arguments anew, so nothing inserted by the first run remains. The options
    // file is still on disk, and -noopt keeps it from being read.
    Start({"-noopt", "-nohome"});
    EXPECT_EQ(fs_numgamedirs, 0);
    EXPECT_STREQ(program_args.argv[1], "-noopt");
}

TEST_F(FSPathTest, InsertOptionsWithoutArgumentsStartsWithDummy)
{
    // This test skips Start, so it has to create the file system's memory pool itself before
    // calling FS_InsertOptions.
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // With argc 0 there is no program name to keep in front. "dummy" takes its place, so that the
    // options still begin at index 1 and the two of them give an argc of 3.
    program_args = {};
    FS_InsertOptions("-a b");
    ASSERT_EQ(program_args.argc, 3);
    EXPECT_STREQ(program_args.argv[0], "dummy");
    EXPECT_STREQ(program_args.argv[1], "-a");
    EXPECT_STREQ(program_args.argv[2], "b");
    EXPECT_EQ(program_args.argv[3], nullptr);
}

TEST_F(FSPathTest, SelfPackIsSearchedFirstAndSurvivesRescans)
{
    Put(base + "base/shared.txt", "from base");
    const std::string exe = (root / "tolva-exe").string();
    // A ZIP archive keeps its directory at the end of the file, which allows an archive to follow
    // other data. The reader then has to allow for the 1000 bytes in front when it works out the
    // entry positions.
    zipfixture_options_t prepended;
    prepended.prepended = 1000;                            // the program in front of the archive
    PackFixture_WriteFile(exe, PackFixture_ZIP(std::vector<zipfixture_file_t>{{"shared.txt", "from self"},
                                                                              {"glimmerfen.opt", "-modname self"}},
                                               prepended));
    // The engine reaches its own executable through this descriptor, so pointing it at the fixture
    // file lets the test supply the self pack.
    system_executable_fd = open(exe.c_str(), O_RDONLY);
    ASSERT_GE(system_executable_fd, 0);
    Start({"-nohome"});
    ASSERT_NE(fs_selfpack, nullptr);
    ASSERT_NE(fs_searchpaths, nullptr);
    EXPECT_EQ(fs_searchpaths->pack, fs_selfpack);
    EXPECT_STREQ(fs_modname, "self");                    // its options file was read
    int index;
    // base/shared.txt is a plain file in the base game directory, yet the self pack answers,
    // because its entry stands ahead of the game directories.
    EXPECT_EQ(FS_FindFile("shared.txt", &index, true)->pack, fs_selfpack);

    Run("fs_rescan");
    EXPECT_EQ(fs_searchpaths->pack, fs_selfpack);
    // Loading the file after the rescan shows that the pack can still be read and is not merely
    // listed.
    std::int64_t size = 0;
    unsigned char *data = FS_LoadVirtualFile("shared.txt", temp_pool, true, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), std::size_t(size)), "from self");
    Mem_Free(data);

    FS_Shutdown();
    EXPECT_EQ(fs_searchpaths, nullptr);
}

TEST_F(FSPathTest, SelfPackLeavesTheFirstScanAFirstScan)
{
    const gameedition_t &derivative = game_edition_table[1];      // a derivative of row 0
    Put(base + "base/f");
    Put(base + derivative.gamedirname2 + "/f");
    const std::string exe = (root / "tolva-exe").string();
    PackFixture_WriteFile(exe, PackFixture_ZIP(std::vector<zipfixture_file_t>{{"self.txt", "from self"}}));
    system_executable_fd = open(exe.c_str(), O_RDONLY);
    ASSERT_GE(system_executable_fd, 0);
    // The self pack is on the path before the game directories are scanned, so a path that is not
    // empty does not mean that a scan has already taken place. Taking it for a rescan would select
    // the derivative edition here and list its directory twice.
    Start({"-nohome", "-game", derivative.gamedirname2});
    ASSERT_NE(fs_selfpack, nullptr);
    EXPECT_EQ(game_edition, game_edition_table[0].mode);         // the start-up choice holds
    const std::string mod = base + derivative.gamedirname2 + "/";
    // Listed once: as the game directory, not also as the edition's own.
    EXPECT_EQ(Run("path"), "Current search path:\ntolva (1 files)\n" + mod + "\n" + base + "base/\n");
    Run("fs_rescan");                                             // a true rescan still re-selects
    EXPECT_EQ(game_edition, derivative.mode);
    FS_Shutdown();
}

TEST_F(FSPathTest, PackNamedLikeAnotherButForCaseIsReported)
{
    const std::string b = base + "base/";
    // The two spellings are separate files only on a file system that distinguishes case, which
    // this test needs; elsewhere the second would replace the first.
    PutZip(b + "pak0.pk3", {{"lower.txt", "x"}});
    PutZip(b + "PAK0.pk3", {{"upper.txt", "x"}});
    Put(b + "v.pk3dir/a.txt");
    Put(b + "V.PK3DIR/b.txt");
    const std::string out = Start({"-nohome"});
    // The sort without case leaves either spelling first: the other is the one left out.
    const std::vector<std::string> path = SearchPath();
    // The three entries are the plain directory, one virtual pack and one ZIP pack, so one of each
    // pair was left out. The indices used below depend on that order.
    ASSERT_EQ(path.size(), 3u) << testing::PrintToString(path);
    const std::string keptpack = path[2], leftpack = keptpack == "pak0.pk3" ? "PAK0.pk3" : "pak0.pk3";
    // The shortname of a virtual pack lacks the final "dir", so the name on disk, as the message
    // prints it, is restored here.
    const std::string keptdir = path[1] == "v.pk3(v)" ? "v.pk3dir" : "V.PK3DIR";
    const std::string leftdir = keptdir == "v.pk3dir" ? "V.PK3DIR" : "v.pk3dir";
    EXPECT_NE(out.find("Pack " + b + leftpack + " left out: its name differs only in case from " + b + keptpack +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Pack " + b + leftdir + " left out: its name differs only in case from " + b + keptdir +
                       "\n"),
              std::string::npos)
        << out;

    // The same path again is simply already loaded.
    bool already = false;
    testing::internal::CaptureStdout();
    // Unlike a name that differs in case, an exact repeat counts as success: the call returns
    // true, sets the flag and prints nothing.
    EXPECT_TRUE(FS_AddPackFullPath((b + keptpack).c_str(), keptpack.c_str(), &already, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(already);
}

TEST_F(FSPathTest, StartupFreesOnlyWhatItAllocated)
{
    Put(base + "base/f");
    Put(base + "mod/modinfo.txt", "A mod");
    developer.integer = 1;
    std::string out = Start({"-nohome"});
    // The rescan builds the list of game directories a second time, so the check also covers the
    // release of the one made at start-up.
    out += Run("fs_rescan");
    developer.integer = 0;
    EXPECT_EQ(out.find("Mem_Free: data == NULL"), std::string::npos) << out;
    ASSERT_EQ(fs_all_gamedirs_count, 1);
    EXPECT_STREQ(fs_all_gamedirs[0].name, "mod");
}

TEST_F(FSPathTest, NoSelfPackSwitchLeavesTheExecutableAlone)
{
    Put(base + "base/f");
    const std::string exe = (root / "tolva-exe").string();
    PackFixture_WriteFile(exe, PackFixture_ZIP(std::vector<zipfixture_file_t>{{"shared.txt", "from self"}}));
    system_executable_fd = open(exe.c_str(), O_RDONLY);
    Start({"-nohome", "-noselfpack"});
    EXPECT_EQ(fs_selfpack, nullptr);
    EXPECT_EQ(SearchPath(), std::vector<std::string>{base + "base/"});
    // With -noselfpack no pack was made from this descriptor, so the test closes it itself.
    close(system_executable_fd);
}

} // namespace
