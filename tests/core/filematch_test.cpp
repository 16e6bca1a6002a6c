// Wildcard matching of names: '*' and '?' never cross a separator.
#include <gtest/gtest.h>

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
