// Saved games. The writer: the whole text of a server game and of a crash
// dump of another VM, the description token, the escaped string buffers, a
// file that cannot be opened, and the dump of a crashed VM. The reader: a
// save, load and save again give the same file; its refusals, messages and
// host errors, every truncation and a seeded mutation loop. The save and load
// commands' refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <random>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/common_text.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_save.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "world/world.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/savegame_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/vm_fixture.h"
#include "client/client.h"
#include "server/server.h"
#include "server/sv_vm.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// At namespace scope, because svs.clients keeps pointing at it after SetUp returns. One client is
// enough: the sixteen spawn parameters in the expected file are the ones set on it.
server_client_t client0;

std::string Repeat(const std::string &line, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += line;
    return out;
}

// One VM with a saved global, a level message, the reserved entities, one more and a freed one and
// three string buffers, of which the first and the last are saved.
class HostSaveTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        // Created by hand, as the test sets up the few file system globals it needs itself.
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The process id keeps test processes that run at the same time out of each other's
        // directory. A leftover of an earlier process with the same id is removed next.
        dir = std::filesystem::temp_directory_path() / ("tolva_save_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
        // The two clocks differ on purpose: a server save carries sv.time, 12.25, and a dump of
        // another VM carries host.realtime, 99.5.
        host.realtime = 99.5;
        sv.time = 12.25;
        skill.value = 2;
        Str_SNPrintf(sv.name, sizeof(sv.name), "f1k1");
        // The first and the last of the sixteen parameters are set, so a shifted or shortened list
        // shows in the file.
        client0.spawnparms[0] = 1.5f;
        client0.spawnparms[15] = -2;
        svs.clients = &client0;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Assembles a small program, loads it into the given VM slot and fills it with the state that
    // body and tail spell out. Each call starts that VM anew, so a test may call it repeatedly.
    prvm_prog_t *Load(int which, const char *name)
    {
        prvm_prog_t *prog = &prvm_prog_list[which];
        progs_assembler_t p;
        p.global("killed_monsters", ev_float);
        p.global("total_monsters", ev_float);
        // Only this global carries the save flag, so the monster counts are missing from the saved
        // globals although they have values.
        p.global("score", ev_float | DEF_SAVEGLOBAL);
        p.field("message", ev_string);
        p.field("netname", ev_string);
        const int health = p.field("health", ev_float);
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        vmfixture_setup_t setup;
        setup.name = name;
        VMFixture_Load(prog, p.build(), setup);

        // The fraction shows that the description cuts the count and does not round it: 3.9
        // becomes 3.
        PRVM_GlobalField(prog, PRVM_GLOBAL_killed_monsters)->f = 3.9f;
        PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f = 120;
        prog->globals[PRVM_ED_FindGlobalOffset(prog, "score")].f = 7;
        // The 0x80 byte and the space after it both fall inside the 22 columns that the
        // description has for the message, and show there as underscores. The entity text keeps
        // the byte unchanged.
        PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_message)->i =
            PRVM_SetEngineString(prog, "The Sunken Boathouse\x80 and more");
        PRVM_ED_Alloc(prog)->fields[health].f = 5;
        // The freed entity still takes number 3, so the writer gives it an empty block. Without
        // that block, later entities would change numbers on load.
        PRVM_ED_Free(prog, PRVM_ED_Alloc(prog));

        vm_stringbuffer_t *saved = BufStr_FindCreate(prog, 0, STRINGBUFFER_SAVED);
        BufStr_Set(prog, saved, 0, "say \"hi\"\\ now\r\n");
        // Index 1 stays unset, and the expected file has no line for it.
        BufStr_Set(prog, saved, 2, "x");
        BufStr_Set(prog, BufStr_FindCreate(prog, 1, 0), 0, "unsaved");
        // Saved but empty: the file names the buffer and has no strings for it.
        BufStr_FindCreate(prog, 2, STRINGBUFFER_SAVED);
        return prog;
    }

    // Reads in binary mode, so the comparison is byte for byte. A file that does not exist gives
    // an empty string.
    std::string Saved(const char *name) const
    {
        std::ifstream in(dir / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The globals and entities after the light style lines, the same for every VM.
const std::string body = "{\n\"score\" \"7\"\n}\n"
                         "// edict 0\n{\n\"message\" \"The Sunken Boathouse\x80 and more\"\n}\n"
                         "// edict 1\n{\n}\n"
                         "// edict 2\n{\n\"health\" \"5\"\n}\n"
                         "// edict 3\n{\n}\n"
                         "/*\n// Glimmerfen extended savegame\n";
// The server's precache lists and the saved string buffers that end every file.
const std::string tail = "sv.model_precache 1 maps/f1k1.bsp\n"
                         "sv.model_precache 2 *1\n"
                         "sv.sound_precache 1 misc/talk.wav\n"
                         "sv.buffer 0 1 \"string\"\n"
                         "sv.bufstr 0 0 \"say \\\"hi\\\"\\\\ now\\r\\n\"\n"
                         "sv.bufstr 0 2 \"x\"\n"
                         "sv.buffer 2 1 \"string\"\n"
                         "*/\n";

TEST_F(HostSaveTest, WritesTheLayoutForTheServerAndAsACrashDump)
{
    // Style 70 in use makes 71 classic style lines; only the server's name their patterns.
    Str_SNPrintf(sv.lightstyles[0], sizeof(sv.lightstyles[0]), "a");
    Str_SNPrintf(sv.lightstyles[70], sizeof(sv.lightstyles[70]), "zz");
    // The precache entries start at index 1, and so do the lines expected in tail.
    Str_SNPrintf(sv.model_precache[1], sizeof(sv.model_precache[1]), "maps/f1k1.bsp");
    Str_SNPrintf(sv.model_precache[2], sizeof(sv.model_precache[2]), "*1");
    Str_SNPrintf(sv.sound_precache[1], sizeof(sv.sound_precache[1]), "misc/talk.wav");
    // The head holds the version, a description of 39 characters, sixteen spawn parameters, skill,
    // map and time. In the dump of the client VM, dummies stand for the parameters and the map
    // name, so the number of lines stays the same.
    const struct {
        int which;
        const char *name;
        std::string head, styles, extended_styles;
    } cases[] = {
        {PRVM_SERVERPROG, "server",
         "5\nThe_Sunken_Boathouse__kills:__3/120____\n"
         "1.500000\n" + Repeat("0.000000\n", 14) + "-2.000000\n2\nf1k1\n12.250000\n",
         "a\n" + Repeat("m\n", 69) + "zz\n", "sv.lightstyles 0 a\nsv.lightstyles 70 zz\n"},
        {PRVM_CLIENTPROG, "client",
         "5\n(crash_dump_of_client_progs)___________\n" + Repeat("(dummy)\n", 16) + "0\n(dummy)\n99.500000\n",
         Repeat("m\n", 71), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_prog_t *prog = Load(c.which, c.name);
        // The directory s does not exist before the first save, so the writer has to create it.
        // The second case writes over the same file.
        const std::string printed = Capture_Printed([&] { Host_SaveGameToFile(prog, "s/game.sav"); });
        EXPECT_EQ(printed, "Saving game to s/game.sav...\ndone.\n");
        EXPECT_EQ(Saved("s/game.sav"), c.head + c.styles + body + c.extended_styles + tail);
    }
}

TEST_F(HostSaveTest, ClassicStyleLinesReachTheHighestStyleInUse)
{
    // At least 64 lines are written, even when no style is set (-1). Beyond that the count is the
    // highest style plus one: style 64 gives 65 lines.
    const struct {
        int style;
        int lines;
    } cases[] = {{-1, 64}, {63, 64}, {64, 65}, {255, 256}};
    prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.style);
        // Clears the style of the case before, which would otherwise still decide the count.
        std::memset(sv.lightstyles, 0, sizeof(sv.lightstyles));
        if (c.style >= 0)
            Str_SNPrintf(sv.lightstyles[c.style], sizeof(sv.lightstyles[c.style]), "k");
        Capture_Printed([&] { Host_SaveGameToFile(prog, "styles.sav"); });
        const std::string text = Saved("styles.sav");
        std::istringstream lines(text);
        std::string line;
        // Skips what stands before the styles: version, description, 16 parameters, skill, map and
        // time, 21 lines together.
        for (int i = 0; i < 21; ++i)
            std::getline(lines, line);
        int styles = 0;
        // The brace that opens the block of globals ends the style lines.
        while (std::getline(lines, line) && line != "{")
            ++styles;
        EXPECT_EQ(styles, c.lines);
    }
}

// A string longer than the line is cut once the line is nearly full; the
// escape pair that reaches the limit stays whole.
TEST_F(HostSaveTest, LongBufferStringIsCutAtTheLineLimit)
{
    prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
    // The quote after the filler is written as two characters, so the escaped text ends at 16381 +
    // 2 = 16383 characters and nothing of "tail" follows. The closing quote and newline still
    // come, which keeps the next line of the file readable.
    const std::string filler(16381, 'a');
    BufStr_Set(prog, BufStr_FindCreate(prog, 3, STRINGBUFFER_SAVED), 0, (filler + "\"tail").c_str());
    Capture_Printed([&] { Host_SaveGameToFile(prog, "long.sav"); });
    const std::string text = Saved("long.sav");
    EXPECT_NE(text.find("sv.buffer 3 1 \"string\"\nsv.bufstr 3 0 \"" + filler + "\\\"\"\n*/\n"), std::string::npos);
}

// The entity reader takes values without escapes: a quote in a player's text
// is saved as an apostrophe, so no part of it turns into other fields on load.
TEST_F(HostSaveTest, QuotesInEntityStringsCannotForgeFieldsOnLoad)
{
    prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
    // Load gave this entity the health 5, the value that the text below tries to replace.
    prvm_edict_t *player = PRVM_EDICT_NUM(prog, 2);
    const int netname = PRVM_ED_FindFieldOffset(prog, "netname");
    // Written without care, the first quote would close the value and the words after it would
    // read as a health field of 666.
    player->fields[netname].i = PRVM_SetEngineString(prog, "x\" health 666 \"a\\\"b\nc");
    Capture_Printed([&] { Host_SaveGameToFile(prog, "quote.sav"); });
    const std::string text = Saved("quote.sav");
    const std::size_t block = text.find("// edict 2\n{\n");
    ASSERT_NE(block, std::string::npos);
    // Both kinds of change are visible here: quotes turn into apostrophes, while the backslash is
    // doubled and the newline written as \n, which the reader turns back.
    const std::string written = "// edict 2\n{\n\"netname\" \"x' health 666 'a\\\\'b\\nc\"\n\"health\" \"5\"\n}\n";
    EXPECT_EQ(text.substr(block, written.size()), written);

    // Clears every field first, so the values checked below can only come from the text.
    std::fill_n(player->fields, prog->entity_fields, prvm_cell_t{});
    // The cursor is placed after the opening brace, because the parser is called with that brace
    // already consumed.
    PRVM_ED_ParseEdict(prog, text.c_str() + block + std::strlen("// edict 2\n{"), player);
    EXPECT_STREQ(PRVM_GetString(prog, player->fields[netname].i), "x' health 666 'a\\'b\nc");
    EXPECT_EQ(player->fields[PRVM_ED_FindFieldOffset(prog, "health")].f, 5);
}

TEST_F(HostSaveTest, UnopenableFileWritesNothing)
{
    prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
    // A regular file takes the name that the save needs as a directory, so the open fails whatever
    // rights the test runs with.
    std::ofstream(dir / "plain") << "x";
    const std::string printed = Capture_Printed([&] { Host_SaveGameToFile(prog, "plain/game.sav"); });
    EXPECT_EQ(printed, "Saving game to plain/game.sav...\nERROR: couldn't open.\n");
}

TEST_F(HostSaveTest, CrashDumpsOnlyWhenAsked)
{
    // The round without the dump comes first, so a file written by the other round cannot be
    // mistaken for its own.
    for (const int dump : {0, 1}) {
        SCOPED_TRACE(dump);
        // Loaded anew in each round, since the one before ended by crashing this VM.
        prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
        prvm_errordump.integer = dump;
        Capture_Printed([&] { PRVM_Crash(prog); });
        // The name of the dump contains the name given to the VM, here "server".
        EXPECT_EQ(std::filesystem::exists(dir / "crash-server.dmp"), bool(dump));
        if (dump) {
            EXPECT_EQ(Saved("crash-server.dmp").substr(0, 2), "5\n");
        }
    }
}

// A level of the saved-game fixture in a game tree; loads go straight to the
// reader, as the load command hands over once its level spawned.
class HostLoadTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    std::filesystem::path root;
    // The server's client slots live here for the whole test. Respawn passes the same array again,
    // so the values a load writes can be read from it.
    std::vector<server_client_t> slots = std::vector<server_client_t>(2);
    prvm_prog_t *prog = nullptr;

    void SetUp() override
    {
        VMFixture_InitRuntime();
        root = VMFixture_MakeGameTree("tolva_load");
        prog = SaveGameFixture_Setup(root, slots.data(), int(slots.size()));
        // Only the first spawn is populated. After Respawn, whatever the tests find in the level
        // must have come from the loaded text.
        Capture_Printed([&] { SaveGameFixture_Populate(prog); });
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string Saved(const char *name) const
    {
        std::ifstream in(root / "write" / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Save(const char *name)
    {
        Capture_Printed([&] { Host_SaveGameToFile(prog, name); });
        return Saved(name);
    }
    // A fresh spawn of the same level: a new VM and empty level lists.
    void Respawn()
    {
        // Styles, sounds and the time are reset as well, or values left from before the save would
        // pass for loaded ones.
        std::memset(sv.lightstyles, 0, sizeof(sv.lightstyles));
        std::memset(sv.sound_precache, 0, sizeof(sv.sound_precache));
        sv.time = 1;
        // The VM is set up again, so entity pointers and offsets taken before this call must not
        // be used after it.
        prog = SaveGameFixture_Setup(root, slots.data(), int(slots.size()));
    }
    // What the load printed and the host error it raised.
    std::pair<std::string, std::string> Load(const std::string &text)
    {
        std::string error;
        // The error stays empty when the load completes. The text printed up to an error is
        // returned with it.
        const std::string printed = Capture_Printed([&] { error = SaveGameFixture_Load(prog, text); });
        return {printed, error};
    }
    std::string BufferString(int number, int index)
    {
        const auto *buffer =
            static_cast<const vm_stringbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, number));
        return buffer && index < buffer->num_strings && buffer->strings[index] ? buffer->strings[index] : "<none>";
    }
    // The text with every extended line after the style lines replaced.
    static std::string WithExtended(const std::string &save, const std::string &lines)
    {
        // Cuts at the comment opener that starts the extended section, so the classic part before
        // it stays as saved.
        const std::size_t start = save.find("/*\n");
        return save.substr(0, start) + "/*\n" + lines + "*/\n";
    }
};

TEST_F(HostLoadTest, SaveLoadSaveGivesTheSameFile)
{
    const std::string a = Save("a.sav");
    // The string holds both a real newline and a backslash followed by n. The first is saved as \n
    // and the second as \\n, so the reader can tell them apart.
    ASSERT_NE(a.find("sv.bufstr 0 0 \"say \\\"hi\\\"\\\\ now\\r\\nnext \\\\n line\"\n"), std::string::npos) << a;
    Respawn();
    const auto [printed, error] = Load(a);
    EXPECT_EQ(error, "");
    EXPECT_NE(printed.find("Loading extended Glimmerfen savegame\n"), std::string::npos) << printed;
    // Comparing whole files also covers state that has no check of its own below.
    EXPECT_EQ(Save("b.sav"), a);

    EXPECT_EQ(BufferString(0, 0), "say \"hi\"\\ now\r\nnext \\n line");
    EXPECT_EQ(BufferString(0, 3), "plain");
    EXPECT_EQ(BufferString(1, 0), "<none>");  // unsaved: not in the file
    // A string of one quote character: the escaped quote must not be taken for the end of the
    // value.
    EXPECT_EQ(BufferString(2, 1), "\"");
    EXPECT_STREQ(sv.lightstyles[100], "zz");
    EXPECT_STREQ(sv.sound_precache[2], "doors/d1.wav");
    EXPECT_EQ(sv.time, 5.5);
    EXPECT_EQ(slots[0].spawnparms[0], 50);
    EXPECT_EQ(slots[0].spawnparms[15], -1);
    EXPECT_EQ(prog->num_edicts, 6);
    EXPECT_EQ(prog->globals[PRVM_ED_FindGlobalOffset(prog, "score")].f, 7);
    EXPECT_EQ(prog->globals[PRVM_ED_FindGlobalOffset(prog, "scratch")].f, 0);   // not a saved global
}

// The entity with a box is linked into the world again; the one whose absmin
// equals its absmax is not.
TEST_F(HostLoadTest, OnlyEntitiesWithABoxAreLinked)
{
    const std::string a = Save("a.sav");
    Respawn();
    ASSERT_EQ(Load(a).second, "");
    // Far larger than the level's one box, so any linked entity would be found wherever it stands.
    const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
    prvm_edict_t *list[16];
    const int count = World_EntitiesInBox(&sv.world, mins, maxs, 16, list);
    ASSERT_EQ(count, 1);
    // Entity 3 is the one with a box. Entity 4 was free when saved and is free again under its old
    // number, while 5 is in use but not linked.
    EXPECT_EQ(PRVM_NUM_FOR_EDICT(prog, list[0]), 3);
    EXPECT_TRUE(PRVM_EDICT_NUM(prog, 4)->priv->free);
    EXPECT_FALSE(PRVM_EDICT_NUM(prog, 5)->priv->free);
}

TEST_F(HostLoadTest, HeaderValues)
{
    // Empty text reads as version 0. A number too large for an int stops at 2147483647 and does
    // not wrap around to something that might be accepted. A header that ends after the
    // description is accepted.
    const struct {
        std::string text;
        bool accepted;
        const char *printed;
    } cases[] = {
        {"5\nd\n", true, ""},
        {"6\nd\n", false, "Savegame is version 6, not 5\n"},
        {"", false, "Savegame is version 0, not 5\n"},
        {"99999999999999999999\n", false, "Savegame is version 2147483647, not 5\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *cursor = c.text.c_str();
        savegame_header_t header;
        bool accepted = false;
        EXPECT_EQ(Capture_Printed([&] { accepted = Host_LoadGameHeader(&cursor, &header); }), c.printed);
        EXPECT_EQ(accepted, c.accepted);
    }
    // All values on one line: the reader splits at any white space, not just at line ends. The
    // skill 2.6 is rounded to 3, and the map name of 200 characters is cut to 127.
    const std::string text = "5 x " + Repeat("1.25 ", 15) + "-3 2.6 " + std::string(200, 'm') + " 1234.567890";
    const char *cursor = text.c_str();
    savegame_header_t header;
    ASSERT_TRUE(Host_LoadGameHeader(&cursor, &header));
    EXPECT_EQ(header.spawnparms[14], 1.25f);
    EXPECT_EQ(header.spawnparms[15], -3);
    EXPECT_EQ(header.skill, 3);
    EXPECT_EQ(std::string(header.mapname), std::string(127, 'm'));
    EXPECT_EQ(header.time, 1234.567890f);

    // Numbers outside the range of a float become infinite, 1e39 included, since a float ends near
    // 3.4e38. The skill is an int and stops at its lowest value.
    const std::string huge = "5 x " + Repeat("1e300 ", 16) + "-1e300 m 1e39";
    cursor = huge.c_str();
    ASSERT_TRUE(Host_LoadGameHeader(&cursor, &header));
    EXPECT_EQ(header.spawnparms[15], INFINITY);
    EXPECT_EQ(header.skill, INT_MIN);      // saturated
    EXPECT_EQ(header.time, INFINITY);
}

// Without the extended section the styles come from the classic lines and the
// precaches stay the level's own.
TEST_F(HostLoadTest, ClassicSaveKeepsTheLevelsPrecaches)
{
    const std::string a = Save("a.sav");
    Respawn();
    // A name that is not in the save, so finding it afterwards shows that the load left the list
    // alone.
    Str_SNPrintf(sv.sound_precache[1], sizeof(sv.sound_precache[1]), "level/own.wav");
    // Drops everything from the comment opener on, which leaves the classic part of the file.
    const auto [printed, error] = Load(a.substr(0, a.find("/*\n")));
    EXPECT_EQ(error, "");
    EXPECT_EQ(printed.find("Loading extended"), std::string::npos);
    EXPECT_STREQ(sv.sound_precache[1], "level/own.wav");
    EXPECT_STREQ(sv.lightstyles[5], "abcba");
    EXPECT_STREQ(sv.lightstyles[100], "zz");
    // String buffers are written only in the extended section, so a classic save brings none back.
    EXPECT_EQ(BufferString(0, 0), "<none>");
}

// Unsupported numbers and malformed lines are reported and skipped; the next
// line still loads.
TEST_F(HostLoadTest, ExtendedLinesReportTheirFaults)
{
    const std::string a = Save("a.sav");
    // The numbers lie outside their lists: styles end at 255, so 256 is the first one refused.
    // Lines that stop early name the part that was expected, and an unknown keyword is passed over
    // without a message.
    const struct {
        std::string line, printed;
    } cases[] = {
        {"sv.lightstyles 256 abc", "unsupported lightstyle 256 \"abc\"\n"},
        {"sv.lightstyles -1 abc", "unsupported lightstyle -1 \"abc\"\n"},
        {"sv.model_precache 9000 progs/x.mdl", "unsupported model 9000 \"progs/x.mdl\"\n"},
        {"sv.sound_precache 4096 a.wav", "unsupported sound 4096 \"a.wav\"\n"},
        {"sv.buffer", "unexpected end of line when parsing sv.buffer (expected buffer index)\n"},
        {"sv.buffer -2 1", "unsupported stringbuffer index -2 \"-2\"\n"},
        {"sv.buffer 1000000 1", "failed to create stringbuffer 1000000\n"},
        {"sv.bufstr", "unexpected end of line when parsing sv.bufstr\n"},
        {"sv.bufstr -1 0 \"x\"", "failed to create stringbuffer -1 \"-1\"\n"},
        {"sv.bufstr 4", "unexpected end of line when parsing sv.bufstr (expected strindex)\n"},
        {"sv.bufstr 4 0", "unexpected end of line when parsing sv.bufstr (expected string)\n"},
        {"sv.bufstr 4 1000000 \"x\"", "unsupported stringbuffer string index 1000000 \"x\"\n"},
        {"sv.unknown 1 2 3", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Two good lines follow each faulty one. If the reader lost its place in the faulty line,
        // their values would be missing.
        const auto [printed, error] =
            Load(WithExtended(a, c.line + "\nsv.sound_precache 7 next.wav\nsv.bufstr 5 2 \"a\\tb\\\\\"\n"));
        // A faulty line is only reported. It must not end the game with a host error.
        EXPECT_EQ(error, "");
        EXPECT_EQ(printed, "Loading extended Glimmerfen savegame\n" + c.printed);
        EXPECT_STREQ(sv.sound_precache[7], "next.wav");
        EXPECT_EQ(BufferString(5, 2), "a\\tb\\");   // an unknown escape stays as written
    }
}

// A block that does not open with a brace ends the game after the text is freed.
TEST_F(HostLoadTest, BlockWithoutABraceIsAHostError)
{
    // Measured before the load, so the comparison at the end shows whether the text was released
    // although the error left the load midway.
    const std::size_t before = temp_pool->totalsize;
    std::string error;
    // The 19 zeros stand for sixteen parameters, skill, map name and time, and m is the only style
    // line. The first pair of braces is the globals; the word before the next brace raises the
    // error.
    Capture_Printed([&] { error = SaveGameFixture_Load(prog, "5\nd\n" + Repeat("0\n", 19) + "m\n{\n}\nhealth {\n}\n"); });
    EXPECT_EQ(error, "First token isn't a brace");
    EXPECT_EQ(temp_pool->totalsize, before);
}

// Entity numbers stop at the VM's own limit (640 in this protocol), refused
// like the protocol-wide 32768 and named in the message.
TEST_F(HostLoadTest, EntityNumbersStopAtTheVMsLimit)
{
    // The braces at the end are the block of globals, so the blocks added below count as entities
    // from number 0.
    const std::string head = "5\nd\n" + Repeat("0\n", 19) + "m\n{\n}\n";
    const std::size_t before = temp_pool->totalsize;
    // 640 blocks use the numbers 0 to 639, which just fits. The storage for entities has grown to
    // the limit by then.
    auto [printed, error] = Load(head + Repeat("{\n}\n", 640));
    EXPECT_EQ(error, "");
    EXPECT_EQ(prog->num_edicts, 640);
    EXPECT_EQ(prog->entity_capacity, 640);
    // One more block would be entity 640, which equals the limit and is refused. The text must be
    // freed on this path too.
    std::tie(printed, error) = Load(head + Repeat("{\n}\n", 641));
    EXPECT_EQ(error, "Host_PerformLoadGame: too many edicts in save file (reached MAX_EDICTS 640)");
    EXPECT_EQ(temp_pool->totalsize, before);
}

// Every truncation of a save, and a seeded, bounded run of mutations of it,
// load or end in a host error, and leave no text behind.
TEST_F(HostLoadTest, TruncatedAndMutatedSavesLoadOrFailCleanly)
{
    const std::string a = Save("a.sav");
    const std::size_t before = temp_pool->totalsize;
    // Runs from the empty text up to and including the whole file, so each position where the text
    // can end is tried once.
    for (std::size_t n = 0; n <= a.size(); ++n) {
        Load(a.substr(0, n));
        ASSERT_EQ(temp_pool->totalsize, before) << n;
        // Entity 0, the world, must still exist even when the load stopped early, and the count
        // must stay within the VM's limit.
        ASSERT_GE(prog->num_edicts, 1);
        ASSERT_LE(prog->num_edicts, prog->limit_edicts);
    }
    // Pieces of the format itself, since random bytes alone would seldom form a valid token. The
    // numbers 639 and 640 lie on either side of the entity limit, and 99999999999 is too large for
    // an int.
    const char *const pieces[] = {"{", "}", "\"", "\\", "/*", "*/", "//", "\n", "\r", " ", "sv.buffer", "sv.bufstr",
                                  "sv.lightstyles", "sv.sound_precache", "-1", "99999999999", "639", "640", "1e30",
                                  "nan", "\"origin\"", "\"enemy\"", "\"classname\"", "\x80"};
    // The seed is fixed, so a failure at round i comes back in the same round with the same build.
    std::mt19937 random(20261219);
    // The time limit keeps slow builds from running all 3000 rounds. It changes only how many
    // rounds run, not what a round does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string text = a;
        for (int edits = 1 + int(random() % 4); edits > 0; --edits) {
            // The position may equal the length, which insert and erase both accept. The case that
            // overwrites a byte checks for it.
            const std::size_t at = random() % (text.size() + 1);
            switch (random() % 4) {
            case 0: text.insert(at, pieces[random() % std::size(pieces)]); break;
            case 1: text.erase(at, random() % 64); break;
            case 2: if (at < text.size()) text[at] = char(random()); break;
            // The remainder needs a text that is not empty. Up to four edits remove at most 4 * 63
            // characters, fewer than the save holds.
            default: text.insert(at, text.substr(random() % text.size(), random() % 128)); break;
            }
        }
        SCOPED_TRACE(i);
        Load(text);
        ASSERT_EQ(temp_pool->totalsize, before);
        ASSERT_GE(prog->num_edicts, 1);
        ASSERT_LE(prog->num_edicts, prog->limit_edicts);
        Mem_CheckSentinelsGlobal();
    }
}

// The commands' refusals, each leaving no file behind.
class HostSaveCommandTest : public HostLoadTest {
protected:
    void SetUp() override
    {
        HostLoadTest::SetUp();
        Cvar_RegisterVariable(&skill);
        Cmd_AddConsoleCommand("save", Host_Savegame_f, "save the game to a file");
        Cmd_AddConsoleCommand("load", Host_Loadgame_f, "load a saved game file");
    }
    std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
};

TEST_F(HostSaveCommandTest, SaveRefusesWhatItCannotSave)
{
    const std::string multiplayer = "Warning: saving a multiplayer game may have strange results when restored (to "
                                    "properly resume, all players must join in the same player slots and then the "
                                    "game can be reloaded).\n";
    // A dead player stops the save only in a local game: the multiplayer row has one too and is
    // saved with just a warning. The extension .sav is added only when the name has none. Where
    // written is null, no file may appear.
    const struct {
        const char *name, *line;
        int active, local, intermission, dead;
        std::string printed;
        const char *written;
    } cases[] = {
        {"no server", "save x", 0, 1, 0, 0, "Can't save - no server running.\n", nullptr},
        {"intermission", "save x", 1, 1, 1, 0, "Can't save in intermission.\n", nullptr},
        {"dead player", "save x", 1, 1, 0, 1, "Can't savegame with a dead player\n", nullptr},
        {"no name", "save", 1, 1, 0, 0, "save <savename> : save a game\n", nullptr},
        {"two names", "save x y", 1, 1, 0, 0, "save <savename> : save a game\n", nullptr},
        {"relative", "save ../x", 1, 1, 0, 0, "Relative pathnames are not allowed.\n", nullptr},
        {"single player", "save s1", 1, 1, 0, 0, "Saving game to s1.sav...\ndone.\n", "s1.sav"},
        {"extension kept", "save s2.txt", 1, 1, 0, 0, "Saving game to s2.txt...\ndone.\n", "s2.txt"},
        {"multiplayer", "save m", 1, 0, 0, 1, multiplayer + "Saving game to m.sav...\ndone.\n", "m.sav"},
    };
    // The check for a dead player looks at the slot's entity, so the slot needs to be active and
    // have one. Its deadflag is then set for each case.
    slots[0].active = 1;
    slots[0].edict = PRVM_EDICT_NUM(prog, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sv.active = c.active;
        cl.local_game = c.local;
        cl.intermission = c.intermission;
        PRVM_EdictField(prog, slots[0].edict, PRVM_FIELD_deadflag)->f = float(c.dead);
        EXPECT_EQ(Run(c.line), c.printed);
        if (c.written) {
            EXPECT_EQ(Saved(c.written).substr(0, 2), "5\n");
        }
    }
    // The cases leave the server marked as running, so this is put back before the test ends.
    sv.active = 0;
    // Exactly the three files of the last three cases, which shows that no refused save created or
    // left one behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "write"), {}), 3);
}

// Refusals before the level spawns change nothing and stop the demo loop.
TEST_F(HostSaveCommandTest, LoadRefusalsLeaveTheGame)
{
    // Placed in the game directory, where the load command looks, and not in the write directory
    // that the saves go to.
    std::ofstream(root / "game" / "v6.sav") << "6\n";
    // Seventeen zeros are the sixteen parameters and the skill; the map name and the time follow.
    // The header is valid, so the refusal comes from the missing map.
    std::ofstream(root / "game" / "nomap.sav") << "5\nd\n" + Repeat("0\n", 17) + "nosuchmap\n1\n";
    const struct {
        const char *line;
        std::string printed;
    } cases[] = {
        {"load", "load <savename> : load a game\n"},
        {"load a b", "load <savename> : load a game\n"},
        {"load missing", "Loading game from missing.sav...\nERROR: couldn't open.\n"},
        {"load v6", "Loading game from v6.sav...\nSavegame is version 6, not 5\n"},
        {"load nomap", "Loading game from nomap.sav...\nSpawnServer: no map file named maps/nosuchmap.bsp\n"
                       "Couldn't load map\n"},
    };
    const std::size_t before = temp_pool->totalsize;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        cls.demonum = 2;
        EXPECT_EQ(Run(c.line), c.printed);
        // The text of the save is released on every refusal, whether the version or the map was at
        // fault.
        EXPECT_EQ(temp_pool->totalsize, before);
        EXPECT_EQ(sv.active, 0);
    }
    // The global still has the value from SaveGameFixture_Populate, so none of the refused loads
    // touched the VM.
    EXPECT_EQ(prog->globals[PRVM_ED_FindGlobalOffset(prog, "score")].f, 7);
}

// A level spawned from its map: save, load and save again through the
// commands give the same file, and the loaded game waits paused for its players.
TEST(HostLoadgame, SaveLoadSaveOnASpawnedLevel)
{
    serverfixture_t server;
    // The output of the command is kept so that a failed spawn prints its reason with the
    // assertion.
    const std::string spawned = server.Command("map room");
    ASSERT_TRUE(sv.active) << spawned;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // A quote, a backslash and a newline in one string, so the second save matches only if each
    // escape is read back correctly.
    BufStr_Set(prog, BufStr_FindCreate(prog, 0, STRINGBUFFER_SAVED), 1, "\"quoted\" \\ and\nnewline");
    server.Command("save a");
    const auto read = [&](const char *name) {
        std::ifstream in(server.root() / "write" / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string a = read("a.sav");
    server.Write("a.sav", a);              // the fixture writes apart from its search path
    const std::string loaded = server.Command("load a");
    EXPECT_NE(loaded.find("Loading game from a.sav...\n"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("Loading extended Glimmerfen savegame\n"), std::string::npos) << loaded;
    ASSERT_TRUE(sv.active);
    // A loaded game starts paused and marked as restored, which separates it from a plain start of
    // the same map.
    EXPECT_EQ(sv.paused, 1);
    EXPECT_EQ(sv.from_saved_game, 1);
    server.Command("save b");
    EXPECT_NE(a.find("sv.bufstr 0 1 \"\\\"quoted\\\" \\\\ and\\nnewline\"\n"), std::string::npos) << a;
    EXPECT_NE(a.find("// edict 1\n"), std::string::npos);
    // Equal text means that the load through the command, with a real level spawn in between, lost
    // nothing the writer records.
    EXPECT_EQ(read("b.sav"), a);
}

} // namespace
