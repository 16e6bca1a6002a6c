// physics_bench.cpp - the rigid-body bridge's whole frame for 200 boxes on a
// triangle-mesh floor, beside the bare ODE work of the same scene
// (dSpaceCollide with a plain contact callback, then dWorldQuickStep), and
// the bridge's share of the frame.
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "world/collision.h"
#include "world/world.h"
#include "world/world_physics.h"
#include "world/world_physics_local.h"


#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

constexpr int BENCH_BOXES = 200;
constexpr int BENCH_FLOORCELLS = 32;       // 2048 floor triangles
constexpr float BENCH_FLOORHALF = 512;
constexpr double BENCH_FRAMETIME = 1.0 / 60;

// A VM record of the bridge's own: every engine-known field gets three cells,
// so that the bridge reads real cells; it is neither the server's nor the
// client's VM, so it gets no touch calls or relinking.
struct bench_scene_t {
    prvm_prog_t prog;
    std::vector<prvm_edict_t> edicts;
    std::vector<prvm_edict_animprivate_t> privs;
    std::vector<prvm_cell_t> fields;
    model_t floor;
    texture_t floortexture;
};

float *Bench_Field(bench_scene_t &s, int n, prvm_knownfield_t field)
{
    return &PRVM_EdictField(&s.prog, &s.edicts[std::size_t(n)], field)->f;
}

void Bench_BuildFloor(bench_scene_t &s)
{
    Mod_Mesh_Create(&s.floor, "bench-floor");
    std::snprintf(s.floortexture.name, sizeof(s.floortexture.name), "floor");
    s.floortexture.supercontents = SUPERCONTENTS_SOLID;
    model_surface_t *surf = Mod_Mesh_AddSurface(&s.floor, &s.floortexture);
    const float cell = 2 * BENCH_FLOORHALF / BENCH_FLOORCELLS;
    auto corner = [&](int i, int j) {
        return Mod_Mesh_IndexForVertex(&s.floor, surf, -BENCH_FLOORHALF + cell * float(i),
                                       -BENCH_FLOORHALF + cell * float(j), 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
    };
    for (int i = 0; i < BENCH_FLOORCELLS; i++)
        for (int j = 0; j < BENCH_FLOORCELLS; j++) {
            const int a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1), d = corner(i, j + 1);
            Mod_Mesh_AddTriangle(&s.floor, surf, a, c, b);     // clockwise from above: the front
            Mod_Mesh_AddTriangle(&s.floor, surf, a, d, c);
        }
    Mod_Mesh_Finalize(&s.floor);
    s.floor.nummodelsurfaces = s.floor.num_surfaces;
    sv.models[1] = &s.floor;
}

// The floor as entity 0 and 200 boxes in a 20 x 10 grid above it, in the server world.
bench_scene_t *Bench_Scene()
{
    // Earlier benchmarks of the run may have started memory and commands already.
    if (!zone_pool)
        Memory_Init();
    if (!cmd_text.data)
        Cmd_Init();
    World_Physics_Init();
    Cvar_SetValueQuick(&physics_ode, 1);
    auto *s = new bench_scene_t;
    const int count = BENCH_BOXES + 1;
    PRVM_Prog_Init(&s->prog);
    s->prog.name = "bench";
    s->prog.progs_mempool = Mem_AllocPool("bench", 0, nullptr);
    s->prog.entity_fields = 3 * PRVM_FIELD_COUNT;
    for (int f = 0; f < PRVM_FIELD_COUNT; f++)
        s->prog.fieldoffsets[f] = 3 * f;
    s->edicts.resize(count);
    s->privs.resize(count);
    s->fields.resize(std::size_t(count) * std::size_t(s->prog.entity_fields));
    for (int n = 0; n < count; n++) {
        s->edicts[std::size_t(n)].priv = &s->privs[std::size_t(n)].head;
        s->edicts[std::size_t(n)].fields = s->fields.data() + std::size_t(n) * std::size_t(s->prog.entity_fields);
    }
    s->prog.edicts = s->edicts.data();
    s->prog.num_edicts = s->prog.entity_capacity = count;
    s->prog.edict_private_size = int(sizeof(prvm_edict_animprivate_t));
    Bench_BuildFloor(*s);
    *Bench_Field(*s, 0, PRVM_FIELD_solid) = 4;
    *Bench_Field(*s, 0, PRVM_FIELD_modelindex) = 1;
    for (int n = 1; n < count; n++) {
        *Bench_Field(*s, n, PRVM_FIELD_movetype) = MOVETYPE_PHYSICS;
        *Bench_Field(*s, n, PRVM_FIELD_solid) = 32;
        float *origin = Bench_Field(*s, n, PRVM_FIELD_origin), *mins = Bench_Field(*s, n, PRVM_FIELD_mins);
        float *maxs = Bench_Field(*s, n, PRVM_FIELD_maxs);
        origin[0] = float((n - 1) % 20) * 20 - 190;
        origin[1] = float((n - 1) / 20) * 20 - 90;
        origin[2] = 12 + float(n % 3) * 4;
        for (int k = 0; k < 3; k++)
            mins[k] = -8, maxs[k] = 8;
    }
    const float worldmins[3] = {-4096, -4096, -4096}, worldmaxs[3] = {4096, 4096, 4096};
    World_SetSize(&sv.world, "bench", worldmins, worldmaxs, &s->prog);
    World_Physics_Start(&sv.world);
    return s;
}

// The bare library's contact pass: up to 16 contacts per pair with one fixed surface.
void Bench_BareNearCallback(void *data, dGeomID o1, dGeomID o2)
{
    const world_physics_t &phys = *static_cast<const world_physics_t *>(data);
    dBodyID b1 = dGeomGetBody(o1), b2 = dGeomGetBody(o2);
    if (!(b1 && dBodyIsEnabled(b1)) && !(b2 && dBodyIsEnabled(b2)))
        return;
    dContact contacts[16];
    const int count = dCollide(o1, o2, 16, &contacts[0].geom, sizeof(dContact));
    for (int i = 0; i < count; i++) {
        contacts[i].surface = {};
        contacts[i].surface.mode = dContactApprox1 | dContactSoftERP | dContactSoftCFM;
        contacts[i].surface.mu = 1;
        contacts[i].surface.soft_erp = 0.96;
        dJointAttach(dJointCreateContact(phys.ode_world, phys.ode_contactgroup, &contacts[i]), b1, b2);
    }
}

void BM_PhysicsFrameBesideBareODE(benchmark::State &state)
{
    static bench_scene_t *const scene = Bench_Scene();
    world_physics_t &phys = sv.world.physics;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::micro> bridgetime{}, baretime{};
    for (auto _ : state) {
        // Awake bodies keep the scene busy: autodisable would otherwise idle it.
        for (int n = 1; n <= BENCH_BOXES; n++)
            if (dBodyID body = World_Physics_Edict(&scene->edicts[std::size_t(n)])->body)
                dBodyEnable(body);
        const auto start = clock::now();
        World_Physics_Frame(&sv.world, BENCH_FRAMETIME, 800);
        const auto middle = clock::now();
        dSpaceCollide(phys.ode_space, &phys, Bench_BareNearCallback);
        dWorldQuickStep(phys.ode_world, BENCH_FRAMETIME);
        dJointGroupEmpty(phys.ode_contactgroup);
        const auto end = clock::now();
        bridgetime += middle - start;
        baretime += end - middle;
    }
    const double runs = double(state.iterations());
    state.counters["bridge_frame_us"] = bridgetime.count() / runs;
    state.counters["bare_ode_us"] = baretime.count() / runs;
    state.counters["bridge_share"] = (bridgetime.count() - baretime.count()) / bridgetime.count();
    state.SetLabel("200 boxes on 2048 floor triangles");
}
BENCHMARK(BM_PhysicsFrameBesideBareODE)->Unit(benchmark::kMicrosecond);

} // namespace
