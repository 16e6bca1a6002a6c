// com_game.cpp - the edition table and the choice of edition.
#include "core/com_game.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/utf8lib.h"

// Derivatives (mission packs and mods) carry the number of the base edition
// they run on as their group and mount their own directory as the second one.
constinit const gameedition_t game_edition_table[GAME_EDITION_COUNT] = {
    {0, 0, "", "-classic", "Tolva-Classic", "Tolva-Classic", "base", nullptr, "vx", "tolva", 0},
    {1, 0, "velmoor", "-velmoor", "Velmoor", "Velmoor", "base", "velmoor", "vx", "tolva", 0},
    {2, 0, "drusk", "-drusk", "Drusk", "Drusk", "base", "drusk", "vx", "tolva", 0},
    {3, 0, "plenk", "-plenk", "Plenk", "Plenk", "base", "plenk", "vx", "tolva", 0},
    {4, 0, "vandrel", "-vandrel", "Vandrel", "Vandrel", "base", "vandrel", "vx", "tolva", 0},
    {5, 5, "ruvend", "-ruvend", "Ruvend", "Ruvend", "ruvenddata", nullptr, "ruvend", "ruvend", 1},
    {6, 5, "tessmar", "-tessmar", "Tessmar", "Tessmar", "ruvenddata", "tessmar", "tessmar", "tessmar", 1},
    {7, 7, "brindlemoor", "-brindlemoor", "Brindlemoor", "Brindlemoor", "brindle", nullptr, "brindle", "brindlemoor", 0},
    {8, 8, "saltmire", "-saltmire", "Saltmire 2", "Saltmire 2", "saltmire2", nullptr, "saltmire", "saltmire2", 0},
    {9, 9, "kestrow", "-kestrow", "Kestrow", "Kestrow", "kestrowdata", nullptr, "kestrow", "kestrow", 0},
    {10, 10, "ombrel", "-ombrel", "Ombrel", "Ombrel", "ombrel", nullptr, "ombrel", "ombrel", 0},
    {11, 11, "harnest", "-harnest", "Harnest", "Harnest", "harnest", nullptr, "harnest", "harnest", 0},
    {12, 0, "lumenreach", "-lumenreach", "Lumenreach", "Lumenreach", "base", "lumenreach", "vx", "tolva", 0, 1, 1},
    {13, 0, "cindervault", "-cindervault", "Cindervault", "Cindervault", "base", "cindervault", "cindervault", "tolva", 0,
     0, 1},
    {14, 14, "quillon", "-quillon", "Quillon", "Quillon", "quillon", nullptr, "quillon", "quillon", 0},
    {15, 15, "marrowdeep", "-marrowdeep", "Marrowdeep", "Marrowdeep", "marrow", nullptr, "marrowdeep", "marrowdeep", 0},
    {16, 16, "wendal", "-wendal", "Wendal", "Wendal", "wendal", nullptr, "wendal", "wendal", 0},
    {17, 17, "fenwatch", "-fenwatch", "Fenwatch", "Fenwatch", "fenwatch", nullptr, "fenwatch", "fenwatch", 0},
    {18, 18, "grisholt", "-grisholt", "Grisholt", "Grisholt", "grisholt", nullptr, "grisholt", "grisholt", 0},
    {19, 19, "abyrne", "-abyrne", "Abyrne", "Abyrne", "abyrne", nullptr, "abyrne", "abyrne", 0},
    {20, 20, "solvaine", "-solvaine", "Solvaine", "Solvaine", "solvaine", nullptr, "solvaine", "solvaine", 0},
    {21, 21, "ironsquall", "-ironsquall", "Ironsquall", "Ironsquall", "ironsquall", nullptr, "squall", "ironsquall", 0},
    {22, 22, "tarnbeck", "-tarnbeck", "Tarnbeck", "Tarnbeck", "tarnbeck", nullptr, "tarnbeck", "tarnbeck", 0},
    {23, 23, "veskarn", "-veskarn", "Veskarn", "Veskarn", "veskarn", nullptr, "veskarn", "veskarn", 0},
    {24, 24, "nyxtide", "-nyxtide", "Nyxtide", "Nyxtide", "nyxtide", nullptr, "nyxtide", "nyxtide", 0},
    {25, 25, "hollowmere", "-hollowmere", "Hollowmere", "Hollowmere", "hollow", nullptr, "hollow", "hollowmere", 0},
    {26, 26, "zeltrin", "-zeltrin", "Zeltrin", "Zeltrin", "zeltrin", nullptr, "zeltrin", "zeltrin", 0},
    {27, 27, "orrisvale", "-orrisvale", "Orrisvale", "Orrisvale", "orrisvale", nullptr, "orrisvale", "orrisvale", 0},
    {28, 28, "carrowby", "-carrowby", "Carrowby", "Carrowby", "carrowby", nullptr, "carrowby", "carrowby", 0},
    {29, 29, "duskfell", "-duskfell", "Duskfell", "Duskfell", "duskfell", "duskfell2", "duskfell", "duskfell", 0},
    {30, 30, "thornwick", "-thornwick", "Thornwick", "Thornwick", "thornwick", nullptr, "thornwick", "thornwick", 0},
    {31, 31, "yarrowgate", "-yarrowgate", "Yarrowgate", "Yarrowgate", "yarrow", nullptr, "yarrow", "yarrowgate", 0},
    {32, 32, "emberline", "-emberline", "Emberline", "Emberline", "emberline", nullptr, "emberline", "emberline", 1},
};

// The seventeen gameplay fixes every edition block sets to one value.
#define GAMEEDITION_FIXES(v)                                                                                    \
    "\nsv_gameplayfix_blowupfallenzombies " v "\nsv_gameplayfix_findradiusdistancetobox " v                     \
    "\nsv_gameplayfix_grenadebouncedownslopes " v "\nsv_gameplayfix_slidemoveprojectiles " v                    \
    "\nsv_gameplayfix_upwardvelocityclearsongroundflag " v "\nsv_gameplayfix_setmodelrealbox " v                \
    "\nsv_gameplayfix_droptofloorstartsolid " v "\nsv_gameplayfix_droptofloorstartsolid_nudgetocorrect " v      \
    "\nsv_gameplayfix_noairborncorpse " v "\nsv_gameplayfix_noairborncorpse_allowsuspendeditems " v             \
    "\nsv_gameplayfix_easierwaterjump " v "\nsv_gameplayfix_delayprojectiles " v                                \
    "\nsv_gameplayfix_multiplethinksperframe " v "\nsv_gameplayfix_fixedcheckwatertransition " v                \
    "\nsv_gameplayfix_z1bsptracelinereportstexture " v "\nsv_gameplayfix_swiminbmodels " v                      \
    "\nsv_gameplayfix_downtracesupportsongroundflag " v "\n"

// Each settings block is one literal: the macro's part begins and ends with a newline, so the
// settings written after it start on a line of their own. The macro argument has to be a string
// literal, since it is joined to its neighbours at compile time.
static constexpr const char *gameedition_classicdefaults =
    GAMEEDITION_FIXES("0") "sys_ticrate 0.01388889\nr_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n";
// Differs from the classic block only in sys_ticrate: 0.02 is 1/50, where 0.01388889 is 1/72.
static constexpr const char *gameedition_missionpack1defaults =
    GAMEEDITION_FIXES("0") "sys_ticrate 0.02\nr_shadow_gloss 1\nr_shadow_bumpscale_basetexture 0\n";
static constexpr const char *gameedition_predecessordefaults =
    GAMEEDITION_FIXES("1") "sys_ticrate 0.01388889\nsv_gameplayfix_z2airaccelerate 1\nsv_gameplayfix_stepmultipletimes 1\n";
// Keeps the fixes at 0 like the classic block, but raises the gloss and bumpscale values from 1
// and 0 to 2 and 4.
static constexpr const char *gameedition_lightingdefaults =
    GAMEEDITION_FIXES("0") "sys_ticrate 0.01388889\nr_shadow_gloss 2\nr_shadow_bumpscale_basetexture 4\n";
static constexpr const char *gameedition_ironsqualldefaults =
    GAMEEDITION_FIXES("1") "sys_ticrate 0.01388889\ncl_cszh_generatemousemoveevents 0\n";
static constexpr const char *gameedition_otherdefaults = GAMEEDITION_FIXES("1") "sys_ticrate 0.01388889\n";
#undef GAMEEDITION_FIXES

// Looked up by edition, not by group, so a derivative does not inherit its base's block: edition 6
// belongs to group 5 but has no row here and gets gameedition_otherdefaults.
static constexpr struct {
    int edition;
    const char *settings;
} gameedition_defaults[] = {
    {GAME_NORMAL, gameedition_classicdefaults},
    {GAME_MISSIONPACK2, gameedition_classicdefaults},
    {GAME_MOVIEMOD, gameedition_classicdefaults},
    {GAME_MISSIONPACK1, gameedition_missionpack1defaults},
    {GAME_LIKEMISSIONPACK1, gameedition_missionpack1defaults},
    {GAME_PREDECESSOR, gameedition_predecessordefaults},
    {GAME_LIGHTINGMOD, gameedition_lightingdefaults},
    {GAME_IRONSQUALL, gameedition_ironsqualldefaults},
};

// The three editions whose team chat lines start with a carriage return.
static constexpr int gameedition_carriagereturnchat[] = {7, 8, 11};

// The mode of the current row. In the table each mode equals its row's index, and a new row has to
// keep that if modes and indices are to stay interchangeable.
int game_edition;
int startup_edition;
int startup_edition_group;
// This and the following name pointers own nothing: they point at the table's literals, at program
// arguments or, for the filter name, at gameedition_filtername.
const char *gamename;
const char *gamenetworkfiltername;
const char *gamedirname1;
const char *gamedirname2;
const char *gamescreenshotname;
const char *gameuserdirname;

// Holds the placeholder "0" until Args_InitCmdline sets the real text.
constinit cvar_t cmdline = {
    .name = "cmdline", .string = "0", .description = "contains commandline the engine was launched with"};

// Static because gamenetworkfiltername still points here after GameEdition_Set returns; the next
// call that needs it overwrites it.
static char gameedition_filtername[64];    // the network filter name with its spaces made '_'

// Counts the text without its terminator.
constexpr std::size_t CMDLINE_MAX = 16383;
constexpr int CMDLINE_MAX_ARGS = 50;

// Null and empty both mean no second directory. GameEdition_ChangeForGameDirs uses this to tell a
// group's base row from its derivatives.
static bool GameEdition_HasSecondDir(const gameedition_t &row)
{
    return row.gamedirname2 && row.gamedirname2[0];
}

void GameEdition_ChooseAtStartup()
{
    char stripped[1024];
    char name[1024];
    // The directory and extension go first, so that a folder that happens to be named after an
    // edition cannot select it; lower case is needed because strstr compares case exactly.
    FS_StripExtension(FS_FileWithoutPath(program_args.argv[0]), stripped, sizeof(stripped));
    Str_ToLower(stripped, name, sizeof(name));

    // There is no break, so the highest matching row wins: an executable named "ruvend-tessmar"
    // matches rows 5 and 6 and ends as 6. The test for an empty fragment is needed because strstr
    // finds an empty string in any name.
    int index = 0;
    for (int i = 1; i < GAME_EDITION_COUNT; i++)
        if (game_edition_table[i].prog_name[0] && std::strstr(name, game_edition_table[i].prog_name))
            index = i;
    // Runs second, so a switch beats the executable's name. It starts at row 0 so that -classic
    // can bring back the base game. With several switches the table order decides, not their order
    // on the command line: "-quillon -velmoor" gives row 14.
    for (int i = 0; i < GAME_EDITION_COUNT; i++)
        if (Args_FindSwitch(game_edition_table[i].cmdline))
            index = i;

    // Both must be set before GameEdition_Set, which compares the new edition with startup_edition
    // to decide whether the -customgame switches apply.
    startup_edition = game_edition_table[index].mode;
    startup_edition_group = game_edition_table[index].group;
    GameEdition_Set(index);
}

void GameEdition_Set(int index)
{
    // An index outside the table falls back to row 0 instead of failing.
    if (index < 0 || index >= GAME_EDITION_COUNT)
        index = 0;
    const gameedition_t &row = game_edition_table[index];
    // Every name is reloaded from the row first, which drops any override left by the previous
    // edition; returning to the start-up edition applies the switches again.
    game_edition = row.mode;
    gamename = row.gamename;
    gamenetworkfiltername = row.gamenetworkfiltername;
    gamedirname1 = row.gamedirname1;
    gamedirname2 = row.gamedirname2;
    gamescreenshotname = row.gamescreenshotname;
    gameuserdirname = row.gameuserdirname;

    if (game_edition == startup_edition) {
        // Sets the filter name too, so it has to come before -customgamenetworkfiltername, which
        // can then replace the filter name alone.
        if (const char *s = Args_SwitchValue("-customgamename"))
            gamename = gamenetworkfiltername = s;
        if (const char *s = Args_SwitchValue("-customgamenetworkfiltername"))
            gamenetworkfiltername = s;
        if (const char *s = Args_SwitchValue("-customgamedirname1"))
            gamedirname1 = s;
        // An empty argument removes the row's second directory; null is stored so that there is
        // one form for none.
        if (const char *s = Args_SwitchValue("-customgamedirname2"))
            gamedirname2 = s[0] ? s : nullptr;
        if (const char *s = Args_SwitchValue("-customgamescreenshotname"))
            gamescreenshotname = s;
        if (const char *s = Args_SwitchValue("-customgameuserdirname"))
            gameuserdirname = s;
    }

    if (gamedirname2 && gamedirname2[0])
        Con_Printf("Game is %s using base gamedirs %s %s", gamename, gamedirname1, gamedirname2);
    else
        Con_Printf("Game is %s using base gamedir %s", gamename, gamedirname1);
    if (fs_numgamedirs > 0) {
        Con_Printf(", with mod gamedirs");
        for (int i = 0; i < fs_numgamedirs; i++)
            Con_Printf(" %s", fs_gamedirs[i]);
    }
    Con_Printf("\n");

    // The name may be a literal of the table, which must not be written to, so the spaces are
    // replaced in a copy: "Saltmire 2" becomes "Saltmire_2". Only a name with a space is cut to 63
    // characters; others are used at full length. The source is never the buffer itself, as the
    // pointer was reloaded from the row above.
    if (std::strchr(gamenetworkfiltername, ' ')) {
        Str_SNPrintf(gameedition_filtername, sizeof(gameedition_filtername), "%.63s", gamenetworkfiltername);
        std::replace(gameedition_filtername, gameedition_filtername + std::strlen(gameedition_filtername), ' ', '_');
        gamenetworkfiltername = gameedition_filtername;
    }
    Con_Printf("gamename for server filtering: %s\n", gamenetworkfiltername);
}

// Moves only within the start-up group, which bounds what a change of game directory can do. It
// compares the table's own directory names, not those given by -customgame switches.
void GameEdition_ChangeForGameDirs()
{
    const gameedition_t *candidate = nullptr;
    // The default is the group's first row without a second directory. Group 29 has none, as its
    // only row mounts duskfell2, so the candidate can stay null and the edition is then kept.
    for (const gameedition_t &row : game_edition_table)
        if (row.group == startup_edition_group && !GameEdition_HasSecondDir(row)) {
            candidate = &row;
            break;
        }
    // Only the first extra directory counts, compared without regard to case. In group 0,
    // "Velmoor" in first place selects row 1; in second place it leaves the base row 0 as the
    // candidate.
    if (fs_numgamedirs > 0)
        for (const gameedition_t &row : game_edition_table)
            if (row.group == startup_edition_group && GameEdition_HasSecondDir(row) &&
                !strcasecmp(row.gamedirname2, fs_gamedirs[0])) {
                candidate = &row;
                break;
            }
    // Skipping the current edition avoids repeating the console lines and reloading the names for
    // nothing.
    if (candidate && candidate->mode != game_edition)
        GameEdition_Set(int(candidate - game_edition_table));
}

const char *Args_SwitchValue(const char *name)
{
    // Index 0 is the program's name, so 0 can stand for not found. The next argument is returned
    // unchecked, even if it is itself a switch; a switch in last place gives null. The result
    // points into argv.
    const int i = Args_FindSwitch(name);
    return i && i + 1 < program_args.argc ? program_args.argv[i + 1] : nullptr;
}

const char *GameEdition_DefaultSettings()
{
    for (const auto &row : gameedition_defaults)
        if (row.edition == game_edition)
            return row.settings;
    return gameedition_otherdefaults;
}

bool GameEdition_ActiveWeaponIsBitNumber()
{
    // Tests single editions, not groups: 5 is listed, while its derivative 6 is not.
    return game_edition == GAME_MISSIONPACK1 || game_edition == GAME_MISSIONPACK2 ||
           game_edition == GAME_LIKEMISSIONPACK1 || game_edition == GAME_PREDECESSOR ||
           game_edition == GAME_EMBERLINE;
}

bool GameEdition_ChatUsesCarriageReturn()
{
    return std::find(std::begin(gameedition_carriagereturnchat), std::end(gameedition_carriagereturnchat),
                     game_edition) != std::end(gameedition_carriagereturnchat);
}

void Args_InitCmdline()
{
    Cvar_RegisterVariable(&cmdline);
    std::string text;
    // The program's own name counts as one of the 50.
    const int count = std::min(program_args.argc, CMDLINE_MAX_ARGS);
    for (int i = 0; i < count; i++) {
        const char *arg = program_args.argv[i];
        const bool quoted = std::strchr(arg, ' ');
        const std::size_t len = std::strlen(arg);
        const std::size_t quotes = quoted ? 2 : 0;
        // The 1 is for the space that follows each whole argument. Passing this test keeps the
        // text within CMDLINE_MAX, so the subtraction below cannot wrap.
        if (text.size() + len + quotes + 1 > CMDLINE_MAX) {
            // The last argument that fits in part: cut, but still closed.
            const std::size_t room = CMDLINE_MAX - text.size();
            // Requires room for at least one character besides the quotes, so no empty pair is
            // written. The failed test above means len is at least room - quotes, so append never
            // reads past the argument. With 16380 characters used and a three-letter argument,
            // room is 3 and the argument goes in whole, without its space.
            if (room > quotes) {
                text.append(quoted ? "\"" : "").append(arg, room - quotes).append(quoted ? "\"" : "");
            }
            // Everything after the cut is dropped, even a later argument short enough to fit.
            break;
        }
        // For the arguments tolva, -game and my mod, the text becomes tolva -game "my mod" with a
        // space at the end.
        text.append(quoted ? "\"" : "").append(arg).append(quoted ? "\"" : "").push_back(' ');
    }
    Cvar_SetQuick(&cmdline, text.c_str());
}
