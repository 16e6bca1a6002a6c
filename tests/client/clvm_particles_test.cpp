// The client program's particle spawner: its theme slots and their limits,
// themes to and from the particle globals, single particles from a theme or
// the globals with their delays, and box particles with their flags.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "client/clvm_cmds_particles.h"
#include "client/csprogs.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "screen/cl_particles.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

namespace {

// Runs a client program that declares the particle globals, and calls the builtins directly with
// hand-filled parameters.
class CLParticleSpawner : public csprogsclient_t {
protected:
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        csprogsclient_t::SetUp();
        csprogsfixture_options_t options;
        // The tests read and write these globals through the program, so it has to declare them,
        // each with the right type: a vector needs three cells.
        options.declare = [](progs_assembler_t &p) {
            for (const char *name : {"particle_type", "particle_blendmode", "particle_tex", "particle_size",
                                     "particle_alpha", "particle_alphafade", "particle_delayspawn",
                                     "particles_alphamin", "particles_alphamax", "particles_fade"})
                p.global(name, ev_float);
            for (const char *name : {"particle_color1", "particles_colormin", "particles_colormax"})
                p.global(name, ev_vector);
        };
        Start(CSProgsFixture_Program(options));
        ASSERT_EQ(prog->loaded, 1);
        // A known clock for the delayed spawns, which are checked as absolute times: a delay of 2
        // must give 52.
        cl.time = 50;
    }
    // Passes one float per parameter and sets argc to their number, so an empty list tests the
    // builtin's behaviour without arguments. The return cell is read after any builtin, and its
    // value matters only where the caller checks it.
    float Call(prvm_builtin_t builtin, std::initializer_list<float> args) const
    {
        int n = 0;
        for (float a : args)
            VM_Parm(prog, n++)->f = a;
        prog->argc = n;
        builtin(prog);
        return VM_Return(prog)->f;
    }
    // Returns a reference into the program's globals, so a test can assign through it or step on
    // to the next cells of a vector.
    float &Global(prvm_knownglobal_t global) const { return PRVM_GlobalField(prog, global)->f; }
    // A negative theme leaves the argument out, and the particle then comes from the globals. The
    // second form puts two more values, a delay of 0.25 first, before the theme, which moves the
    // theme from parameter 2 to parameter 4.
    float Spawn(int theme, bool second) const
    {
        prvm_cell_t *o = VM_Parm(prog, 0), *v = VM_Parm(prog, 1);
        o[0].f = 1, o[1].f = 2, o[2].f = 3, v[0].f = 0, v[1].f = 0, v[2].f = 9;
        int argc = 2;
        if (second) {
            VM_Parm(prog, 2)->f = 0.25f, VM_Parm(prog, 3)->f = 7, argc = 4;
        }
        if (theme >= 0)
            VM_Parm(prog, argc++)->f = float(theme);
        prog->argc = argc;
        (second ? VM_CL_SpawnParticle2 : VM_CL_SpawnParticle)(prog);
        return VM_Return(prog)->f;
    }
};

TEST_F(CLParticleSpawner, ThemesKeepTheirSlotsAndDefaults)
{
    // Every call but the initialisation waits for it. The spawner lives for
    // the whole program, so a spawner of an earlier case may be there.
    EXPECT_EQ(Call(VM_CL_InitParticleSpawner, {1}), 1);
    // Although only 1 theme was asked for, three saves succeed before the fourth answers -1: with
    // theme 0 that makes four slots.
    EXPECT_EQ(Call(VM_CL_ParticleThemeSave, {}), 1);   // theme 0 is taken
    EXPECT_EQ(Call(VM_CL_ParticleThemeSave, {}), 2);
    EXPECT_EQ(Call(VM_CL_ParticleThemeSave, {}), 3);
    std::string printed = Capture_Printed([&] { EXPECT_EQ(Call(VM_CL_ParticleThemeSave, {}), -1); });
    EXPECT_NE(printed.find("no free theme slots, try initparticlespawner() with highter max_themes"),
              std::string::npos);
    printed = Capture_Printed([&] { Call(VM_CL_ParticleThemeFree, {0}); });
    EXPECT_NE(printed.find("VM_CL_ParticleThemeFree: bad theme number 0"), std::string::npos);
    // Opens a gap between the used slots 1 and 3. A second free of it must warn, and the next save
    // must fill it, which is why 2 is expected again.
    Call(VM_CL_ParticleThemeFree, {2});
    printed = Capture_Printed([&] { Call(VM_CL_ParticleThemeFree, {2}); });
    EXPECT_NE(printed.find("theme #2 already freed"), std::string::npos);
    EXPECT_EQ(Call(VM_CL_ParticleThemeSave, {}), 2);

    // Theme 0 into the globals: the defaults, alpha on the 0..1 scale, colours split.
    Call(VM_CL_ResetParticle, {});
    EXPECT_EQ(Global(PRVM_GLOBAL_particle_type), 2);
    EXPECT_EQ(Global(PRVM_GLOBAL_particle_tex), 63);
    EXPECT_EQ(Global(PRVM_GLOBAL_particle_alpha), 1);
    EXPECT_EQ(Global(PRVM_GLOBAL_particle_alphafade), 2);
    // The second cell of the colour vector, its green part.
    EXPECT_EQ((&Global(PRVM_GLOBAL_particle_color1))[1], 0x80);
    // A saved theme comes back as it was saved; an unknown one loads theme 0.
    Global(PRVM_GLOBAL_particle_size) = 6;
    Global(PRVM_GLOBAL_particle_alpha) = 0.5f;
    // With an argument the save overwrites that slot, here one already in use.
    Call(VM_CL_ParticleThemeSave, {3});
    // Puts the defaults back in between, so that the 6 and 0.5 checked below can only come from
    // theme 3.
    Call(VM_CL_ResetParticle, {});
    Call(VM_CL_ParticleTheme, {3});
    EXPECT_EQ(Global(PRVM_GLOBAL_particle_size), 6);
    EXPECT_EQ(Global(PRVM_GLOBAL_particle_alpha), 0.5f);
    // 4 is the first number past the last slot, and 1e30 does not fit an int. The size drops from
    // 6 to the default 2 with the first refused load.
    for (float bad : {4.0f, -1.0f, 1e30f}) {
        printed = Capture_Printed([&] { Call(VM_CL_ParticleTheme, {bad}); });
        EXPECT_NE(printed.find("bad theme number"), std::string::npos) << bad;
        EXPECT_EQ(Global(PRVM_GLOBAL_particle_size), 2) << bad;
    }
    // A request for 5000 is cut to 2048 slots, so saves run from 1 to 2047. That the first one
    // answers 1 again shows that the themes saved earlier are gone.
    EXPECT_EQ(Call(VM_CL_InitParticleSpawner, {5000}), 1);
    for (int i = 1; i < 2048; i++)
        ASSERT_EQ(Call(VM_CL_ParticleThemeSave, {}), float(i));
    printed = Capture_Printed([&] { EXPECT_EQ(Call(VM_CL_ParticleThemeSave, {}), -1); });
    // The line break straight after "slots" tells this message from the earlier one, which goes on
    // to suggest a higher maximum.
    EXPECT_NE(printed.find("no free theme slots\n"), std::string::npos) << printed;
}

TEST_F(CLParticleSpawner, ParticlesComeFromAThemeOrTheGlobals)
{
    Call(VM_CL_InitParticleSpawner, {});
    // Starts from the default theme, so only the size and delay set next differ from it.
    Call(VM_CL_ResetParticle, {});
    Global(PRVM_GLOBAL_particle_size) = 3;
    Global(PRVM_GLOBAL_particle_delayspawn) = 2;
    const int calls = cl_particle_new_calls;
    EXPECT_EQ(Spawn(-1, false), 1);
    EXPECT_EQ(cl_particle_new_calls, calls + 1);
    EXPECT_EQ(cl_particle_last_new.size, 3);
    // The global holds 1 and the particle 256: alpha is scaled by 256 between the two.
    EXPECT_EQ(cl_particle_last_new.alpha, 256);           // back on the theme scale
    EXPECT_EQ(cl_particle_last_new.origin[2], 3);
    EXPECT_EQ(cl_particle_last_new.velocity[2], 9);
    EXPECT_EQ(cl_particle_last_particle.delayedspawn, 52);
    // Theme 0 and themes past the slots are refused; a saved theme is used as stored.
    std::string printed = Capture_Printed([&] { EXPECT_EQ(Spawn(0, false), 0); });
    EXPECT_NE(printed.find("VM_CL_SpawnParticle: bad theme number 0"), std::string::npos);
    Global(PRVM_GLOBAL_particle_size) = 8;
    // The slot number is taken from the save instead of being assumed.
    const float theme = Call(VM_CL_ParticleThemeSave, {});
    EXPECT_EQ(Spawn(int(theme), false), 1);
    EXPECT_EQ(cl_particle_last_new.size, 8);
    // The second form answers 0 whether it spawned or not, its delay the argument's.
    EXPECT_EQ(Spawn(int(theme), true), 0);
    // Three spawns since the snapshot: from the globals, from the theme, and by the second form.
    // The refused theme 0 added none.
    EXPECT_EQ(cl_particle_new_calls, calls + 3);
    // 50 + 0.25. The globals still ask for a delay of 2, so 52 here would mean that the argument
    // was ignored.
    EXPECT_EQ(cl_particle_last_particle.delayedspawn, 50.25);
}

TEST_F(CLParticleSpawner, BoxParticlesTakeTheirFlags)
{
    Global(PRVM_GLOBAL_particles_alphamin) = 0.25f;
    Global(PRVM_GLOBAL_particles_alphamax) = 0.75f;
    Global(PRVM_GLOBAL_particles_fade) = 3;
    // Fills each vector parameter from 2 to 5 with its own number. The flags are always written to
    // parameter 7, but an argc of 7 leaves them out of the call.
    const auto box = [&](float effect, float flags, int argc) {
        for (int n = 2; n < 6; n++)
            for (int k = 0; k < 3; k++)
                VM_Parm(prog, n)[k].f = float(n);
        VM_Parm(prog, 0)->f = effect;
        VM_Parm(prog, 6)->f = 4.5f;
        VM_Parm(prog, 7)->f = flags;
        prog->argc = argc;
        VM_CL_boxparticles(prog);
    };
    const int boxes = cl_particle_last_box.calls, trails = cl_particle_last_trail.calls;
    // A negative effect must start nothing.
    box(-1, 0, 7);
    EXPECT_EQ(cl_particle_last_box.calls, boxes);
    // With bits 1 and 4 set, alpha and fade come from the globals. The colour globals are not
    // used, so the red tint stays at 1.
    box(5, 1 | 4, 8);
    EXPECT_EQ(cl_particle_last_box.calls, boxes + 1);
    EXPECT_EQ(cl_particle_last_box.effect, 5);
    EXPECT_EQ(cl_particle_last_box.count, 4.5f);
    EXPECT_EQ(cl_particle_last_box.tintmins[3], 0.25f);
    EXPECT_EQ(cl_particle_last_box.tintmaxs[3], 0.75f);
    EXPECT_EQ(cl_particle_last_box.tintmins[0], 1);
    EXPECT_EQ(cl_particle_last_box.fade, 3);
    // Bit 128 sends the same box to the trail code. Bit 4 is not set, so the fade is 1 although
    // the global holds 3.
    box(5, 128, 8);
    EXPECT_EQ(cl_particle_last_trail.calls, trails + 1);
    EXPECT_EQ(cl_particle_last_trail.fade, 1);
}

} // namespace
