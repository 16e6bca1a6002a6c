// Wildcard matching of names: '*' and '?' never cross a separator.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/filematch.h"

TEST(FilematchPattern, MatchesPathsComponentByComponent)
{
    const struct {
        const char *text, *pattern;
        bool ignorecase, match;
    } cases[] = {
        {"maps/v1e1.bsp", "maps/*", false, true},
        {"maps/v1e1.bsp", "*", false, false},           // '/' stops '*'
        {"maps/v1e1.bsp", "MAPS/F?K1.BSP", true, false},
        {"maps/f1k1.bsp", "MAPS/F?K1.BSP", true, true},
        {"maps/f1k1.bsp", "MAPS/F?K1.BSP", false, false},
        {"maps/f1k1.bsp", "maps/*.bsp", false, true},
        {"maps/sub/f1k1.bsp", "maps/*.bsp", false, false},
        {"maps/sub/f1k1.bsp", "maps/*/*.bsp", false, true},
        {"a:b", "*", false, false},
        {"a\\b", "a?b", false, false},                  // '?' does not match a separator
        {"", "*", false, true},
        {"", "?", false, false},
        {"abc", "abc", false, true},
        {"abc", "ab", false, false},
        {"ab", "abc", false, false},
        {"abcabd", "*abd", false, true},                // backtracks past the first "ab"
        {"\xc4x", "\xe4x", true, false},                // only A-Z fold
        {"[x]", "[X]", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " ~ " << c.pattern);
        EXPECT_EQ(Pattern_Match(c.text, c.pattern, c.ignorecase), c.match);
    }
}

TEST(FilematchPattern, SeparatorSetAndAtLeastOne)
{
    const struct {
        const char *text, *pattern, *separators;
        bool atleastone, match;
    } cases[] = {
        {"ab", "ab*", "", true, false},
        {"abc", "ab*", "", true, true},
        {"ab", "ab*", "", false, true},
        {"maps/x", "*", "", false, true},               // no separators: '*' takes everything
        {"a.b", "*", ".", false, false},
        {"a.b", "*.*", ".", true, true},
        {".b", "*.*", ".", true, false},
        {"a\nb", "*b", "\n", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " ~ " << c.pattern);
        EXPECT_EQ(Pattern_MatchWithSeparators(c.text, c.pattern, false, c.separators, c.atleastone), c.match);
    }
}

namespace {

// The recursive matcher the engine had before, kept as the reference for the
// results: it tries every split of every star, exponential in the stars.
bool Reference_Match(const char *in, const char *pattern, bool caseinsensitive, const char *separators,
                     bool leastone)
{
    const auto separator = [separators](char c) { return c && std::strchr(separators, c); };
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (;;) {
        switch (*pattern) {
        case 0:
            return !*in;
        case '*':
            pattern++;
            if (leastone) {
                if (!*in || separator(*in))
                    return false;
                in++;
            }
            for (; *in && !separator(*in); in++)
                if (Reference_Match(in, pattern, caseinsensitive, separators, leastone))
                    return true;
            break;
        case '?':
            if (!*in || separator(*in))
                return false;
            in++;
            pattern++;
            break;
        default:
            if (caseinsensitive ? fold(*in) != fold(*pattern) : *in != *pattern)
                return false;
            in++;
            pattern++;
            break;
        }
    }
}

} // namespace

TEST(FilematchPattern, AgreesWithTheReferenceOnRandomPatterns)
{
    std::mt19937 random(75);
    const auto pick = [&random](const char *alphabet, int maxlength) {
        std::string text(std::size_t(random() % unsigned(maxlength + 1)), ' ');
        for (char &c : text)
            c = alphabet[random() % std::strlen(alphabet)];
        return text;
    };
    const char *const separatorsets[] = {"", "/", "/.", "a"};
    int matches = 0;
    for (int i = 0; i < 200000; i++) {
        const std::string text = pick("aAb/.", 9);
        const std::string pattern = pick("aAb/.**?", 8);
        const char *separators = separatorsets[random() % 4];
        const bool ignorecase = random() & 1, leastone = random() & 1;
        const bool expected = Reference_Match(text.c_str(), pattern.c_str(), ignorecase, separators, leastone);
        matches += expected;
        ASSERT_EQ(Pattern_MatchWithSeparators(text.c_str(), pattern.c_str(), ignorecase, separators, leastone),
                  expected)
            << "\"" << text << "\" ~ \"" << pattern << "\" separators \"" << separators << "\" ignorecase "
            << ignorecase << " leastone " << leastone;
    }
    EXPECT_GT(matches, 10000);             // the draw covers both answers
}

// Fifty-five stars before a character the text lacks: every split of the text
// among the stars fails, which the reference would try one by one.
TEST(FilematchPattern, ManyStarsFinish)
{
    const std::string stars(54, '*');
    const std::string text(60, 'a');
    for (bool leastone : {false, true}) {
        SCOPED_TRACE(leastone ? "at least one" : "plain");
        EXPECT_FALSE(Pattern_MatchWithSeparators(text.c_str(), (stars + "b").c_str(), false, "", leastone));
        EXPECT_TRUE(Pattern_MatchWithSeparators((text + "b").c_str(), (stars + "b").c_str(), false, "", leastone));
        EXPECT_FALSE(Pattern_MatchWithSeparators((text + "/b").c_str(), (stars + "b").c_str(), false, "/", leastone));
    }
    EXPECT_FALSE(Pattern_MatchWithSeparators("aaaa", stars.c_str(), false, "", true));   // 54 characters needed
}

// A pattern longer than the places kept on the stack matches as a short one:
// a literal run of 600 characters, and the same run with a star in its middle.
TEST(FilematchPattern, LongPatternsMatchAsShortOnes)
{
    const std::string name(600, 'x');
    const std::string starred = name.substr(0, 300) + "*" + name.substr(300);
    EXPECT_TRUE(Pattern_MatchWithSeparators(name.c_str(), name.c_str(), false, "", false));
    EXPECT_FALSE(Pattern_MatchWithSeparators((name + "y").c_str(), name.c_str(), false, "", false));
    EXPECT_TRUE(Pattern_MatchWithSeparators((name + "/").c_str(), (starred + "/").c_str(), false, "", false));
    EXPECT_FALSE(Pattern_MatchWithSeparators(name.substr(1).c_str(), starred.c_str(), false, "", false));
}
