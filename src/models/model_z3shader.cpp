// model_z3shader.cpp - the material-script store. Entries are parsed into a
// pool of their own, hashed by the CRC-16 of the lower-cased name; the first
// definition of a name wins unless it was killed.
#include "models/model_z3shader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "models/model_brush.h"

namespace {

// 1021 is prime, so the remainder taken in Z3Shader_Bucket spreads the 16-bit CRC over all the
// heads.
constexpr int Z3SHADER_HASHSIZE = 1021;
// Z3Shader_ReadLine still consumes the words past this limit, but drops them.
constexpr int Z3SHADER_MAXWORDS = 68;      // the keyword and 67 parameters
constexpr int Z3SHADER_MAXCUSTOMPARMS = 256;
constexpr const char *Z3SHADER_CUSTOMFILE = "scripts/custinfoparms.txt";

// The chain heads and the record arrays, one block of the store's pool.
struct z3shader_store_t {
    // The chains link these records by address, so a record must stay where it was allocated until
    // the pool goes.
    memexpandablearray_t entries = {};     // appended chain records
    // A map line needs a list of just one name. Taking it from here lets such layers share the
    // char ** form of animated ones.
    memexpandablearray_t namecells = {};   // one-name texture lists
    // Heads are whole records rather than pointers. A head with an empty name marks an empty
    // chain, which is why the walks test name[0] as well as the link.
    z3shader_t heads[Z3SHADER_HASHSIZE] = {};
};

// A surfaceparm name defined by the custom file, with the bits it adds to an entry's surfaceflags.
// The table is filled before the scripts are parsed and emptied once they are done.
struct z3shader_customparm_t {
    char *name = nullptr;                  // in the temporary pool
    std::uint32_t value = 0;
};

constinit mempool_t *z3shader_pool = nullptr;          // "z3shaders"; null: not read
// Lives inside z3shader_pool, so freeing the pool ends it too and both pointers have to be dropped
// together.
constinit z3shader_store_t *z3shader_store = nullptr;
constinit z3shader_customparm_t z3shader_customparms[Z3SHADER_MAXCUSTOMPARMS] = {};
constinit int z3shader_numcustomparms = 0;

// One keyword line: the words as read, each cut to 63 characters.
struct z3shader_line_t {
    char words[Z3SHADER_MAXWORDS][Z3SHADER_NAMESIZE] = {};
    // At least 1 once Z3Shader_ReadLine has run, since the keyword itself counts.
    int numwords = 0;
    // The brace has then already been consumed, so the block's reader must stop here instead of
    // waiting for another one.
    bool closesblock = false;              // ended by "}"

    // Word i, or empty text past the end of the line.
    const char *Word(int i) const { return i < numwords ? words[i] : ""; }
    // The keyword is not a parameter: "cull none" has two words and one parameter.
    int NumParms() const { return numwords - 1; }
};

// What the keyword handlers work on.
struct z3shader_parse_t {
    const char *filename = nullptr;
    z3shader_t *shader = nullptr;
    // Null outside a layer block. The layer handlers use it unchecked, so they may be applied only
    // from Z3Shader_ParseLayer.
    z3shaderlayer_t *layer = nullptr;      // within a layer block
};

bool Z3Shader_Is(const char *a, const char *b)
{
    return !strcasecmp(a, b);
}

// Taking the array by reference keeps its size known to sizeof, and a longer text is cut to fit
// rather than overrunning.
void Z3Shader_Copy(char (&out)[Z3SHADER_NAMESIZE], const char *text)
{
    Str_SNPrintf(out, sizeof(out), "%s", text);
}

// The longest decimal prefix of the word (sign, fraction, exponent), 0 without one.
float Z3Shader_Number(const char *word)
{
    const char *p = word;
    // std::from_chars refuses a leading plus, so it is stepped over, but only when a number
    // follows: "+.5" gives 0.5 while "+-3" is left alone and gives 0.
    if (*p == '+' && (p[1] == '.' || (p[1] >= '0' && p[1] <= '9')))
        ++p;
    const char *digits = *p == '-' ? p + 1 : p;
    // Turns away words such as "inf" and "nan", which std::from_chars would otherwise accept as
    // numbers.
    if (!(*digits == '.' || (*digits >= '0' && *digits <= '9')))
        return 0;
    float value = 0;
    // On failure, as for a lone "." or a value out of range, std::from_chars leaves value
    // untouched, so the result is 0.
    std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
    return value;
}

// Numbers from words [first, first + count) into out.
void Z3Shader_Numbers(const z3shader_line_t &line, int first, float *out, int count)
{
    // Words past the end of the line read as empty text, so missing parameters come out as 0
    // instead of leaving out unset.
    for (int i = 0; i < count; ++i)
        out[i] = Z3Shader_Number(line.Word(first + i));
}

// The token lands in the shared token_buffer and the next call overwrites it, so callers copy what
// they want to keep. With newlines set, a line end arrives as a token of its own, "\n"; without
// it, line ends are not reported.
bool Z3Shader_Token(const char **cursor, bool newlines)
{
    return Token_ParseBasic(cursor, newlines, false, true);
}

// Reads the rest of a line whose first word is in token_buffer; false at the end of the text.
bool Z3Shader_ReadLine(const char **cursor, z3shader_line_t *line)
{
    *line = {};
    // Points into token_buffer, so it has to be copied into the line before the next token is
    // read.
    const char *keyword = token_buffer;
    // Drops the underscore so that the keyword table needs one spelling: "vx_water" and "vxwater"
    // both become "vxwater".
    if (!strncasecmp(keyword, "vx_", 3))
        Str_SNPrintf(line->words[0], Z3SHADER_NAMESIZE, "vx%s", keyword + 3);
    else
        Z3Shader_Copy(line->words[0], keyword);
    line->numwords = 1;
    for (;;) {
        // The words read so far stay in the line, and the callers still apply them when the text
        // ends without a newline.
        if (!Z3Shader_Token(cursor, true))
            return false;
        if (!std::strcmp(token_buffer, "\n"))
            return true;
        if (!std::strcmp(token_buffer, "}")) {
            line->closesblock = true;
            return true;
        }
        // Surplus words are skipped without ending the loop. Stopping early would make the rest of
        // the line look like a new keyword.
        if (line->numwords < Z3SHADER_MAXWORDS)
            Z3Shader_Copy(line->words[line->numwords++], token_buffer);
    }
}

void Z3Shader_EchoLine(const char *prefix, const z3shader_line_t &line)
{
    // Tested before the loop so that a normal load doesn't go through the words of each line for
    // nothing.
    if (!developer_insane.integer)
        return;
    Con_DevPrintf("%s", prefix);
    for (int i = 0; i < line.numwords; ++i)
        Con_DevPrintf(" %s", line.words[i]);
    Con_DevPrintf("\n");
}

// --- fresh records -------------------------------------------------------------

z3shader_t Z3Shader_Fresh()
{
    z3shader_t s;
    // Neutral values for factors whose zero would cancel what they scale. Keywords on the entry
    // overwrite them later.
    s.reflectmax = s.refractfactor = s.reflectfactor = s.wavefrequency = 1;
    std::fill_n(s.refractcolor, 4, 1.0f);
    std::fill_n(s.reflectcolor, 4, 1.0f);
    // The cvars are read while the entry is parsed, so changing one affects stored entries only
    // after the next load. Here any nonzero value means mode 1; modes 2 and 3 come only from the
    // vxoffsetmapping keyword.
    s.offsetmapping = mod_z3shader_default_offsetmapping.value ? 1 : 0;
    s.offsetscale = mod_z3shader_default_offsetmapping_scale.value;
    s.offsetbias = mod_z3shader_default_offsetmapping_bias.value;
    s.polygonoffset = mod_z3shader_default_polygonoffset.value;
    s.polygonfactor = mod_z3shader_default_polygonfactor.value;
    // Index 1 in the category list of Z3Shader_TransparentSort, that is "distance".
    s.transparentsort = 1;
    s.glossintensitymod = s.glossexponentmod = 1;
    return s;
}

z3shaderlayer_t Z3Shader_FreshLayer()
{
    z3shaderlayer_t layer;
    // One and zero make a layer replace what is beneath it until a blendfunc line says otherwise.
    layer.blendfunc[0] = Z3GL_ONE;
    layer.blendfunc[1] = Z3GL_ZERO;
    // The code that "base" and "texture" have in Z3Shader_TcGen.
    layer.tcgen.tcgen = 1;
    return layer;
}

// --- material-level keywords ---------------------------------------------------------

constexpr const char *z3shader_surfaceparmnames[32] = {
    "alphashadow", "areaportal", "clusterportal", "detail", "donotenter", "fog", "lava", "lightfilter",
    "metalsteps", "nodamage", "nodlight", "nodraw", "nodrop", "noimpact", "nolightmap", "nomarks",
    "nomipmaps", "nonsolid", "origin", "playerclip", "sky", "slick", "slime", "structural",
    "trans", "water", "pointlight", "hint", "dust", "botclip", "lightgrid", "antiportal",
};

using z3shader_keyword_fn_t = void (*)(z3shader_parse_t &p, const z3shader_line_t &line);

// A row of the keyword tables, matched against word 0 of a line by Z3Shader_Apply.
struct z3shader_keyword_t {
    const char *name;
    // A line with fewer parameters is ignored without a message. Handlers rely on this minimum, as
    // Z3Shader_AnimMap does to get at least one frame.
    int minparms;
    z3shader_keyword_fn_t apply;
};

// Built-in names set a bit in surfaceparms and custom names add their value to surfaceflags. The
// built-ins are tried first, so the custom file cannot redefine one of them.
void Z3Shader_SurfaceParm(z3shader_parse_t &p, const z3shader_line_t &line)
{
    const char *name = line.Word(1);
    if (Z3Shader_Is(name, "skip"))
        return;
    // The position in the name table is the bit number, so the table must keep its order: "sky" is
    // at index 20 and sets 1u << 20.
    for (int bit = 0; bit < 32; ++bit)
        if (Z3Shader_Is(name, z3shader_surfaceparmnames[bit])) {
            p.shader->surfaceparms |= 1u << bit;
            return;
        }
    for (int i = 0; i < z3shader_numcustomparms; ++i)
        if (Z3Shader_Is(name, z3shader_customparms[i].name)) {
            p.shader->surfaceflags |= z3shader_customparms[i].value;
            return;
        }
    Con_DevPrintf("%s parsing warning: unknown surfaceparm \"%s\"\n", p.filename, name);
}

// The kill condition of a line: -1 for a refused operator, else 0 or 1.
int Z3Shader_KillCondition(const z3shader_parse_t &p, const z3shader_line_t &line)
{
    const float v = Cvar_VariableValue(line.Word(1));
    // With the cvar name alone, the condition is simply that its value isn't zero.
    if (line.NumParms() == 1)
        return v != 0;
    const char *op = line.Word(2);
    const float x = Z3Shader_Number(line.Word(3));
    // An operator without a value to compare against falls through to the warning, just like an
    // unknown operator.
    if (line.NumParms() >= 3) {
        if (!std::strcmp(op, "=="))
            return v == x;
        if (!std::strcmp(op, "!="))
            return v != x;
        if (!std::strcmp(op, "<"))
            return v < x;
        if (!std::strcmp(op, ">"))
            return v > x;
        if (!std::strcmp(op, "<="))
            return v <= x;
        if (!std::strcmp(op, ">="))
            return v >= x;
    }
    Con_DevPrintf("%s parsing warning: unknown vxshaderkillifcvar op \"%s\", or not enough arguments\n", p.filename,
                  op);
    // Callers compare the result with 1, so a refused line neither kills nor revives the entry.
    return -1;
}

// Only marks the entry; the body is still read to its end, and Z3Shader_Store acts on the mark. A
// later line of the same body can therefore reverse it, and the last condition that holds decides.
void Z3Shader_KillIfCvarZero(z3shader_parse_t &p, const z3shader_line_t &line)
{
    if (Cvar_VariableValue(line.Word(1)) == 0)
        p.shader->killed = 1;
}

void Z3Shader_NoKillIfCvarZero(z3shader_parse_t &p, const z3shader_line_t &line)
{
    if (Cvar_VariableValue(line.Word(1)) == 0)
        p.shader->killed = 0;
}

void Z3Shader_KillIfCvar(z3shader_parse_t &p, const z3shader_line_t &line)
{
    if (Z3Shader_KillCondition(p, line) == 1)
        p.shader->killed = 1;
}

// The reverse of the kill keyword, with the same condition. If "vxshaderkillifcvar a" and then
// "vxnoshaderkillifcvar b > 1" both hold, the entry ends up alive.
void Z3Shader_NoKillIfCvar(z3shader_parse_t &p, const z3shader_line_t &line)
{
    if (Z3Shader_KillCondition(p, line) == 1)
        p.shader->killed = 0;
}

void Z3Shader_Sky(z3shader_parse_t &p, const z3shader_line_t &line)
{
    p.shader->surfaceparms |= Z3SURFACEPARM_SKY;
    Z3Shader_Copy(p.shader->skyboxname, line.Word(1));
}

void Z3Shader_SkyParms(z3shader_parse_t &p, const z3shader_line_t &line)
{
    p.shader->surfaceparms |= Z3SURFACEPARM_SKY;
    const char *name = line.Word(1);
    // The sky flag is set in any case, but "-" and words that start with a nonzero number, such as
    // "512", are not taken as a skybox name.
    if (std::strcmp(name, "-") && !std::atoi(name))
        Z3Shader_Copy(p.shader->skyboxname, name);
}

void Z3Shader_Cull(z3shader_parse_t &p, const z3shader_line_t &line)
{
    const char *mode = line.Word(1);
    // Other modes are accepted silently and leave the entry one-sided.
    if (Z3Shader_Is(mode, "disable") || Z3Shader_Is(mode, "none") || Z3Shader_Is(mode, "twosided"))
        p.shader->textureflags |= Z3SHADERFLAG_TWOSIDED;
}

void Z3Shader_VxPolygonOffset(z3shader_parse_t &p, const z3shader_line_t &line)
{
    p.shader->textureflags |= Z3SHADERFLAG_POLYGONOFFSET;
    // Without parameters, the factor and offset taken from the cvars stay. With one parameter, the
    // offset becomes 0, because the missing second word reads as 0.
    if (line.NumParms() >= 1) {
        p.shader->polygonfactor = Z3Shader_Number(line.Word(1));
        p.shader->polygonoffset = Z3Shader_Number(line.Word(2));
    }
}

void Z3Shader_TransparentSort(z3shader_parse_t &p, const z3shader_line_t &line)
{
    // The index is the stored code, so the order matters: sky 0, distance 1, hud 2.
    constexpr const char *categories[] = {"sky", "distance", "hud"};
    p.shader->textureflags |= Z3SHADERFLAG_TRANSPARENTSORT;
    for (int i = 0; i < 3; ++i)
        if (Z3Shader_Is(line.Word(1), categories[i])) {
            p.shader->transparentsort = i;
            return;
        }
    Con_DevPrintf("%s parsing warning: unknown vxtransparentsort category \"%s\", or not enough arguments\n",
                  p.filename, line.Word(1));
}

void Z3Shader_Refract(z3shader_parse_t &p, const z3shader_line_t &line)
{
    z3shader_t &s = *p.shader;
    s.textureflags |= Z3SHADERFLAG_REFRACTION;
    s.refractfactor = Z3Shader_Number(line.Word(1));
    Z3Shader_Numbers(line, 2, s.refractcolor, 3);
    // The line gives three colour components, so the fourth is fixed at 1. vxreflect differs in
    // reading all four from the line.
    s.refractcolor[3] = 1;
}

void Z3Shader_Reflect(z3shader_parse_t &p, const z3shader_line_t &line)
{
    z3shader_t &s = *p.shader;
    s.textureflags |= Z3SHADERFLAG_REFLECTION;
    s.reflectfactor = Z3Shader_Number(line.Word(1));
    Z3Shader_Numbers(line, 2, s.reflectcolor, 4);
}

// Parameters by position: reflection minimum and maximum, refraction and reflection factors, three
// refraction colours, three reflection colours and the wave frequency. The flag set here also
// makes Z3Shader_Store drop separate refraction, reflection and camera flags.
void Z3Shader_Water(z3shader_parse_t &p, const z3shader_line_t &line)
{
    z3shader_t &s = *p.shader;
    s.textureflags |= Z3SHADERFLAG_WATERSHADER;
    s.reflectmin = Z3Shader_Number(line.Word(1));
    s.reflectmax = Z3Shader_Number(line.Word(2));
    s.refractfactor = Z3Shader_Number(line.Word(3));
    s.reflectfactor = Z3Shader_Number(line.Word(4));
    Z3Shader_Numbers(line, 5, s.refractcolor, 3);
    s.refractcolor[3] = 1;
    Z3Shader_Numbers(line, 8, s.reflectcolor, 3);
    s.reflectcolor[3] = 1;
    s.wavefrequency = Z3Shader_Number(line.Word(11));
}

// The stored value is a reciprocal: a parameter of 0 stores 0 rather than an
// infinity that would fill the water's texture matrix with NaNs.
void Z3Shader_WaterScroll(z3shader_parse_t &p, const z3shader_line_t &line)
{
    // For example, "vxwaterscroll 4 0" stores 0.25 and 0.
    for (int axis = 0; axis < 2; ++axis) {
        const float value = Z3Shader_Number(line.Word(1 + axis));
        p.shader->waterscroll[axis] = value != 0 ? 1 / value : 0;
    }
}

// Takes a mode, then optionally a scale, then optionally a bias kind with its value. An unknown
// mode word leaves the mode that came from the cvar, and the later parameters still apply.
void Z3Shader_OffsetMapping(z3shader_parse_t &p, const z3shader_line_t &line)
{
    z3shader_t &s = *p.shader;
    const char *mode = line.Word(1);
    if (Z3Shader_Is(mode, "disable") || Z3Shader_Is(mode, "none") || Z3Shader_Is(mode, "off"))
        s.offsetmapping = 0;
    else if (Z3Shader_Is(mode, "default") || Z3Shader_Is(mode, "normal"))
        s.offsetmapping = 1;
    else if (Z3Shader_Is(mode, "linear"))
        s.offsetmapping = 2;
    else if (Z3Shader_Is(mode, "relief"))
        s.offsetmapping = 3;
    if (line.NumParms() >= 2)
        s.offsetscale = Z3Shader_Number(line.Word(2));
    // A bias kind without its value is ignored, and the bias from the cvar stays.
    if (line.NumParms() < 4)
        return;
    const char *biasmode = line.Word(3);
    const float value = Z3Shader_Number(line.Word(4));
    // "bias" stores the value as given, while the match forms store its distance from 1, on a
    // scale of 0 to 1, 0 to 255 or 0 to 65535. So "match8 51" gives 1 - 51 / 255 = 0.8.
    if (Z3Shader_Is(biasmode, "bias"))
        s.offsetbias = value;
    else if (Z3Shader_Is(biasmode, "match"))
        s.offsetbias = 1 - value;
    else if (Z3Shader_Is(biasmode, "match8"))
        s.offsetbias = 1 - value / 255;
    else if (Z3Shader_Is(biasmode, "match16"))
        s.offsetbias = 1 - value / 65535;
}

// A word-to-code table entry.
struct z3shader_mode_t {
    const char *name;
    int code;
};

// The code of the word in the table, or -1.
template <std::size_t N>
int Z3Shader_Mode(const z3shader_mode_t (&modes)[N], const char *word)
{
    for (const z3shader_mode_t &mode : modes)
        if (Z3Shader_Is(word, mode.name))
            return mode.code;
    // -1 cannot be mistaken for a table entry, because the codes in use start at 0.
    return -1;
}

// Each deformvertexes line takes the next free slot, so the slots keep the order of the script.
void Z3Shader_Deform(z3shader_parse_t &p, const z3shader_line_t &line)
{
    static constexpr z3shader_mode_t modes[] = {
        {"projectionshadow", 1}, {"autosprite", 2}, {"autosprite2", 3}, {"text0", 4}, {"text1", 5},
        {"text2", 6}, {"text3", 7}, {"text4", 8}, {"text5", 9}, {"text6", 10}, {"text7", 11},
        {"bulge", 12}, {"wave", 13}, {"normal", 14}, {"move", 15},
    };
    // Code 0 marks a free slot, which is why the mode codes above start at 1.
    z3shaderdeforminfo_t *deform = std::find_if(std::begin(p.shader->deforms), std::end(p.shader->deforms),
                                                [](const z3shaderdeforminfo_t &d) { return d.deform == 0; });
    // With the slots all taken, further deforms are dropped.
    if (deform == std::end(p.shader->deforms))
        return;
    Z3Shader_Numbers(line, 2, deform->parms, 3);
    const int mode = Z3Shader_Mode(modes, line.Word(1));
    // The slot keeps code 0 and so stays free; the next deform line writes over the numbers just
    // stored.
    if (mode < 0)
        return;
    deform->deform = mode;
    if (mode == 13 || mode == 15) {
        // The wave function's name follows one number for "wave" and three for "move". In "wave
        // 100 sin 0 3 0 0.5", word 3 is "sin" and words 4 to 7 fill waveparms, while parms[0]
        // holds 100.
        const int funcword = mode == 13 ? 3 : 5;
        deform->wavefunc = Mod_ParseWaveFunc(line.Word(funcword));
        Z3Shader_Numbers(line, funcword + 1, deform->waveparms, 4);
    }
}

// A handler whose whole effect is one statement on the entry.
#define Z3SHADER_SET(expr) [](z3shader_parse_t &p, const z3shader_line_t &line) { z3shader_t &s = *p.shader; (void)line; expr; }

// Keywords for lines directly in an entry's body. Names starting with "vx" are listed without the
// underscore, since Z3Shader_ReadLine has removed it. A keyword not listed here is skipped without
// a message.
constexpr z3shader_keyword_t z3shader_keywords[] = {
    {"surfaceparm", 1, Z3Shader_SurfaceParm},
    {"vxshadow", 0, Z3SHADER_SET(s.vxshadow = 1)},
    {"vxnoshadow", 0, Z3SHADER_SET(s.vxnoshadow = 1)},
    {"vxnortlight", 0, Z3SHADER_SET(s.nortlight = 1)},
    {"vxreflectcube", 1, Z3SHADER_SET(Z3Shader_Copy(s.reflectcubename, line.Word(1)))},
    {"vxmeshcollisions", 0, Z3SHADER_SET(s.meshcollisions = 1)},
    {"vxshaderkillifcvarzero", 1, Z3Shader_KillIfCvarZero},
    {"vxnoshaderkillifcvarzero", 1, Z3Shader_NoKillIfCvarZero},
    {"vxshaderkillifcvar", 1, Z3Shader_KillIfCvar},
    {"vxnoshaderkillifcvar", 1, Z3Shader_NoKillIfCvar},
    {"sky", 1, Z3Shader_Sky},
    {"skyparms", 1, Z3Shader_SkyParms},
    {"cull", 1, Z3Shader_Cull},
    {"nomipmaps", 0, Z3SHADER_SET(s.surfaceparms |= Z3SURFACEPARM_NOMIPMAPS)},
    {"nopicmip", 0, Z3SHADER_SET(s.textureflags |= Z3SHADERFLAG_NOPICMIP)},
    {"polygonoffset", 0, Z3SHADER_SET(s.textureflags |= Z3SHADERFLAG_POLYGONOFFSET)},
    {"vxpolygonoffset", 0, Z3Shader_VxPolygonOffset},
    {"vxtransparentsort", 1, Z3Shader_TransparentSort},
    {"vxrefract", 4, Z3Shader_Refract},
    {"vxreflect", 5, Z3Shader_Reflect},
    {"vxcamera", 0, Z3SHADER_SET(s.textureflags |= Z3SHADERFLAG_CAMERA)},
    {"vxwater", 11, Z3Shader_Water},
    {"vxwaterscroll", 2, Z3Shader_WaterScroll},
    {"vxglossintensitymod", 1, Z3SHADER_SET(s.glossintensitymod = Z3Shader_Number(line.Word(1)))},
    {"vxglossexponentmod", 1, Z3SHADER_SET(s.glossexponentmod = Z3Shader_Number(line.Word(1)))},
    {"vxrtlightambient", 1, Z3SHADER_SET(s.rtlightambient = Z3Shader_Number(line.Word(1)))},
    {"vxoffsetmapping", 1, Z3Shader_OffsetMapping},
    {"deformvertexes", 1, Z3Shader_Deform},
};

// --- layer keywords ------------------------------------------------------------------------

int Z3Shader_BlendFactor(const char *word)
{
    static constexpr z3shader_mode_t factors[] = {
        {"GL_ONE", Z3GL_ONE}, {"GL_ZERO", Z3GL_ZERO}, {"GL_SRC_COLOR", Z3GL_SRC_COLOR},
        {"GL_ONE_MINUS_SRC_COLOR", Z3GL_ONE_MINUS_SRC_COLOR}, {"GL_SRC_ALPHA", Z3GL_SRC_ALPHA},
        {"GL_ONE_MINUS_SRC_ALPHA", Z3GL_ONE_MINUS_SRC_ALPHA}, {"GL_DST_COLOR", Z3GL_DST_COLOR},
        {"GL_ONE_MINUS_DST_COLOR", Z3GL_ONE_MINUS_DST_COLOR}, {"GL_DST_ALPHA", Z3GL_DST_ALPHA},
        {"GL_ONE_MINUS_DST_ALPHA", Z3GL_ONE_MINUS_DST_ALPHA},
    };
    const int factor = Z3Shader_Mode(factors, word);
    // An unknown factor counts as GL_ONE, so a misspelt word still leaves a valid blend mode.
    return factor < 0 ? Z3GL_ONE : factor;
}

void Z3Shader_BlendFunc(z3shader_parse_t &p, const z3shader_line_t &line)
{
    int *blend = p.layer->blendfunc;
    // Two words name the source and destination factors; a single word is looked up among the
    // shorthands below. With three or more words, or an unknown shorthand, the layer keeps the
    // blend it had.
    if (line.NumParms() == 2) {
        blend[0] = Z3Shader_BlendFactor(line.Word(1));
        blend[1] = Z3Shader_BlendFactor(line.Word(2));
        return;
    }
    if (line.NumParms() != 1)
        return;
    static constexpr struct {
        const char *name;
        int src, dst;
    } shorthands[] = {
        {"add", Z3GL_ONE, Z3GL_ONE},
        {"addalpha", Z3GL_SRC_ALPHA, Z3GL_ONE},
        {"filter", Z3GL_DST_COLOR, Z3GL_ZERO},
        {"blend", Z3GL_SRC_ALPHA, Z3GL_ONE_MINUS_SRC_ALPHA},
    };
    for (const auto &shorthand : shorthands)
        if (Z3Shader_Is(line.Word(1), shorthand.name)) {
            blend[0] = shorthand.src;
            blend[1] = shorthand.dst;
        }
}

void Z3Shader_Map(z3shader_parse_t &p, const z3shader_line_t &line, bool clamp)
{
    z3shaderlayer_t &layer = *p.layer;
    // The cell and the copied name both belong to the store's pool, so nothing frees them one by
    // one; they go with Mod_FreeZ3Shaders.
    auto **cell = static_cast<char **>(Mem_ExpandableArray_AllocRecord(&z3shader_store->namecells));
    *cell = Mem_StrDup(z3shader_pool, line.Word(1));
    layer.texturenames = cell;
    layer.numframes = 1;
    layer.framerate = 1;
    if (clamp)
        layer.clampmap = 1;
    // A lightmap layer marks the whole entry as lit, as vertex and diffuse colours do in
    // Z3Shader_FinishLayer.
    if (Z3Shader_Is(line.Word(1), "$lightmap"))
        p.shader->lighting = 1;
}

void Z3Shader_AnimMap(z3shader_parse_t &p, const z3shader_line_t &line)
{
    z3shaderlayer_t &layer = *p.layer;
    // The first parameter is the frame rate, so one fewer remains for names: "animmap 10 a b c"
    // gives 3 frames at rate 10. Names past Z3SHADER_MAXFRAMES are dropped.
    layer.numframes = std::min(line.NumParms() - 1, Z3SHADER_MAXFRAMES);
    layer.framerate = Z3Shader_Number(line.Word(1));
    layer.texturenames =
        static_cast<char **>(Mem_Alloc(z3shader_pool, nullptr, sizeof(char *) * std::size_t(layer.numframes)));
    for (int i = 0; i < layer.numframes; ++i)
        layer.texturenames[i] = Mem_StrDup(z3shader_pool, line.Word(2 + i));
}

void Z3Shader_RgbGen(z3shader_parse_t &p, const z3shader_line_t &line)
{
    static constexpr z3shader_mode_t modes[] = {
        {"identity", 0}, {"const", 1}, {"entity", 2}, {"exactvertex", 3}, {"identitylighting", 4},
        {"lightingdiffuse", 5}, {"oneminusentity", 6}, {"oneminusvertex", 7}, {"vertex", 8}, {"wave", 9},
    };
    // The codes in this table have to agree with the Z3RGBGEN_ constants, because
    // Z3Shader_FinishLayer compares the stored code with them.
    z3shaderrgbgen_t &gen = p.layer->rgbgen;
    Z3Shader_Numbers(line, 2, gen.parms, 3);
    const int mode = Z3Shader_Mode(modes, line.Word(1));
    if (mode < 0) {
        Con_DevPrintf("%s parsing warning: unknown rgbgen %s\n", p.filename, line.Word(1));
        // The mode set earlier, or the default, stays in force.
        return;
    }
    gen.rgbgen = mode;
    // A wave has its function in word 2 and that function's four numbers in words 3 to 6.
    if (mode == 9) {
        gen.wavefunc = Mod_ParseWaveFunc(line.Word(2));
        Z3Shader_Numbers(line, 3, gen.waveparms, 4);
    }
}

void Z3Shader_AlphaGen(z3shader_parse_t &p, const z3shader_line_t &line)
{
    static constexpr z3shader_mode_t modes[] = {
        {"identity", 0}, {"const", 1}, {"entity", 2}, {"lightingspecular", 3}, {"oneminusentity", 4},
        {"oneminusvertex", 5}, {"portal", 6}, {"vertex", 7}, {"wave", 8},
    };
    // The codes here have to agree with the Z3ALPHAGEN_ constants in the same way. Alpha has a
    // single constant, so one number is read where rgbgen reads three.
    z3shaderalphagen_t &gen = p.layer->alphagen;
    gen.parms[0] = Z3Shader_Number(line.Word(2));
    const int mode = Z3Shader_Mode(modes, line.Word(1));
    if (mode < 0) {
        Con_DevPrintf("%s parsing warning: unknown alphagen %s\n", p.filename, line.Word(1));
        return;
    }
    gen.alphagen = mode;
    if (mode == 8) {
        gen.wavefunc = Mod_ParseWaveFunc(line.Word(2));
        Z3Shader_Numbers(line, 3, gen.waveparms, 4);
    }
}

void Z3Shader_TcGen(z3shader_parse_t &p, const z3shader_line_t &line)
{
    static constexpr z3shader_mode_t modes[] = {
        {"base", 1}, {"texture", 1}, {"environment", 2}, {"lightmap", 3}, {"vector", 4},
    };
    z3shadertcgen_t &gen = p.layer->tcgen;
    // Words that aren't numbers are stored as 0, so it does no harm to read six for modes that
    // take none.
    Z3Shader_Numbers(line, 2, gen.parms, 6);
    const int mode = Z3Shader_Mode(modes, line.Word(1));
    if (mode < 0) {
        Con_DevPrintf("%s parsing warning: unknown tcgen mode %s\n", p.filename, line.Word(1));
        return;
    }
    gen.tcgen = mode;
}

// One layer can carry several tcmods, up to Z3MAXTCMODS, kept in the order of the script. Only
// "stretch" has a wave function, in word 2 with its numbers after it.
void Z3Shader_TcMod(z3shader_parse_t &p, const z3shader_line_t &line)
{
    static constexpr z3shader_mode_t modes[] = {
        {"entitytranslate", 1}, {"rotate", 2}, {"scale", 3}, {"scroll", 4},
        {"stretch", 5}, {"transform", 6}, {"turb", 7}, {"page", 8},
    };
    z3shadertcmodinfo_t *mods = p.layer->tcmods;
    z3shadertcmodinfo_t *slot =
        std::find_if(mods, mods + Z3MAXTCMODS, [](const z3shadertcmodinfo_t &m) { return m.tcmod == 0; });
    // Checked before the mode, so once the slots are full even a misspelt tcmod gets this warning.
    if (slot == mods + Z3MAXTCMODS) {
        Con_DevPrintf("%s parsing warning: too many tcmods on one layer\n", p.filename);
        return;
    }
    const int mode = Z3Shader_Mode(modes, line.Word(1));
    if (mode < 0) {
        Con_DevPrintf("%s parsing warning: unknown tcmod mode %s\n", p.filename, line.Word(1));
        return;
    }
    // Written only once the mode is known, so a bad line leaves the slot untouched and free.
    Z3Shader_Numbers(line, 2, slot->parms, 6);
    slot->tcmod = mode;
    if (mode == 5) {
        slot->wavefunc = Mod_ParseWaveFunc(line.Word(2));
        Z3Shader_Numbers(line, 3, slot->waveparms, 4);
    }
}

constexpr z3shader_keyword_t z3shader_layerkeywords[] = {
    {"blendfunc", 1, Z3Shader_BlendFunc},
    {"alphafunc", 1, [](z3shader_parse_t &p, const z3shader_line_t &) { p.layer->alphatest = 1; }},
    {"map", 1, [](z3shader_parse_t &p, const z3shader_line_t &line) { Z3Shader_Map(p, line, false); }},
    {"clampmap", 1, [](z3shader_parse_t &p, const z3shader_line_t &line) { Z3Shader_Map(p, line, true); }},
    {"animmap", 2, Z3Shader_AnimMap},
    {"animclampmap", 2, Z3Shader_AnimMap},
    {"rgbgen", 1, Z3Shader_RgbGen},
    {"alphagen", 1, Z3Shader_AlphaGen},
    {"tcgen", 1, Z3Shader_TcGen},
    {"texgen", 1, Z3Shader_TcGen},
    {"tcmod", 1, Z3Shader_TcMod},
};

template <std::size_t N>
void Z3Shader_Apply(const z3shader_keyword_t (&keywords)[N], z3shader_parse_t &p, const z3shader_line_t &line)
{
    // The first row with the name ends the search, whether or not the line had enough parameters.
    for (const z3shader_keyword_t &keyword : keywords)
        if (Z3Shader_Is(line.Word(0), keyword.name)) {
            if (line.NumParms() >= keyword.minparms)
                keyword.apply(p, line);
            return;
        }
}

// --- blocks -------------------------------------------------------------------------------

void Z3Shader_FinishLayer(z3shader_t &s, z3shaderlayer_t &layer, bool first)
{
    // Runs when the layer closes, because it needs the layer's final modes. It also reads the
    // entry's flags as they stand then, so nomipmaps or nopicmip affects only the layers that
    // close after it in the script.
    if (layer.rgbgen.rgbgen == Z3RGBGEN_VERTEX || layer.rgbgen.rgbgen == Z3RGBGEN_LIGHTINGDIFFUSE)
        s.lighting = 1;
    if (layer.alphagen.alphagen == Z3ALPHAGEN_VERTEX) {
        // Vertex alpha on the first layer fades the entry itself, while on a later layer it blends
        // that layer over the ones below.
        if (first) {
            s.vertexalpha = 1;
        } else {
            s.textureblendalpha = 1;
            // Layer 0 was finished before this layer, so the flag added here is not wiped by the
            // reset of texflags below.
            if (mod_z3shader_force_terrain_alphaflag.integer)
                s.layers[0].texflags |= TEXF_ALPHA;
        }
    }
    int *blend = layer.blendfunc;
    // Has to come before the alpha test below: the source factor becomes GL_SRC_ALPHA, which then
    // makes the texture ask for TEXF_ALPHA as well.
    if (mod_z3shader_force_addalpha.integer && blend[0] == Z3GL_ONE && blend[1] == Z3GL_ONE)
        blend[0] = Z3GL_SRC_ALPHA;
    const auto alphablend = [](int f) { return f == Z3GL_SRC_ALPHA || f == Z3GL_ONE_MINUS_SRC_ALPHA; };
    layer.texflags = 0;
    if (layer.alphatest || alphablend(blend[0]) || alphablend(blend[1]))
        layer.texflags |= TEXF_ALPHA;
    if (!(s.surfaceparms & Z3SURFACEPARM_NOMIPMAPS))
        layer.texflags |= TEXF_MIPMAP;
    if (!(s.textureflags & Z3SHADERFLAG_NOPICMIP))
        layer.texflags |= TEXF_PICMIP | TEXF_COMPRESS;
    if (layer.clampmap)
        layer.texflags |= TEXF_CLAMP;
}

// Reads a layer block after its "{"; false at the end of the text.
bool Z3Shader_ParseLayer(const char **cursor, z3shader_parse_t &p)
{
    z3shader_t &s = *p.shader;
    z3shaderlayer_t scratch;
    // Layers beyond the limit are parsed into a scratch record. The cursor still gets past their
    // block, and what they set on the entry, such as lighting, still counts.
    const bool stored = s.numlayers < Z3SHADER_MAXLAYERS;
    z3shaderlayer_t *layer = stored ? &s.layers[s.numlayers++] : &scratch;
    *layer = Z3Shader_FreshLayer();
    // False for the scratch layer too, since it doesn't lie in the entry's array.
    const bool first = layer == &s.layers[0];
    p.layer = layer;
    char prefix[Z3SHADER_NAMESIZE + 16];
    Str_SNPrintf(prefix, sizeof(prefix), "%s %i: ", s.name, s.numlayers - 1);
    bool more = true;
    for (;;) {
        if (!Z3Shader_Token(cursor, true)) {
            more = false;
            break;
        }
        if (!std::strcmp(token_buffer, "}"))
            break;
        if (!std::strcmp(token_buffer, "\n"))
            continue;
        z3shader_line_t line;
        more = Z3Shader_ReadLine(cursor, &line);
        Z3Shader_EchoLine(prefix, line);
        // A keyword standing alone has no effect inside a layer; the layer keywords all need at
        // least one parameter.
        if (line.NumParms() > 0)
            Z3Shader_Apply(z3shader_layerkeywords, p, line);
        // Either the closing brace was consumed with this line or the text ran out, so there is no
        // further token to wait for.
        if (line.closesblock || !more)
            break;
    }
    Z3Shader_FinishLayer(s, *layer, first);
    p.layer = nullptr;
    return more;
}

// Reads an entry body after its "{"; false at the end of the text.
bool Z3Shader_ParseBody(const char **cursor, z3shader_parse_t &p)
{
    char prefix[Z3SHADER_NAMESIZE + 4];
    Str_SNPrintf(prefix, sizeof(prefix), "%s: ", p.shader->name);
    for (;;) {
        if (!Z3Shader_Token(cursor, true))
            return false;
        if (!std::strcmp(token_buffer, "}"))
            return true;
        // A brace at the start of a line opens a layer. The text running out inside it ends the
        // body as well.
        if (!std::strcmp(token_buffer, "{")) {
            if (!Z3Shader_ParseLayer(cursor, p))
                return false;
            continue;
        }
        if (!std::strcmp(token_buffer, "\n"))
            continue;
        z3shader_line_t line;
        const bool more = Z3Shader_ReadLine(cursor, &line);
        Z3Shader_EchoLine(prefix, line);
        // Applied even when the text ended on this line, so a last line without a newline still
        // counts.
        Z3Shader_Apply(z3shader_keywords, p, line);
        // True after a closing brace, so the file's next entry can follow, and false when the text
        // has run out.
        if (line.closesblock || !more)
            return more;
    }
}

// --- storing --------------------------------------------------------------------------------

bool Z3Shader_LayersEqual(const z3shaderlayer_t &a, const z3shaderlayer_t &b)
{
    // Compares raw bytes in two ranges and leaves out the members between texflags and blendfunc.
    // The ranges follow the member order of the struct, so moving or adding members there changes
    // what is compared.
    constexpr std::size_t headsize = offsetof(z3shaderlayer_t, texflags) + sizeof(a.texflags);
    constexpr std::size_t tailstart = offsetof(z3shaderlayer_t, blendfunc);
    constexpr std::size_t tailend = offsetof(z3shaderlayer_t, tcmods) + sizeof(a.tcmods);
    if (std::memcmp(&a, &b, headsize) ||
        std::memcmp(reinterpret_cast<const char *>(&a) + tailstart, reinterpret_cast<const char *>(&b) + tailstart,
                    tailend - tailstart))
        return false;
    // Each parsed layer owns its copies of the names, so equal layers hold different pointers and
    // the text has to be compared.
    for (int i = 0; i < a.numframes; ++i)
        if (std::strcmp(a.texturenames[i], b.texturenames[i]))
            return false;
    return true;
}

// The contents of two entries, texture names by their text, the chain link aside.
bool Z3Shader_Equal(const z3shader_t &a, const z3shader_t &b)
{
    // The two byte ranges leave out what lies between textureblendalpha and skyboxname; the layers
    // are compared one by one instead. The result only chooses which message Z3Shader_Store
    // prints.
    constexpr std::size_t headsize = offsetof(z3shader_t, textureblendalpha) + sizeof(a.textureblendalpha);
    constexpr std::size_t tailstart = offsetof(z3shader_t, skyboxname);
    constexpr std::size_t tailend = offsetof(z3shader_t, rtlightambient) + sizeof(a.rtlightambient);
    if (std::memcmp(&a, &b, headsize) ||
        std::memcmp(reinterpret_cast<const char *>(&a) + tailstart, reinterpret_cast<const char *>(&b) + tailstart,
                    tailend - tailstart))
        return false;
    for (int i = 0; i < a.numlayers; ++i)
        if (!Z3Shader_LayersEqual(a.layers[i], b.layers[i]))
            return false;
    return true;
}

// The hash ignores case, as the strcasecmp in the chain walks does; otherwise two spellings of a
// name could land in different chains. The store must exist.
z3shader_t *Z3Shader_Bucket(const char *name)
{
    return &z3shader_store->heads[CRC16_BlockCaseless(name, std::strlen(name)) % Z3SHADER_HASHSIZE];
}

void Z3Shader_Store(z3shader_t &shader)
{
    // A killed entry is still stored when its name is new, but without layers. It holds the name
    // until a live definition replaces it.
    if (shader.killed)
        shader.numlayers = 0;
    // The water effect takes precedence over the separate refraction, reflection and camera
    // effects, in whatever order the keywords came.
    if (shader.textureflags & Z3SHADERFLAG_WATERSHADER)
        shader.textureflags &= ~(Z3SHADERFLAG_REFRACTION | Z3SHADERFLAG_REFLECTION | Z3SHADERFLAG_CAMERA);
    z3shader_t *head = Z3Shader_Bucket(shader.name);
    z3shader_t *last = head;
    for (z3shader_t *entry = head; entry && entry->name[0]; entry = entry->next) {
        // Left at the tail when the walk finds no match, so a new record can be linked after it.
        last = entry;
        if (strcasecmp(entry->name, shader.name))
            continue;
        // A killed redeclaration never displaces an entry that is already there, live or killed.
        if (shader.killed)
            return;
        if (entry->killed) {
            // Copying the new entry over the old one would also overwrite its link and lose the
            // rest of the chain, so the link is saved and put back.
            z3shader_t *next = entry->next;
            *entry = shader;
            entry->next = next;
            return;
        }
        if (Z3Shader_Equal(*entry, shader))
            Con_DevPrintf("Shader '%s' already defined\n", shader.name);
        else
            Con_DevPrintf("Shader '%s' already defined, ignoring mismatching redeclaration\n", shader.name);
        return;
    }
    // The first entry of a chain goes into the head itself and needs no record from the array.
    if (!head->name[0]) {
        *head = shader;
        head->next = nullptr;
        return;
    }
    auto *record = static_cast<z3shader_t *>(Mem_ExpandableArray_AllocRecord(&z3shader_store->entries));
    *record = shader;
    record->next = nullptr;
    last->next = record;
}

// --- files ------------------------------------------------------------------------------------

void Z3Shader_FreeBlock(void *block)
{
    if (block)
        Mem_Free(block);
}

using z3shader_text_t = std::unique_ptr<unsigned char, decltype(&Z3Shader_FreeBlock)>;

// The file holds two braced sections. The first, for content flags, is skipped unread; the second
// lists pairs of a name and a value for surface flags. If a section's opening brace is missing,
// the rest of the file is given up.
void Z3Shader_ParseCustomParms(const char *text)
{
    const char *cursor = text;
    if (!Z3Shader_Token(&cursor, false) || std::strcmp(token_buffer, "{")) {
        Con_DevPrintf("scripts/custinfoparms.txt: contentflags section parsing error - expected \"{\", found "
                      "\"%s\"\n",
                      token_buffer);
        return;
    }
    while (Z3Shader_Token(&cursor, false) && std::strcmp(token_buffer, "}")) {
    }
    if (!Z3Shader_Token(&cursor, false) || std::strcmp(token_buffer, "{")) {
        Con_DevPrintf("scripts/custinfoparms.txt: surfaceflags section parsing error - expected \"{\", found "
                      "\"%s\"\n",
                      token_buffer);
        return;
    }
    bool more = Z3Shader_Token(&cursor, false);
    while (more && std::strcmp(token_buffer, "}")) {
        if (z3shader_numcustomparms >= Z3SHADER_MAXCUSTOMPARMS) {
            Con_Printf("scripts/custinfoparms.txt: surfaceflags section parsing error - max 256 surfaceflags "
                       "exceeded\n");
            return;
        }
        z3shader_customparm_t &parm = z3shader_customparms[z3shader_numcustomparms++];
        // Copied because reading the value overwrites token_buffer.
        parm.name = Mem_StrDup(temp_pool, token_buffer);
        // Base 0 takes decimal, hexadecimal with 0x and octal with a leading 0, so "0x100" gives
        // 256. A name at the very end of the text gets 0.
        parm.value = Z3Shader_Token(&cursor, false) ? std::uint32_t(std::strtoul(token_buffer, nullptr, 0)) : 0;
        more = Z3Shader_Token(&cursor, false);
    }
}

void Z3Shader_FreeCustomParms()
{
    for (int i = 0; i < z3shader_numcustomparms; ++i)
        Mem_Free(z3shader_customparms[i].name);
    // Clears the freed name pointers along with the values, so a later load starts from an empty
    // table.
    std::fill_n(z3shader_customparms, Z3SHADER_MAXCUSTOMPARMS, z3shader_customparm_t{});
    z3shader_numcustomparms = 0;
}

// An entry is a name followed by a braced body. If the brace is missing, the rest of this file is
// abandoned, since there is no telling where the next entry starts; entries stored earlier remain.
void Z3Shader_ParseFile(const char *filename, const char *text)
{
    const char *cursor = text;
    while (Z3Shader_Token(&cursor, false)) {
        z3shader_t shader = Z3Shader_Fresh();
        Z3Shader_Copy(shader.name, token_buffer);
        if (!Z3Shader_Token(&cursor, false) || std::strcmp(token_buffer, "{")) {
            Con_DevPrintf("%s parsing error - expected \"{\", found \"%s\"\n", filename, token_buffer);
            return;
        }
        z3shader_parse_t p{filename, &shader, nullptr};
        const bool more = Z3Shader_ParseBody(&cursor, p);
        // Stored even if the text ended inside the body, with whatever was read up to there.
        Z3Shader_Store(shader);
        if (!more)
            return;
    }
}

} // namespace

// Entries, names and the store share one pool, so one call releases them all. Pointers obtained
// from Mod_FindZ3Shader are invalid afterwards.
void Mod_FreeZ3Shaders()
{
    Mem_FreePool(&z3shader_pool);
    z3shader_store = nullptr;
}

bool Mod_Z3ShadersLoaded()
{
    return z3shader_pool != nullptr;
}

// Starts over from an empty store. Each script is tokenized into lines, the handlers build an
// entry on the stack, and Z3Shader_Store copies it into its chain. The texts themselves are
// temporary, so whatever an entry keeps must be copied out of them.
void Mod_LoadZ3Shaders()
{
    Mod_FreeZ3Shaders();
    z3shader_pool = Mem_AllocPool("z3shaders", 0, nullptr);
    // The pool hands out raw memory, so the store is constructed in place to give the heads and
    // arrays their default values.
    z3shader_store = std::construct_at(
        static_cast<z3shader_store_t *>(Mem_Alloc(z3shader_pool, nullptr, sizeof(z3shader_store_t))));
    Mem_ExpandableArray_NewArray(&z3shader_store->entries, z3shader_pool, sizeof(z3shader_t), 256);
    Mem_ExpandableArray_NewArray(&z3shader_store->namecells, z3shader_pool, sizeof(char *), 256);

    // Has to be read before the scripts, because Z3Shader_SurfaceParm looks up custom names while
    // parsing. A missing file just leaves the table empty.
    if (const z3shader_text_t text(FS_LoadVirtualFile(Z3SHADER_CUSTOMFILE, temp_pool, true, nullptr),
                                   Z3Shader_FreeBlock);
        text)
        Z3Shader_ParseCustomParms(reinterpret_cast<const char *>(text.get()));

    if (fssearchlist_t *search = FS_Search("scripts/*.shader", true, false)) {
        // The order of the search results decides which of two files defining the same name comes
        // first, and so which definition is kept.
        for (int i = 0; i < search->numfilenames; ++i) {
            const char *filename = search->filenames[i];
            const z3shader_text_t text(FS_LoadVirtualFile(filename, temp_pool, false, nullptr), Z3Shader_FreeBlock);
            if (text)
                Z3Shader_ParseFile(filename, reinterpret_cast<const char *>(text.get()));
        }
        FS_FreeSearch(search);
    }
    Z3Shader_FreeCustomParms();
}

// Loads the scripts on the first lookup. Null means the name isn't defined. A killed entry is
// returned too, with killed set and no layers, so callers have to check for it.
const z3shader_t *Mod_FindZ3Shader(const char *name)
{
    if (!z3shader_pool)
        Mod_LoadZ3Shaders();
    for (const z3shader_t *entry = Z3Shader_Bucket(name); entry && entry->name[0]; entry = entry->next)
        if (!strcasecmp(entry->name, name))
            return entry;
    return nullptr;
}

// The low byte of the result is the function's code and the bits from 8 up hold the user
// parameter's number plus one, or 0 without one. So "sin" gives 4 and "user3sin" gives (3 + 1) <<
// 8 | 4 = 1028.
int Mod_ParseWaveFunc(const char *name)
{
    static constexpr z3shader_mode_t funcs[] = {
        {"none", 0}, {"inversesawtooth", 1}, {"noise", 2}, {"sawtooth", 3},
        {"sin", 4}, {"square", 5}, {"triangle", 6},
    };
    int user = 0;
    if (!strncasecmp(name, "user", 4)) {
        if (!name[4]) {
            user = 1 << 8;
            name += 4;
        } else {
            // Adding one keeps "user0" apart from no user parameter at all. The clamp keeps the
            // number within 0 to 9 whatever character follows "user".
            user = (std::clamp(name[4] - '0', 0, 9) + 1) << 8;
            name += 5;
        }
    }
    const int func = Z3Shader_Mode(funcs, name);
    if (func >= 0)
        return func | user;
    Con_DevPrintf("Mod_LoadZ3Shaders: unknown wavefunc %s\n", name);
    // An unknown function counts as "none", but the user bits are kept.
    return user;
}
