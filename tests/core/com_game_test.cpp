// com_game_test.cpp - the choice of edition from the executable's name and the
// switches, the -customgame overrides, edition changes on rescans, cmdline.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

// Feeds made-up command lines and mod directories to the edition code and checks the globals it
// sets and the text it prints. Choose installs the arguments and runs the start-up choice; the
// rescan test then fills fs_gamedirs and fs_numgamedirs and calls GameEdition_ChangeForGameDirs,
// which builds on the edition chosen at start-up. Expected values mostly come from
// game_edition_table itself, so the tests check the rules rather than particular names. Further
// tests cover the joined cmdline text and, without the fixture, the default settings of each
// edition.
class GameEditionTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
    }
    // Chooses the edition for this command line; the console output it printed.
    std::string Choose(std::vector<const char *> argv)
    {
        SetArgs(std::move(argv));
        testing::internal::CaptureStdout();
        GameEdition_ChooseAtStartup();
        return testing::internal::GetCapturedStdout();
    }
    // program_args points into the member args, so the array stays valid after this returns, until
    // the next call. Only pointers are stored: the strings behind them belong to the caller and
    // must live as long as they are used.
    void SetArgs(std::vector<const char *> argv)
    {
        args = std::move(argv);
        program_args = {int(args.size()), args.data()};
    }
    static std::string Quiet(void (*call)())
    {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }
    // Turns an edition's mode into its index in the table, since the two numbers need not agree.
    // Gives -1 if no row has that mode, so callers check before indexing.
    static int Row(int mode)
    {
        for (int i = 0; i < GAME_EDITION_COUNT; i++)
            if (game_edition_table[i].mode == mode)
                return i;
        return -1;
    }

    std::vector<const char *> args;
};

TEST(GameEditionTable, NumbersEveryEditionOnceAndGroupsOnBaseEditions)
{
    std::set<int> modes;
    for (const gameedition_t &row : game_edition_table) {
        SCOPED_TRACE(row.gamename);
        modes.insert(row.mode);
        // The test of switches relies on this dash when it passes cmdline + 1 as a bare word.
        EXPECT_EQ(row.cmdline[0], '-');
        // A group is named by its base edition, which has no second directory.
        const gameedition_t *base = nullptr;
        for (const gameedition_t &other : game_edition_table)
            if (other.mode == row.group)
                base = &other;
        ASSERT_NE(base, nullptr);
        // The base must be its own base, so a group is found in one step and never through a
        // chain.
        EXPECT_EQ(base->group, base->mode);
        // A base with a second directory passes only when looked at from its own row. If another
        // row named it as its group, that row would fail here.
        EXPECT_TRUE(!base->gamedirname2 || base == &row);
    }
    // As many different modes as rows, the lowest 0 and the highest one less than the count:
    // together these leave neither gaps nor duplicates.
    EXPECT_EQ(modes.size(), std::size_t(GAME_EDITION_COUNT));
    EXPECT_EQ(*modes.begin(), 0);
    EXPECT_EQ(*modes.rbegin(), GAME_EDITION_COUNT - 1);
    EXPECT_STREQ(game_edition_table[0].prog_name, "");
    EXPECT_EQ(game_edition_table[0].gamedirname2, nullptr);
}

TEST_F(GameEditionTest, ChoosesByNameThenSwitchLaterRowWinning)
{
    const auto &t = game_edition_table;
    // Holds the name fragments of rows 1 and 2 at once, so the result shows which row wins when
    // both match.
    const std::string name12 = std::string("/opt/") + t[1].prog_name + "-" + t[2].prog_name + ".x86_64";
    std::string upper5 = std::string("tolva-") + t[5].prog_name + ".exe";
    for (char &c : upper5)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // Row 32 comes after row 5 and would win if directories were searched too, so a result of 5
    // shows that only the file name counts. That name is in capitals, which shows the match
    // ignores case.
    upper5 = std::string("/") + t[32].prog_name + "/" + upper5;           // the directory does not count
    const std::string extension = std::string("/opt/tolva.") + t[32].prog_name;  // nor the extension
    std::string upperswitch = t[1].cmdline;
    for (char &c : upperswitch)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::vector<const char *> argv;
        int row;
    } cases[] = {
        {{"tolva"}, 0},
        {{name12.c_str()}, 2},                                   // the later fragment's row wins
        {{upper5.c_str()}, 5},
        {{extension.c_str()}, 0},
        {{name12.c_str(), t[3].cmdline}, 3},                     // a switch beats the name
        {{"tolva", t[4].cmdline, t[1].cmdline}, 4},              // the later row wins, whatever the order
        {{"tolva", upperswitch.c_str()}, 0},                     // switches compare exactly
        {{"tolva", "-game", t[7].cmdline + 1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        // The cases run one after another without a reset between them, so each choice has to
        // replace all that the previous one set.
        Choose(c.argv);
        EXPECT_EQ(game_edition, t[c.row].mode);
        EXPECT_EQ(startup_edition, t[c.row].mode);
        EXPECT_EQ(startup_edition_group, t[c.row].group);
        EXPECT_STREQ(gamedirname1, t[c.row].gamedirname1);
    }
}

TEST_F(GameEditionTest, AnnouncesDirectoriesModsAndFilterName)
{
    const auto &t = game_edition_table;
    // Row 0 has no second directory, so the message says "gamedir"; row 1 below has two and gets
    // "gamedirs".
    EXPECT_EQ(Choose({"tolva"}), std::string("Game is ") + t[0].gamename + " using base gamedir " + t[0].gamedirname1 +
                                     "\ngamename for server filtering: " + t[0].gamenetworkfiltername + "\n");

    std::strcpy(fs_gamedirs[0], "ctf");
    std::strcpy(fs_gamedirs[1], "extra");
    // The count decides how many entries of fs_gamedirs are in use, so it has to be set along with
    // the names.
    fs_numgamedirs = 2;
    EXPECT_EQ(Choose({"tolva", t[1].cmdline}), std::string("Game is ") + t[1].gamename + " using base gamedirs " +
                                                   t[1].gamedirname1 + " " + t[1].gamedirname2 +
                                                   ", with mod gamedirs ctf extra\ngamename for server filtering: " +
                                                   t[1].gamenetworkfiltername + "\n");
}

TEST_F(GameEditionTest, CustomSwitchesOverrideTheStartupEdition)
{
    const gameedition_t &row = game_edition_table[1];
    ASSERT_NE(row.gamedirname2, nullptr);
    // -customgamename appears twice and the first one counts. The final -customgamedirname2 has no
    // argument after it, so the row's own second directory stays.
    const std::string out = Choose({"tolva", row.cmdline, "-customgamename", "Two Words", "-customgamedirname1",
                                    "mine", "-customgamescreenshotname", "shot", "-customgameuserdirname", "me",
                                    "-customgamename", "ignored", "-customgamedirname2"});
    EXPECT_STREQ(gamename, "Two Words");
    // With no filter name of its own on the command line, it is made from the custom game name,
    // with blanks turned into underscores.
    EXPECT_STREQ(gamenetworkfiltername, "Two_Words");
    EXPECT_STREQ(gamedirname1, "mine");
    EXPECT_STREQ(gamedirname2, row.gamedirname2);        // the last switch has no argument
    EXPECT_STREQ(gamescreenshotname, "shot");
    EXPECT_STREQ(gameuserdirname, "me");
    EXPECT_EQ(out, std::string("Game is Two Words using base gamedirs mine ") + row.gamedirname2 +
                       "\ngamename for server filtering: Two_Words\n");

    // Here the filter name is given explicitly, so it is not derived from "Name", even though that
    // switch comes later.
    Choose({"tolva", row.cmdline, "-customgamenetworkfiltername", "filter", "-customgamename", "Name",
            "-customgamedirname2", ""});
    EXPECT_STREQ(gamename, "Name");
    EXPECT_STREQ(gamenetworkfiltername, "filter");
    EXPECT_EQ(gamedirname2, nullptr);                    // an empty argument removes it
}

TEST_F(GameEditionTest, LongFilterNameKeepsSixtyThreeBytes)
{
    // 103 characters. The filter name keeps the first 63, "a_b" and sixty of the c's, while
    // gamename keeps the full length.
    const std::string longname = "a b" + std::string(100, 'c');
    Choose({"tolva", "-customgamename", longname.c_str()});
    EXPECT_EQ(std::string(gamenetworkfiltername), ("a_b" + std::string(100, 'c')).substr(0, 63));
    EXPECT_EQ(std::string(gamename), longname);
}

TEST_F(GameEditionTest, RescanSwitchesWithinTheStartupGroupOnly)
{
    const auto &t = game_edition_table;
    // Row 1 is a derivative of row 0; its own directory selects it.
    ASSERT_EQ(t[1].group, t[0].mode);
    Choose({"tolva", "-customgamename", "Custom"});
    std::strcpy(fs_gamedirs[0], t[1].gamedirname2);
    // Capitals show that the directory is matched against the table without regard to case.
    for (char *p = fs_gamedirs[0]; *p; p++)
        *p = char(std::toupper(static_cast<unsigned char>(*p)));
    fs_numgamedirs = 1;
    Quiet(GameEdition_ChangeForGameDirs);
    EXPECT_EQ(game_edition, t[1].mode);
    EXPECT_STREQ(gamename, t[1].gamename);               // overrides belong to the start-up edition

    // With no mod directory left, the rescan falls back to the edition chosen at start-up.
    fs_numgamedirs = 0;
    Quiet(GameEdition_ChangeForGameDirs);
    EXPECT_EQ(game_edition, t[0].mode);
    EXPECT_STREQ(gamename, "Custom");                    // back at the start-up edition: applied again

    // The second directory of an edition of another group changes nothing.
    const int other = Row(6);
    // These assertions guard the premise: the row must exist, lie outside the start-up group and
    // have a second directory, or the check below would prove nothing.
    ASSERT_GE(other, 0);
    ASSERT_NE(t[other].group, t[0].group);
    ASSERT_NE(t[other].gamedirname2, nullptr);
    std::strcpy(fs_gamedirs[0], t[other].gamedirname2);
    fs_numgamedirs = 1;
    // No output, because the edition is announced only when it changes.
    EXPECT_EQ(Quiet(GameEdition_ChangeForGameDirs), "");
    EXPECT_EQ(game_edition, t[0].mode);
}

TEST_F(GameEditionTest, OutOfRangeRowCountsAsRowZero)
{
    // Starts from row 2 so that a fall back to row 0 is visible. GAME_EDITION_COUNT is one past
    // the last valid index.
    Choose({"tolva", game_edition_table[2].cmdline});
    testing::internal::CaptureStdout();
    GameEdition_Set(GAME_EDITION_COUNT);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(game_edition, game_edition_table[0].mode);
}

TEST_F(GameEditionTest, CmdlineQuotesArgumentsWithBlanks)
{
    SetArgs({"prog", "-game", "two words"});
    Args_InitCmdline();
    // The program name is included, and a blank follows each argument, even the last.
    EXPECT_STREQ(cmdline.string, "prog -game \"two words\" ");
}

TEST_F(GameEditionTest, CmdlineKeepsFiftyArguments)
{
    // Sixty arguments, of which the first fifty are kept; the program name counts as one of them.
    std::vector<std::string> many(60, "x");
    std::vector<const char *> argv;
    for (const std::string &s : many)
        argv.push_back(s.c_str());
    SetArgs(argv);
    Args_InitCmdline();
    std::string fifty;
    for (int i = 0; i < 50; i++)
        fifty += "x ";
    EXPECT_EQ(std::string(cmdline.string), fifty);
}

TEST_F(GameEditionTest, CmdlineCutsAtTheLimitAndStillCloses)
{
    // "p ", the long word and its blank take 2 + 16370 + 1 = 16373 characters. The quoted piece
    // "with bla" adds 10, which makes 16383 and leaves one byte of 16384 for the terminator. Room
    // for the closing quote is kept while cutting, and the argument after the cut is dropped.
    const std::string big(16370, 'b');
    SetArgs({"p", big.c_str(), "with blank", "after"});
    Args_InitCmdline();
    EXPECT_EQ(std::string(cmdline.string), "p " + big + " \"with bla\"");
}

} // namespace

// Each role's block: the seventeen fixes at one value, the tick rate, then the
// role's own lines.
TEST(GameEditionDefaults, EachRoleGetsItsBlock)
{
    // fix is the value shared by all seventeen fixes, and extra holds the lines that follow the
    // tick rate. 0.01388889 is 1/72 and 0.02 is 1/50 of a second. GAME_PREDECESSOR has two more
    // sv_gameplayfix lines in extra, and edition 32 has no lines of its own.
    const struct {
        int edition;
        const char *fix, *ticrate, *extra;
    } cases[] = {
        {GAME_NORMAL, "0", "0.01388889", "r_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n"},
        {GAME_MISSIONPACK2, "0", "0.01388889", "r_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n"},
        {GAME_MOVIEMOD, "0", "0.01388889", "r_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n"},
        {GAME_MISSIONPACK1, "0", "0.02", "r_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n"},
        {GAME_LIKEMISSIONPACK1, "0", "0.02", "r_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n"},
        {GAME_PREDECESSOR, "1", "0.01388889", "sv_gameplayfix_z2airaccelerate 1\nsv_gameplayfix_stepmultipletimes 1\n"},
        {GAME_LIGHTINGMOD, "0", "0.01388889", "r_shadow_gloss 2\nr_shadow_bumpscale_basetexture 4\n"},
        {GAME_IRONSQUALL, "1", "0.01388889", "cl_cszh_generatemousemoveevents 0\n"},
        {32, "1", "0.01388889", ""},
    };
    // The order matters, because the whole block is compared as one text. The common prefix
    // sv_gameplayfix_ is added in the loop below.
    const char *fixes[] = {"blowupfallenzombies", "findradiusdistancetobox", "grenadebouncedownslopes",
                           "slidemoveprojectiles", "upwardvelocityclearsongroundflag", "setmodelrealbox",
                           "droptofloorstartsolid", "droptofloorstartsolid_nudgetocorrect", "noairborncorpse",
                           "noairborncorpse_allowsuspendeditems", "easierwaterjump", "delayprojectiles",
                           "multiplethinksperframe", "fixedcheckwatertransition", "z1bsptracelinereportstexture",
                           "swiminbmodels", "downtracesupportsongroundflag"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.edition);
        std::string expected = "\n";
        for (const char *fix : fixes)
            expected += std::string("sv_gameplayfix_") + fix + " " + c.fix + "\n";
        expected += std::string("sys_ticrate ") + c.ticrate + "\n" + c.extra;
        // GameEdition_DefaultSettings takes no argument and reads the edition from this global, so
        // setting it is enough and no start-up choice is needed.
        game_edition = c.edition;
        EXPECT_EQ(GameEdition_DefaultSettings(), expected);
    }
}
