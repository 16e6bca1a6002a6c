// material_process_test.cpp - the real tolva binary reads the material
// scripts when the first model loads, and only then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

class MaterialProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        dir.Write("base/progs/odd.mdl", "ODD! no known format\n");
        dir.Write("base/scripts/a.shader", "textures/a\n{\n\tsurfaceparm nodraw\n\t{\n\t\tmap textures/a_img\n"
                                           "\t\tblendfunc add\n\t}\n}\n");
        dir.Write("base/scripts/b.shader", "textures/b\n{ vx_reflect 1 0.5 0.5 0.5 1 }\n");
        dir.Write("base/scripts/custinfoparms.txt", "{\n}\n{\n\tmine 0x10\n}\n");
    }
};

// How many times the text occurs in out.
int Count(const std::string &out, const std::string &text)
{
    int count = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++count;
    return count;
}

TEST_F(MaterialProcess, ScriptLinesAreEchoedOnceOnTheFirstModelLoad)
{
    const process_result_t r = RunDedicated({"+developer", "1", "+developer_insane", "1", "+modelprecache",
                                             "progs/odd.mdl", "+modelprecache", "progs/odd2.mdl", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = {
        "textures/a:  surfaceparm nodraw\n",
        "textures/a 0:  map textures/a_img\n",
        "textures/a 0:  blendfunc add\n",
        "textures/b:  vxreflect 1 0.5 0.5 0.5 1\n",
    };
    for (const std::string &line : lines)
        EXPECT_EQ(Count(r.out, line), 1) << line << r.out;
    // Read by the model load, after start-up and before the model's loader runs.
    EXPECT_LT(r.out.find("autoexec.cfg"), r.out.find(lines[0])) << r.out;
    EXPECT_LT(r.out.find(lines[3]), r.out.find("\"progs/odd.mdl\" is of unknown/unsupported type")) << r.out;
}

} // namespace
