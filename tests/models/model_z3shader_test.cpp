// The material-script store read whole from a game directory: which of two
// definitions wins, killed entries, the store freed and read again, the
// keyword edge cases, and the parser over truncated and corrupted scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "fixtures/console_capture.h"
#include "models/material_fixture.h"
#include "models/model_material.h"
#include "models/model_z3shader.h"

namespace {

// The textures/dup entries pair up with those in scriptb. Entries close with a brace at the start
// of a line and layers with an indented one, which ExpectWholeEntriesFound relies on. The
// single-line entry must stay last, because it has no such closing brace.
const std::string scripta = R"(// the first file read
textures/base/wall
{
	surfaceparm nonsolid
	qer_editorimage ignored words here
	{
		map textures/base/wall
		rgbgen vertex
	}
}
textures/dup/first
{
	{
		map textures/dup/one
	}
}
textures/dup/killedfirst
{
	vxshaderkillifcvar developer_extra == 0
	{
		map textures/dup/k1
	}
}
textures/dup/killedlater
{
	{
		map textures/dup/live
	}
}
textures/dup/same
{
	{
		map textures/dup/same
	}
}
textures/water/pool
{
	vx_water 0.1 0.9 0.5 0.6 0.2 0.3 0.4 0.5 0.6 0.7 2
	vxrefract 1 1 1 1
	VXCAMERA
	vxwaterscroll 0 4
	surfaceparm customslick
	surfaceparm customoct
}
textures/one/line
{ surfaceparm nodraw }
)";

// Each entry repeats a name from scripta: one with another texture, one identical, one live where
// the first was killed, and one killed where the first was live.
const std::string scriptb = R"(textures/dup/first
{
	{
		map textures/dup/two
	}
}
textures/dup/killedfirst
{
	{
		map textures/dup/k2
	}
}
textures/dup/killedlater
{
	vxshaderkillifcvarzero developer_extra
}
textures/dup/same
{
	{
		map textures/dup/same
	}
}
)";

// The names in the second block become surface flags. The 0 prefix makes 010 octal, so it is 8 and
// not 10.
const std::string custinfo = "{\n\tcontents_a 1\n}\n{\n\tcustomslick 0x40\n\tcustomoct 010\n}\n";

class Z3ShaderStore : public MaterialFixture {
protected:
    void SetUp() override
    {
        // The base SetUp has to run first, as it prepares what Write puts the files into.
        MaterialFixture::SetUp();
        Write("scripts/a.shader", scripta);
        Write("scripts/B.shader", scriptb);
        Write("scripts/custinfoparms.txt", custinfo);
    }
    static const char *FirstTexture(const char *name)
    {
        const z3shader_t *s = Mod_FindZ3Shader(name);
        // An unknown name and an entry without layers both give an empty string, so a failed
        // lookup shows up as a text mismatch and not as a crash.
        return s && s->numlayers ? s->layers[0].texturenames[0] : "";
    }
};

TEST_F(Z3ShaderStore, FirstDefinitionWinsUnlessItWasKilled)
{
    // "a.shader" is read before "B.shader": the file search sorts without case.
    const std::string printed = Capture_Printed(Mod_LoadZ3Shaders);
    // The text is compared whole, so the two pairs with a killed definition must pass without a
    // message.
    EXPECT_EQ(printed, "Shader 'textures/dup/first' already defined, ignoring mismatching redeclaration\n"
                       "Shader 'textures/dup/same' already defined\n");
    // killedfirst falls through to the second file because its first definition was killed, while
    // a killed later definition does not displace a live one. The capitals show that lookup
    // ignores case.
    EXPECT_STREQ(FirstTexture("textures/dup/first"), "textures/dup/one");
    EXPECT_STREQ(FirstTexture("TEXTURES/DUP/KILLEDFIRST"), "textures/dup/k2");
    EXPECT_EQ(Mod_FindZ3Shader("textures/dup/killedfirst")->killed, 0);
    EXPECT_STREQ(FirstTexture("textures/dup/killedlater"), "textures/dup/live");
    EXPECT_EQ(Mod_FindZ3Shader("textures/dup/nothing"), nullptr);
}

TEST_F(Z3ShaderStore, EntriesCarryTheirFieldsAndTheDefinitionFileNames)
{
    // No load is called before this: the first lookup reads the store.
    const z3shader_t *pool = Mod_FindZ3Shader("textures/water/pool");
    ASSERT_NE(pool, nullptr);
    // The flags equal the water flag alone, although the entry also has vxrefract and VXCAMERA
    // lines.
    EXPECT_EQ(pool->textureflags, Z3SHADERFLAG_WATERSHADER);
    EXPECT_EQ(pool->surfaceflags, 0x40u | 010u);
    EXPECT_FLOAT_EQ(pool->reflectmin, 0.1f);
    EXPECT_FLOAT_EQ(pool->reflectmax, 0.9f);
    EXPECT_FLOAT_EQ(pool->refractfactor, 1);     // the later vxrefract line
    EXPECT_FLOAT_EQ(pool->reflectfactor, 0.6f);
    EXPECT_FLOAT_EQ(pool->reflectcolor[2], 0.7f);
    EXPECT_FLOAT_EQ(pool->reflectcolor[3], 1);
    EXPECT_FLOAT_EQ(pool->wavefrequency, 2);
    // A zero scroll parameter stores 0, not an infinity.
    EXPECT_EQ(pool->waterscroll[0], 0);
    // The scroll is stored as a reciprocal, 1 / 4 = 0.25.
    EXPECT_FLOAT_EQ(pool->waterscroll[1], 0.25f);
    EXPECT_EQ(pool->numlayers, 0);
    // The entry has no line for either of these fields, so both hold their defaults.
    EXPECT_FLOAT_EQ(pool->polygonoffset, -2);
    EXPECT_EQ(pool->transparentsort, 1);

    const z3shader_t *wall = Mod_FindZ3Shader("textures/base/wall");
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->surfaceparms, Z3SURFACEPARM_NONSOLID);
    EXPECT_EQ(wall->lighting, 1);
    ASSERT_EQ(wall->numlayers, 1);
    EXPECT_EQ(wall->layers[0].texflags, TEXF_MIPMAP | TEXF_PICMIP | TEXF_COMPRESS);
    EXPECT_FLOAT_EQ(wall->layers[0].framerate, 1);

    const z3shader_t *line = Mod_FindZ3Shader("textures/one/line");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->surfaceparms, Z3SURFACEPARM_NODRAW);
}

TEST_F(Z3ShaderStore, FreedStoreIsReadAgainAndMaterialsKeepTheirFields)
{
    texture_t wall;
    ASSERT_TRUE(Mod_LoadTextureFromZ3Shader(&wall, "textures/base/wall", false, true, TEXF_WORLD));
    // Comparing wall covers the pointer to its pass but not what it points to, so the pass gets
    // its own copy. Both must be taken before the store is freed.
    const texture_t before = wall;
    const material_pass_t passbefore = *wall.materialpass;
    Mod_FreeZ3Shaders();
    EXPECT_FALSE(Mod_Z3ShadersLoaded());
    EXPECT_EQ(std::memcmp(&before, &wall, sizeof(wall)), 0);
    EXPECT_EQ(std::memcmp(&passbefore, wall.materialpass, sizeof(passbefore)), 0);

    Write("scripts/a.shader", "textures/base/wall\n{\n\tsurfaceparm lava\n}\n");
    // The lookup finds no store and reads the files again. The lava flag and the missing layer
    // show that nothing of the old entry is left.
    const z3shader_t *reread = Mod_FindZ3Shader("textures/base/wall");
    ASSERT_NE(reread, nullptr);
    EXPECT_TRUE(Mod_Z3ShadersLoaded());
    EXPECT_EQ(reread->surfaceparms, Z3SURFACEPARM_LAVA);
    EXPECT_EQ(reread->numlayers, 0);
}

TEST(Z3ShaderWaveFunc, NamesAndUserIndices)
{
    enginestate_guard_t engine_state;
    // The low byte is the wave and the bits above it hold the user index plus 1, so user2sin is 4
    // + 3 * 256 = 772. A missing digit counts as 0. The character '/' lies just below '0' and
    // gives index 0, while 'z' lies above '9' and gives 9. An unknown wave after a valid index
    // keeps the index.
    const struct {
        const char *name;
        int code;
    } cases[] = {
        {"none", 0}, {"inversesawtooth", 1}, {"Noise", 2}, {"sawtooth", 3}, {"sin", 4}, {"square", 5},
        {"TRIANGLE", 6}, {"user2sin", 4 + (3 << 8)}, {"USER", 1 << 8}, {"user/sin", 4 + (1 << 8)},
        {"userzsquare", 5 + (10 << 8)}, {"bogus", 0}, {"user3bogus", 4 << 8}, {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Mod_ParseWaveFunc(c.name), c.code);
    }
}

TEST_F(Z3ShaderStore, KeywordEdgeCases)
{
    // Seventy frame names go past the 64 that a layer keeps.
    std::string animnames;
    for (int i = 0; i < 70; ++i)
        animnames += " f" + std::to_string(i);
    // Eight layers fill the entry. The ninth holds just $lightmap, so its effect on lighting can
    // be seen although it gets no slot.
    std::string ninelayers;
    for (int i = 0; i < 8; ++i)
        ninelayers += "\t{\n\t\tmap l" + std::to_string(i) + "\n\t}\n";
    ninelayers += "\t{\n\t\tmap $lightmap\n\t}\n";
    // An empty second file leaves a.shader as the sole source, so no redeclaration can get in the
    // way.
    Write("scripts/B.shader", "");
    Write("scripts/a.shader", "anim\n{\n\t{\n\t\tanimmap 10" + animnames +
                                  "\n\t}\n\tnomipmaps\n\t{\n\t\tmap b\n\t\tblendfunc GL_ONE GL_ONE_MISPELT\n\t}\n}\n"
                                  "nine\n{\n" + ninelayers +
                                  "}\n"
                                  "kill\n{\n\tvxshaderkillifcvar not_a_variable\n\t{\n\t\tmap x\n\t}\n}\n"
                                  "killeq\n{\n\tvxshaderkillifcvar not_a_variable == 0\n\t{\n\t\tmap x\n\t}\n}\n"
                                  "reflect1\n{\n\tvx_reflect 2 0.1 0.2 0.3 0.4\n}\n"
                                  "reflect2\n{\n\tvxreflect 2 0.1 0.2 0.3 0.4\n}\n"
                                  "reflect3\n{\n\tVXREFLECT 2 0.1 0.2 0.3 0.4\n}\n"
                                  "tcmods\n{\n\t{\n\t\ttcmod scroll 1 2\n\t\ttcmod bogus 1\n\t\ttcmod stretch sin 1 2 3 4\n"
                                  "\t\trgbgen wave user2sin 0.5 1\n\t}\n}\n");
    const std::string printed = Capture_Printed(Mod_LoadZ3Shaders);
    EXPECT_NE(printed.find("scripts/a.shader parsing warning: unknown tcmod mode bogus\n"), std::string::npos)
        << printed;

    const z3shader_t *anim = Mod_FindZ3Shader("anim");
    ASSERT_NE(anim, nullptr);
    ASSERT_EQ(anim->numlayers, 2);
    EXPECT_EQ(anim->layers[0].numframes, 64);
    EXPECT_FLOAT_EQ(anim->layers[0].framerate, 10);
    EXPECT_STREQ(anim->layers[0].texturenames[63], "f63");
    EXPECT_TRUE(anim->layers[0].texflags & TEXF_MIPMAP);    // nomipmaps came after this block
    EXPECT_FALSE(anim->layers[1].texflags & TEXF_MIPMAP);
    EXPECT_EQ(anim->layers[1].blendfunc[0], Z3GL_ONE);
    // The misspelt factor falls back to GL_ONE.
    EXPECT_EQ(anim->layers[1].blendfunc[1], Z3GL_ONE);

    const z3shader_t *nine = Mod_FindZ3Shader("nine");
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(nine->numlayers, 8);
    EXPECT_EQ(nine->lighting, 1);

    // A bare condition on an unknown variable does not kill, but "== 0" does, since the unknown
    // variable compares as 0. The killed entry stays in the store without its layers.
    EXPECT_EQ(Mod_FindZ3Shader("kill")->killed, 0);
    EXPECT_EQ(Mod_FindZ3Shader("kill")->numlayers, 1);
    EXPECT_EQ(Mod_FindZ3Shader("killeq")->killed, 1);
    EXPECT_EQ(Mod_FindZ3Shader("killeq")->numlayers, 0);

    // The three spellings, with and without the underscore and in capitals, must give the same
    // entry.
    for (const char *name : {"reflect1", "reflect2", "reflect3"}) {
        SCOPED_TRACE(name);
        const z3shader_t *s = Mod_FindZ3Shader(name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->textureflags, Z3SHADERFLAG_REFLECTION);
        EXPECT_FLOAT_EQ(s->reflectfactor, 2);
        EXPECT_FLOAT_EQ(s->reflectcolor[3], 0.4f);
    }

    const z3shaderlayer_t &layer = Mod_FindZ3Shader("tcmods")->layers[0];
    // Modes are stored as numbers: scroll is 4 and stretch is 5. stretch lands in block 1 although
    // it is the third tcmod line.
    EXPECT_EQ(layer.tcmods[0].tcmod, 4);
    EXPECT_FLOAT_EQ(layer.tcmods[0].parms[1], 2);
    EXPECT_EQ(layer.tcmods[1].tcmod, 5);          // the unknown mode left its block free
    EXPECT_EQ(layer.tcmods[1].wavefunc, 4);
    EXPECT_FLOAT_EQ(layer.tcmods[1].waveparms[3], 4);
    EXPECT_EQ(layer.rgbgen.rgbgen, 9);
    EXPECT_EQ(layer.rgbgen.wavefunc, 4 + (3 << 8));
    EXPECT_FLOAT_EQ(layer.rgbgen.waveparms[1], 1);
}

// The entry names whose whole text lies inside the first length bytes.
void ExpectWholeEntriesFound(const std::string &text, std::size_t length)
{
    for (const char *name : {"textures/base/wall", "textures/dup/first", "textures/water/pool", "textures/one/line"}) {
        // The newline after the name keeps a longer name that starts the same from matching.
        const std::size_t at = text.find(std::string(name) + "\n");
        if (at == std::string::npos)
            continue;
        // A newline followed directly by a brace closes an entry, as layer braces are indented.
        // textures/one/line has none after it, so its end is the brace of the next "}\n". end is
        // the offset just past that brace, and a prefix that long holds the whole entry.
        const std::size_t close = text.find("\n}", at);
        const std::size_t end = close == std::string::npos ? text.find("}\n", at) + 1 : close + 2;
        if (end <= length) {
            EXPECT_NE(Mod_FindZ3Shader(name), nullptr) << name << " in a prefix of " << length;
        }
    }
}

TEST_F(Z3ShaderStore, EveryPrefixAndRandomChangesParse)
{
    Write("scripts/B.shader", "");
    for (std::size_t length = 0; length <= scripta.size(); ++length) {
        Write("scripts/a.shader", scripta.substr(0, length));
        // The parameter file is cut at the same length until it is whole. Its cuts can change the
        // custom flags but not whether an entry is found.
        Write("scripts/custinfoparms.txt", custinfo.substr(0, std::min(length, custinfo.size())));
        Capture_Printed(Mod_LoadZ3Shaders);
        ExpectWholeEntriesFound(scripta, length);
    }
    std::mt19937 random(19);
    // Eight bytes are overwritten with arbitrary values, zero bytes included. Nothing is expected
    // of the result, so a round passes when the parser returns. The fixed seed repeats the same
    // texts on each run.
    for (int round = 0; round < 200; ++round) {
        std::string text = scripta;
        for (int change = 0; change < 8; ++change)
            text[random() % text.size()] = char(random() % 256);
        Write("scripts/a.shader", text);
        Capture_Printed(Mod_LoadZ3Shaders);
    }
    Write("scripts/a.shader", scripta);
    Write("scripts/custinfoparms.txt", custinfo);
    Capture_Printed(Mod_LoadZ3Shaders);
    // With both files restored the flags are 0x40 + 8 = 0x48 again, so the damaged rounds left
    // nothing behind in the store.
    EXPECT_EQ(Mod_FindZ3Shader("textures/water/pool")->surfaceflags, 0x48u);
}

} // namespace
