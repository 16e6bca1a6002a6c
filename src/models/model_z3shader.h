// model_z3shader.h - the material-script store: the entries of the
// "scripts/*.shader" files, read once per level and looked up by name.
#pragma once
#include <cstdint>

#include "models/model_shared.h"

constexpr int Z3SHADER_MAXLAYERS = 8;
constexpr int Z3SHADER_MAXFRAMES = 64;
constexpr int Z3SHADER_NAMESIZE = 64;

// Surface-parameter bits (z3shader_t::surfaceparms).
constexpr std::uint32_t Z3SURFACEPARM_ALPHASHADOW = 0x1;
constexpr std::uint32_t Z3SURFACEPARM_AREAPORTAL = 0x2;
constexpr std::uint32_t Z3SURFACEPARM_CLUSTERPORTAL = 0x4;
constexpr std::uint32_t Z3SURFACEPARM_DETAIL = 0x8;
constexpr std::uint32_t Z3SURFACEPARM_DONOTENTER = 0x10;
constexpr std::uint32_t Z3SURFACEPARM_FOG = 0x20;
constexpr std::uint32_t Z3SURFACEPARM_LAVA = 0x40;
constexpr std::uint32_t Z3SURFACEPARM_LIGHTFILTER = 0x80;
constexpr std::uint32_t Z3SURFACEPARM_METALSTEPS = 0x100;
constexpr std::uint32_t Z3SURFACEPARM_NODAMAGE = 0x200;
constexpr std::uint32_t Z3SURFACEPARM_NODLIGHT = 0x400;
constexpr std::uint32_t Z3SURFACEPARM_NODRAW = 0x800;
constexpr std::uint32_t Z3SURFACEPARM_NODROP = 0x1000;
constexpr std::uint32_t Z3SURFACEPARM_NOIMPACT = 0x2000;
constexpr std::uint32_t Z3SURFACEPARM_NOLIGHTMAP = 0x4000;
constexpr std::uint32_t Z3SURFACEPARM_NOMARKS = 0x8000;
constexpr std::uint32_t Z3SURFACEPARM_NOMIPMAPS = 0x10000;
constexpr std::uint32_t Z3SURFACEPARM_NONSOLID = 0x20000;
constexpr std::uint32_t Z3SURFACEPARM_ORIGIN = 0x40000;
constexpr std::uint32_t Z3SURFACEPARM_PLAYERCLIP = 0x80000;
constexpr std::uint32_t Z3SURFACEPARM_SKY = 0x100000;
constexpr std::uint32_t Z3SURFACEPARM_SLICK = 0x200000;
constexpr std::uint32_t Z3SURFACEPARM_SLIME = 0x400000;
constexpr std::uint32_t Z3SURFACEPARM_STRUCTURAL = 0x800000;
constexpr std::uint32_t Z3SURFACEPARM_TRANS = 0x1000000;
constexpr std::uint32_t Z3SURFACEPARM_WATER = 0x2000000;
constexpr std::uint32_t Z3SURFACEPARM_POINTLIGHT = 0x4000000;
constexpr std::uint32_t Z3SURFACEPARM_HINT = 0x8000000;
constexpr std::uint32_t Z3SURFACEPARM_DUST = 0x10000000;
constexpr std::uint32_t Z3SURFACEPARM_BOTCLIP = 0x20000000;
constexpr std::uint32_t Z3SURFACEPARM_LIGHTGRID = 0x40000000;
constexpr std::uint32_t Z3SURFACEPARM_ANTIPORTAL = 0x80000000;

// Material-level flags (z3shader_t::textureflags).
constexpr std::uint32_t Z3SHADERFLAG_TWOSIDED = 0x1;
constexpr std::uint32_t Z3SHADERFLAG_NOPICMIP = 0x10;
constexpr std::uint32_t Z3SHADERFLAG_POLYGONOFFSET = 0x20;
constexpr std::uint32_t Z3SHADERFLAG_REFRACTION = 0x100;
constexpr std::uint32_t Z3SHADERFLAG_REFLECTION = 0x200;
constexpr std::uint32_t Z3SHADERFLAG_WATERSHADER = 0x400;
constexpr std::uint32_t Z3SHADERFLAG_CAMERA = 0x800;
constexpr std::uint32_t Z3SHADERFLAG_TRANSPARENTSORT = 0x1000;

// Generator modes the material set-up tests.
constexpr int Z3RGBGEN_LIGHTINGDIFFUSE = 5;
constexpr int Z3RGBGEN_VERTEX = 8;
constexpr int Z3ALPHAGEN_LIGHTINGSPECULAR = 3;
constexpr int Z3ALPHAGEN_VERTEX = 7;

// OpenGL blend factors, by their enumerant values.
constexpr int Z3GL_ZERO = 0;
constexpr int Z3GL_ONE = 1;
constexpr int Z3GL_SRC_COLOR = 0x0300;
constexpr int Z3GL_ONE_MINUS_SRC_COLOR = 0x0301;
constexpr int Z3GL_SRC_ALPHA = 0x0302;
constexpr int Z3GL_ONE_MINUS_SRC_ALPHA = 0x0303;
constexpr int Z3GL_DST_ALPHA = 0x0304;
constexpr int Z3GL_ONE_MINUS_DST_ALPHA = 0x0305;
constexpr int Z3GL_DST_COLOR = 0x0306;
constexpr int Z3GL_ONE_MINUS_DST_COLOR = 0x0307;

// One layer block of an entry.
struct z3shaderlayer_t {
    std::int32_t alphatest = 0;
    std::int32_t clampmap = 0;
    float framerate = 0;                   // frames per second
    std::int32_t numframes = 0;            // 0..Z3SHADER_MAXFRAMES
    std::int32_t texflags = 0;             // TEXF_ bits
    char **texturenames = nullptr;         // numframes names in the store's pool
    std::int32_t blendfunc[2] = {};
    z3shaderrgbgen_t rgbgen = {};
    z3shaderalphagen_t alphagen = {};
    z3shadertcgen_t tcgen = {};
    z3shadertcmodinfo_t tcmods[Z3MAXTCMODS] = {};
};

// One parsed entry.
struct z3shader_t {
    char name[Z3SHADER_NAMESIZE] = {};
    std::uint32_t surfaceparms = 0;        // Z3SURFACEPARM_ bits
    std::uint32_t surfaceflags = 0;        // from the definition file's names
    std::uint32_t textureflags = 0;        // Z3SHADERFLAG_ bits
    std::int32_t numlayers = 0;
    std::int32_t lighting = 0;
    std::int32_t vertexalpha = 0;
    std::int32_t textureblendalpha = 0;
    z3shaderlayer_t layers[Z3SHADER_MAXLAYERS] = {};
    char skyboxname[Z3SHADER_NAMESIZE] = {};
    z3shaderdeforminfo_t deforms[Z3MAXDEFORMS] = {};
    std::int32_t nortlight = 0;
    std::int32_t vxshadow = 0;
    std::int32_t vxnoshadow = 0;
    std::int32_t meshcollisions = 0;
    std::int32_t killed = 0;
    char reflectcubename[Z3SHADER_NAMESIZE] = {};
    float reflectmin = 0;
    float reflectmax = 0;
    float refractfactor = 0;
    float refractcolor[4] = {};
    float reflectfactor = 0;
    float reflectcolor[4] = {};
    float wavefrequency = 0;
    float waterscroll[2] = {};
    std::int32_t offsetmapping = 0;        // 0 off, 1 normal, 2 linear, 3 relief
    float offsetscale = 0;
    float offsetbias = 0;
    float polygonoffset = 0;
    float polygonfactor = 0;
    std::int32_t transparentsort = 0;      // 0 sky, 1 distance, 2 hud
    float glossintensitymod = 0;
    float glossexponentmod = 0;
    float rtlightambient = 0;
    z3shader_t *next = nullptr;            // in the same hash chain
};

// (Re)reads the definition file and every script file into a fresh store.
void Mod_LoadZ3Shaders();
// Frees the store; the next need reads the scripts again.
void Mod_FreeZ3Shaders();
// True while the store exists (the scripts have been read).
bool Mod_Z3ShadersLoaded();
// The entry of that name (any case), reading the scripts first when needed; or none.
const z3shader_t *Mod_FindZ3Shader(const char *name);
// The wave-function code of a name: low 8 bits the function, bits 8 up a user index.
int Mod_ParseWaveFunc(const char *name);
