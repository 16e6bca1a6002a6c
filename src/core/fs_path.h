// fs_path.h - the search path: base, user and game directories, the self pack,
// finding files and the file-system console commands.
#pragma once
#include <cstddef>

#include "core/thread_sdl.h"

struct cvar_t;
struct fspack_t;

constexpr int MAX_GAMEDIRS = 16;
constexpr std::size_t MAX_GAMEDIR_NAME = 128;      // bytes of one fs_gamedirs name, terminator included

// One entry of the search path: a plain directory (pack null), a virtual pack
// (a directory used as a pack; filename is its path) or a pack file.
struct fssearchpath_t {
    char filename[1024] = {};              // directory path ending in '/'
    fspack_t *pack = nullptr;
    fssearchpath_t *next = nullptr;
};

// A file-search result: one block from "Zone", freed whole by FS_FreeSearch.
struct fssearchlist_t {
    int numfilenames = 0;
    char **filenames = nullptr;            // into filenamesbuffer, in the same block
    char *filenamesbuffer = nullptr;
};

// One selectable game directory, for the menu's mod list.
struct gamedir_t {
    char name[1024] = {};
    char description[8192] = {};           // the directory's modinfo.txt
};

extern char fs_basedir[1024];              // ends in '/' or is empty
extern char fs_userdir[1024];              // ends in '/'; empty when there is no separate user directory
extern char fs_gamedirs[MAX_GAMEDIRS][MAX_GAMEDIR_NAME];
extern int fs_numgamedirs;
extern char fs_modname[1024];
extern fssearchpath_t *fs_searchpaths;     // searched from the head
extern fspack_t *fs_selfpack;              // the executable's own ZIP archive, or null
extern thread_mutex_t *fs_mutex;           // held while a file is opened through the search path
extern gamedir_t *fs_all_gamedirs;
extern int fs_all_gamedirs_count;

extern cvar_t fs_gamedir;                  // the active game directories, joined by blanks
extern cvar_t fs_empty_files_in_pack_mark_deletions;
extern cvar_t scr_screenshot_name;

void FS_Init_Commands();
void FS_Init_SelfPack();
void FS_Init();
void FS_Shutdown();

// Puts the switches of an options text in front of the program arguments.
void FS_InsertOptions(const char *text);

void FS_AddGameDirectory(const char *dir);
void FS_ClearSearchPath();
void FS_Rescan();
// 1 when the game directories are (already or now) the given ones, 0 when refused.
int FS_ChangeGameDirs(int numgamedirs, const char gamedirs[][MAX_GAMEDIR_NAME], bool complain, bool failmissing);
// Null for an unsafe name; else the directory's modinfo.txt text, "" when it
// has none, or "missing".
const char *FS_CheckGameDir(const char *gamedir);
// Null when the directory cannot be listed or is empty; else its modinfo.txt
// text or "".
const char *FS_SysCheckGameDir(const char *gamedir);

// The entry holding name, or null. *index is the pack entry's index, -1 for a
// plain directory, a virtual pack or nothing found. An unsafe name
// (FS_CheckNastyPath) is found nowhere.
fssearchpath_t *FS_FindFile(const char *name, int *index, bool quiet);
// The same, passing over the packs under "dlcache/" (FS_PackIsDownload): the
// programs of our own game never come from what a server had us fetch.
fssearchpath_t *FS_FindFileOutsideDownloads(const char *name, int *index, bool quiet);
bool FS_FileExists(const char *filename);
// The holding pack's shortname, "" for a plain directory or virtual pack, null
// when not found or refused as unsafe (with a message).
const char *FS_WhichPack(const char *filename);

// The names on the search path matching a wildcard pattern (always without
// case; caseinsensitive is kept for callers), or null when none match. An
// unsafe pattern (FS_CheckNastyPath) is refused with a message before any
// directory is read.
fssearchlist_t *FS_Search(const char *pattern, bool caseinsensitive, bool quiet);
void FS_FreeSearch(fssearchlist_t *search);
