// filematch.h - wildcard matching of names and growable lists of names.
#pragma once

// '*' matches any run and '?' one character, neither crossing a separator;
// with wildcard_least_one '*' needs at least one character. Case folds A-Z
// only, when caseinsensitive.
bool Pattern_MatchWithSeparators(const char *in, const char *pattern, bool caseinsensitive, const char *separators,
                                 bool wildcard_least_one);
// The same with the path separators '/', '\' and ':'.
bool Pattern_Match(const char *in, const char *pattern, bool caseinsensitive);

// A growable list of separately allocated strings, all from "Zone".
struct strlist_t {
    int maxstrings = 0;                    // slots of strings
    int numstrings = 0;
    char **strings = nullptr;
};

constexpr int STRLIST_GROWTH = 4096;       // slots added at a time

void StrList_Init(strlist_t *list);
// Frees every string and the array; the list is empty and reusable.
void StrList_Free(strlist_t *list);
void StrList_Add(strlist_t *list, const char *text);
// Sorts without case; with uniq keeps only the first of each run of names equal without case.
void StrList_Sort(strlist_t *list, bool uniq);
// Adds path followed by each entry name of the directory base + path, "." and
// ".." left out; a directory that cannot be opened adds nothing.
void StrList_AddDirectory(strlist_t *list, const char *basepath, const char *path);
