// The real binary's shader dump on Mesa: r_glsl_dumpshader writes the GLSL
// and HLSL texts to their checksum names, the GLSL one as the macro header
// and the joined built-in text.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixtures/process_fixture.h"
#include "render/r_glsl_text.h"

namespace {

class ShaderProcess : public TolvaProcess {
protected:
    // Dumps the texts; the GLSL file's name in the game directory.
    std::string Dump(std::string *out) const
    {
        const process_result_t r = Run({"-window", "+vid_width", "160", "+vid_height", "120", "+developer", "1",
                                        "+r_glsl_dumpshader", "+quit"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        *out = r.out;
        std::smatch match;
        const std::regex written(R"((glsl/combined_crc\d+\.glsl) written\n)");
        return std::regex_search(r.out, match, written) ? match[1].str() : std::string();
    }
};

std::string Shader_Joined()
{
    std::string text;
    for (const char *const *piece = builtin_glsl_text; *piece; ++piece)
        text += *piece;
    return text;
}

TEST_F(ShaderProcess, TheDumpWritesTwoFilesAndTheGLSLOneIsTheHeaderAndTheText)
{
    std::string out;
    const std::string glslname = Dump(&out);
    ASSERT_FALSE(glslname.empty()) << out;
    const std::regex written(R"(\b(glsl|hlsl)/combined_crc\d+\.(glsl|hlsl) written\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), written), std::sregex_iterator()), 2) << out;
    const std::string file = dir.Read("base/" + glslname);
    const std::string head = "/* The engine may define the following macros:\n"
                             "#define VERTEX_SHADER\n#define GEOMETRY_SHADER\n#define FRAGMENT_SHADER\n"
                             "#define MODE_GENERIC\n";
    EXPECT_EQ(file.substr(0, head.size()), head);
    const std::string text = Shader_Joined();
    ASSERT_GE(file.size(), text.size());
    EXPECT_EQ(file.substr(file.size() - text.size()), text);
    EXPECT_NE(file.find("#define USEOCCLUDE\n*/\n"), std::string::npos);
}

} // namespace
