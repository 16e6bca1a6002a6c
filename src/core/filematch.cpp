// filematch.cpp - wildcard matching of names.
#include "core/filematch.h"

#include <cstring>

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
