// fs_path.cpp - the search path: choice of directories, game-directory
// changes, finding and searching files, and the file-system commands.
#include "core/fs_path.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "gfx/vid_stop.h"
#include "models/wad.h"
#include "server/server.h"
#include "sound/snd_unload.h"

// Settles the base and user directories, builds from them the linked list of directories and packs
// in which names are looked up, and answers lookups, pattern searches and console commands from
// that list. FS_Init_SelfPack creates the memory pool the rest allocates from, so it has to run
// before FS_Init, which fixes the directories and the -game list and then calls FS_Rescan.
// FS_Rescan drops the list and pushes entries at its head in rising order of priority; a lookup
// walks from the head and takes the first match. A later game-directory change checks its names
// first and then goes through the same rebuild.
char fs_basedir[1024];
// Empty when there is no separate user directory. Otherwise it ends in '/', because paths are made
// by plain concatenation.
char fs_userdir[1024];
// In the order given; a later one is pushed later and so is searched before the earlier ones.
char fs_gamedirs[MAX_GAMEDIRS][MAX_GAMEDIR_NAME];
int fs_numgamedirs;
char fs_modname[1024];
// Searched from the head. The entries own their packs, except for fs_selfpack, which outlives
// every rebuild of the list.
fssearchpath_t *fs_searchpaths;
fspack_t *fs_selfpack;
// Stays null when there is no thread support.
thread_mutex_t *fs_mutex;
// Null when no game directory with a description was found; fs_all_gamedirs_count says how many
// entries are filled.
gamedir_t *fs_all_gamedirs;
int fs_all_gamedirs_count;

constinit cvar_t fs_gamedir = {
    .flags = CVAR_READONLY | CVAR_NORESET,
    .name = "fs_gamedir",
    .string = "",
    .description = "the list of currently selected gamedirs (use the 'gamedir' command to change this)"};
constinit cvar_t fs_empty_files_in_pack_mark_deletions = {
    .name = "fs_empty_files_in_pack_mark_deletions",
    .string = "0",
    .description = "if enabled, empty files in a pak/pk3 count as not existing but cancel the search in further "
                   "packs, effectively allowing patch pak/pk3 files to 'delete' files"};
constinit cvar_t scr_screenshot_name = {
    .flags = CVAR_NORESET,
    .name = "scr_screenshot_name",
    .string = "vx",
    .description = "prefix name for saved screenshots (changes based on -game commandline, as well as which game "
                   "mode is running; the date is encoded using strftime escapes)"};

namespace {

constexpr const char *FS_DEFAULT_BASEDIR = "/usr/local/share/tessmar";
constexpr const char *FS_OPTIONS_FILE = "glimmerfen.opt";
constexpr int FS_MAX_OPTIONS = 256;
constexpr std::size_t FS_MODINFO_SIZE = 8192;
constexpr std::size_t FS_GAMEDIR_TEXT_SIZE = 16384;
constexpr std::size_t FS_LS_ROW_SIZE = 16383;
// FS_CheckGameDir's answer for a directory that does not exist, told apart by its text from null
// (name refused) and "" (exists, no description).
constexpr const char *FS_GAMEDIR_MISSING = "missing";

// One shared buffer: the next directory check may overwrite it, so a caller that wants to keep the
// text must copy it.
char fs_modinfo[FS_MODINFO_SIZE];          // the last modinfo.txt read by FS_SysCheckGameDir

// N is deduced from the array, so this takes real arrays only, not pointers, and text that is too
// long is cut to N - 1 characters. The "%s" keeps a '%' in the text from being read as a format.
template <std::size_t N> void FS_Copy(char (&out)[N], const char *text)
{
    Str_SNPrintf(out, N, "%s", text);
}

// Puts the new entry in front of all others, so it is searched first. The list takes over the
// pack: FS_ClearSearchPath frees it unless it is the self pack.
void FS_PushSearchPath(const char *dir, fspack_t *pack)
{
    auto *search = static_cast<fssearchpath_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fssearchpath_t)));
    FS_Copy(search->filename, dir);
    search->pack = pack;
    search->next = fs_searchpaths;
    fs_searchpaths = search;
}

bool FS_ExtensionIs(const char *path, std::initializer_list<const char *> extensions)
{
    const char *ext = FS_FileExtension(path);
    return std::any_of(extensions.begin(), extensions.end(), [ext](const char *e) { return !strcasecmp(ext, e); });
}

// Inserts the options of a loaded options file, which it frees.
void FS_InsertOptionsFile(unsigned char *text)
{
    // The file loaders' result is passed in directly, so null simply means there are no options to
    // add.
    if (!text)
        return;
    FS_InsertOptions(reinterpret_cast<const char *>(text));
    Mem_Free(text);
}

// 1 writable, 0 not writable, -1 not applicable; sets fs_userdir to the candidate.
int FS_ChooseUserDir(int candidate)
{
    // Candidates 2 and 3 have no directory here: they return -1 and leave fs_userdir at whatever
    // an earlier call put there.
    switch (candidate) {
    case 0:
        FS_Copy(fs_userdir, fs_basedir);
        break;
    case 1: {
        const char *home = std::getenv("HOME");
        if (!home)
            return -1;
        Str_SNPrintf(fs_userdir, sizeof(fs_userdir), "%s/.%s/", home, gameuserdirname);
        break;
    }
    default:
        return -1;
    }
    char path[2048];
    // The main game directory inside the candidate is tested, not the candidate itself, so a user
    // directory without that subdirectory counts as not writable.
    Str_SNPrintf(path, sizeof(path), "%s%s/", fs_userdir, gamedirname1);
    const bool writable = !access(path, W_OK | X_OK);
    // An unwritable base directory gives -1 instead of 0, so it is reported as not applicable,
    // while an unwritable home directory stays eligible as a fallback.
    return writable ? 1 : candidate == 0 ? -1 : 0;
}

void FS_ChooseUserDirFromCandidates()
{
    int answer[4];
    for (int i = 0; i < 4; i++) {
        answer[i] = FS_ChooseUserDir(i);
        if (answer[i] > 0)
            Con_DevPrintf("userdir %i = %s (writable)\n", i, fs_userdir);
        else if (answer[i] == 0)
            Con_DevPrintf("userdir %i = %s (not writable or does not exist)\n", i, fs_userdir);
        else
            Con_DevPrintf("userdir %i (not applicable)\n", i);
    }
    int winner;
    // A writable candidate wins, the highest number first. Candidate 0 is not asked about here; it
    // is only reached through the fallback below.
    if (answer[3] > 0)
        winner = 3;
    else if (answer[2] > 0)
        winner = 2;
    else if (answer[1] > 0)
        winner = 1;
    else {
        // Nothing but perhaps the base is writable. With HOME set and no switch given, the answers
        // for 1, 2 and 3 are 0, -1, -1: preferred is 3, its neighbour 2 is -1 too, and so 1 wins
        // although its directory may not exist yet. Without HOME, 1 is also -1 and 0 wins, which
        // makes the user directory equal to the base.
        const int preferred = Args_FindSwitch("-savedgames") ? 3
                              : Args_FindSwitch("-mygames")  ? 2
                              : Args_FindSwitch("-home")     ? 1
                                                             : 3;
        winner = preferred;
        if (answer[preferred] < 0) {
            if (preferred > 0 && answer[preferred - 1] >= 0)
                winner = preferred - 1;
            else if (preferred == 3 && answer[1] >= 0)
                winner = 1;
            else
                winner = 0;
        }
    }
    // The trial loop left fs_userdir at the last candidate that set it, so the winner has to be
    // applied again.
    FS_ChooseUserDir(winner);
    Con_DevPrintf("userdir %i is the winner\n", winner);
}

void FS_ListGameDirs()
{
    strlist_t list;
    StrList_Init(&list);
    StrList_AddDirectory(&list, fs_basedir, "");
    if (fs_userdir[0])
        StrList_AddDirectory(&list, fs_userdir, "");
    // Sorting with true also drops duplicates, so a directory found under both the base and the
    // user directory is listed once.
    StrList_Sort(&list, true);

    strlist_t kept;
    StrList_Init(&kept);
    for (int i = 0; i < list.numstrings; i++) {
        // Only directories whose modinfo.txt has text are kept: null, "" and "missing" all drop
        // the name.
        const char *info = FS_CheckGameDir(list.strings[i]);
        if (info && info[0] && std::strcmp(info, FS_GAMEDIR_MISSING))
            StrList_Add(&kept, list.strings[i]);
    }
    StrList_Free(&list);

    if (fs_all_gamedirs)                   // none before the first listing
        Mem_Free(fs_all_gamedirs);
    // Sized for every kept name. The second pass can only fill fewer, when a description has
    // vanished in between, hence the separate count.
    const std::size_t size = std::size_t(kept.numstrings) * sizeof(gamedir_t);
    fs_all_gamedirs = size ? static_cast<gamedir_t *>(Mem_Alloc(fs_mempool, nullptr, size)) : nullptr;
    fs_all_gamedirs_count = 0;
    for (int i = 0; i < kept.numstrings; i++) {
        // Asked a second time because the first pass kept only the names: each check reuses the
        // shared modinfo buffer, so its text has to be copied before the next one.
        const char *info = FS_CheckGameDir(kept.strings[i]);
        if (!info || !info[0])
            continue;
        gamedir_t &entry = fs_all_gamedirs[fs_all_gamedirs_count++];
        FS_Copy(entry.name, kept.strings[i]);
        FS_Copy(entry.description, info);
    }
    StrList_Free(&kept);
}

void FS_WarnMissingBaseGameDir(const char *name)
{
    const char *info = FS_CheckGameDir(name);
    if (!info || !std::strcmp(info, FS_GAMEDIR_MISSING))
        Con_Printf("WARNING: base gamedir %s%s/ not found!\n", fs_basedir, name);
}

// The base-directory form, then the user-directory form, so the latter is searched first.
void FS_AddGameHierarchy(const char *name)
{
    char dir[2048];
    Str_SNPrintf(dir, sizeof(dir), "%s%s/", fs_basedir, name);
    FS_AddGameDirectory(dir);
    // The user form comes second for one more reason: FS_AddGameDirectory sets fs_writedir on each
    // call, so the user directory ends up as the place to write to.
    if (fs_userdir[0]) {
        Str_SNPrintf(dir, sizeof(dir), "%s%s/", fs_userdir, name);
        FS_AddGameDirectory(dir);
    }
}

void FS_Path_f()
{
    Con_Print("Current search path:\n");
    for (const fssearchpath_t *s = fs_searchpaths; s; s = s->next) {
        if (!s->pack)
            Con_Printf("%s\n", s->filename);
        else if (s->pack->vpack)
            Con_Printf("%sdir (virtual pack)\n", s->pack->filename);
        else
            Con_Printf("%s (%i files)\n", s->pack->filename, s->pack->numfiles);
    }
}

void FS_Rescan_f()
{
    FS_Rescan();
}

void FS_GameDir_f()
{
    if (Cmd_Argc() < 2) {
        Con_Printf("gamedirs active:");
        for (int i = 0; i < fs_numgamedirs; i++)
            Con_Printf(" %s", fs_gamedirs[i]);
        Con_Printf("\n");
        return;
    }
    const int numgamedirs = Cmd_Argc() - 1;
    if (numgamedirs > MAX_GAMEDIRS) {
        Con_Printf("Too many gamedirs (%i > %i)\n", numgamedirs, MAX_GAMEDIRS);
        return;
    }
    // Copied into the fixed-width rows FS_ChangeGameDirs takes; a longer name is cut to
    // MAX_GAMEDIR_NAME - 1 characters.
    char gamedirs[MAX_GAMEDIRS][MAX_GAMEDIR_NAME];
    for (int i = 0; i < numgamedirs; i++)
        FS_Copy(gamedirs[i], Cmd_Argv(i + 1));
    // Demo playback is let through even though the client state is connected then; a real
    // connection or a running server refuses the change.
    if ((cls.state == CA_CONNECTED && !cls.demoplayback) || sv.active) {
        Con_Printf("Can not change gamedir while client is connected or server is running!\n");
        return;
    }
    CL_Disconnect();
    FS_ChangeGameDirs(numgamedirs, gamedirs, true, true);
}

void FS_ListDirectoryCmd(const char *cmdname, bool oneperline)
{
    if (Cmd_Argc() > 2) {
        Con_Printf("usage:\n%s [path/pattern]\n", cmdname);
        return;
    }
    fssearchlist_t *search = FS_Search(Cmd_Argc() == 2 ? Cmd_Argv(1) : "*", true, true);
    if (!search) {
        Con_Print("No files found.\n");
        return;
    }
    const int n = search->numfilenames;
    std::size_t longest = 0;
    for (int i = 0; i < n; i++)
        longest = std::max(longest, std::strlen(search->filenames[i]));
    // One column is the longest name plus a space. With a line width of 80 and a longest name of
    // 15 that is 80 / 16 = 5 columns. When not even one fits, the result is 0 and the names are
    // printed one per line.
    const int columns = oneperline ? 1 : con_linewidth / int(longest + 1);
    if (columns > 1) {
        // Rounded up so a partly filled last row is kept: 12 names in 5 columns give (12 + 4) / 5
        // = 3 rows. Names run across each row, not down the columns.
        const int rows = (n + columns - 1) / columns;
        std::string line;
        for (int r = 0; r < rows; r++) {
            line.clear();
            for (int c = 0; c < columns && r * columns + c < n; c++) {
                const char *name = search->filenames[r * columns + c];
                line += name;
                if (c + 1 < columns && r * columns + c + 1 < n)
                    line.append(longest + 1 - std::strlen(name), ' ');
            }
            line.resize(std::min(line.size(), FS_LS_ROW_SIZE - 1));
            Con_Printf("%s\n", line.c_str());
        }
    } else {
        for (int i = 0; i < n; i++)
            Con_Printf("%s\n", search->filenames[i]);
    }
    FS_FreeSearch(search);
}

void FS_Dir_f()
{
    FS_ListDirectoryCmd("dir", true);
}

void FS_Ls_f()
{
    FS_ListDirectoryCmd("ls", false);
}

// Names and patterns that come from outside (the console, scripts, a server)
// must not reach past the game tree: the file API's check, reported where
// the name arrives.
bool FS_RejectNastyName(const char *function, const char *name)
{
    if (!FS_CheckNastyPath(name, false))
        return false;
    Con_Printf("%s(\"%s\"): nasty filename rejected\n", function, name);
    return true;
}

void FS_Which_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("usage:\n%s <file>\n", Cmd_Argv(0));
        return;
    }
    const char *filename = Cmd_Argv(1);
    if (FS_RejectNastyName("which", filename))
        return;
    int index;
    // The index is of no use here: the entry alone tells whether the name came from a directory, a
    // virtual pack or a real one.
    const fssearchpath_t *sp = FS_FindFile(filename, &index, true);
    if (!sp)
        Con_Printf("%s isn't anywhere\n", filename);
    else if (!sp->pack)
        Con_Printf("%s is file %s%s\n", filename, sp->filename, filename);
    else if (sp->pack->vpack)
        Con_Printf("%s is in virtual package %sdir\n", filename, sp->pack->shortname);
    else
        Con_Printf("%s is in package %s\n", filename, sp->pack->shortname);
}

void FS_SearchPack(const fspack_t *pack, const char *pattern, bool quiet, strlist_t *result)
{
    for (int i = 0; i < pack->numfiles; i++) {
        char name[sizeof(fspackentry_t::name)];
        FS_Copy(name, pack->files[i].name);
        // The entry itself, then each of its parent directories.
        for (;;) {
            // Packs hold files only, so directories are found through the names of the files in
            // them: "maps/dm/a.txt" is tried as itself, then as "maps/dm", then as "maps". A
            // directory is added once for each file below it; the final sort in FS_Search removes
            // the repeats.
            if (Pattern_Match(name, pattern, true)) {
                StrList_Add(result, name);
                if (!quiet && developer_loading.integer)
                    Con_Printf("SearchPackFile: %s : %s\n", pack->filename, name);
            }
            char *cut = nullptr;
            for (char *p = name; *p; p++)
                if (*p == '/' || *p == '\\' || *p == ':')
                    cut = p;
            if (!cut)
                break;
            *cut = 0;
        }
    }
}

// Expands the pattern one component at a time, listing only the directories
// the fixed parts name, so a search never walks a whole tree.
void FS_SearchDirectory(const char *dir, const char *pattern, bool quiet, strlist_t *result)
{
    strlist_t prefixes;
    StrList_Init(&prefixes);
    // The empty prefix stands for dir itself. Prefixes are always relative to dir, so they can be
    // matched against the pattern as they are.
    StrList_Add(&prefixes, "");
    const std::size_t patternlen = std::strlen(pattern);
    std::size_t point = 0;
    while (point < patternlen && prefixes.numstrings) {
        const std::size_t wild = std::strcspn(pattern + point, "?*") + point;
        const char *slash = std::strchr(pattern + wild, '/');
        const std::size_t end = slash ? std::size_t(slash - pattern) : patternlen;
        // The fixed part runs from the point to the start of the wildcard's component.
        std::size_t start = wild;
        while (start > point && pattern[start - 1] != '/')
            start--;
        const std::string fixed(pattern + point, start - point);
        // Cut from the start of the pattern, not from point, because the listed names carry their
        // whole path relative to dir.
        const std::string componentpattern(pattern, end);

        strlist_t next;
        StrList_Init(&next);
        for (int i = 0; i < prefixes.numstrings; i++) {
            strlist_t listed;
            StrList_Init(&listed);
            StrList_AddDirectory(&listed, dir, (std::string(prefixes.strings[i]) + fixed).c_str());
            for (int j = 0; j < listed.numstrings; j++)
                if (Pattern_Match(listed.strings[j], componentpattern.c_str(), true))
                    StrList_Add(&next, listed.strings[j]);
            StrList_Free(&listed);
        }
        // The old strings are freed first; the plain struct copy then hands over those of next,
        // which for that reason must not be freed itself.
        StrList_Free(&prefixes);
        prefixes = next;
        // The end lies past point in every round, so the loop terminates.
        point = end;
    }
    // For an empty pattern the loop above does not run at all, and the empty prefix is tested here
    // for the first time.
    for (int i = 0; i < prefixes.numstrings; i++) {
        if (!Pattern_Match(prefixes.strings[i], pattern, true))
            continue;
        StrList_Add(result, prefixes.strings[i]);
        if (!quiet && developer_loading.integer)
            Con_Printf("SearchDirFile: %s\n", prefixes.strings[i]);
    }
    StrList_Free(&prefixes);
}

} // namespace

void FS_Init_Commands()
{
    Cvar_RegisterVariable(&scr_screenshot_name);
    Cvar_RegisterVariable(&fs_empty_files_in_pack_mark_deletions);
    Cvar_RegisterVariable(&fs_gamedir);
    Cmd_AddCommand("gamedir", FS_GameDir_f, nullptr,
                   "changes active gamedir list (can take multiple arguments), not including base directory "
                   "(example usage: gamedir ctf)");
    Cmd_AddCommand("fs_rescan", FS_Rescan_f, nullptr, "rescans filesystem for new pack archives and any other changes");
    Cmd_AddCommand("path", FS_Path_f, nullptr, "print searchpath (game directories and archives)");
    Cmd_AddCommand("dir", FS_Dir_f, nullptr, "list files in searchpath matching an * filename pattern, one per line");
    Cmd_AddCommand("ls", FS_Ls_f, nullptr,
                   "list files in searchpath matching an * filename pattern, multiple per line");
    Cmd_AddCommand("which", FS_Which_f, nullptr,
                   "accepts a file name as argument and reports where the file is taken from");
}

void FS_InsertOptions(const char *text)
{
    const char *argv0 = program_args.argc > 0 ? program_args.argv[0] : "dummy";
    const char *options[FS_MAX_OPTIONS];
    int numoptions = 0;
    // The count is tested before parsing, so options beyond FS_MAX_OPTIONS are left unread. Each
    // token is duplicated because the next parse reuses token_buffer.
    for (const char *cursor = text; numoptions < FS_MAX_OPTIONS && Token_ParseConsole(&cursor);)
        options[numoptions++] = Mem_StrDup(fs_mempool, token_buffer);

    // The options go between the program name and the arguments already there: "prog -a" with the
    // options "-b 2" becomes "prog -b 2 -a". A second call therefore puts its options ahead of
    // those of the first.
    const int previous = std::max(program_args.argc - 1, 0);
    const int argc = 1 + numoptions + previous;
    auto *argv = static_cast<const char **>(Mem_Alloc(fs_mempool, nullptr, std::size_t(argc + 1) * sizeof(char *)));
    // The array has one slot more than argc for the closing null pointer.
    argv[0] = argv0;
    std::copy(options, options + numoptions, argv + 1);
    if (previous)
        std::copy(program_args.argv + 1, program_args.argv + 1 + previous, argv + 1 + numoptions);
    argv[argc] = nullptr;
    program_args = {argc, argv};
}

void FS_Init_SelfPack()
{
    // Must come first: inserted options, packs and search path entries are all allocated from this
    // pool.
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    if (!Args_FindSwitch("-noopt"))
        FS_InsertOptionsFile(FS_LoadFile(FS_SysOpenFile(FS_OPTIONS_FILE, "rb", false), FS_OPTIONS_FILE, temp_pool,
                                         true, nullptr));
    if (Args_FindSwitch("-noselfpack") || system_executable_fd < 0)
        return;
    // The program's own file is opened as a pack, since an archive may be appended to it. Having
    // none is normal, so the loader is told to be silent.
    fs_selfpack = FS_LoadPK3(program_args.argv[0], system_executable_fd, true);
    system_executable_fd = -1;             // the pack owns the descriptor now, or closed it
    if (!fs_selfpack)
        return;
    // Linked at once so that the options file inside the pack can be loaded by name, before
    // FS_Init has set up any directory.
    FS_PushSearchPath("", fs_selfpack);
    if (!Args_FindSwitch("-noopt"))
        FS_InsertOptionsFile(FS_LoadVirtualFile(FS_OPTIONS_FILE, temp_pool, true, nullptr));
}

void FS_Init()
{
    fs_basedir[0] = fs_userdir[0] = fs_writedir[0] = 0;

    const char *basedir = Args_SwitchValue("-basedir");
    if (basedir) {
        FS_Copy(fs_basedir, basedir);
        const std::size_t len = std::strlen(fs_basedir);
        // One trailing separator is dropped and a '/' added below, so "/srv/data", "/srv/data/"
        // and "/srv/data\" all become "/srv/data/".
        if (len && (fs_basedir[len - 1] == '/' || fs_basedir[len - 1] == '\\'))
            fs_basedir[len - 1] = 0;
    } else {
        FS_Copy(fs_basedir, FS_DEFAULT_BASEDIR);
    }
    // The length test leaves room for both the slash and the terminator in the 1024 bytes.
    if (const std::size_t len = std::strlen(fs_basedir);
        len && fs_basedir[len - 1] != '/' && fs_basedir[len - 1] != '\\' && len + 1 < sizeof(fs_basedir)) {
        fs_basedir[len] = '/';
        fs_basedir[len + 1] = 0;
    }

    if (const char *userdir = Args_SwitchValue("-userdir"))
        Str_SNPrintf(fs_userdir, sizeof(fs_userdir), "%s/", userdir);
    else if (!Args_FindSwitch("-nohome"))
        FS_ChooseUserDirFromCandidates();
    // With both the same, each game directory would be entered twice; an empty user directory
    // turns the second form off.
    if (!std::strcmp(fs_userdir, fs_basedir))
        fs_userdir[0] = 0;

    FS_ListGameDirs();

    FS_WarnMissingBaseGameDir(gamedirname1);
    if (gamedirname2)
        FS_WarnMissingBaseGameDir(gamedirname2);

    // The bound i + 1 guarantees that -game has a value after it, and ++i steps over that value so
    // it is not taken for a switch. A refused name ends the program, while a missing directory
    // only gives a warning and is still added.
    for (int i = 1; i + 1 < program_args.argc && fs_numgamedirs < MAX_GAMEDIRS; i++) {
        if (std::strcmp(program_args.argv[i], "-game"))
            continue;
        const char *name = program_args.argv[++i];
        const char *info = FS_CheckGameDir(name);
        if (!info)
            System_Error("Nasty -game name rejected: %s", name);
        if (!std::strcmp(info, FS_GAMEDIR_MISSING))
            Con_Printf("WARNING: -game %s%s/ not found!\n", fs_basedir, name);
        FS_Copy(fs_gamedirs[fs_numgamedirs++], name);
    }

    // Needs the directories and fs_gamedirs to be final, as it builds the whole search path from
    // them.
    FS_Rescan();

    if (Thread_HasThreads())
        fs_mutex = Thread_CreateMutex();
}

void FS_Shutdown()
{
    // Leaves the self pack alone, so that is freed on its own next, which also closes its file.
    // Both happen before the pool goes, because the list entries and pack records live in it.
    FS_ClearSearchPath();
    if (fs_selfpack)
        FS_FreePack(fs_selfpack);
    fs_selfpack = nullptr;
    Mem_FreePool(&fs_mempool);
    fs_all_gamedirs = nullptr;
    fs_all_gamedirs_count = 0;
    if (fs_mutex)
        Thread_DestroyMutex(fs_mutex);
    fs_mutex = nullptr;
}

void FS_AddGameDirectory(const char *dir)
{
    // Overwritten by each directory added, so the last one of a rebuild is where files are
    // written.
    FS_Copy(fs_writedir, dir);

    strlist_t list;
    // Listed with an empty base and dir as the prefix, so each string is a full path; skipping
    // dirlen characters then gives the pack's name relative to the game directory.
    StrList_Init(&list);
    StrList_AddDirectory(&list, "", dir);
    StrList_Sort(&list, false);
    // Each pack goes to the head, so the later names and the ZIP packs are searched first.
    const std::size_t dirlen = std::strlen(dir);
    // With a.pak, b.pak and c.pk3 in the directory, the first pass pushes the two PAKs and the
    // second the ZIP, which gives the order c.pk3, b.pak, a.pak.
    for (const auto &extensions : {std::initializer_list<const char *>{"pak"}, {"pk3", "obb", "pk3dir"}})
        for (int i = 0; i < list.numstrings; i++)
            if (FS_ExtensionIs(list.strings[i], extensions))
                FS_AddPackFullPath(list.strings[i], list.strings[i] + dirlen, nullptr, false);
    StrList_Free(&list);

    // Pushed last and therefore in front of the packs, so a loose file overrides the same name in
    // any pack of this directory.
    FS_PushSearchPath(dir, nullptr);
}

void FS_ClearSearchPath()
{
    while (fs_searchpaths) {
        fssearchpath_t *search = fs_searchpaths;
        // The head moves on before the entry is freed, since its next pointer is gone afterwards.
        fs_searchpaths = search->next;
        if (search->pack && search->pack != fs_selfpack)
            FS_FreePack(search->pack);
        Mem_Free(search);
    }
}

// Before the first scan the search path holds the self pack at most.
static bool FS_SearchPathBuilt()
{
    // The test for a null pack is needed when there is no self pack: a plain directory's null pack
    // would otherwise equal the null fs_selfpack and be passed over.
    for (const fssearchpath_t *search = fs_searchpaths; search; search = search->next)
        if (!search->pack || search->pack != fs_selfpack)
            return true;
    return false;
}

void FS_Rescan()
{
    // Has to be asked before the list is cleared; afterwards the answer would always be false.
    const bool rescan = FS_SearchPathBuilt();
    FS_ClearSearchPath();
    // Done before gamedirname1 and gamedirname2 are read below, and skipped for the first build.
    if (rescan)
        GameEdition_ChangeForGameDirs();

    FS_AddGameHierarchy(gamedirname1);
    const bool second = gamedirname2 && gamedirname2[0];
    // Each later game directory replaces this, so fs_modname ends as the last one active unless
    // -modname overrides it.
    FS_Copy(fs_modname, second ? gamedirname2 : gamedirname1);
    if (second)
        FS_AddGameHierarchy(gamedirname2);

    std::string gamedirtext;
    for (int i = 0; i < fs_numgamedirs; i++) {
        FS_AddGameHierarchy(fs_gamedirs[i]);
        FS_Copy(fs_modname, fs_gamedirs[i]);
        if (i)
            gamedirtext += ' ';
        gamedirtext += fs_gamedirs[i];
    }
    gamedirtext.resize(std::min(gamedirtext.size(), FS_GAMEDIR_TEXT_SIZE - 1));
    Cvar_SetQuick(&fs_gamedir, gamedirtext.c_str());

    // Clearing the list removed the entry but kept the pack, so it is linked again, now in front
    // of everything else.
    if (fs_selfpack)
        FS_PushSearchPath("", fs_selfpack);

    // Chosen before -modname is applied, so that switch does not change the screenshot prefix.
    Cvar_SetQuick(&scr_screenshot_name, std::strcmp(fs_modname, gamedirname1) ? fs_modname : gamescreenshotname);

    if (const char *modname = Args_SwitchValue("-modname"))
        FS_Copy(fs_modname, modname);

    // Only now is fs_writedir final; the log of an earlier run in that directory is removed.
    if (Args_FindSwitch("-condebug")) {
        char path[2048];
        Str_SNPrintf(path, sizeof(path), "%s/zconsole.log", fs_writedir);
        std::remove(path);
    }

    W_UnloadAll();
}

int FS_ChangeGameDirs(int numgamedirs, const char gamedirs[][MAX_GAMEDIR_NAME], bool complain, bool failmissing)
{
    // The same names in the same order, compared without case, count as success and skip the
    // costly reload. Another order is a real change, since order decides priority.
    if (numgamedirs == fs_numgamedirs) {
        int i = 0;
        while (i < numgamedirs && !strcasecmp(fs_gamedirs[i], gamedirs[i]))
            i++;
        if (i == numgamedirs)
            return 1;
    }
    if (numgamedirs > MAX_GAMEDIRS) {
        if (complain)
            Con_Printf("That is too many gamedirs (%i > %i)\n", numgamedirs, MAX_GAMEDIRS);
        return 0;
    }
    // All names are checked before anything is altered, so a refusal leaves the current setup
    // untouched. A missing directory is accepted when failmissing is false.
    for (int i = 0; i < numgamedirs; i++) {
        const char *info = FS_CheckGameDir(gamedirs[i]);
        if (!info) {
            if (complain)
                Con_Printf("Nasty gamedir name rejected: %s\n", gamedirs[i]);
            return 0;
        }
        if (!std::strcmp(info, FS_GAMEDIR_MISSING) && failmissing) {
            if (complain)
                Con_Printf("Gamedir missing: %s%s/\n", fs_basedir, gamedirs[i]);
            return 0;
        }
    }

    // Called while the game directories and fs_writedir are still the old ones; FS_Rescan moves
    // them.
    Host_SaveConfig();

    // FS_Rescan takes its list from these globals, so they are filled in before it runs.
    fs_numgamedirs = numgamedirs;
    for (int i = 0; i < numgamedirs; i++)
        FS_Copy(fs_gamedirs[i], gamedirs[i]);
    FS_Rescan();

    // What was loaded through the old search path is loaded again through the new one.
    if (cls.demoplayback) {
        CL_Disconnect_f();
        cls.demonum = 0;
    }
    S_UnloadAllSounds();
    VID_Stop();
    host.videostarted = 0;
    // Only queued as console text, so the caller gets control back with video still stopped.
    Cbuf_InsertText("\nloadconfig\nvid_restart\n\n");
    return 1;
}

const char *FS_CheckGameDir(const char *gamedir)
{
    // Null means the name itself is refused, which callers treat more severely than a directory
    // that does not exist.
    if (FS_CheckNastyPath(gamedir, true))
        return nullptr;
    char dir[2048];
    Str_SNPrintf(dir, sizeof(dir), "%s%s/", fs_userdir, gamedir);
    const char *user = FS_SysCheckGameDir(dir);
    // Only a description with text ends the search here. If the user directory has none, the base
    // directory may still supply one.
    if (user && user[0])
        return user;
    Str_SNPrintf(dir, sizeof(dir), "%s%s/", fs_basedir, gamedir);
    if (const char *base = FS_SysCheckGameDir(dir))
        return base;
    // Reached when the base has no such directory. The literal "" is returned because user may
    // point into the shared buffer.
    return user ? "" : FS_GAMEDIR_MISSING;
}

const char *FS_SysCheckGameDir(const char *gamedir)
{
    strlist_t list;
    StrList_Init(&list);
    StrList_AddDirectory(&list, gamedir, "");
    // A directory in which nothing is listed counts as absent, so an empty game directory is
    // reported as missing.
    const bool empty = list.numstrings == 0;
    StrList_Free(&list);
    if (empty)
        return nullptr;

    const std::string path = std::string(gamedir) + "modinfo.txt";
    fsfile_t *file = FS_SysOpenFile(path.c_str(), "r", false);
    if (!file)
        return "";
    const std::int64_t n = FS_Read(file, std::as_writable_bytes(std::span(fs_modinfo, FS_MODINFO_SIZE - 1)));
    // At most 8191 bytes are read into the 8192, so the terminator always fits; a failed read with
    // a negative count gives an empty text.
    fs_modinfo[std::max<std::int64_t>(n, 0)] = 0;
    FS_Close(file);
    return fs_modinfo;
}

static fssearchpath_t *FS_FindFileWhere(const char *name, int *index, bool quiet, bool outsidedownloads)
{
    // The callers that take names from outside report a refusal; a name that
    // climbs out of the tree is simply nowhere, so no file on the machine is
    // ever probed through the search path.
    if (FS_CheckNastyPath(name, false)) {
        *index = -1;
        return nullptr;
    }
    const bool report = !quiet && developer_extra.integer;
    for (fssearchpath_t *search = fs_searchpaths; search; search = search->next) {
        // Skips downloaded packs, virtual ones included, for lookups that must not be answered by
        // them.
        if (outsidedownloads && search->pack && FS_PackIsDownload(search->pack))
            continue;
        // The index is 0 or more only for a hit in a real pack. A returned entry with index -1
        // means the file lies on disk, at the entry's filename followed by name.
        if (search->pack && !search->pack->vpack) {
            const fspack_t *pack = search->pack;
            const int i = FS_FindPackEntry(pack, name);
            if (i < 0)
                continue;
            // An empty entry hides the name from every later entry of the path.
            if (fs_empty_files_in_pack_mark_deletions.integer && !pack->files[i].realsize) {
                if (report)
                    Con_DevPrintf("FS_FindFile: %s is marked as deleted\n", name);
                *index = -1;
                return nullptr;
            }
            if (report)
                Con_DevPrintf("FS_FindFile: %s in %s\n", pack->files[i].name, pack->filename);
            *index = i;
            return search;
        }
        // Plain directories and virtual packs are looked up alike, since a virtual pack's entry
        // holds its directory path with a closing '/'. An empty file here is an ordinary hit, not
        // a deletion mark.
        char path[2048];
        Str_SNPrintf(path, sizeof(path), "%s%s", search->filename, name);
        if (FS_SysFileExists(path)) {
            if (report)
                Con_DevPrintf("FS_FindFile: %s\n", path);
            *index = -1;
            return search;
        }
    }
    if (report)
        Con_DevPrintf("FS_FindFile: can't find %s\n", name);
    *index = -1;
    return nullptr;
}

fssearchpath_t *FS_FindFile(const char *name, int *index, bool quiet)
{
    return FS_FindFileWhere(name, index, quiet, false);
}

fssearchpath_t *FS_FindFileOutsideDownloads(const char *name, int *index, bool quiet)
{
    return FS_FindFileWhere(name, index, quiet, true);
}

bool FS_FileExists(const char *filename)
{
    int index;
    return FS_FindFile(filename, &index, true) != nullptr;
}

const char *FS_WhichPack(const char *filename)
{
    if (FS_RejectNastyName("FS_WhichPack", filename))
        return nullptr;
    int index;
    const fssearchpath_t *sp = FS_FindFile(filename, &index, true);
    if (!sp)
        return nullptr;
    // Null means not found or refused, while "" means found on disk, in a plain directory or a
    // virtual pack.
    return sp->pack && !sp->pack->vpack ? sp->pack->shortname : "";
}

fssearchlist_t *FS_Search(const char *pattern, bool, bool quiet)
{
    // strchr also finds the terminator of its string, so without the second test an empty pattern
    // would be refused as punctuation.
    if (std::strchr("./:\\", pattern[0]) && pattern[0]) {
        Con_Print("Don't use punctuation at the beginning of a search pattern!\n");
        return nullptr;
    }
    if (FS_RejectNastyName("FS_Search", pattern))
        return nullptr;
    // Every match is collected and the sort drops the duplicates: checking
    // each name against the result as it comes is quadratic in a large directory.
    strlist_t result;
    StrList_Init(&result);
    for (const fssearchpath_t *search = fs_searchpaths; search; search = search->next) {
        if (search->pack && !search->pack->vpack)
            FS_SearchPack(search->pack, pattern, quiet, &result);
        else
            FS_SearchDirectory(search->filename, pattern, quiet, &result);
    }
    // No match gives null, so a returned list has at least one name.
    if (!result.numstrings) {
        StrList_Free(&result);
        return nullptr;
    }
    StrList_Sort(&result, true);

    std::size_t textsize = 0;
    for (int i = 0; i < result.numstrings; i++)
        textsize += std::strlen(result.strings[i]) + 1;
    // The pointers come before the text so that they stay aligned right behind the header. For
    // "a.txt" and "maps/b" the text takes 6 + 7 = 13 bytes, terminators included.
    const std::size_t pointers = std::size_t(result.numstrings) * sizeof(char *);
    // The header, the pointers and the text in one block, freed whole.
    auto *list = static_cast<fssearchlist_t *>(
        Mem_Alloc(zone_pool, nullptr, sizeof(fssearchlist_t) + pointers + textsize));
    list->numfilenames = result.numstrings;
    list->filenames = reinterpret_cast<char **>(list + 1);
    list->filenamesbuffer = reinterpret_cast<char *>(list->filenames + result.numstrings);
    char *text = list->filenamesbuffer;
    for (int i = 0; i < result.numstrings; i++) {
        list->filenames[i] = text;
        const std::size_t len = std::strlen(result.strings[i]) + 1;
        std::memcpy(text, result.strings[i], len);
        text += len;
    }
    StrList_Free(&result);
    return list;
}

void FS_FreeSearch(fssearchlist_t *search)
{
    // One call is enough because the names and pointers share the header's block; they must not be
    // freed on their own or used afterwards.
    Mem_Free(search);
}
