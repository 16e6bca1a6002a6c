// Fog: the input gives the fog parameters (any float, NaN and infinities
// included), the view, a gradient image and points. Building the frame's fog
// never fails, and the fog at every point reads an entry of the table.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_fog.h"
#include "render/r_surfstate.h"

namespace {

std::filesystem::path fog_fuzzdir;

void Fog_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    fog_fuzzdir = std::filesystem::temp_directory_path() / ("tolva_fuzz_fog_" + std::to_string(getpid()));
    std::filesystem::create_directories(fog_fuzzdir / "fog");
    FS_AddGameDirectory((fog_fuzzdir.string() + "/").c_str());
    TextureModule_Start(3);
    R_Main_RegisterVariables();
    r_main_texturepool = R_AllocTexturePool();
}

// Reads the next float of the input, 0 past its end.
struct fog_reader_t {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    float Float()
    {
        float value = 0;
        if (at + sizeof(value) <= size)
            std::memcpy(&value, data + at, sizeof(value));
        at += sizeof(value);
        return value;
    }
    std::uint8_t Byte() { return at < size ? data[at++] : (at++, 0); }
};

// A one-row 32-bit gradient image of width pixels from the input.
void Fog_FuzzWriteGradient(fog_reader_t &in, int width, const std::string &name)
{
    std::string file(18, '\0');
    file[2] = 2;
    file[12] = char(width & 0xff);
    file[13] = char(width >> 8);
    file[14] = 1;
    file[16] = 32;
    file[17] = 8;
    for (int i = 0; i < width * 4; ++i)
        file += char(in.Byte());
    std::ofstream(fog_fuzzdir / (name + ".tga"), std::ios::binary).write(file.data(), std::streamsize(file.size()));
}

// The surface's fog fields for an entity at the world's origin, as the surface state sets them.
void Fog_FuzzSetSurface()
{
    std::memcpy(r_surface.fog_plane, r_fogstate.plane, sizeof(r_surface.fog_plane));
    r_surface.fog_plane_view_dist = r_fogstate.plane_viewdist;
    r_surface.fog_height_fade = r_fogstate.height_fade;
    r_surface.fog_masktable_multiplier = r_fogstate.masktable_multiplier;
    r_surface.fog_range_recip = r_fogstate.range_recip;
    std::memcpy(r_surface.local_vieworigin, r_refdef.view.eye, sizeof(r_surface.local_vieworigin));
}

// Bit for bit: a NaN density gives a table of NaNs, which are entries too.
bool Fog_FuzzInTable(float value)
{
    for (const float &entry : r_fogstate.masktable)
        if (!std::memcmp(&entry, &value, sizeof(value)))
            return true;
    return false;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const float plain[] = {0.5f, 0.3f, 0.3f, 0.3f, 1, 0, 16384, 100, 64, 0, 0, 200, 100, 0, -50, 1e9f, 0, 0};
    const float zero[] = {-1, 0, 0, 0, 1, 0, 0, 0, 128, 0, 0, 30, 500, 0, 30, 500, 0, -50};
    std::string a(reinterpret_cast<const char *>(plain), sizeof(plain));
    std::string b(reinterpret_cast<const char *>(zero), sizeof(zero));
    return {a, a + std::string("\x07") + std::string(28, '\x40'), b};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Fog_FuzzInit(), true);
    (void)ready;
    fog_reader_t in{data, size};
    r_fog = {};
    for (float *field : {&r_fog.density, &r_fog.red, &r_fog.green, &r_fog.blue, &r_fog.alpha, &r_fog.start,
                         &r_fog.end, &r_fog.height, &r_fog.fadedepth})
        *field = in.Float();
    for (float &axis : r_refdef.view.eye)
        axis = in.Float();
    // Names alternate, so that each input's image is loaded anew.
    static int iteration = 0;
    const std::string name = "fog/h" + std::to_string(iteration++ & 1);
    const int width = in.Byte() % 48;
    if (width) {
        Fog_FuzzWriteGradient(in, width, name);
        std::strcpy(r_fog.heighttexturename, name.c_str());
    }
    r_fogstate.masktable_density = 0;      // every input builds its own table
    R_Fog_UpdateFrame();
    if (r_fogstate.enabled)
        FUZZ_CHECK(r_fogstate.heighttexture_size == 0 || r_fogstate.heighttexture_size == width);
    Fog_FuzzSetSurface();
    while (in.at < size) {
        const float point[3] = {in.Float(), in.Float(), in.Float()};
        FUZZ_CHECK(Fog_FuzzInTable(R_FogFactorAtPoint(point)));
    }
    return 0;
}
