// The late loading steps: string globals translated from .po files (parsing,
// selection, the order of the two files) or dumped to a .pot file, and
// autocvar_ globals bound to console variables and kept up to date.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace fsys = std::filesystem;

namespace {

class PRVMPoTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = nullptr;
    fsys::path root;

    void SetUp() override
    {
        VMFixture_InitRuntime();
        Cvar_RegisterVariable(&developer);
        sys_colortranslation.integer = 0;
        root = VMFixture_MakeGameTree("tolva_po");
    }
    void TearDown() override { fsys::remove_all(root); }

    void WriteGameFile(const std::string &name, const std::string &text) const
    {
        // Binary mode keeps the line ends as the test wrote them. The temporary stream is closed
        // at the end of the statement, so the file is complete before a load reads it.
        std::ofstream(root / "game" / name, std::ios::binary) << text;
    }

    // Loads the program into a VM record as its owner would; returns what was printed.
    std::string Load(const progs_assembler_t &p, int which = PRVM_SERVERPROG)
    {
        // Indexed by the same number as prvm_prog_list, so the order must follow the values of
        // PRVM_SERVERPROG, PRVM_CLIENTPROG and PRVM_MENUPROG.
        static const char *const names[] = {"server", "client", "menu"};
        const progs_file_t file = p.build();
        prog = &prvm_prog_list[which];
        // If the load throws, the return below is not reached and the capture stays open. A test
        // that expects an error has to end it in its handler.
        testing::internal::CaptureStdout();
        VMFixture_Load(prog, file, {.name = names[which], .entity_capacity = 4, .command_state = false});
        return testing::internal::GetCapturedStdout();
    }

    // A string global holds a number that PRVM_GetString resolves for this program. The text is
    // copied, so a comparison does not depend on the engine's storage.
    std::string Text(int cell) const { return PRVM_GetString(prog, prog->globals[cell].i); }
};

TEST_F(PRVMPoTest, ParsesValuesAcrossLinesWithEscapes)
{
    // Adjacent quoted lines join, and both kinds of line end are accepted. An empty msgstr leaves
    // its msgid waiting: Pending gets the next msgstr, while Left is dropped when another msgid
    // follows. The closing quote is the last one on the line, even after a backslash, which is why
    // Back ends in one. The entry without a line feed only tests that rule as the very end of the
    // file.
    WriteGameFile("test.dat.xx.po",
                  "# a comment naming msgid \"Hello\"\n"
                  "msgid \"Hello\"\n"
                  "msgstr \"Bon\"\n"
                  "\"jour\"\n"
                  "\n"
                  "msgid \"tab\\there\"\r\n"
                  "msgstr \"\\101\\\"q\\\\\\n\\z\\0601\"\r\n"
                  "msgid \"Pending\"\n"
                  "msgstr \"\"\n"
                  "msgstr \"Later\"\n"
                  "msgid \"Left\"\n"
                  "msgstr \"\"\n"
                  "msgid \"Other\"\n"
                  "msgstr \"unterminated\n"
                  "msgid \"Plain\"\n"
                  "msgstr \"Translated\"\n"
                  "msgid \"Back\"\n"
                  "msgstr \"end\\\"\n"
                  "msgid \"Last\"\n"
                  "msgstr \"no line feed\"");
    progs_assembler_t p;
    // The escapes entry, step by step: octal 101 is 65, an A; then come a quote, a q, a backslash
    // and a line feed; the unknown escape before z loses only its backslash; an octal escape takes
    // at most three digits, so 0601 gives the character 0 followed by a plain 1.
    const struct {
        const char *name, *text, *expected;
    } cases[] = {
        {"dotranslate_joined", "Hello", "Bonjour"},
        {"dotranslate_escapes", "tab\there", "A\"q\\\nz01"},      // octal 060 is '0'
        {"dotranslate_pending", "Pending", "Later"},             // the empty msgstr left it waiting
        {"dotranslate_left", "Left", "Left"},
        {"dotranslate_other", "Other", "Other"},                 // an unterminated piece is no text
        {"plain", "Plain", "Plain"},                             // not marked for translation
        {"dotranslate_back", "Back", "end\\"},                  // a final backslash stays
        {"dotranslate_last", "Last", "Last"},                    // a piece needs its line feed
    };
    int cells[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i)
        cells[i] = p.global_string(cases[i].name, cases[i].text);
    // The language is part of the file name: xx selects test.dat.xx.po. It must be set before the
    // load.
    Cvar_SetQuick(&prvm_language, "xx");
    Load(p);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(Text(cells[i]), cases[i].expected);
    }
}

TEST_F(PRVMPoTest, EveryTruncationOfAFileLoads)
{
    // Octal 157 is 111, an o, so the first piece reads Bon. In the second piece the backslash
    // stands before the closing quote and stays in the text.
    const std::string po = "msgid \"Hello\"\r\nmsgstr \"B\\157n\"\r\n\"jour\\\"\r\n";
    progs_assembler_t p;
    const int hello = p.global_string("dotranslate_hello", "Hello");
    Cvar_SetQuick(&prvm_language, "xx");
    // Runs from the empty file to the whole one, both included. Each length needs a new load,
    // because the texts are replaced only during loading.
    for (std::size_t n = 0; n <= po.size(); ++n) {
        SCOPED_TRACE(n);
        WriteGameFile("test.dat.xx.po", po.substr(0, n));
        Load(p);
        const std::string text = Text(hello);
        EXPECT_TRUE(text == "Hello" || text == "Bon" || text == "Bonjour\\") << text;
        // Compared in both directions: the full text appears at the full length and at no shorter
        // one. Cutting just the last line feed must already lose the second piece and leave Bon.
        EXPECT_EQ(text == "Bonjour\\", n == po.size());
    }
}

// Both files are used together. Dup stands in both and takes the program's text, while Shared
// stands only in the common file and is still found there.
TEST_F(PRVMPoTest, ProgramFileWinsOverCommonFile)
{
    WriteGameFile("common.xx.po", "msgid \"Dup\"\nmsgstr \"common\"\nmsgid \"Shared\"\nmsgstr \"from common\"\n");
    WriteGameFile("test.dat.xx.po", "msgid \"Dup\"\nmsgstr \"own\"\n");
    progs_assembler_t p;
    const int dup = p.global_string("dotranslate_dup", "Dup");
    const int shared = p.global_string("dotranslate_shared", "Shared");
    Cvar_SetQuick(&prvm_language, "xx");
    Load(p);
    EXPECT_EQ(Text(dup), "own");
    EXPECT_EQ(Text(shared), "from common");
}

// No global here is marked with dotranslate_, so the client's string globals are translated unless
// their name begins with notranslate_. Both hold the same text, so only the name can make the
// difference.
TEST_F(PRVMPoTest, ClientWithoutMarksTranslatesAllButExcluded)
{
    // The client's files are named after its program variable, not the loaded file.
    WriteGameFile("csprogs.dat.xx.po", "msgid \"Keep\"\nmsgstr \"changed\"\n");
    progs_assembler_t p;
    const int keep = p.global_string("notranslate_keep", "Keep");
    const int other = p.global_string("other", "Keep");
    Cvar_SetQuick(&prvm_language, "xx");
    Load(p, PRVM_CLIENTPROG);
    EXPECT_EQ(Text(keep), "Keep");
    EXPECT_EQ(Text(other), "changed");
}

// The language name dump makes the load write a template instead of reading translations. One
// marked global gives one entry with an empty msgstr and a blank line after it; the empty text and
// the unmarked global give none.
TEST_F(PRVMPoTest, DumpWritesEscapedTextsOfSelectedGlobals)
{
    progs_assembler_t p;
    const int marked = p.global_string("dotranslate_a", "say \"hi\"\n\x01\\");
    p.global_string("dotranslate_empty", "");
    p.global_string("plain", "not dumped");
    Cvar_SetQuick(&prvm_language, "dump");
    EXPECT_EQ(Load(p), "Dumping to test.dat.pot\n");
    std::ifstream in(root / "write" / "test.dat.pot", std::ios::binary);
    std::stringstream dumped;
    dumped << in.rdbuf();
    // The control character with value 1 is written as three octal digits, so a digit after it
    // could not be taken for part of the escape.
    EXPECT_EQ(dumped.str(), "msgid \"say \\\"hi\\\"\\n\\001\\\\\"\nmsgstr \"\"\n\n");
    EXPECT_EQ(Text(marked), "say \"hi\"\n\x01\\");
}

TEST_F(PRVMPoTest, AutocvarsTakeExistingValuesAndFollowChanges)
{
    cvar_t *rate = Cvar_Get("rate", "2.5", 0, nullptr);
    // The leading blank and the tab test the separators, and the missing third number must become
    // 0. The global starts as 9 9 9, so a component left alone would show.
    cvar_t *spot = Cvar_Get("spot", " 1\t2", 0, nullptr);
    cvar_t *motd = Cvar_Get("motd", "welcome", 0, nullptr);
    Cvar_Get("secret", "pw", CVAR_PRIVATE, nullptr);
    Cvar_Get("who", "1", 0, nullptr);
    progs_assembler_t p;
    const int ratecell = p.global_float("autocvar_rate", 0);
    const int spotcell = p.global_vector("autocvar_spot", 9, 9, 9);
    const int motdcell = p.global_string("autocvar_motd", "");
    // A private variable is reported and not bound: the program keeps its own text, both after the
    // load and after the variable changes.
    const int secretcell = p.global_string("autocvar_secret", "mine");
    p.global("autocvar_who", ev_entity);
    const std::string printed = Load(p);
    EXPECT_NE(printed.find("PRVM_LoadProgs: private cvar for autocvar global autocvar_secret in server\n"),
              std::string::npos) << printed;
    EXPECT_NE(printed.find("PRVM_LoadProgs: invalid type of autocvar global autocvar_who in server\n"),
              std::string::npos) << printed;

    EXPECT_EQ(prog->globals[ratecell].f, 2.5f);
    EXPECT_EQ(prog->globals[spotcell].f, 1);
    EXPECT_EQ(prog->globals[spotcell + 1].f, 2);
    EXPECT_EQ(prog->globals[spotcell + 2].f, 0);
    EXPECT_EQ(Text(motdcell), "welcome");
    EXPECT_EQ(Text(secretcell), "mine");
    // The slot holds the number of a global definition, and 0 could be one, so -1 stands for no
    // binding.
    EXPECT_EQ(Cvar_FindVar("who")->vmglobal[PRVM_SERVERPROG], -1);

    // The new values must reach the globals at once; no program code runs between the changes and
    // the checks.
    Cvar_SetQuick(rate, "7");
    Cvar_SetQuick(spot, "4 5 6");
    Cvar_SetQuick(motd, "changed");
    Cvar_Set("secret", "other");
    EXPECT_EQ(prog->globals[ratecell].f, 7);
    EXPECT_EQ(prog->globals[spotcell + 2].f, 6);
    EXPECT_EQ(Text(motdcell), "changed");
    EXPECT_EQ(Text(secretcell), "mine");

    // Unloaded, the program's globals are no longer written.
    PRVM_Prog_Reset(prog);
    Cvar_SetQuick(motd, "after");
    EXPECT_STREQ(motd->string, "after");
}

TEST_F(PRVMPoTest, MissingAutocvarsAreCreatedFromTheGlobals)
{
    Cvar_SetQuick(&developer, "1");
    progs_assembler_t p;
    // Numbers are written with up to nine significant digits, enough to get the same float back: 3
    // stays "3", and the float nearest to 1e20 becomes "1.00000002e+20". The components of a
    // vector are joined by single blanks.
    const struct {
        const char *global, *cvar, *text;
    } cases[] = {
        {"autocvar_half", "half", "2.5"},
        {"autocvar_whole", "whole", "3"},
        {"autocvar_huge", "huge", "1.00000002e+20"},
        {"autocvar_dir", "dir", "0.5 -1 3"},
        {"autocvar_name", "name", "player"},
    };
    p.global_float("autocvar_half", 2.5f);
    p.global_float("autocvar_whole", 3);
    p.global_float("autocvar_huge", 1e20f);
    p.global_vector("autocvar_dir", 0.5f, -1, 3);
    const int name = p.global_string("autocvar_name", "player");
    // The variable dir already covers this component, so no variable dir_z may be created for it.
    p.global_float("autocvar_dir_z", 8);          // the component of a vector global
    const std::string printed = Load(p);
    EXPECT_NE(printed.find("PRVM_LoadProgs: no cvar for autocvar global autocvar_half in server, creating...\n"),
              std::string::npos) << printed;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.global);
        const cvar_t *var = Cvar_FindVar(c.cvar);
        ASSERT_NE(var, nullptr);
        EXPECT_STREQ(var->string, c.text);
        // The binding is the index into globaldefs, not the cell offset. The cell itself is found
        // through PRVM_ED_FindGlobalOffset further down.
        EXPECT_EQ(var->vmglobal[PRVM_SERVERPROG], PRVM_ED_FindGlobal(prog, c.global) - prog->globaldefs);
    }
    EXPECT_EQ(Cvar_FindVar("dir_z"), nullptr);
    // A variable created by the load must be bound like one that existed before, so later changes
    // reach the program too.
    Cvar_Set("name", "renamed");
    EXPECT_EQ(Text(name), "renamed");
    Cvar_Set("whole", "4");
    EXPECT_EQ(prog->globals[PRVM_ED_FindGlobalOffset(prog, "autocvar_whole")].f, 4);
}

TEST_F(PRVMPoTest, AnAutocvarThatCannotBeCreatedIsFatal)
{
    progs_assembler_t p;
    // A variable cannot take the name of a command, so creating this one fails and the load ends
    // with a host_error_t.
    p.global_float("autocvar_prvm_edicts", 1);     // the name of a command
    std::string error = "(no error)";
    try {
        Load(p);
    } catch (const host_error_t &e) {
        // Load threw before it could end its capture, so it is ended here; the text is not needed.
        // Without an exception, error keeps "(no error)" and the comparison below fails.
        testing::internal::GetCapturedStdout();
        error = e.message;
    }
    EXPECT_EQ(error, "PRVM_LoadProgs: could not create cvar for autocvar global autocvar_prvm_edicts in server");
}

} // namespace
