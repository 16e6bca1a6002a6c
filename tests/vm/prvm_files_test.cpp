// The file, search and field-reflection builtins, called with their parameter
// cells filled as the interpreter leaves them, over a game directory and a
// write directory made for each test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_files.h"
#include "vm/prvm_misc.h"
#include "vm/prvm_string.h"

namespace fsys = std::filesystem;

namespace {

using arg_t = vmarg_t;

// Each test calls builtins directly on a freshly loaded server program, over a temporary tree that
// SetUp empties and TearDown deletes. A test that touches files first passes them to GameFiles,
// which writes them and then mounts the directory. Call and Number run a builtin, and Offset, Text
// and the float from Number are readings of the same return cell, so a result has to be taken
// before the next call replaces it. Console output is captured and compared with exact text in
// most places, which makes the message wording part of what is tested.
class VMFilesTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    fsys::path root;
    // Offsets count cells in an entity's fields array and are filled in by SetUp. A vector takes
    // three cells, so origin + 2 is its third component.
    int netname = 0, health = 0, origin = 0;   // field offsets

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        sys_colortranslation.integer = 0;
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The process id keeps test processes running side by side out of each other's trees. Ids
        // are reused, so a tree left by an aborted run is removed before the new one is made.
        root = fsys::temp_directory_path() / ("tolva_vmfiles_" + std::to_string(getpid()));
        fsys::remove_all(root);
        // The data directory exists even when a test supplies no files. The link test creates
        // entries in it before GameFiles runs, and the unusable-names test expects it in its
        // listing.
        fsys::create_directories(root / "game" / "data");

        progs_assembler_t p;
        p.global("self", ev_entity);
        netname = p.field("netname", ev_string);
        health = p.field("health", ev_float);
        origin = p.field("origin", ev_vector);
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        const progs_file_t file = p.build();
        // The entity limit of eight is what puts entity 99 out of range in the entity-writing
        // test.
        VMFixture_Load(prog, file, {.reserved_edicts = 1, .entity_capacity = 8, .limit_edicts = 8});
    }
    void TearDown() override
    {
        // Several tests end with handles still open, so the program is reset while the files
        // behind them still exist.
        VM_Cmd_Reset(prog);
        // TearDown also runs after a failed ASSERT, so the developer switches cannot stay on for a
        // later test.
        developer.integer = developer_extra.integer = 0;
        fsys::remove_all(root);
    }

    // Game-directory files, written before the directory joins the search path
    // and becomes the write directory.
    void GameFiles(std::initializer_list<std::pair<const char *, std::string>> files)
    {
        for (const auto &[name, text] : files) {
            fsys::create_directories((root / "game" / name).parent_path());
            // Binary mode keeps carriage returns and line feeds exactly as given, which the
            // line-ending cases depend on.
            std::ofstream(root / "game" / name, std::ios::binary) << text;
        }
        // An empty list still gets here, so a test that only writes must also call GameFiles to
        // have a write directory.
        FS_AddGameDirectory((root.string() + "/game/").c_str());
    }
    // Tests close the handle before reading the file back, so the text is complete on disk. A file
    // that cannot be opened gives an empty string too, the same as an empty file.
    std::string WrittenFile(const char *name) const
    {
        std::ifstream in(fsys::path(fs_writedir) / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void Call(prvm_builtin_t fn, std::initializer_list<arg_t> args)
    {
        VMFixture_Call(prog, fn, args);
    }
    // The call's float result, and what it printed.
    float Number(prvm_builtin_t fn, std::initializer_list<arg_t> args, std::string *printed = nullptr)
    {
        const std::string out = Capture_Printed([&] { Call(fn, args); });
        if (printed)
            *printed = out;
        return VM_Return(prog)->f;
    }
    int Offset() const { return VM_Return(prog)->i; }
    // The cell is taken as a string offset and the text is copied out. An empty string may have a
    // nonzero offset, so tests that must tell it from no string check Offset as well.
    std::string Text() const { return PRVM_GetString(prog, VM_Return(prog)->i); }

    // Every line fgets gives until it returns offset 0.
    std::vector<std::string> Lines(float handle)
    {
        std::vector<std::string> lines;
        // The bound turns an fgets that never reports the end into a failed comparison instead of
        // a hang. No file here has more than a few lines.
        for (int guard = 0; guard < 100; ++guard) {
            Call(VM_fgets, {handle});
            // The end is judged by the offset and not by the text, because a blank line is an
            // empty string with a nonzero offset and must be kept.
            if (!Offset())
                break;
            lines.push_back(Text());
        }
        return lines;
    }
    // This is a position in the table of field definitions, which the reflection builtins take,
    // and not a cell offset like health or origin. The name must exist, since a failed lookup
    // would still be subtracted.
    int FieldIndex(const char *name) { return int(PRVM_ED_FindField(prog, name) - prog->fielddefs); }
};

TEST_F(VMFilesTest, ReadModeTriesDataFirstThenTheNameItself)
{
    GameFiles({{"data/both.txt", "inside\n"}, {"both.txt", "outside\n"}, {"only.txt", "plain\n"},
               {"config.cfg", "rcon_password secret\n"}, {"sub/Config.CFG", "seta name me\n"},
               {"data/config.cfg", "the script's own\n"}});
    // Handles stay open from case to case and failures take no slot. Thus both.txt gets 0,
    // only.txt gets 1, two names fail with -1, and config.cfg gets 2 because a copy under data
    // exists.
    const struct {
        const char *name;
        float handle;
        std::vector<std::string> lines;
    } cases[] = {
        {"both.txt", 0, {"inside"}},
        {"only.txt", 1, {"plain"}},
        {"missing.txt", -1, {}},
        // The player's settings stay out of reach of the fallback, in any case.
        {"sub/Config.CFG", -1, {}},
        {"config.cfg", 2, {"the script's own"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Number(VM_fopen, {c.name, 0.0}), c.handle);
        if (c.handle >= 0) {
            EXPECT_EQ(Lines(c.handle), c.lines);
        }
    }
}

// Symbolic links, in a pack or on disk, are judged by the file they reach.
TEST_F(VMFilesTest, LinksAreJudgedByTheFileTheyReach)
{
    // In a Unix mode, 0120000 marks a symbolic link and 0777 is its permissions, so the entry's
    // data is the link target. Targets are relative to the link's directory: data/packed leads to
    // config.cfg at the top of the game directory.
    const zipfixture_file_t links[] = {
        {.name = "data/packed", .data = "../config.cfg", .unixmode = 0120777},
        {.name = "data/packedmap", .data = "../maps/a.ent", .unixmode = 0120777},
    };
    PackFixture_WriteFile((root / "game" / "links.pk3").string(), PackFixture_ZIP(links));
    // The targets do not exist yet. Creating a link does not check its target, and GameFiles
    // writes them before anything is opened.
    fsys::create_symlink("../config.cfg", root / "game" / "data" / "disk");
    fsys::create_symlink("../maps/a.ent", root / "game" / "data" / "diskmap");
    // From data this goes into sub, back up twice and ends at config.cfg. The system can only
    // follow it if data/sub exists, which is why GameFiles also writes data/sub/k.
    fsys::create_symlink("sub/../../config.cfg", root / "game" / "data" / "climbing");
    GameFiles({{"config.cfg", "rcon_password secret\n"}, {"maps/a.ent", "{ }\n"}, {"data/sub/k", ""}});
    const struct {
        const char *name;
        bool opens;
    } cases[] = {{"packed", false}, {"disk", false}, {"climbing", false}, {"packedmap", true}, {"diskmap", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string printed;
        const float handle = Number(VM_fopen, {c.name, 0.0}, &printed);
        if (c.opens) {
            ASSERT_GE(handle, 0);
            EXPECT_EQ(Lines(handle), std::vector<std::string>{"{ }"});
            Call(VM_fclose, {handle});
        } else {
            EXPECT_EQ(handle, -1);
            // The message names the link the script asked for, not the file it leads to.
            EXPECT_EQ(printed, std::string("VM_fopen: server: ") + c.name + " is not readable by scripts\n");
        }
    }
}

// The client game program comes from the server: outside its data it reads
// game data only, never settings, logs, saved games, dumps or keys.
TEST_F(VMFilesTest, ClientProgramReadsOnlyGameDataOutsideItsOwn)
{
    // These lie outside data, some in a subdirectory or in capitals, so the refusal has to hold at
    // any depth and in any letter case.
    const char *const refused[] = {"autoexec.cfg", "sub/Other.CFG", "qconsole.log", "s0.sav", "crash-server.dmp",
                                   "key_0.zgsi", "key_1.zgsi.alt", "KEY_0.zgpk"};
    // The last two have endings that are refused elsewhere but are found under data, the program's
    // own directory. The public fingerprint file starts like a key file and must still open.
    const char *const allowed[] = {"maps/m.ent", "readme.txt", "key_0-public-fp.txt", "own.cfg", "x.log"};
    for (const char *name : refused) {
        fsys::create_directories((root / "game" / name).parent_path());
        std::ofstream(root / "game" / name) << "x\n";
    }
    GameFiles({{"maps/m.ent", "x\n"}, {"readme.txt", "x\n"}, {"key_0-public-fp.txt", "x\n"},
               {"data/own.cfg", "x\n"}, {"data/x.log", "x\n"}});
    prvm_prog_t *client = &prvm_prog_list[PRVM_CLIENTPROG];
    progs_assembler_t p;
    p.function("main", {}, {}, {progs_asm_statement_t{}});
    VMFixture_Load(client, p.build(), {.name = "client"});
    const auto open = [](prvm_prog_t *vm, const char *name, std::string *printed) {
        *printed = Capture_Printed([&] { VMFixture_Call(vm, VM_fopen, {name, 0.0}); });
        // The result is saved before the close, because VM_fclose runs on the same program and
        // shares its return cell. Closing at once keeps slots from filling up over the loops.
        const float handle = VM_Return(vm)->f;
        if (handle >= 0)
            VMFixture_Call(vm, VM_fclose, {handle});
        return handle;
    };
    std::string printed;
    for (const char *name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(client, name, &printed), -1);
        EXPECT_EQ(printed, std::string("VM_fopen: client: ") + name + " is not readable by scripts\n");
        EXPECT_GE(open(prog, name, &printed), 0);       // the server's own program may
    }
    for (const char *name : allowed) {
        SCOPED_TRACE(name);
        EXPECT_GE(open(client, name, &printed), 0);
        EXPECT_EQ(printed, "");
    }
    // TearDown resets only the server program, so the client loaded here is reset by the test
    // itself.
    PRVM_Prog_Reset(client);
}

TEST_F(VMFilesTest, WriteAndAppendStayUnderDataOfTheWriteDirectory)
{
    GameFiles({});
    // Opening for write creates the missing sub directory below data. Each later open gets handle
    // 0 again because the previous one was closed.
    ASSERT_EQ(Number(VM_fopen, {"sub/out.txt", 2.0}), 0);
    Call(VM_fputs, {0.0, "x"});
    Call(VM_fputs, {0.0, "y"});
    Call(VM_fputs, {0.0, ""});
    Call(VM_fclose, {0.0});
    EXPECT_EQ(WrittenFile("data/sub/out.txt"), "xy");              // no newline added

    ASSERT_EQ(Number(VM_fopen, {"sub/out.txt", 1.0}), 0);
    Call(VM_fputs, {0.0, "z\n"});
    Call(VM_fclose, {0.0});
    EXPECT_EQ(WrittenFile("data/sub/out.txt"), "xyz\n");

    ASSERT_EQ(Number(VM_fopen, {"sub/out.txt", 2.0}), 0);       // write truncates
    Call(VM_fclose, {0.0});
    EXPECT_EQ(WrittenFile("data/sub/out.txt"), "");
    // The name is placed under data only, so no sub directory may appear at the top of the write
    // directory.
    EXPECT_FALSE(fsys::exists(fsys::path(fs_writedir) / "sub"));

    std::string printed;
    // An unknown mode has its own result, -3, distinct from -1 for a file that did not open and -2
    // for no free handle.
    EXPECT_EQ(Number(VM_fopen, {"out.txt", 3.0}, &printed), -3);
    EXPECT_EQ(printed, "VM_fopen: server: no such mode 3 (valid: 0 = read, 1 = append, 2 = write)\n");
    EXPECT_EQ(Number(VM_fopen, {"out.txt", -1.0}), -3);
}

// A name that climbs out of the directories, starts at the root or is not
// portable never opens, in any mode, and nothing appears outside.
TEST_F(VMFilesTest, UnsafeNamesFailInEveryMode)
{
    // This file makes the climbing names point at something real: from data, ../secret.txt is
    // game/secret.txt. A failed open therefore shows a refusal and not just a missing file.
    GameFiles({{"secret.txt", "s\n"}});
    const char *const names[] = {"../secret.txt", "../../game/secret.txt", "/etc/hostname", "a/../../x.txt",
                                 "a\\b.txt", "c:x.txt", "./x.txt"};
    for (const char *name : names)
        for (const float mode : {0.0f, 1.0f, 2.0f}) {
            SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
            EXPECT_EQ(Number(VM_fopen, {name, mode}), -1);
        }
    // The whole tree is listed after all the attempts, so a stray file or directory from a write
    // or append shows up. For example, a/../../x.txt taken from data would create game/x.txt.
    std::set<std::string> present;
    for (const auto &entry : fsys::recursive_directory_iterator(root))
        present.insert(fsys::relative(entry.path(), root).string());
    EXPECT_EQ(present, (std::set<std::string>{"game", "game/data", "game/secret.txt"}));
    for (const fsfile_t *file : prog->open_files)
        EXPECT_EQ(file, nullptr);
}

TEST_F(VMFilesTest, HandlesAreTheLowestFreeSlotsUpToTheLimit)
{
    GameFiles({{"data/f.txt", "f\n"}});
    // Opening one file many times must give separate handles. The slots count up from 0 to 255,
    // and the next open fails with -2.
    for (int i = 0; i < PRVM_MAX_OPENFILES; ++i)
        ASSERT_EQ(Number(VM_fopen, {"f.txt", 0.0}), i);
    std::string printed;
    EXPECT_EQ(Number(VM_fopen, {"f.txt", 0.0}, &printed), -2);
    EXPECT_EQ(printed, "VM_fopen: server ran out of file handles (256)\n");
    Call(VM_fclose, {7.0});
    EXPECT_EQ(prog->open_files[7], nullptr);
    EXPECT_EQ(Number(VM_fopen, {"f.txt", 0.0}), 7);
    // Handles 7 and 255 are open on the same file, yet each reads it from the start, so the read
    // position belongs to the handle.
    EXPECT_EQ(Lines(7), std::vector<std::string>{"f"});
    EXPECT_EQ(Lines(255), std::vector<std::string>{"f"});
}

// With the leak test on, each open records where it happened and the close
// frees that record with its handle.
TEST_F(VMFilesTest, OriginsLiveAsLongAsTheirHandles)
{
    GameFiles({{"data/f.txt", "f\n"}});
    prog->leaktest_active = 1;
    // No interpreter is running, so the call state is set by hand. It gives the origin text a
    // current function to name, and the test looks for main in it.
    prog->call_depth = 1;
    prog->current_function = &prog->functions[PRVM_ED_FindFunctionNumber(prog, "main")];
    ASSERT_EQ(Number(VM_fopen, {"f.txt", 0.0}), 0);
    ASSERT_EQ(Number(VM_search_begin, {"data/*", 0.0, 1.0}), 0);
    // The pointers are copied now because closing clears the array entries. After the close they
    // serve only as addresses to ask the allocator about and are not read.
    const char *const origins[] = {prog->open_files_origin[0], prog->open_searches_origin[0]};
    for (const char *origin : origins) {
        ASSERT_NE(origin, nullptr);
        EXPECT_NE(std::string(origin).find("main"), std::string::npos) << origin;
        EXPECT_TRUE(Mem_IsAllocated(prog->progs_mempool, origin));
    }
    Call(VM_fclose, {0.0});
    Call(VM_search_end, {0.0});
    EXPECT_EQ(prog->open_files_origin[0], nullptr);
    EXPECT_EQ(prog->open_searches_origin[0], nullptr);
    for (const char *origin : origins)
        EXPECT_FALSE(Mem_IsAllocated(prog->progs_mempool, origin));
}

TEST_F(VMFilesTest, BadHandlesWarnAndChangeNothing)
{
    GameFiles({{"data/f.txt", "f\n"}});
    ASSERT_EQ(Number(VM_fopen, {"f.txt", 0.0}), 0);
    // Slot 0 has been used and closed, so the case for handle 0 covers a stale handle, while slots
    // 1, 2 and 5 were never opened.
    Call(VM_fclose, {0.0});
    const struct {
        const char *name;
        prvm_builtin_t fn;
        float handle;
        const char *printed;
    } cases[] = {
        {"close", VM_fclose, -1, "VM_fclose: invalid file handle -1 used in server\n"},
        {"close", VM_fclose, 256, "VM_fclose: invalid file handle 256 used in server\n"},
        {"close", VM_fclose, 0, "VM_fclose: no such file handle 0 (or file has been closed) in server\n"},
        {"gets", VM_fgets, 3e9f, "VM_fgets: invalid file handle 2147483647 used in server\n"},
        {"gets", VM_fgets, 5.9f, "VM_fgets: no such file handle 5 (or file has been closed) in server\n"},
        {"puts", VM_fputs, 300, "VM_fputs: invalid file handle 300 used in server\n"},
        {"puts", VM_fputs, 1, "VM_fputs: no such file handle 1 (or file has been closed) in server\n"},
        {"writetofile", VM_writetofile, 999,
         "VM_GetFileHandle: invalid file handle 999 used in server\nVM_writetofile: invalid or closed file handle\n"},
        {"writetofile", VM_writetofile, 2,
         "VM_GetFileHandle: no such file handle 2 (or file has been closed) in server\n"
         "VM_writetofile: invalid or closed file handle\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        // The preset value shows that the 0 expected from fgets was really written by the call.
        VM_Return(prog)->i = 12345;
        std::string printed;
        // These two take a second cell, a string for one and an entity for the other. The handle
        // is rejected first, so the 1 stands for neither.
        if (c.fn == VM_fputs || c.fn == VM_writetofile)
            Number(c.fn, {c.handle, arg_t::Int(1)}, &printed);
        else
            Number(c.fn, {c.handle}, &printed);
        EXPECT_EQ(printed, c.printed);
        if (c.fn == VM_fgets) {
            EXPECT_EQ(Offset(), 0);
        }
    }
    for (const fsfile_t *file : prog->open_files)
        EXPECT_EQ(file, nullptr);
}

TEST_F(VMFilesTest, FgetsEndsLinesAtLineFeedCarriageReturnOrBoth)
{
    // The line is longer than fgets returns. The first 16383 characters come back and the other
    // 3617 are dropped, so the following call starts at the next line.
    const std::string longline(20000, 'a');
    // In the second case the breaks are \n, \r, \r\n and \n, giving four empty lines, and then x
    // ends at its own \r. A break at the very end of a file adds no empty line after it.
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"mixed", "a\r\nb\rc", {"a", "b", "c"}},
        {"empty lines", "\n\r\r\n\nx\r", {"", "", "", "", "x"}},
        {"carriage return before the end", "a\r", {"a"}},
        {"empty file", "", {}},
        {"long line cut", longline + "\r\nnext\n", {std::string(16383, 'a'), "next"}},
    };
    GameFiles({{"data/0.txt", cases[0].text}, {"data/1.txt", cases[1].text}, {"data/2.txt", cases[2].text},
               {"data/3.txt", cases[3].text}, {"data/4.txt", cases[4].text}});
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        const float handle = Number(VM_fopen, {(std::to_string(i) + ".txt").c_str(), 0.0});
        ASSERT_GE(handle, 0);
        EXPECT_EQ(Lines(handle), cases[i].lines);
        Call(VM_fclose, {handle});
    }
}

// Other developer messages (of the file system, of the string store) may come in between.
TEST_F(VMFilesTest, DeveloperExtraReportsEachStep)
{
    GameFiles({{"data/f.txt", "line\n"}});
    developer.integer = developer_extra.integer = 1;
    // The steps build on each other: the close frees slot 0, the failed open leaves it free, and
    // the write open takes it again for the fputs that follows.
    const struct {
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        const char *printed;
    } steps[] = {
        {VM_fopen, {"f.txt", 0.0}, "VM_fopen: server: f.txt mode rb opened as #0\n"},
        {VM_fgets, {0.0}, "fgets: server: line\n"},
        {VM_fclose, {0.0}, "VM_fclose: server: #0 closed\n"},
        {VM_fopen, {"none.txt", 0.0}, "VM_fopen: server: none.txt mode rb failed\n"},
        {VM_fopen, {"new.txt", 2.0}, "VM_fopen: server: new.txt mode w opened as #0\n"},
        {VM_fputs, {0.0, "text"}, "fputs: server: text\n"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.printed);
        std::string printed;
        Number(step.fn, step.args, &printed);
        EXPECT_NE(printed.find(step.printed), std::string::npos) << printed;
    }
}

TEST_F(VMFilesTest, WriteToFileWritesTheEntityText)
{
    GameFiles({});
    prvm_edict_t *ed = PRVM_ED_Alloc(prog);
    ed->fields[netname].i = PRVM_SetEngineString(prog, "bob");
    ed->fields[health].f = 5;
    // Both entities are allocated before this one is freed, so their numbers differ and the slot
    // is not reused.
    prvm_edict_t *freed = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    ASSERT_EQ(Number(VM_fopen, {"ents.txt", 2.0}), 0);
    Call(VM_writetofile, {0.0, arg_t::Int(PRVM_NUM_FOR_EDICT(prog, ed))});
    std::string printed;
    Number(VM_writetofile, {0.0, arg_t::Int(PRVM_NUM_FOR_EDICT(prog, freed))}, &printed);
    EXPECT_EQ(printed, "VM_writetofile: server: entity " + std::to_string(PRVM_NUM_FOR_EDICT(prog, freed)) +
                           " is free !\n");
    std::string error;
    // An entity number out of range raises a host error, unlike the freed entity, which only
    // prints a warning. The inner capture catches the error and the outer one keeps its output off
    // the console.
    Capture_Printed([&] { error = Capture_HostError([&] { Call(VM_writetofile, {0.0, arg_t::Int(99)}); }); });
    EXPECT_NE(error, "");
    Call(VM_fclose, {0.0});
    // The file holds the live entity alone, so the freed and the out-of-range calls wrote nothing.
    // The origin is missing because a zero vector counts as unset.
    EXPECT_EQ(WrittenFile("data/ents.txt"), "{\n\"netname\" \"bob\"\n\"health\" \"5\"\n}\n");
}

TEST_F(VMFilesTest, SearchListsMatchesAndChecksHandlesAndIndices)
{
    GameFiles({{"data/a1.txt", "1"}, {"data/a2.txt", "2"}, {"data/b.cfg", "3"}});
    ASSERT_EQ(Number(VM_search_begin, {"data/a*.txt", 1.0, 1.0}), 0);
    EXPECT_EQ(Number(VM_search_getsize, {0.0}), 2);
    // A set is compared because the order of the matches is not part of what is tested.
    std::set<std::string> names;
    for (const float i : {0.0f, 1.0f}) {
        Call(VM_search_getfilename, {0.0, i});
        names.insert(Text());
    }
    EXPECT_EQ(names, (std::set<std::string>{"data/a1.txt", "data/a2.txt"}));

    // A search without matches returns -1 and keeps no slot, so the next successful one gets
    // handle 1.
    EXPECT_EQ(Number(VM_search_begin, {"*.none", 0.0, 1.0}), -1);
    EXPECT_EQ(prog->open_searches[1], nullptr);
    EXPECT_EQ(Number(VM_search_begin, {"data/?.cfg", 0.0, 1.0}), 1);

    // Search 0 has two names, so index 2 is the first one past its end. Handle 128 is the first
    // beyond the table, while 2, 3 and 5 are in range but unused.
    const struct {
        prvm_builtin_t fn;
        float handle, index;
        const char *printed;
    } cases[] = {
        {VM_search_getfilename, 0, 2, "VM_search_getfilename: invalid filenum 2 in server\n"},
        {VM_search_getfilename, 0, -1, "VM_search_getfilename: invalid filenum -1 in server\n"},
        {VM_search_getfilename, 128, 0, "VM_search_getfilename: invalid handle 128 used in server\n"},
        {VM_search_getfilename, 2, 0, "VM_search_getfilename: no such handle 2 in server\n"},
        {VM_search_getsize, -1, 0, "VM_search_getsize: invalid handle -1 used in server\n"},
        {VM_search_getsize, 5, 0, "VM_search_getsize: no such handle 5 in server\n"},
        {VM_search_end, 128, 0, "VM_search_end: invalid handle 128 used in server\n"},
        {VM_search_end, 3, 0, "VM_search_end: no such handle 3 in server\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        VM_Return(prog)->i = 12345;                               // left as it was
        std::string printed;
        // The argument count is checked, so the unused index must be left out for the builtins
        // that take only a handle.
        const bool one = c.fn != VM_search_getfilename;
        if (one)
            Number(c.fn, {c.handle}, &printed);
        else
            Number(c.fn, {c.handle, c.index}, &printed);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(Offset(), 12345);
    }

    Call(VM_search_end, {0.0});
    EXPECT_EQ(prog->open_searches[0], nullptr);
    std::string printed;
    Number(VM_search_getsize, {0.0}, &printed);
    EXPECT_EQ(printed, "VM_search_getsize: no such handle 0 in server\n");
    // Handle 1 is still open, so getting 0 shows that the lowest free slot is chosen.
    EXPECT_EQ(Number(VM_search_begin, {"data/*", 0.0, 1.0}), 0);   // the freed slot again
}

TEST_F(VMFilesTest, SearchHandlesRunOutAndNamesAreChecked)
{
    GameFiles({{"data/a.txt", "1"}});
    for (int i = 0; i < PRVM_MAX_OPENSEARCHES; ++i)
        ASSERT_EQ(Number(VM_search_begin, {"data/*", 0.0, 1.0}), i);
    std::string printed;
    EXPECT_EQ(Number(VM_search_begin, {"data/*", 0.0, 1.0}, &printed), -2);
    EXPECT_EQ(printed, "VM_search_begin: server ran out of search handles (128)\n");
    // All search slots are still taken here, yet the leading space is what gets reported, so the
    // pattern is checked before a slot is looked for.
    EXPECT_EQ(Capture_HostError([&] { Call(VM_search_begin, {" data/*", 0.0, 1.0}); }), "server: Bad string");
    EXPECT_EQ(Capture_HostError([&] { Call(VM_search_getsize, {0.0, 1.0}); }),
              "VM_M_search_getsize wrong parameter count 2 (1 expected ) !");
}

TEST_F(VMFilesTest, FieldReflectionByIndex)
{
    Call(VM_numentityfields, {});
    EXPECT_EQ(VM_Return(prog)->f, prog->numfielddefs);
    const struct {
        const char *name;
        int type;
    } fields[] = {{"netname", ev_string}, {"health", ev_float}, {"origin", ev_vector}};
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        Call(VM_entityfieldname, {double(FieldIndex(f.name))});
        EXPECT_EQ(Text(), f.name);
        Call(VM_entityfieldtype, {double(FieldIndex(f.name))});
        EXPECT_EQ(VM_Return(prog)->f, f.type);
    }

    // Valid indices run from 0 to one less than the count, so the count itself is the first one
    // outside.
    const double past = prog->numfielddefs;
    const struct {
        prvm_builtin_t fn;
        double index;
        // The get and put builtins report under the shared name VM_entityfielddata, so the text
        // does not match the builtin called.
        const char *printed;
    } outside[] = {
        {VM_entityfieldtype, -1, "VM_entityfieldtype: server: field index out of bounds\n"},
        {VM_entityfieldtype, past, "VM_entityfieldtype: server: field index out of bounds\n"},
        {VM_entityfieldname, past, "VM_entityfieldname: server: field index out of bounds\n"},
        {VM_getentityfieldstring, -1, "VM_entityfielddata: server: field index out of bounds\n"},
        {VM_putentityfieldstring, past, "VM_entityfielddata: server: field index out of bounds\n"},
    };
    for (const auto &c : outside) {
        SCOPED_TRACE(c.index);
        std::string printed;
        Number(c.fn, {c.index, arg_t::Int(1), "7"}, &printed);
        EXPECT_EQ(printed, c.printed);
        // Each kind of result has its own failure value: -1 for a type, 0 for a put that did not
        // happen and an empty string for a name or value.
        if (c.fn == VM_entityfieldtype) {
            EXPECT_EQ(VM_Return(prog)->f, -1);
        } else if (c.fn == VM_putentityfieldstring) {
            EXPECT_EQ(VM_Return(prog)->f, 0);
        } else {
            EXPECT_EQ(Text(), "");
        }
    }
}

TEST_F(VMFilesTest, FieldValuesAsTextBothWays)
{
    prvm_edict_t *ed = PRVM_ED_Alloc(prog);
    const int num = PRVM_NUM_FOR_EDICT(prog, ed);
    const double origin_index = FieldIndex("origin"), health_index = FieldIndex("health");
    const auto text_of = [&](double index) {
        Call(VM_getentityfieldstring, {index, arg_t::Int(num)});
        return Text();
    };
    EXPECT_EQ(text_of(origin_index), "");                           // (0, 0, 0) is unset
    // One nonzero component is enough for the vector to count as set, and then all three are
    // printed.
    ed->fields[origin + 2].f = 1;
    EXPECT_EQ(text_of(origin_index), "0 0 1");

    EXPECT_EQ(Number(VM_putentityfieldstring, {health_index, arg_t::Int(num), "12.5"}), 1);
    EXPECT_EQ(ed->fields[health].f, 12.5f);
    EXPECT_EQ(text_of(health_index), "12.5");
    EXPECT_EQ(Number(VM_putentityfieldstring, {origin_index, arg_t::Int(num), "1 2 3"}), 1);
    EXPECT_EQ(ed->fields[origin].f, 1);
    EXPECT_EQ(ed->fields[origin + 1].f, 2);
    EXPECT_EQ(ed->fields[origin + 2].f, 3);
    // The C++ literal is four characters: a, a backslash, n and b. They must be stored as they are
    // and not become a line break.
    EXPECT_EQ(Number(VM_putentityfieldstring, {double(FieldIndex("netname")), arg_t::Int(num), "a\\nb"}), 1);
    EXPECT_STREQ(PRVM_GetString(prog, ed->fields[netname].i), "a\\nb");   // no escapes

    PRVM_ED_Free(prog, ed);
    std::string printed;
    Number(VM_getentityfieldstring, {health_index, arg_t::Int(num)}, &printed);
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(printed, "VM_entityfielddata: server: entity " + std::to_string(num) + " is free !\n");
    EXPECT_EQ(Number(VM_putentityfieldstring, {health_index, arg_t::Int(num), "3"}, &printed), 0);
    EXPECT_EQ(printed, "VM_entityfielddata: server: entity " + std::to_string(num) + " is free !\n");
    // Freeing leaves the old value in the cell, so still finding 12.5 shows that the refused put
    // did not store its 3.
    EXPECT_EQ(ed->fields[health].f, 12.5f);
}

// A client program comes from the server: its patterns and names must not
// reach past the game tree, though the disk holds what they name.
TEST_F(VMFilesTest, SearchAndWhichpackStayInsideTheGameTree)
{
    GameFiles({{"data/a.txt", "1"}});
    std::ofstream(root / "secret.txt") << "outside";
    std::string printed;
    EXPECT_EQ(Number(VM_search_begin, {"data/../../*.txt", 0.0, 1.0}, &printed), -1);
    EXPECT_EQ(printed, "FS_Search(\"data/../../*.txt\"): nasty filename rejected\n");
    EXPECT_EQ(prog->open_searches[0], nullptr);

    for (const char *name : {"../../../../etc/passwd", "data/../../secret.txt", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        // The preset makes sure that the 0 for a rejected name was stored by the builtin.
        VM_Return(prog)->i = 12345;
        Number(VM_whichpack, {name}, &printed);
        EXPECT_EQ(Offset(), 0);
        EXPECT_EQ(printed, "FS_WhichPack(\"" + std::string(name) + "\"): nasty filename rejected\n");
    }
    Call(VM_whichpack, {"data/a.txt"});                         // a plain file: the empty pack name
    // The offset separates the two outcomes: 0 means no answer, while a nonzero offset with empty
    // text means the file was found outside any pack.
    EXPECT_NE(Offset(), 0);
    EXPECT_EQ(Text(), "");
}

}  // namespace
