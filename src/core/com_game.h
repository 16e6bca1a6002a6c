// com_game.h - game editions: which game of the family this run plays, with
// its names and base game directories; the cmdline variable.
#pragma once

struct cvar_t;

constexpr int GAME_EDITION_COUNT = 33;

// One row of the edition table.
struct gameedition_t {
    int mode;                              // the value game_edition takes
    int group;                             // a derivative: its base edition; a stand-alone: its own mode
    const char *prog_name;                 // lower-case fragment of the executable's name; empty in row 0
    const char *cmdline;                   // the switch that selects the row
    const char *gamename;
    const char *gamenetworkfiltername;     // servers are listed and filtered by it
    const char *gamedirname1;              // always mounted
    const char *gamedirname2;              // mounted over the first, or null
    const char *gamescreenshotname;
    const char *gameuserdirname;           // under the home directory
    int fragspectators;                    // spectators show -666 (or -616) frags: groups 5 and 32
    int fogvariables = 0;                  // the renderer registers the gl_fog family
    int nofullbrights = 0;                 // the renderer turns r_fullbrights off
};

extern const gameedition_t game_edition_table[GAME_EDITION_COUNT];

// The editions other modules treat apart, named by their role.
constexpr int GAME_NORMAL = 0;                 // the base game
constexpr int GAME_MISSIONPACK1 = 1;           // the base game's first mission pack
constexpr int GAME_MISSIONPACK2 = 2;           // and its second
constexpr int GAME_LIKEMISSIONPACK1 = 3;       // the mod edition treated like the first mission pack
constexpr int GAME_MOVIEMOD = 4;               // the mod edition with its own movie protocol
constexpr int GAME_PREDECESSOR = 5;            // the stand-alone predecessor of the build's own game
constexpr int GAME_TESSMAR = 6;                // the predecessor's derivative
constexpr int GAME_SHOWNVIEWMODEL = 7;         // the edition whose weapon stays drawn while the player is unseen
constexpr int GAME_LIGHTINGMOD = 12;           // the lighting mod of the base game's group
constexpr int GAME_BARETEXTURES = 13;          // the mod edition that finds map texture images by bare name
constexpr int GAME_SOLVAINE = 20;              // the stand-alone edition with picture messages of its own
constexpr int GAME_IRONSQUALL = 21;            // the stand-alone edition with the map and cursor video variables
constexpr int GAME_NYXTIDE = 24;               // the stand-alone edition whose menu takes the function keys
constexpr int GAME_EMBERLINE = 32;             // a stand-alone edition of its own group

extern int game_edition;
extern int startup_edition;
extern int startup_edition_group;          // fixed for the whole run
extern const char *gamename;
extern const char *gamenetworkfiltername;
extern const char *gamedirname1;
extern const char *gamedirname2;           // may be null
extern const char *gamescreenshotname;
extern const char *gameuserdirname;

extern cvar_t cmdline;

// Chooses the edition from the executable's name and the edition switches.
void GameEdition_ChooseAtStartup();
// Makes a row current; the -customgame switches apply to the start-up edition only.
void GameEdition_Set(int index);
// After a rescan: the start-up group's edition for the first extra game directory.
void GameEdition_ChangeForGameDirs();
void Args_InitCmdline();
// The current edition's settings, run before its default.cfg; begins with a newline.
const char *GameEdition_DefaultSettings();
// Whether the current edition's status bar takes the active weapon as a bit
// number, which svc_clientdata then carries instead of the bit.
bool GameEdition_ActiveWeaponIsBitNumber();
// Whether team chat in the current edition is marked by a carriage return instead of '('.
bool GameEdition_ChatUsesCarriageReturn();
// The argument after the first occurrence of the switch, or null.
const char *Args_SwitchValue(const char *name);
