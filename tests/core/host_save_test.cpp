// The saved-game writer: the whole text of a server game and of a crash dump
// of another VM, the description token, the escaped string buffers, and a
// file that cannot be opened, and the dump of a crashed VM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_save.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "server/server.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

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
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        dir = std::filesystem::temp_directory_path() / ("tolva_save_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
        host.realtime = 99.5;
        sv.time = 12.25;
        skill.value = 2;
        Str_SNPrintf(sv.name, sizeof(sv.name), "f1k1");
        client0.spawnparms[0] = 1.5f;
        client0.spawnparms[15] = -2;
        svs.clients = &client0;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    prvm_prog_t *Load(int which, const char *name)
    {
        prvm_prog_t *prog = &prvm_prog_list[which];
        progs_assembler_t p;
        p.global("killed_monsters", ev_float);
        p.global("total_monsters", ev_float);
        p.global("score", ev_float | DEF_SAVEGLOBAL);
        p.field("message", ev_string);
        p.field("netname", ev_string);
        const int health = p.field("health", ev_float);
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        vmfixture_setup_t setup;
        setup.name = name;
        VMFixture_Load(prog, p.build(), setup);

        PRVM_GlobalField(prog, PRVM_GLOBAL_killed_monsters)->f = 3.9f;
        PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f = 120;
        prog->globals[PRVM_ED_FindGlobalOffset(prog, "score")].f = 7;
        PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_message)->i =
            PRVM_SetEngineString(prog, "The Sunken Boathouse\x80 and more");
        PRVM_ED_Alloc(prog)->fields[health].f = 5;
        PRVM_ED_Free(prog, PRVM_ED_Alloc(prog));

        vm_stringbuffer_t *saved = BufStr_FindCreate(prog, 0, STRINGBUFFER_SAVED);
        BufStr_Set(prog, saved, 0, "say \"hi\"\\ now\r\n");
        BufStr_Set(prog, saved, 2, "x");
        BufStr_Set(prog, BufStr_FindCreate(prog, 1, 0), 0, "unsaved");
        BufStr_FindCreate(prog, 2, STRINGBUFFER_SAVED);
        return prog;
    }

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
    Str_SNPrintf(sv.model_precache[1], sizeof(sv.model_precache[1]), "maps/f1k1.bsp");
    Str_SNPrintf(sv.model_precache[2], sizeof(sv.model_precache[2]), "*1");
    Str_SNPrintf(sv.sound_precache[1], sizeof(sv.sound_precache[1]), "misc/talk.wav");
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
        const std::string printed = Capture_Printed([&] { Host_SaveGameToFile(prog, "s/game.sav"); });
        EXPECT_EQ(printed, "Saving game to s/game.sav...\ndone.\n");
        EXPECT_EQ(Saved("s/game.sav"), c.head + c.styles + body + c.extended_styles + tail);
    }
}

TEST_F(HostSaveTest, ClassicStyleLinesReachTheHighestStyleInUse)
{
    const struct {
        int style;
        int lines;
    } cases[] = {{-1, 64}, {63, 64}, {64, 65}, {255, 256}};
    prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.style);
        std::memset(sv.lightstyles, 0, sizeof(sv.lightstyles));
        if (c.style >= 0)
            Str_SNPrintf(sv.lightstyles[c.style], sizeof(sv.lightstyles[c.style]), "k");
        Capture_Printed([&] { Host_SaveGameToFile(prog, "styles.sav"); });
        const std::string text = Saved("styles.sav");
        std::istringstream lines(text);
        std::string line;
        for (int i = 0; i < 21; ++i)
            std::getline(lines, line);
        int styles = 0;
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
    prvm_edict_t *player = PRVM_EDICT_NUM(prog, 2);
    const int netname = PRVM_ED_FindFieldOffset(prog, "netname");
    player->fields[netname].i = PRVM_SetEngineString(prog, "x\" health 666 \"a\\\"b\nc");
    Capture_Printed([&] { Host_SaveGameToFile(prog, "quote.sav"); });
    const std::string text = Saved("quote.sav");
    const std::size_t block = text.find("// edict 2\n{\n");
    ASSERT_NE(block, std::string::npos);
    const std::string written = "// edict 2\n{\n\"netname\" \"x' health 666 'a\\\\'b\\nc\"\n\"health\" \"5\"\n}\n";
    EXPECT_EQ(text.substr(block, written.size()), written);

    std::fill_n(player->fields, prog->entity_fields, prvm_cell_t{});
    PRVM_ED_ParseEdict(prog, text.c_str() + block + std::strlen("// edict 2\n{"), player);
    EXPECT_STREQ(PRVM_GetString(prog, player->fields[netname].i), "x' health 666 'a\\'b\nc");
    EXPECT_EQ(player->fields[PRVM_ED_FindFieldOffset(prog, "health")].f, 5);
}

TEST_F(HostSaveTest, UnopenableFileWritesNothing)
{
    prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
    std::ofstream(dir / "plain") << "x";
    const std::string printed = Capture_Printed([&] { Host_SaveGameToFile(prog, "plain/game.sav"); });
    EXPECT_EQ(printed, "Saving game to plain/game.sav...\nERROR: couldn't open.\n");
}

TEST_F(HostSaveTest, CrashDumpsOnlyWhenAsked)
{
    for (const int dump : {0, 1}) {
        SCOPED_TRACE(dump);
        prvm_prog_t *prog = Load(PRVM_SERVERPROG, "server");
        prvm_errordump.integer = dump;
        Capture_Printed([&] { PRVM_Crash(prog); });
        EXPECT_EQ(std::filesystem::exists(dir / "crash-server.dmp"), bool(dump));
        if (dump) {
            EXPECT_EQ(Saved("crash-server.dmp").substr(0, 2), "5\n");
        }
    }
}

} // namespace
