// filematch.cpp - wildcard matching of names and lists of names.
#include "core/filematch.h"

#include <dirent.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/zone.h"

static bool Pattern_IsSeparator(char c, const char *separators)
{
    return c && std::strchr(separators, c);
}

static char Pattern_Fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether one pattern character other than '*' takes the text character c.
static bool Pattern_TakesOne(char p, char c, bool caseinsensitive, const char *separators)
{
    if (!c)
        return false;
    if (p == '?')
        return !Pattern_IsSeparator(c, separators);
    return caseinsensitive ? Pattern_Fold(c) == Pattern_Fold(p) : c == p;
}

// Reads the text once, keeping every place in the pattern it can have reached
// (at[j]: the first j pattern characters matched; in[j]: inside the star at j,
// its minimum taken): time pattern times text, whatever the stars. A search
// that kept only the last star to come back to would miss matches where a
// letter is a separator and its other case is not.
bool Pattern_MatchWithSeparators(const char *in, const char *pattern, bool caseinsensitive, const char *separators,
                                 bool wildcard_least_one)
{
    // Patterns of ordinary length keep their places on the stack: the search
    // and completion loops call this once per name.
    constexpr std::size_t PATTERN_STACKPLACES = 256;
    const std::size_t length = std::strlen(pattern);
    unsigned char stackplaces[2 * PATTERN_STACKPLACES] = {};
    std::vector<unsigned char> heapplaces;
    unsigned char *places = stackplaces;
    if (length + 1 > PATTERN_STACKPLACES) {
        heapplaces.assign(2 * (length + 1), 0);
        places = heapplaces.data();
    }
    unsigned char *const at = places, *const instar = places + (length + 1);
    at[0] = 1;
    for (;; in++) {
        // Empty moves: into a star that may take nothing, out of a star.
        bool alive = false;
        for (std::size_t j = 0; j < length; j++) {
            if (pattern[j] == '*') {
                instar[j] |= at[j] && !wildcard_least_one;
                at[j + 1] |= instar[j];
            }
            alive |= at[j] || instar[j];
        }
        if (!*in || !alive)
            return !*in && at[length];
        // One character: downwards, so each place reads the others as they were before it.
        const bool takenbystar = Pattern_TakesOne('?', *in, false, separators);
        for (std::size_t j = length; j-- > 0;) {
            if (pattern[j] == '*') {
                instar[j] = (instar[j] || (wildcard_least_one && at[j])) && takenbystar;
                at[j + 1] = 0;
            } else {
                at[j + 1] = at[j] && Pattern_TakesOne(pattern[j], *in, caseinsensitive, separators);
            }
        }
        at[0] = 0;
    }
}

bool Pattern_Match(const char *in, const char *pattern, bool caseinsensitive)
{
    return Pattern_MatchWithSeparators(in, pattern, caseinsensitive, "/\\:", false);
}

void StrList_Init(strlist_t *list)
{
    *list = {};
}

void StrList_Free(strlist_t *list)
{
    for (int i = 0; i < list->numstrings; i++)
        Mem_Free(list->strings[i]);
    if (list->strings)                     // an empty list never allocated
        Mem_Free(list->strings);
    *list = {};
}

void StrList_Add(strlist_t *list, const char *text)
{
    if (list->numstrings == list->maxstrings) {
        list->maxstrings += STRLIST_GROWTH;
        list->strings = static_cast<char **>(
            Mem_Alloc(zone_pool, list->strings, std::size_t(list->maxstrings) * sizeof(*list->strings)));
    }
    list->strings[list->numstrings++] = Mem_StrDup(zone_pool, text);
}

static int StrList_Compare(const void *a, const void *b)
{
    return strcasecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void StrList_Sort(strlist_t *list, bool uniq)
{
    if (list->numstrings > 1)
        std::qsort(list->strings, std::size_t(list->numstrings), sizeof(*list->strings), StrList_Compare);
    if (!uniq || list->numstrings < 2)
        return;
    int kept = 1;
    for (int i = 1; i < list->numstrings; i++) {
        if (strcasecmp(list->strings[i], list->strings[kept - 1]))
            list->strings[kept++] = list->strings[i];
        else
            Mem_Free(list->strings[i]);
    }
    list->numstrings = kept;
}

void StrList_AddDirectory(strlist_t *list, const char *basepath, const char *path)
{
    const std::string dirpath = std::string(basepath) + path;
    DIR *dir = opendir(dirpath.c_str());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        StrList_Add(list, (std::string(path) + entry->d_name).c_str());
    }
    closedir(dir);
}
