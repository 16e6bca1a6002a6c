// The real binary restarts its renderer on Mesa: the restart follows the
// first mode, repeated restarts keep one set of built-in textures and the
// renderer's pool at its size, the fog family exists in its edition only,
// and a dedicated server has no renderer variable at all.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

class RenderProcess : public TolvaProcess {};

// The search moves on by one character, so overlapping matches count as well: "aa" occurs twice in
// "aaa".
std::size_t Occurrences(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The sizes memlist gives the "Renderer" pool, in order.
std::vector<std::string> RendererPoolSizes(const std::string &out)
{
    std::vector<std::string> sizes;
    // From a line such as "  123k (  456k actual) Renderer (" this captures 123, the size before
    // the bracket. The bracket after the name keeps out pools whose names merely begin with
    // Renderer.
    const std::regex line(R"(\s*(\d+)k \(\s*\d+k actual\) Renderer \()");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        sizes.push_back((*it)[1]);
    return sizes;
}

TEST_F(RenderProcess, RestartsKeepOneSetOfTexturesAndThePoolsSize)
{
    // The deferred commands form a timeline. One restart comes from the command line; at 0.3 the
    // pool is measured and three more restarts follow; at 0.6 the textures are listed between two
    // markers and the pool is measured again; at 0.9 the process quits. The steps must stay in
    // this order for the two measurements to enclose the three restarts.
    const process_result_t r =
        Run({"-window", "+vid_width", "320", "+vid_height", "240", "+r_restart", "+defer", "0.3",
             "memlist; r_restart; r_restart; r_restart", "+defer", "0.6",
             "echo ---textures; r_texturestats; echo ---end; memlist", "+defer", "0.9", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t mode = r.out.find("Video Mode: window 320x240x32x0.00hz\n");
    const std::size_t restart = r.out.find("restarting renderer\n");
    ASSERT_NE(mode, std::string::npos) << r.out;
    ASSERT_NE(restart, std::string::npos) << r.out;
    // Both positions are first occurrences, so this compares the first mode with the earliest
    // restart.
    EXPECT_LT(mode, restart);
    // One from the command line and three from the first deferred step.
    EXPECT_EQ(Occurrences(r.out, "restarting renderer\n"), 4u);
    const std::size_t from = r.out.find("---textures"), to = r.out.find("---end");
    ASSERT_NE(from, std::string::npos) << r.out;
    ASSERT_NE(to, std::string::npos) << r.out;
    // Cuts out the text between the markers, so texture names printed elsewhere do not count.
    const std::string textures = r.out.substr(from, to - from);
    for (const char *name : {"blankbump", "blankwhite", "blankgrey128", "blankblack", "notexture", "whitecube",
                             "normalcube"})
        EXPECT_EQ(Occurrences(textures, std::string(" ") + name + "\n"), 1u) << name << "\n" << textures;
    const std::vector<std::string> sizes = RendererPoolSizes(r.out);
    // One entry per memlist, before and after the three restarts. Equal sizes show that memory
    // taken by a restart is given back by the next.
    ASSERT_EQ(sizes.size(), 2u) << r.out;
    EXPECT_EQ(sizes[0], sizes[1]);
}

TEST_F(RenderProcess, TheFogFamilyExistsInItsEditionOnly)
{
    // With the switch, seven gl_fog variables and gl_skyclip make 8; without it none may be
    // listed.
    const struct { std::vector<std::string> edition; std::size_t found; } cases[] = {
        {{"-lumenreach"}, 8}, {{}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.edition;
        // One cvarlist call covers the seven names that begin with gl_fog, and gl_skyclip needs
        // its own.
        for (const char *a : {"-window", "+vid_width", "320", "+vid_height", "240", "+cvarlist", "gl_fog", "+cvarlist",
                              "gl_skyclip", "+quit"})
            args.push_back(a);
        const process_result_t r = Run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t found = Occurrences(r.out, "gl_fogenable is ") + Occurrences(r.out, "gl_fogdensity is ") +
                                  Occurrences(r.out, "gl_fogred is ") + Occurrences(r.out, "gl_foggreen is ") +
                                  Occurrences(r.out, "gl_fogblue is ") + Occurrences(r.out, "gl_fogstart is ") +
                                  Occurrences(r.out, "gl_fogend is ") + Occurrences(r.out, "gl_skyclip is ");
        EXPECT_EQ(found, c.found) << r.out;
    }
}

TEST_F(RenderProcess, ADedicatedServerHasNoRendererVariables)
{
    const process_result_t r =
        RunDedicated({"+cvarlist", "r_nearclip", "+cvarlist", "r_shadow_gloss", "+cvarlist", "r_sky", "+quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A listed variable is printed with its value in quotes after "is", so the absence of that
    // text means that none of the three queries found one. The whole output is searched, so
    // start-up must not print such a line either.
    EXPECT_EQ(Occurrences(r.out, " is \""), 0u) << r.out;
}

}  // namespace
