// filematch.cpp - wildcard matching of names and lists of names.
#include "core/filematch.h"

#include <dirent.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/zone.h"

static bool Pattern_IsSeparator(char c, const char *separators)
{
    return c && std::strchr(separators, c);
}

static char Pattern_Fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool Pattern_MatchWithSeparators(const char *in, const char *pattern, bool caseinsensitive, const char *separators,
                                 bool wildcard_least_one)
{
    for (;;) {
        switch (*pattern) {
        case 0:
            return !*in;
        case '*':
            pattern++;
            if (wildcard_least_one) {
                if (!*in || Pattern_IsSeparator(*in, separators))
                    return false;
                in++;
            }
            // Each split inside the current component; the component's end is the last try.
            for (; *in && !Pattern_IsSeparator(*in, separators); in++)
                if (Pattern_MatchWithSeparators(in, pattern, caseinsensitive, separators, wildcard_least_one))
                    return true;
            break;
        case '?':
            if (!*in || Pattern_IsSeparator(*in, separators))
                return false;
            in++;
            pattern++;
            break;
        default:
            if (caseinsensitive ? Pattern_Fold(*in) != Pattern_Fold(*pattern) : *in != *pattern)
                return false;
            in++;
            pattern++;
            break;
        }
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
