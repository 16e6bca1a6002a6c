// model_skin.cpp - skin files, one statement a line: "replace mesh material",
// "mesh,material" or a tag declaration, which is ignored.
#include "models/model_skin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_shared.h"

// Loads a model's skin files into a linked list, one record per skin number, and frees that list
// again. Mod_LoadSkinFiles opens the files in number order and hands each text to
// Mod_SkinFile_Parse, which gathers one line of words at a time and passes it to
// Mod_SkinFile_Statement, where it becomes a mesh and material pair, is ignored or is reported.
// loadmodel must be set while loading, since its name forms the file names and its pool holds the
// records.
constexpr int MOD_SKINFILES_MAX = 256;
constexpr int MOD_SKINFILE_MAXWORDS = 10;
constexpr std::size_t MOD_SKINFILE_WORDSIZE = 128;   // words are cut to 127 characters

// The words of one line. count stops at 10; toomany then marks that more followed, so that the
// whole line is dropped rather than read in part.
struct skinfileline_t {
    char words[MOD_SKINFILE_MAXWORDS][MOD_SKINFILE_WORDSIZE] = {};
    int count = 0;
    bool toomany = false;
};

// Copies text cut to the 127 characters a word or name holds.
static void Mod_SkinFile_CopyWord(char (&out)[MOD_SKINFILE_WORDSIZE], const char *text)
{
    const std::size_t length = std::min(std::strlen(text), MOD_SKINFILE_WORDSIZE - 1);
    std::memcpy(out, text, length);
    out[length] = 0;
}

static void Mod_SkinFile_Report(int skin, int line, const char *problem)
{
    Con_Printf("Mod_LoadSkinFiles: parsing error in file \"%s_%i.skin\" on line #%i: %s\n", loadmodel->name, skin,
               line, problem);
}

static void Mod_SkinFile_AddItem(skinfile_t *skinfile, const char *name, const char *replacement)
{
    auto *item = static_cast<skinfileitem_t *>(Mem_Alloc(loadmodel->mempool, nullptr, sizeof(skinfileitem_t)));
    Mod_SkinFile_CopyWord(item->name, name);
    Mod_SkinFile_CopyWord(item->replacement, replacement);
    // Items go in at the head, so a later statement for the same mesh is met first when the list
    // is walked.
    item->next = skinfile->items;
    skinfile->items = item;
    if (developer_loading.integer)
        Con_Printf("Mod_LoadSkinFiles: parsed mesh \"%s\" shader replacement \"%s\"\n", item->name,
                   item->replacement);
}

// Collects the words up to the next newline; false at the end of the text.
static bool Mod_SkinFile_ReadLine(const char **cursor, skinfileline_t *line, int skin, int linenumber)
{
    *line = {};
    bool more;
    // A newline comes back as a word of its own and ends the line. A false result means the text
    // has ended, yet the words gathered before it still count.
    while ((more = Token_ParseZHStyle(cursor, true)) && std::strcmp(token_buffer, "\n")) {
        if (line->count == MOD_SKINFILE_MAXWORDS) {
            if (!line->toomany)
                Mod_SkinFile_Report(skin, linenumber, "line with too many statements, skipping");
            line->toomany = true;
            // The surplus words are still consumed, so that the next call starts on the next line.
            continue;
        }
        Mod_SkinFile_CopyWord(line->words[line->count++], token_buffer);
    }
    return more;
}

static void Mod_SkinFile_Statement(skinfile_t *skinfile, const skinfileline_t &line, int skin, int linenumber)
{
    // ReadLine clears every word first, so w[1] and w[2] are empty strings when the line is
    // shorter.
    const auto &w = line.words;
    if (!std::strcmp(w[0], "replace")) {
        if (line.count == 3)
            Mod_SkinFile_AddItem(skinfile, w[1], w[2]);
        else
            Mod_SkinFile_Report(skin, linenumber,
                                "wrong number of parameters to command \"replace\", see documentation in "
                                "VX_GFX_SKINFILES extension in vxextensions.zh");
    } else if (line.count >= 2 && !std::strncmp(w[0], "tag_", 4)) {
        // a tag declaration: nothing to do
    } else if (line.count >= 2 && !std::strcmp(w[1], ",")) {
        Mod_SkinFile_AddItem(skinfile, w[0], w[2]);   // a missing material is the empty word
    } else {
        Mod_SkinFile_Report(skin, linenumber,
                            "does not look like tag or mesh line, or replace command, see documentation "
                            "in VX_GFX_SKINFILES extension in vxextensions.zh");
    }
}

void Mod_SkinFile_Parse(skinfile_t *skinfile, const char *text, int skin)
{
    const char *cursor = text;
    skinfileline_t line;
    for (int linenumber = 0;; linenumber++) {
        const bool more = Mod_SkinFile_ReadLine(&cursor, &line, skin, linenumber);
        if (line.count && !line.toomany)
            Mod_SkinFile_Statement(skinfile, line, skin, linenumber);
        // Tested after the statement, so a last line without a newline is still used.
        if (!more)
            return;
    }
}

skinfile_t *Mod_LoadSkinFiles()
{
    skinfile_t *first = nullptr, **tail = &first;
    int count = 0;
    for (; count < MOD_SKINFILES_MAX; count++) {
        char filename[1024];
        std::snprintf(filename, sizeof(filename), "%s_%i.skin", loadmodel->name, count);
        auto *text = reinterpret_cast<char *>(FS_LoadVirtualFile(filename, temp_pool, true, nullptr));
        if (!text)
            break;
        // Neither next nor items is set here: the end of both lists relies on Mem_Alloc returning
        // zeroed memory.
        auto *skinfile = static_cast<skinfile_t *>(Mem_Alloc(loadmodel->mempool, nullptr, sizeof(skinfile_t)));
        *tail = skinfile;
        tail = &skinfile->next;
        Mod_SkinFile_Parse(skinfile, text, count);
        // The items hold copies of their words, so the text can go as soon as it is parsed.
        Mem_Free(text);
    }
    if (count)
        loadmodel->numskins = count;
    return first;
}

void Mod_FreeSkinFiles(skinfile_t *skinfile)
{
    while (skinfile) {
        skinfile_t *next = skinfile->next;
        for (skinfileitem_t *item = skinfile->items; item;) {
            // The link is read before the item that holds it is freed.
            skinfileitem_t *nextitem = item->next;
            Mem_Free(item);
            item = nextitem;
        }
        Mem_Free(skinfile);
        skinfile = next;
    }
}
