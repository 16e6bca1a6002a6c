// clvm_bench.cpp - the client program's skeleton and text builtins beside the
// engine code they bridge to: skel_build of a 64-bone model blending four
// frames beside Mod_Skeletal_BuildTransforms of the same blend, and
// drawstring of a 160-character line beside DrawQ_String of the same text on
// Mesa's llvmpipe.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/zone.h"
#include "draw_console_fixture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "gfx/draw.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "render/r_main_cvars.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_draw.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_skel.h"

namespace {

// Measures what calling an engine feature through the program VM adds to calling it directly. Both
// benchmarks load the same tiny assembled program, write the arguments into the VM's parameter
// cells, and call the builtin as a C++ function, so no bytecode runs. Each then does the
// equivalent engine call the same number of times and reports the ratio. The skeleton half uses a
// generated rig reached through a small table of host callbacks; the text half draws with a
// headless GL context and waits for the drawing to complete.
constexpr int BENCH_SKEL_BONES = 64;
constexpr int BENCH_SKEL_FRAMES = 4;
constexpr int BENCH_TEXT_LENGTH = 160;

// Owns the arrays that the model's raw pointers refer to. They point into these vectors, so the
// rig has to stay in place and the vectors must not grow once it is built.
struct benchrig_t {
    std::vector<model_bone_t> bones = std::vector<model_bone_t>(BENCH_SKEL_BONES);
    std::vector<short> poses;
    std::vector<float> baseinverse;
    model_t model = {};
};

// A chain-and-branch rig of 64 bones in four poses, without frame groups;
// the inverse base pose the skinning transforms need.
void Bench_MakeRig(benchrig_t *r)
{
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> unit(-1, 1);
    // Each parent has a lower index than its child, so a single pass in index order finds every
    // parent already computed. Bone 0 is the root, and bone 1 can only hang on it.
    for (int i = 0; i < BENCH_SKEL_BONES; i++)
        r->bones[std::size_t(i)].parent = i == 0 ? -1 : int(rng() % unsigned(i));
    for (int i = 0; i < BENCH_SKEL_FRAMES * BENCH_SKEL_BONES; i++) {
        const float q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
        // Scales the quaternion to length 32767, so each component fits a short: (0.5, 0.5, 0.5,
        // 0.5) has length 1 and is stored as four times 16383.
        const float n = 32767 / std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Seven shorts per bone and pose, three for position and four for rotation, with all 64
        // bones of one pose before the next. Positions of 0 to 199 become at most about 3.1 units
        // after the 1/64 scale set below.
        r->poses.insert(r->poses.end(), {short(rng() % 200), short(rng() % 200), short(rng() % 200),
                                         short(q[0] * n), short(q[1] * n), short(q[2] * n), short(q[3] * n)});
    }
    // Twelve floats per bone, a 3 by 4 matrix in rows: no rotation, with a random offset in the
    // last column.
    for (int i = 0; i < BENCH_SKEL_BONES; i++)
        r->baseinverse.insert(r->baseinverse.end(), {1, 0, 0, unit(rng), 0, 1, 0, unit(rng), 0, 0, 1, unit(rng)});
    // Pointers are taken only now that the vectors have reached their final size.
    model_t &m = r->model;
    m.data_baseposeinverse = r->baseinverse.data();
    m.num_bones = BENCH_SKEL_BONES;
    m.data_bones = r->bones.data();
    m.num_poses = m.numframes = BENCH_SKEL_FRAMES;
    m.data_poses7s = r->poses.data();
    m.num_posescale = 1.0f / 64;
}

// Does not own the rig. The host callbacks are plain functions, so the current rig has to be found
// through a global, set before the first builtin call and cleared before the rig is destroyed.
benchrig_t *bench_rig = nullptr;
// Only index 1 names a model, matching the value the benchmark passes as its model argument.
const model_t *Bench_RigByIndex(int index) { return index == 1 ? &bench_rig->model : nullptr; }
// A fixed clock, so every round builds the same pose.
double Bench_Time() { return 10; }
mempool_t *Bench_Pool(prvm_prog_t *prog) { return prog->progs_mempool; }

// Only what skel_create and skel_build reach.
constexpr vm_skelhost_t bench_skelhost = {
    .prefix = "CL",
    .model_by_index = Bench_RigByIndex,
    .model_of = nullptr,
    .time = Bench_Time,
    .skeleton_pool = Bench_Pool,
    .update_animation = nullptr,
    .frameblend = nullptr,
    .tag_matrix = nullptr,
    .taginfo_needs_bones = false,
};

// The VM's commands once per run, whichever benchmark comes first.
void Bench_InitVM()
{
    // Shared by both benchmarks in the process, so the second one to run skips the initialisation.
    static bool done = false;
    if (!done)
        PRVM_Init();
    done = true;
}

// A program with the frame-group fields and the text globals, loaded into the record.
void Bench_LoadProgram(prvm_prog_t *prog)
{
    progs_assembler_t p;
    for (const char *name : {"frame", "frame1time", "frame2", "frame2time", "frame3", "frame3time", "frame4",
                             "frame4time", "lerpfrac", "lerpfrac3", "lerpfrac4"})
        p.field(name, ev_float);
    p.global("drawfont", ev_float);
    p.global("drawfontscale", ev_vector);
    const int main_function = p.function("main", {}, {}, {progs_asm_statement_t{}});
    VMFixture_Load(prog, p.build());
    // The builtins are called from outside the interpreter, which would otherwise set the running
    // function.
    prog->current_function = &prog->functions[main_function];
}

void BM_SkelBuildBesideBuildTransforms(benchmark::State &state)
{
    // Another benchmark in the same process may already have set up the memory pools.
    if (!zone_pool)
        Memory_Init();
    Cmd_Init();
    Bench_InitVM();
    benchrig_t rig;
    Bench_MakeRig(&rig);
    // Must precede the create call, which looks the model up by index through the callback.
    bench_rig = &rig;
    r_lerpmodels.integer = 1;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_CLIENTPROG];
    Bench_LoadProgram(prog);
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    // Three weights of 0.25 leave 0.25 for the first frame, which gives the same four equal shares
    // as the blend array handed to the engine call.
    const std::pair<prvm_knownfield_t, float> fields[] = {
        {PRVM_FIELD_frame, 0},     {PRVM_FIELD_frame2, 1},    {PRVM_FIELD_frame3, 2},
        {PRVM_FIELD_frame4, 3},    {PRVM_FIELD_lerpfrac, 0.25f}, {PRVM_FIELD_lerpfrac3, 0.25f},
        {PRVM_FIELD_lerpfrac4, 0.25f},
    };
    for (const auto &[field, value] : fields)
        PRVM_EdictField(prog, ent, field)->f = value;
    // Calling convention for a builtin: arguments go into the parameter cells, argc says how many
    // count, and the result is read from the return cell.
    VM_Parm(prog, 0)->f = 1;
    prog->argc = 1;
    VM_Skel_Create(prog, bench_skelhost);
    // Read at once, since the return cell is shared by all builtins.
    const float skeleton = VM_Return(prog)->f;
    const frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.25f}, {1, 0.25f}, {2, 0.25f}, {3, 0.25f}};
    // Twelve floats per bone again, 768 in each array.
    std::vector<float> absolute(12 * BENCH_SKEL_BONES), relative(12 * BENCH_SKEL_BONES);
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> builtin{}, peer{};
    constexpr int rounds = 100;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < rounds; i++) {
            // The arguments are written afresh inside the timed loop, so the cost of passing them
            // counts towards the builtin.
            VM_Parm(prog, 0)->f = skeleton;
            VM_Parm(prog, 1)->i = PRVM_NUM_FOR_EDICT(prog, ent);
            VM_Parm(prog, 2)->f = 1;
            // A retained fraction of 0 keeps nothing of the previous pose, so each round does the
            // same work. The bone range is counted from 1 and includes both ends, so 1 to 64
            // covers the whole rig.
            VM_Parm(prog, 3)->f = 0;
            VM_Parm(prog, 4)->f = 1;
            VM_Parm(prog, 5)->f = BENCH_SKEL_BONES;
            prog->argc = 6;
            VM_Skel_Build(prog, bench_skelhost);
        }
        const auto t1 = clock::now();
        for (int i = 0; i < rounds; i++)
            Mod_Skeletal_BuildTransforms(&rig.model, blend, nullptr, absolute.data(), relative.data());
        const auto t2 = clock::now();
        // Keeps the compiler from dropping the engine call's results as unused.
        benchmark::DoNotOptimize(absolute.data());
        builtin += t1 - t0;
        peer += t2 - t1;
    }
    const double bones = double(state.iterations()) * rounds * BENCH_SKEL_BONES;
    state.counters["skel_build_bones_per_s"] = bones / builtin.count();
    state.counters["buildtransforms_bones_per_s"] = bones / peer.count();
    state.counters["skel_build_to_buildtransforms"] = builtin.count() / peer.count();
    PRVM_Prog_Reset(prog);
    Mod_Skeletal_FreeScratch();
    // The rig is a local, so the global must not outlive it.
    bench_rig = nullptr;
}
BENCHMARK(BM_SkelBuildBesideBuildTransforms)->Unit(benchmark::kMillisecond);

void BM_DrawStringBesideDrawQString(benchmark::State &state)
{
    benchdraw_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    Bench_InitVM();
    // Without the renderer's variables r_draw2d reads 0: both sides draw for real.
    const int force = draw2dforce;
    draw2dforce = 1;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_MENUPROG];
    Bench_LoadProgram(prog);
    std::string text;
    // Runs through A to Z six times and ends with A to D, 160 characters in all.
    for (int i = 0; i < BENCH_TEXT_LENGTH; i++)
        text.push_back(char('A' + i % 26));
    const int handle = PRVM_SetEngineString(prog, text.c_str());
    // Fills in the same position, size, colour and flags as the direct call below. A vector
    // parameter takes three consecutive cells, so one pointer to its first cell reaches all of it.
    const auto setargs = [&] {
        float *pos = &VM_Parm(prog, 0)->f, *scale = &VM_Parm(prog, 2)->f, *rgb = &VM_Parm(prog, 3)->f;
        pos[0] = 0, pos[1] = 8, pos[2] = 0;
        VM_Parm(prog, 1)->i = handle;
        scale[0] = scale[1] = 8, scale[2] = 0;
        rgb[0] = rgb[1] = rgb[2] = 1;
        VM_Parm(prog, 4)->f = 1;
        VM_Parm(prog, 5)->f = 0;
        prog->argc = 6;
    };
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::micro> builtin{}, peer{};
    constexpr int rounds = 50;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < rounds; i++) {
            setargs();
            VM_drawstring(prog);
        }
        // Flushes the queued 2D drawing and then blocks until GL has completed it. Without both
        // steps, part of the builtin's rendering would be charged to the direct calls timed next.
        DrawQ_Finish();
        gl_entry.glFinish();
        const auto t1 = clock::now();
        for (int i = 0; i < rounds; i++)
            DrawQ_String(0, 8, text.c_str(), 0, 8, 8, 1, 1, 1, 1, 0, nullptr, true, &fonts[0]);
        DrawQ_Finish();
        gl_entry.glFinish();
        const auto t2 = clock::now();
        builtin += t1 - t0;
        peer += t2 - t1;
    }
    const double calls = double(state.iterations()) * rounds;
    // The durations are already in microseconds, so dividing by the 40 * 50 = 2,000 calls gives
    // the time of one string.
    state.counters["drawstring_us"] = builtin.count() / calls;
    state.counters["drawq_string_us"] = peer.count() / calls;
    state.counters["drawstring_to_drawq_string"] = builtin.count() / peer.count();
    PRVM_Prog_Reset(prog);
    draw2dforce = force;
}
BENCHMARK(BM_DrawStringBesideDrawQString)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace
