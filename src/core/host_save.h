// host_save.h - saved games: the writer of a VM's state as a text file (the
// server's program makes a loadable game, any other VM a crash dump), and the
// save and load commands.
#pragma once

struct prvm_prog_t;

// Writes prog's state to name under the write directory, reporting progress
// on the console; nothing is written when the file cannot be opened.
void Host_SaveGameToFile(prvm_prog_t *prog, const char *name);

// save <name>: writes the running server game.
void Host_Savegame_f();
// load <name>: restarts the server on the saved level and replaces the server
// program's state with the file's.
void Host_Loadgame_f();

// What a saved game holds before its level's state.
struct savegame_header_t {
    float spawnparms[16] = {};
    int skill = 0;
    char mapname[128] = {};
    float time = 0;
};
// Reads the version, description, spawn parameters, skill, map name and time
// from *cursor; false after "Savegame is version..." for another version.
bool Host_LoadGameHeader(const char **cursor, savegame_header_t *header);
// Replaces the running level's light styles and the server program's globals,
// entities, precaches and string buffers from the rest of a saved game.
// text is the whole file from the temporary pool, cursor the place after the
// header; text is freed here, also before each host error.
void Host_LoadGameState(prvm_prog_t *prog, char *text, const char *cursor, const savegame_header_t &header);
