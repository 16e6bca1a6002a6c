// console_complete.cpp - Tab completion of the console input line (commands,
// variables, aliases, player names, maps, file patterns) and the map list.
#include "core/console_complete.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "client/keys.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/console_nicks.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"

// Completes the word before the cursor of key_line and lists maps with their titles.
// Con_CompleteCommandLine saves the text after the cursor, cuts key_line there and picks one
// source: the map list, file patterns from a variable, or commands, variables, aliases and player
// names. The chosen source prints its candidates and fills a completion buffer, and
// Con_PutCompletion then rebuilds the line from it. Until that happens key_line stays cut, so the
// saved text must go back on the path without a match too. Parsed words pass through the shared
// token_buffer, which the next parse overwrites.
constexpr std::size_t CON_PATHSIZE = 1024;
constexpr std::size_t CON_MAPHEADER = 1024;     // bytes of a map read for its header
constexpr std::size_t CON_MAPDESCRIPTION = 1024;
constexpr std::size_t CON_MAPLABEL = 32;

// The longest prefix of a that every name shares with it, from byte from on.
static std::size_t Con_CommonPrefix(const char *a, std::size_t length, const char *name, std::size_t from)
{
    // The first from bytes are taken as equal without a look, so a must hold at least from bytes.
    // With a = "e1m1", length 4, name = "e1m3" and from 0 the result is 3. A shorter name ends the
    // loop at its terminator.
    std::size_t k = from;
    while (k < length && name[k] == a[k])
        k++;
    return k;
}

// The map list

struct con_mapheader_t {
    char label[CON_MAPLABEL];
    // Kept in 64 bits, like the length, so that the range check against the file size is done
    // without narrowing.
    std::int64_t lumpofs;                  // the entity lump; length 0 when there is none
    std::int64_t lumplen;
};

// The format label and the entity lump, from the first bytes of a map file.
static con_mapheader_t Con_ReadMapHeader(const unsigned char *header)
{
    // Zeroed first: a format whose lump position is not read below leaves lumplen 0, which
    // Con_LoadMapEntities takes as no lump.
    con_mapheader_t h = {};
    const std::int32_t first = Bytes_GetLittleLong(header);
    const std::int32_t second = Bytes_GetLittleLong(header + 4);
    if (!std::memcmp(header, "JBSP", 4)) {
        // The second number is the version here: 38 gives "Z2BSP38", 46 gives "Z3BSP46", and
        // another such as 47 gives "JBSP47" with no lump read. The version fills bytes 4 to 7, so
        // the lump's offset and length follow at 8 and 12.
        const char *form = second == 38 ? "Z2BSP%i" : second == 46 ? "Z3BSP%i" : "JBSP%i";
        Str_SNPrintf(h.label, sizeof(h.label), form, second);
        if (second == 38 || second == 46) {
            h.lumpofs = Bytes_GetLittleLong(header + 8);
            h.lumplen = Bytes_GetLittleLong(header + 12);
        }
        return h;
    }
    struct plainformat_t {
        bool (*is)(const unsigned char *header, std::int32_t first);
        const char *label;
    };
    // The first two formats are known by a number, the other two by four letters. A new row needs
    // its lump offset at byte 4 and length at byte 8, since the loop below reads both there.
    static constexpr plainformat_t plainformats[] = {
        {[](const unsigned char *, std::int32_t first) { return first == 29; }, "BSP29"},
        {[](const unsigned char *, std::int32_t first) { return first == 30; }, "BSPHL"},
        {[](const unsigned char *header, std::int32_t) { return !std::memcmp(header, "BSP2", 4); }, "BSP2"},
        {[](const unsigned char *header, std::int32_t) { return !std::memcmp(header, "2PSB", 4); }, "BSP2RMZe"},
    };
    for (const plainformat_t &format : plainformats)
        if (format.is(header, first)) {
            Str_SNPrintf(h.label, sizeof(h.label), "%s", format.label);
            h.lumpofs = second;
            h.lumplen = Bytes_GetLittleLong(header + 8);
            return h;
        }
    // The number goes into the label to help identify the file; an empty file, read as zeros,
    // shows as "unknown0".
    Str_SNPrintf(h.label, sizeof(h.label), "unknown%i", first);
    return h;
}

// The entity text of a map: its ".ent" file, else the lump of the open map
// file when the lump lies wholly inside it. Null when there is none.
static char *Con_LoadMapEntities(const char *mapname, fsfile_t *file, const con_mapheader_t &h)
{
    char entname[CON_PATHSIZE];
    // "maps/e1m1.bsp" becomes "maps/e1m1.ent". That file wins over the lump and is tried before
    // file is looked at, so it also serves a map that could not be opened.
    FS_StripExtension(mapname, entname, sizeof(entname));
    Str_SNPrintf(entname + std::strlen(entname), sizeof(entname) - std::strlen(entname), ".ent");
    if (char *text = reinterpret_cast<char *>(FS_LoadVirtualFile(entname, temp_pool, true, nullptr)))
        return text;
    // A lump of 9 bytes or less counts as none; this also covers zero and negative lengths from
    // the header.
    if (!file || h.lumplen <= 9)
        return nullptr;
    const std::int64_t filesize = FS_FileSize(file);
    // The offset is checked first, so the subtraction cannot go below zero. In a file of 1000
    // bytes, offset 900 with length 101 is refused because 100 bytes remain.
    if (h.lumpofs < 0 || h.lumpofs > filesize || h.lumplen > filesize - h.lumpofs) {
        Con_DevPrintf("%s: entity lump lies outside the file\n", mapname);
        return nullptr;
    }
    auto *text = static_cast<char *>(Mem_Alloc(temp_pool, nullptr, static_cast<std::size_t>(h.lumplen) + 1));
    FS_Seek(file, h.lumpofs, 0);
    const std::int64_t got =
        FS_Read(file, std::as_writable_bytes(std::span(text, static_cast<std::size_t>(h.lumplen))));
    // The text ends after the bytes really read, so a short read leaves no unset bytes in it. A
    // negative count becomes 0 and gives an empty text. The caller frees the buffer.
    text[std::max<std::int64_t>(got, 0)] = '\0';
    return text;
}

// The value of "message" in the first entity, into description.
static void Con_MapMessage(const char *entities, char *description, std::size_t size)
{
    // Wipes the caller's error text: once entity text exists, a map without a message shows a
    // blank title.
    description[0] = '\0';
    const char *cursor = entities;
    char key[64];
    // Tokens come in pairs, key then value, and the first "}" ends the search. From { "classname"
    // "worldspawn" "message" "Old Keep" } the description becomes Old Keep.
    while (Token_ParseBasic(&cursor, false, false, true)) {
        if (!std::strcmp(token_buffer, "{"))
            continue;
        if (!std::strcmp(token_buffer, "}"))
            break;
        const char *k = token_buffer;
        while (*k == ' ')
            k++;
        // The key is copied out because parsing the value overwrites token_buffer. A key of 64
        // bytes or more is cut.
        Str_SNPrintf(key, sizeof(key), "%s", k);
        if (!Token_ParseBasic(&cursor, false, false, true))
            break;
        if (developer_extra.integer)
            Con_Printf("key: %s %s\n", key, token_buffer);
        // There is no break here, so the last of several "message" keys in the entity wins.
        if (!std::strcmp(key, "message"))
            Str_SNPrintf(description, size, "%s", token_buffer);
    }
}

// Lists the matches and narrows their shared prefix in one pass. Each map's header and entity text
// are read along the way, so the cost grows with the number of maps found.
int Con_GetMapList(const char *prefix, char *completion, std::size_t size)
{
    char pattern[CON_PATHSIZE];
    Str_SNPrintf(pattern, sizeof(pattern), "maps/%s*.bsp", prefix);
    fssearchlist_t *maps = FS_Search(pattern, true, true);
    if (!maps)
        return 0;
    if (maps->numfilenames > 1)
        Con_Printf("^1 %i maps found :\n", maps->numfilenames);
    // Points into the search result past "maps/", which is why the search is freed only after
    // completion is written. For "maps/e1m1.bsp" common starts at 4, the length without ".bsp".
    const char *firstname = maps->filenames[0] + 5;
    std::size_t common = std::strlen(firstname) - 4;
    for (int i = 0; i < maps->numfilenames; i++) {
        const char *name = maps->filenames[i];
        // The description holds the message for the stage reached: open failed, then not a known
        // format once the file opens, then the title once entity text is found.
        char description[CON_MAPDESCRIPTION] = "^1ERROR: open failed^7";
        con_mapheader_t h = {};
        fsfile_t *file = FS_OpenVirtualFile(name, true);
        if (file) {
            Str_SNPrintf(description, sizeof(description), "^1ERROR: not a known map format^7");
            unsigned char header[CON_MAPHEADER] = {};   // a short file reads as zeros
            FS_Read(file, std::as_writable_bytes(std::span(header)));
            h = Con_ReadMapHeader(header);
        }
        if (char *entities = Con_LoadMapEntities(name, file, h)) {
            Con_MapMessage(entities, description, sizeof(description));
            Mem_Free(entities);
        }
        if (file)
            FS_Close(file);
        const std::size_t namelength = std::strlen(name) - 9;     // without "maps/" and ".bsp"
        const std::string shortname(name + 5, namelength);
        Con_Printf("%16s (%-8s) %s\n", shortname.c_str(), h.label, description);
        // Limiting the length to this name's own keeps its ".bsp" out of the comparison. For "a.b"
        // against "a" the limit is 1; without it the ".b" of ".bsp" would count as shared.
        common = Con_CommonPrefix(firstname, std::min(common, namelength), name + 5, 0);
    }
    Con_Printf("\n");
    int result = 0;
    // Strictly longer, so a name already typed in full gives 0. With "e1m1" and "e1m2" the prefix
    // "e" gives "e1m". The result does not depend on there being a completion buffer; size is
    // tested first because size - 1 would wrap at 0.
    if (common > std::strlen(prefix)) {
        result = 1;
        if (completion && size)
            Str_SNPrintf(completion, size, "%.*s", static_cast<int>(std::min(common, size - 1)), firstname);
    }
    FS_FreeSearch(maps);
    return result;
}

void Con_DisplayList(const char **list)
{
    std::size_t width = 0;
    for (const char **name = list; *name; name++)
        width = std::max(width, std::strlen(*name));
    width++;
    std::size_t pos = 0;
    for (const char **name = list; *name; name++) {
        // The test on pos lets a name wider than the row be printed without a blank row before it.
        // With con_linewidth 80 and a column width of 11 the limit is 76, so six names fit on a
        // row. The maximum with 0 keeps a narrow console from turning into a huge unsigned limit.
        if (pos && pos + width >= static_cast<std::size_t>(std::max(con_linewidth - 4, 0))) {
            Con_Print("\n");
            pos = 0;
        }
        Con_Printf("%-*s", static_cast<int>(width), *name);
        pos += width;
    }
    Con_Print("\n\n");
}

// The input line

// key_line becomes its first start bytes, the completion and the text that
// followed the cursor; the cursor stands after the completion.
static void Con_PutCompletion(int start, const char *completion, const char *after)
{
    // Assembled in a separate buffer because key_line is also a source. The copy back takes all
    // MAX_INPUTLINE bytes, so key_line must be at least that large.
    char line[MAX_INPUTLINE];
    Str_SNPrintf(line, sizeof(line), "%.*s%s%s", start, key_line, completion, after);
    std::memcpy(key_line, line, sizeof(line));
    // With start 1 and completion "map " the cursor lands at 5. The minimum keeps it inside a line
    // that was cut to fit.
    key_linepos = std::min(start + static_cast<int>(std::strlen(completion)), static_cast<int>(std::strlen(key_line)));
}

// Files matching the command's patterns and directories, both beginning with word.
static bool Con_CompleteFileName(const char *word, const char *patterns, char *completion, std::size_t size)
{
    const char *slash = std::strrchr(word, '/');
    char dir[128] = "";
    // Keeps the slash: "demos/a/x" gives "demos/a/". A word without a slash leaves dir empty.
    if (slash)
        Str_SNPrintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - word + 1), word);
    const std::size_t wordlength = std::strlen(word);
    strlist_t lists[2];                    // files, directories
    StrList_Init(&lists[0]);
    StrList_Init(&lists[1]);
    // Type 1 is a file and 2 a directory, so type - 1 picks the list. The search covers the whole
    // directory, hence the check that the name begins with the typed word.
    const auto collect = [&](const char *pattern, int type) {
        fssearchlist_t *found = FS_Search(pattern, true, true);
        if (!found)
            return;
        for (int i = 0; i < found->numfilenames; i++)
            if (!std::strncmp(found->filenames[i], word, wordlength) && FS_FileType(found->filenames[i]) == type)
                StrList_Add(&lists[type - 1], found->filenames[i]);
        FS_FreeSearch(found);
    };
    char pattern[MAX_INPUTLINE];
    for (const char *cursor = patterns; Token_ParseBasic(&cursor, false, false, true);) {
        if (std::strchr(token_buffer, '/'))
            Str_SNPrintf(pattern, sizeof(pattern), "%s", token_buffer);
        else
            Str_SNPrintf(pattern, sizeof(pattern), "%s%s", dir, token_buffer);
        collect(pattern, 1);
    }
    Str_SNPrintf(pattern, sizeof(pattern), "%s*", dir);
    collect(pattern, 2);

    const strlist_t &files = lists[0];
    const strlist_t &dirs = lists[1];
    bool found = true;
    // A lone directory ends in a slash so that the next Tab can go on inside it, while a lone file
    // gets a blank to end the argument.
    if (dirs.numstrings == 1 && files.numstrings == 0)
        Str_SNPrintf(completion, size, "%s/", dirs.strings[0]);
    else if (files.numstrings == 1 && dirs.numstrings == 0)
        Str_SNPrintf(completion, size, "%s ", files.strings[0]);
    else if (files.numstrings + dirs.numstrings == 0)
        found = false;
    else {
        // Sorting also serves the prefix: comparing the first and last name of each list then
        // stands for the names between them.
        StrList_Sort(&lists[0], true);
        StrList_Sort(&lists[1], true);
        Con_Printf("\n%i possible filenames\n", files.numstrings + dirs.numstrings);
        for (int i = 0; i < dirs.numstrings; i++)
            Con_Printf("^4%s^7/\n", dirs.strings[i]);
        for (int i = 0; i < files.numstrings; i++)
            Con_Printf("%s\n", files.strings[i]);
        const char *reference = files.numstrings ? files.strings[0] : dirs.strings[0];
        std::size_t common = std::strlen(reference);
        for (const strlist_t *list : {&files, &dirs})
            if (list->numstrings) {
                common = Con_CommonPrefix(reference, common, list->strings[0], wordlength);
                common = Con_CommonPrefix(reference, common, list->strings[list->numstrings - 1], wordlength);
            }
        Str_SNPrintf(completion, size, "%.*s", static_cast<int>(common), reference);
    }
    // Freed last, because reference and the printed names point into these lists.
    StrList_Free(&lists[0]);
    StrList_Free(&lists[1]);
    return found;
}

// Commands, variables, aliases and player names beginning with word, which
// starts at *start of key_line (cut at the cursor): lists them and puts their
// shared prefix in completion, a blank after a single candidate. A single
// player's full name, with its colours, goes in from its match start instead.
static bool Con_CompleteName(const char *word, int cursor, int *start, char *completion, std::size_t size)
{
    struct namekind_t {
        int (*count)(const char *partial);
        const char **(*buildlist)(const char *partial);
        void (*print)(const char *partial);
        const char *noun;
        const char *plural;
    };
    // A row's functions must agree on what matches a partial word: count decides the total, and
    // buildlist supplies the names for the shared prefix.
    static constexpr namekind_t kinds[] = {
        {Cmd_CompleteCountPossible, Cmd_CompleteBuildList, Cmd_CompleteCommandPrint, "command", "s: "},
        {Cvar_CompleteCountPossible, Cvar_CompleteBuildList, Cvar_PrintHelp, "variable", "s: "},
        {Cmd_CompleteAliasCountPossible, Cmd_CompleteAliasBuildList, Cmd_CompleteAliasPrint, "alias", "es: "},
    };
    int total = 0;
    for (const namekind_t &kind : kinds)
        if (const int n = kind.count(word)) {
            Con_Printf("\n%i possible %s%s\n", n, kind.noun, n > 1 ? kind.plural : ":");
            kind.print(word);
            total += n;
        }
    // Leaves its matches in the shared nicks record, which the code below reads, so no other nick
    // search may run in between.
    const int nickcount = Nicks_CompleteCountPossible(key_line, cursor, word, true);
    if (nickcount) {
        Con_Printf("\n%i possible nick%s\n", nickcount, nickcount > 1 ? "s: " : ":");
        for (int i = 0; i < nickcount; i++)
            Con_Printf("%s\n", nicks.list[i]);
        total += nickcount;
    }
    if (!total)
        return false;
    if (total == 1 && nickcount) {
        char line[MAX_INPUTLINE];
        Str_SNPrintf(line, sizeof(line), "%.*s%s", nicks.matchpos, key_line, nicks.list[0]);
        const int end = Nicks_AddLastColor(line, sizeof(line), static_cast<int>(std::strlen(line)));
        // Just the part from matchpos on goes into completion, since Con_PutCompletion puts the
        // earlier bytes back itself. The start moves with it, as the match may begin before the
        // word.
        Str_SNPrintf(completion, size, "%.*s ", end - nicks.matchpos, line + nicks.matchpos);
        *start = nicks.matchpos;
        return true;
    }

    const char **lists[std::size(kinds)];
    const char *reference = nullptr;
    for (std::size_t k = 0; k < std::size(kinds); k++) {
        lists[k] = kinds[k].buildlist(word);
        if (lists[k][0])
            reference = lists[k][0];
    }
    const std::size_t wordlength = std::strlen(word);
    if (nickcount) {
        // Names matched from different word starts may share less than the
        // word; they then leave the typed text as it is.
        Nicks_CutMatches(nickcount);
        // The reference must be at least as long as the word, because Con_CommonPrefix starts
        // comparing at that length. Too short a shared part gives way to a name from the lists, or
        // to the word itself.
        if (const char *shared = nicks.sanlist[0] + nicks.offset[0]; std::strlen(shared) >= wordlength)
            reference = shared;
        else if (!reference)
            reference = word;
    }
    std::size_t common = std::strlen(reference);
    for (const char **list : lists)
        for (const char **name = list; *name; name++)
            common = Con_CommonPrefix(reference, common, *name, wordlength);
    // Copied out before the lists are freed below, as reference may come from them.
    Str_SNPrintf(completion, size, "%.*s%s", static_cast<int>(common), reference, total == 1 ? " " : "");
    for (const char **list : lists)
        Mem_Free(list);
    return true;
}

void Con_CompleteCommandLine()
{
    // Byte 0 is not part of the typed text, so the cursor is held at 1 or more. This needs
    // key_line to hold at least that first byte, or the clamp's bounds would cross.
    const int cursor = std::clamp(key_linepos, 1, static_cast<int>(std::strlen(key_line)));
    int start = cursor;
    while (start > 1 && !std::strchr(" \"';", key_line[start - 1]))
        start--;
    char after[512];
    Str_SNPrintf(after, sizeof(after), "%s", key_line + cursor);
    key_line[cursor] = '\0';
    const char *word = key_line + start;

    char completion[MAX_INPUTLINE];
    bool found;
    // Just the first argument is completed by command: in "]map e1" the word follows the first
    // blank, so command is "map". A later argument leaves command empty and falls to names.
    const char *firstblank = std::strchr(key_line + 1, ' ');
    const char *pattern = nullptr;
    char command[512] = "";
    if (firstblank && firstblank + 1 == word) {
        Str_SNPrintf(command, sizeof(command), "%.*s", static_cast<int>(firstblank - (key_line + 1)), key_line + 1);
        char varname[sizeof(command) + 16];
        Str_SNPrintf(varname, sizeof(varname), "con_completion_%s", command);
        const cvar_t *var = Cvar_FindVar(varname);
        if (var && *var->string)
            pattern = var->string;
    }
    // Tested before the file patterns, so a con_completion_ variable set to "map" selects the map
    // list and is not searched for as a file.
    if (!std::strcmp(command, "map") || !std::strcmp(command, "changelevel") ||
        (pattern && !std::strcmp(pattern, "map"))) {
        char map[128] = "";                // stays empty when no map matches
        found = Con_GetMapList(word, map, sizeof(map)) != 0;
        Str_SNPrintf(completion, sizeof(completion), "%s", map);
    } else if (pattern)
        found = Con_CompleteFileName(word, pattern, completion, sizeof(completion));
    else
        found = Con_CompleteName(word, cursor, &start, completion, sizeof(completion));

    // Without a match the saved text goes back over the terminator set at the cursor, and
    // key_linepos stays as it was.
    if (found)
        Con_PutCompletion(start, completion, after);
    else
        Str_SNPrintf(key_line + cursor, sizeof(key_line) - static_cast<std::size_t>(cursor), "%s", after);
}
