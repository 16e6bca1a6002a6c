// fuzz_maps.cpp - the model-file targets' engine.
#include "fuzz_maps.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "models/model_collision.h"
#include "render/gl_rmain.h"
#include "world/bih.h"
#include "world/collision.h"

namespace {

// Brings up just enough of the engine for the loaders, pools before the modules handed them, and
// returns the cached model record. It must run once per process, which FuzzMaps_Model sees to.
model_t *FuzzMaps_Start()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // The process id in the name keeps fuzzers running side by side out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_maps_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    FS_AddGameDirectory((dir.string() + "/").c_str());
    host.videostarted = 1;
    host.framecount = 3;                   // past start-up: a host error aborts the frame
    Mod_Init();
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    TextureModule_Start(3);                // records without device objects
    r_main_texturepool = R_AllocTexturePool();
    cls.state = CA_DISCONNECTED;
    // No map is written to the directory: the call is for the record under this name, and
    // FuzzMaps_Load fills it from memory.
    return Mod_ForName("maps/fuzz.bsp", nullptr);
}

// The fields a walk writes, for comparing two traces bit for bit.
bool FuzzMaps_SameTrace(const trace_t &a, const trace_t &b)
{
    // Comparing bytes rather than values lets a NaN match the same NaN, while 0 and -0 count as
    // different.
    const auto same = [](const auto &x, const auto &y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    return same(a.fraction, b.fraction) && same(a.plane.normal, b.plane.normal) && same(a.plane.dist, b.plane.dist) &&
           a.startsolid == b.startsolid && a.allsolid == b.allsolid && a.startsupercontents == b.startsupercontents &&
           a.hitsupercontents == b.hitsupercontents && a.hitz3surfaceflags == b.hitz3surfaceflags &&
           a.hittexture == b.hittexture && same(a.startdepth, b.startdepth);
}

// Lines across the hierarchy's box: its diagonals, and along each axis
// through its centre and along its edges.
void FuzzMaps_TraceLines(model_t *mod, const bih_t *bih)
{
    // A shallow copy: it shares the node and leaf arrays with the original, and only its own
    // pointers to the line layout are cleared, so the second trace has just the walk nodes to go
    // by.
    bih_t plain = *bih;
    plain.linenodes = nullptr;
    plain.lineleafs = nullptr;
    plain.walkcorners = nullptr;
    const float *lo = bih->mins, *hi = bih->maxs;
    const float centre[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    for (int i = 0; i < 11; i++) {
        float start[3], end[3];
        for (int k = 0; k < 3; k++) {
            if (i < 8) {
                // Bit k of i picks the side on axis k. For i = 5, binary 101, the line starts at
                // high x, low y, high z and ends at low x, high y, low z.
                start[k] = i & (1 << k) ? hi[k] : lo[k];
                end[k] = i & (1 << k) ? lo[k] : hi[k];
            } else {
                const int axis = i - 8;
                // The line starts one unit before the box and ends one unit past it. For i = 8 it
                // runs along x with y at the centre and z at the low side.
                start[k] = k == axis ? lo[k] - 1 : (k == (axis + 1) % 3 ? centre[k] : lo[k]);
                end[k] = k == axis ? hi[k] + 1 : start[k];
            }
        }
        trace_t layout, nodes;
        Mod_BIH_TraceLineTree(mod, nullptr, nullptr, &layout, start, end, SUPERCONTENTS_SOLID, 0, 0, bih);
        Mod_BIH_TraceLineTree(mod, nullptr, nullptr, &nodes, start, end, SUPERCONTENTS_SOLID, 0, 0, &plain);
        FUZZ_CHECK(FuzzMaps_SameTrace(layout, nodes));
        // The negated comparison fails only on a fraction above 1; a NaN gets through, as it
        // compares false.
        FUZZ_CHECK(!(layout.fraction > 1));
    }
}

} // namespace

// Expects a model that loaded. Hierarchies without nodes or marked with an error are passed over,
// so a map may end up with no trace at all.
void FuzzMaps_TraceHierarchies(model_t *mod)
{
    for (const bih_t *bih : {&mod->collision_bih, &mod->render_bih})
        if (bih->numnodes > 0 && !bih->error)
            FuzzMaps_TraceLines(mod, bih);
    const bih_t &bih = mod->collision_bih;
    if (bih.numnodes == 0 || bih.error)
        return;
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    trace_t trace;
    // Sweeps a box 32 by 32 by 56 units from the low corner of the collision hierarchy to its high
    // corner.
    Mod_BIH_TraceBox(mod, nullptr, nullptr, &trace, bih.mins, mins, maxs, bih.maxs, SUPERCONTENTS_SOLID, 0, 0);
    FUZZ_CHECK(!(trace.fraction > 1));
}

model_t *FuzzMaps_Model()
{
    // The static's initialiser runs on the first call alone, so all inputs share one engine start
    // and one record.
    static model_t *const mod = FuzzMaps_Start();
    return mod;
}

bool FuzzMaps_Load(mod_loader_t loader, const std::uint8_t *data, std::size_t size)
{
    model_t *mod = FuzzMaps_Model();
    // After a refusal the caller does not unload, so whatever the loader had built before it threw
    // is still on the record and is cleared here, before the next pool is made.
    Mod_UnloadModel(mod);
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    loadmodel = mod;
    const auto bytes = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(bytes.get(), data, size);
    // Taken before the loader runs, as the mark for the check below.
    const std::size_t tempsize = temp_pool->totalsize;
    bool refused = false;
    try {
        loader(mod, bytes.get(), bytes.get() + size);
    } catch (const host_error_t &) {
        refused = true;                    // the frame's abort point, here the harness
    }
    // Checked on both paths: a loader that throws while still holding temporary memory fails here,
    // as does one that returns without freeing it.
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    return !refused;
}

void FuzzMaps_Unload()
{
    // Empties the record but keeps it in the cache for the next load; loadmodel is cleared so that
    // nothing goes on working on the unloaded model.
    Mod_UnloadModel(FuzzMaps_Model());
    loadmodel = nullptr;
}
