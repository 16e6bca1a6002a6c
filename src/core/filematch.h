// filematch.h - wildcard matching of names.
#pragma once

// '*' matches any run and '?' one character, neither crossing a separator;
// with wildcard_least_one '*' needs at least one character. Case folds A-Z
// only, when caseinsensitive.
bool Pattern_MatchWithSeparators(const char *in, const char *pattern, bool caseinsensitive, const char *separators,
                                 bool wildcard_least_one);
// The same with the path separators '/', '\' and ':'.
bool Pattern_Match(const char *in, const char *pattern, bool caseinsensitive);
