// The client program's stepping, ground, toss, trace and contents builtins
// against the server's on the physics room (steps, ramps, a ledge and
// liquids), with no network entities: the same entity in both worlds gives
// the same answers and ends in the same place.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "client/cl_collision.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/fs.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/svbuiltin_caller.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/world.h"

namespace {

// Box offsets from the origin, with the feet 24 below it. An entity standing on a surface
// therefore has its origin at the surface height plus 24: 24 on the floor at zero, 40 on the 16
// step. The origins and landing heights in the tests below follow from this.
constexpr float HULL_MINS[3] = {-16, -16, -24};
constexpr float HULL_MAXS[3] = {16, 16, 32};

// The server's program on the physics room and the client's program in a
// client whose world is the server's map.
class CLVMDifferential : public testing::Test {
protected:
    // Members are initialised in declaration order, so probe must stay above sv_prog, which copies
    // the program pointer out of it.
    svprobe_t probe{[](progs_assembler_t &p) { SVCall_Declare(p); }, Z1Map_PhysicsRoom()};
    prvm_prog_t *sv_prog = probe.prog;
    // Taken before the client program is loaded. SetUp loads into this same object and then checks
    // its loaded flag through this pointer.
    prvm_prog_t *cl_prog = CL_VM_Prog();

    void SetUp() override
    {
        ClientWorld_Start();
        ClientWorld_Connect(PROTOCOL_TOLVAVX);
        // The client borrows the server's model pointer instead of loading its own copy, so both
        // sides collide with one and the same map and a difference in answers comes from the code
        // around it.
        cl.worldmodel = sv.worldmodel;
        cl.model_precache[1] = sv.worldmodel;
        // The client's entity world gets its bounds from the shared map here, before a test links
        // its first entity through Mover.
        World_SetSize(&cl.world, "", sv.worldmodel->normalmins, sv.worldmodel->normalmaxs, nullptr);
        csprogsfixture_options_t options;
        // Declares the builtins from the client's slot table, the same table the tests hand to
        // svcaller_t, so that the numbers in the program and those used by the caller agree.
        options.declare = [](progs_assembler_t &p) { SVCall_Declare(p, clvm_builtin_slots); };
        const progs_file_t file = CSProgsFixture_Program(options);
        const std::filesystem::path path = std::filesystem::path(fs_writedir).parent_path() / "game" / "csprogs.dat";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file, so it is complete on disk before CL_VM_Init runs.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.bytes.data()), std::streamsize(file.bytes.size()));
        // The announced checksum and size are computed from the very bytes just written. If the
        // program is changed between the write and this call, the two no longer describe the same
        // file.
        CSProgsFixture_Announce(CSProgsFixture_CRC(file), int(file.bytes.size()));
        Capture_Printed([] { CL_VM_Init(); });
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // client program that did not load. TearDown still runs.
        ASSERT_EQ(cl_prog->loaded, 1);
    }
    void TearDown() override
    {
        // The client lets go of its program and then its models while probe is still alive,
        // because fixture members are destroyed only after TearDown returns. The borrowed world
        // model belongs to the server's side.
        Capture_Printed([] { CL_VM_Shutdown(); });
        ClientWorld_ForgetModels();
    }

    // The same player-sized entity in a VM's world.
    static prvm_edict_t *Mover(prvm_prog_t *prog, const float origin[3], int flags)
    {
        // The caller owns the returned entity and frees it in the same program. Box, solidity and
        // flags are filled in before the link at the end, so the link sees the finished entity.
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        for (int k = 0; k < 3; ++k) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f = origin[k];
            PRVM_EdictField(prog, ent, PRVM_FIELD_mins)[k].f = HULL_MINS[k];
            PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)[k].f = HULL_MAXS[k];
        }
        PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = SOLID_SLIDEBOX;
        PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f = float(flags);
        // Each VM links into its own world. Any program other than the client's is taken to be the
        // server's.
        if (prog == CL_VM_Prog())
            CL_LinkEdict(ent);
        else
            SV_LinkEdict(ent);
        return ent;
    }

    // What a call left: its result, the entity's origin and flags, the trace globals.
    static std::string State(prvm_prog_t *prog, const svcaller_t &vm, prvm_edict_t *ent)
    {
        // Three decimals hide float noise: 24.0001 and 24.0004 both print as 24.000. The
        // comparison is still on text, so a pair on either side of a rounding edge differs, and so
        // do 0.000 and -0.000.
        const auto v = [&](const prvm_cell_t *c) {
            char text[96];
            std::snprintf(text, sizeof(text), "%.3f %.3f %.3f", double(c[0].f), double(c[1].f), double(c[2].f));
            return std::string(text);
        };
        // Must be called before the entity is freed, since origin and flags are read from it. The
        // trace globals are read whether or not the builtin wrote them, so both sides need to have
        // made the same calls beforehand.
        return "result " + std::to_string(vm.ReturnFloat()) + " origin " +
               v(PRVM_EdictField(prog, ent, PRVM_FIELD_origin)) + " flags " +
               std::to_string(int(PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f)) + " endpos " +
               v(PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos)) + " fraction " +
               std::to_string(PRVM_GlobalField(prog, PRVM_GLOBAL_trace_fraction)->f);
    }
};

struct differential_case_t {
    const char *name;
    float origin[3];
    int flags;
    const char *builtin;                   // without its VM prefix
    std::vector<svcall_arg_t> args;        // an entity argument of -1 names the mover
    float result;                          // what both answer; NaN: no result, the trace globals tell
};

TEST_F(CLVMDifferential, TheClientsWorldBuiltinsAnswerAsTheServers)
{
    // The walkmove arguments are yaw and distance. In the first case yaw 0 and distance 20 from x
    // 232 would carry the front face of the box from 232 + 16 = 248 to 268. A 0 from walkmove is a
    // refused move, and State then shows that both sides left the entity in the same place.
    const differential_case_t cases[] = {
        {"walk onto the 16 step", {232, 56, 24}, FL_ONGROUND, "walkmove", {SVCall_Float(0), SVCall_Float(20)}, 1},
        {"walk into the 24 step", {232, 312, 24}, FL_ONGROUND, "walkmove", {SVCall_Float(0), SVCall_Float(20)}, 0},
        {"walk off the ledge", {630, 64, 88}, FL_ONGROUND, "walkmove", {SVCall_Float(0), SVCall_Float(30)}, 0},
        {"walk up the ramp", {910, 56, 40}, FL_ONGROUND, "walkmove", {SVCall_Float(0), SVCall_Float(10)}, 1},
        {"swim in the water", {160, 860, 48}, FL_SWIM, "walkmove", {SVCall_Float(90), SVCall_Float(10)}, 1},
        {"swim out of the water", {160, 940, 48}, FL_SWIM, "walkmove", {SVCall_Float(90), SVCall_Float(40)}, 0},
        {"fly about", {500, 700, 200}, FL_FLY, "walkmove", {SVCall_Float(45), SVCall_Float(25)}, 1},
        {"drop to the floor", {150, 400, 100}, 0, "droptofloor", {}, 1},
        {"drop too far", {150, 400, 380}, 0, "droptofloor", {}, 0},
        {"bottom on the floor", {150, 400, 24}, 0, "checkbottom", {SVCall_Int(-1)}, 1},
        {"bottom over the ledge's edge", {645, 64, 88}, 0, "checkbottom", {SVCall_Int(-1)}, 0},
        {"bottom half on the 16 step", {256, 56, 40}, 0, "checkbottom", {SVCall_Int(-1)}, 1},
        {"contents of water", {100, 800, 20}, 0, "pointcontents", {SVCall_Vector(100, 800, 20)}, -3},
        {"contents of slime", {400, 800, 20}, 0, "pointcontents", {SVCall_Vector(400, 800, 20)}, -4},
        {"contents of lava", {600, 800, 20}, 0, "pointcontents", {SVCall_Vector(600, 800, 20)}, -5},
        {"contents of the pillar", {450, 500, 20}, 0, "pointcontents", {SVCall_Vector(450, 500, 20)}, -2},
        {"contents of the air", {150, 400, 200}, 0, "pointcontents", {SVCall_Vector(150, 400, 200)}, -1},
        {"box into the pillar", {300, 512, 40}, 0, "tracebox",
         {SVCall_Vector(300, 512, 40), SVCall_Vector(-16, -16, -24), SVCall_Vector(16, 16, 32),
          SVCall_Vector(600, 512, 40), SVCall_Float(0), SVCall_Int(-1)}, std::nanf("")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string states[2];
        // Side 0 is the server and serves as the reference, side 1 is the client.
        for (int side = 0; side < 2; ++side) {
            prvm_prog_t *prog = side ? cl_prog : sv_prog;
            const auto table = side ? clvm_builtin_slots : svvm_builtin_slots;
            svcaller_t vm(prog, table);
            prvm_edict_t *ent = Mover(prog, c.origin, c.flags);
            // walkmove and droptofloor get no entity argument in the table, so they find the mover
            // through self.
            PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
            // A copy, because the entity number put in below belongs to one VM and the other side
            // needs the -1 marker intact. The marker is matched on the integer bits: a float -1 is
            // 0xBF800000 and is not mistaken for it.
            std::vector<svcall_arg_t> args = c.args;
            for (svcall_arg_t &a : args)
                if (a.cells[0].i == -1)
                    a = SVCall_Int(PRVM_NUM_FOR_EDICT(prog, ent));
            const std::string name = std::string(side ? "VM_CL_" : "VM_SV_") + c.builtin;
            vm.Call(name.c_str(), args);
            // NaN never equals itself, so it has to be detected with isnan. For such a case a
            // fraction below 1 shows that the trace hit something before its end.
            if (!std::isnan(c.result))
                EXPECT_EQ(vm.ReturnFloat(), c.result) << name;
            else
                EXPECT_LT(PRVM_GlobalField(prog, PRVM_GLOBAL_trace_fraction)->f, 1) << name;
            states[side] = State(prog, vm, ent);
            // Freed after each side, so that a solid box left behind cannot stand in the way of a
            // later case.
            PRVM_ED_Free(prog, ent);
        }
        EXPECT_EQ(states[1], states[0]);
    }
}

// Without gravity a toss is a straight line in both; with it, the server
// takes half the step's gravity before each trace and half after where the
// client takes all before, so they land on the same floor a little apart.
TEST_F(CLVMDifferential, TossesLandAsTheServersDo)
{
    const float origin[3] = {100, 400, 100};
    for (float gravity : {0.0f, 800.0f}) {
        SCOPED_TRACE(gravity);
        // The two sides read gravity from different places, the server from its cvar and the
        // client from its movement variables, so both are set on each pass.
        Cvar_SetValueQuick(&sv_gravity, gravity);
        cl.movevars_gravity = gravity;
        float ends[2][3];
        for (int side = 0; side < 2; ++side) {
            prvm_prog_t *prog = side ? cl_prog : sv_prog;
            svcaller_t vm(prog, side ? clvm_builtin_slots : svvm_builtin_slots);
            prvm_edict_t *ent = Mover(prog, origin, 0);
            PRVM_EdictField(prog, ent, PRVM_FIELD_velocity)[0].f = 300;
            // Without gravity the toss needs a downward speed to reach the floor: 76 units at 50 a
            // second take 1.52 seconds. With gravity 800 it rises at 200 first and lands after
            // about 0.75 seconds, near x 326.
            PRVM_EdictField(prog, ent, PRVM_FIELD_velocity)[2].f = gravity ? 200 : -50;
            vm.Call(side ? "VM_CL_tracetoss" : "VM_SV_tracetoss",
                    {SVCall_Int(PRVM_NUM_FOR_EDICT(prog, ent)), SVCall_Int(0)});
            for (int k = 0; k < 3; ++k)
                ends[side][k] = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos)[k].f;
            // The toss is only a prediction. It reports through the trace globals and must leave
            // the entity at its starting height.
            EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[2].f, 100) << "left where it was";
            PRVM_ED_Free(prog, ent);
        }
        EXPECT_NEAR(ends[1][2], 24, 0.05f) << "on the floor";
        EXPECT_NEAR(ends[0][2], ends[1][2], 0.05f);
        // A tolerance of zero demands exact equality for the straight line. With gravity, 16 units
        // at 300 a second allow the landings to be about 0.053 seconds apart.
        EXPECT_NEAR(ends[0][0], ends[1][0], gravity ? 16.0f : 0.0f);
    }
    Cvar_SetValueQuick(&sv_gravity, 800);
}

} // namespace

namespace {

// The surface queries of a posed, moved and turned skeletal model answer for
// a client program entity as for a server entity of the same placement.
TEST_F(CLVMDifferential, SurfaceQueriesOfAProgramEntityAnswerAsTheServers)
{
    const int rig = svprobe_t::Precache("models/rig.hrn", SkelFixture_HARNEST({.copies = 2}).bytes);
    // The model goes into the client's table at the server's index, so one modelindex value means
    // the same model to both programs.
    cl.model_precache[rig] = SV_GetModelByIndex(rig);
    ASSERT_NE(cl.model_precache[rig], nullptr);
    prvm_edict_t *ents[2];
    for (int side = 0; side < 2; ++side) {
        prvm_prog_t *prog = side ? cl_prog : sv_prog;
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        // Both clocks must agree, since frame1time below is set 0.10001 seconds before this time
        // and the pose depends on that age.
        if (side)
            cl.time = sv.time;
        prvm_edict_t *ent = ents[side] = PRVM_ED_Alloc(prog);
        // Returns a pointer to the first float of a field, so vector fields can be indexed and
        // scalars dereferenced.
        const auto f = [&](prvm_knownfield_t field) { return &PRVM_EdictField(prog, ent, field)->f; };
        *f(PRVM_FIELD_modelindex) = float(rig);
        *f(PRVM_FIELD_frame) = 1;
        *f(PRVM_FIELD_frame1time) = float(sv.time) - 0.10001f;
        // All three angles are nonzero and the origin is off centre, so a swapped axis or a wrong
        // sign in one side's transform would move the points.
        const float origin[3] = {40, -70, 12}, angles[3] = {25, 130, -15};
        for (int k = 0; k < 3; ++k) {
            f(PRVM_FIELD_origin)[k] = origin[k];
            f(PRVM_FIELD_angles)[k] = angles[k];
        }
        *f(PRVM_FIELD_scale) = 1.5f;
    }
    // Puts the side's own entity number in front of the remaining arguments, as the two VMs may
    // number their entities differently. It returns three floats; callers of a builtin with a
    // single number use only the first.
    const auto answer = [&](int side, const char *name, const std::vector<svcall_arg_t> &rest) {
        prvm_prog_t *prog = side ? cl_prog : sv_prog;
        svcaller_t vm(prog, side ? clvm_builtin_slots : svvm_builtin_slots);
        std::vector<svcall_arg_t> args = {SVCall_Int(PRVM_NUM_FOR_EDICT(prog, ents[side]))};
        args.insert(args.end(), rest.begin(), rest.end());
        vm.Call(name, args);
        float out[3];
        vm.ReturnVector(out);
        return std::vector<float>(out, out + 3);
    };
    svcaller_t probevm(cl_prog, clvm_builtin_slots);
    probevm.Call("VM_getsurfacenumpoints", {SVCall_Int(PRVM_NUM_FOR_EDICT(cl_prog, ents[1])), SVCall_Float(0)});
    const int points = int(probevm.ReturnFloat());
    // With no points the loop below would run zero times and pass without comparing anything.
    ASSERT_GT(points, 0) << "the client entity's model is found";
    for (int v = 0; v < points; ++v) {
        SCOPED_TRACE(v);
        const std::vector<svcall_arg_t> rest = {SVCall_Float(0), SVCall_Float(float(v))};
        const std::vector<float> server = answer(0, "VM_getsurfacepoint", rest);
        const std::vector<float> client = answer(1, "VM_getsurfacepoint", rest);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(client[k], server[k], 1e-4f);
    }
    // The first point is the entity's own origin, the others lie away from it. The nearest surface
    // is an index and must match exactly, while the clipped points may differ by a thousandth.
    for (const auto &p : {std::vector<float>{40, -70, 12}, {100, 0, 50}, {-30, -120, 0}}) {
        const std::vector<svcall_arg_t> rest = {SVCall_Vector(p[0], p[1], p[2])};
        EXPECT_EQ(answer(1, "VM_getsurfacenearpoint", rest)[0], answer(0, "VM_getsurfacenearpoint", rest)[0]);
        const std::vector<svcall_arg_t> clip = {SVCall_Float(0), SVCall_Vector(p[0], p[1], p[2])};
        const std::vector<float> server = answer(0, "VM_te_getsurfaceclippedpoint", clip);
        const std::vector<float> client = answer(1, "VM_te_getsurfaceclippedpoint", clip);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(client[k], server[k], 1e-3f);
    }
}

} // namespace

namespace {

// On a real map, hostile places and vectors reach the client's traces and
// visibility: each call answers or ends the game, and the VM stays sound.
TEST_F(CLVMDifferential, HostileVectorsOnTheMapAnswerOrEndTheGame)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The first three are not finite. 1e30 is finite, but its square overflows a float to
    // infinity, so it reaches the same trouble later, in length calculations. -1 is an ordinary
    // coordinate but an odd radius or distance.
    const float values[] = {std::nanf(""), inf, -inf, 1e30f, -1e30f, -1};
    const char *const builtins[] = {"VM_CL_pointcontents", "VM_CL_checkbottom", "VM_CL_walkmove", "VM_CL_droptofloor",
                                    "VM_CL_tracetoss", "VM_CL_checkpvs", "VM_CL_findradius", "VM_CL_getlight",
                                    "VM_CL_tracebox", "VM_CL_setorigin", "VM_CL_setsize"};
    int answers = 0, errors = 0;
    // All 66 calls run on one loaded client program, so damage left by one call can surface in a
    // later one.
    for (float value : values) {
        for (const char *builtin : builtins) {
            SCOPED_TRACE(std::string(builtin) + " " + std::to_string(value));
            svcaller_t vm(cl_prog, clvm_builtin_slots);
            // The test captures stdout itself around the call, and googletest allows only one
            // stdout capture at a time.
            vm.capture = false;
            const float origin[3] = {value, 100, value};
            // Linking happens outside the try block, so a host error raised by merely placing the
            // entity at a hostile origin would fail the test.
            prvm_edict_t *ent = Mover(cl_prog, origin, FL_ONGROUND);
            const int n = PRVM_NUM_FOR_EDICT(cl_prog, ent);
            PRVM_GlobalField(cl_prog, PRVM_GLOBAL_self)->i = n;
            const svcall_arg_t v = SVCall_Vector(value, value, value);
            const std::string name = builtin;
            // Arguments follow each builtin's own signature. The last branch serves pointcontents
            // and getlight, which get the lone vector.
            std::vector<svcall_arg_t> args;
            if (name == "VM_CL_checkbottom" || name == "VM_CL_droptofloor")
                args = {SVCall_Int(n)};
            else if (name == "VM_CL_walkmove" || name == "VM_CL_findradius")
                args = name == "VM_CL_walkmove" ? std::vector{SVCall_Float(value), SVCall_Float(value), SVCall_Float(1)}
                                                : std::vector{v, SVCall_Float(value)};
            else if (name == "VM_CL_tracetoss")
                args = {SVCall_Int(n), SVCall_Int(0)};
            else if (name == "VM_CL_checkpvs")
                args = {v, SVCall_Int(n)};
            else if (name == "VM_CL_tracebox")
                args = {v, v, v, v, SVCall_Float(value), SVCall_Int(n)};
            else if (name == "VM_CL_setorigin")
                args = {SVCall_Int(n), v};
            else if (name == "VM_CL_setsize")
                args = {SVCall_Int(n), v, v};
            else
                args = {v};
            testing::internal::CaptureStdout();
            try {
                vm.Call(builtin, args);
                ++answers;
            } catch (const host_error_t &) {
                ++errors;
            }
            // Reached after an answer and after a host error alike, so every capture is ended
            // before the next one starts.
            testing::internal::GetCapturedStdout();
            // A call cut short by an exception must also have unwound the VM's call stack.
            EXPECT_EQ(cl_prog->call_depth, 0);
            // Guards against a second free when the entity was already released during the call.
            if (!ent->priv->free)
                PRVM_ED_Free(cl_prog, ent);
        }
    }
    // Single outcomes are not pinned down, but both kinds must occur; otherwise the calls would
    // all have been refused or all let through.
    EXPECT_GT(answers, 0);
    EXPECT_GT(errors, 0) << "non-finite trace vectors end the game";
}

} // namespace
