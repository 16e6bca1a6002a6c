// physics_fixture.h - the server world with real ODE started in it: an
// assembled server program with the physics fields, the server VM's free
// callback and builtins, and a floor for entity 0 built as a procedural mesh
// of solid triangles (model index 1).
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/engine_state.h"
#include "fixtures/vm_fixture.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_vm.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "world/collision.h"
#include "world/world.h"
#include "world/world_physics.h"
#include "world/world_physics_local.h"

// Options for one start of the world. SetUp uses the defaults; a test passes designated
// initializers to Restart and leaves the rest, as in {.floorcells = 16, .floorhalfsize = 64},
// which gives quads 8 units wide and 512 triangles.
struct physicsfixture_setup_t {
    bool massofs = true;                   // the program has the massofs field
    int floorcells = 1;                    // the floor is cells x cells quads
    float floorhalfsize = 512;
    const char *floormaterial = "floor";
};

// Base of the physics tests. SetUp prepares the runtime once, then Start loads the program, builds
// the floor and opens the world; Stop undoes the world and the floor. The state lives in the
// global sv and the server's program slot, so tests and helpers work on the same entities the
// engine code sees.
class PhysicsFixture : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();
        // sys_ticrate, for one, gives the step length when physics_ode_constantstep is 1.
        for (cvar_t *var : {&developer, &sv_areagrid_mingridsize, &sys_ticrate})
            Cvar_RegisterVariable(var);
        World_Physics_Init();
        Start({});
    }
    void TearDown() override { Stop(); }

    // Starts again with another program or floor.
    void Restart(const physicsfixture_setup_t &setup)
    {
        Stop();
        // Falls between the two: Stop still works on the world of the old program, and Start loads
        // into the emptied slot. Entity pointers taken before a restart must not be used after it.
        PRVM_Prog_Reset(prog);
        Start(setup);
    }

    // Takes things down in the reverse of their dependence: the physics that uses entities and
    // floor, then the entity links, then the floor model itself.
    void Stop()
    {
        World_Physics_End(&sv.world);
        World_UnlinkAll(&sv.world);
        Mod_UnloadModel(&floor);
        // sv outlives the fixture while floor is its member, so the pointer must not stay behind.
        sv.models[1] = nullptr;
    }

    // The order matters: World_SetSize is handed the loaded program, and entity 0 can only get its
    // fields once that program's entities exist.
    void Start(const physicsfixture_setup_t &setup)
    {
        LoadProgram(setup);
        BuildFloor(setup);
        const float worldmins[3] = {-4096, -4096, -4096}, worldmaxs[3] = {4096, 4096, 4096};
        World_SetSize(&sv.world, "server", worldmins, worldmaxs, prog);
        World_Physics_Start(&sv.world);
        // At 0 a frame leaves bodies where they are, so the tests need it on.
        Cvar_SetValueQuick(&physics_ode, 1);
        prvm_edict_t *world = prog->edicts;
        Float(world, PRVM_FIELD_solid) = 4;            // the map: a triangle mesh
        // Index 1 is the slot of sv.models that BuildFloor fills.
        Float(world, PRVM_FIELD_modelindex) = 1;
    }

    // Gives the field itself, not a copy: writing through the pointer changes the entity, and x, y
    // and z lie one after another. Being static, it goes to the server's program slot directly
    // instead of through prog.
    static float *Vec(prvm_edict_t *ed, prvm_knownfield_t field)
    {
        return &PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ed, field)->f;
    }
    // A reference, so it serves for reading and for assignment; on a vector field it is the x
    // component.
    static float &Float(prvm_edict_t *ed, prvm_knownfield_t field) { return Vec(ed, field)[0]; }
    static void SetVec(prvm_edict_t *ed, prvm_knownfield_t field, float x, float y, float z)
    {
        float *v = Vec(ed, field);
        v[0] = x, v[1] = y, v[2] = z;
    }
    static edict_physics_t *Phys(prvm_edict_t *ed) { return World_Physics_Edict(ed); }

    // A new entity with a box of half-size h around its origin.
    prvm_edict_t *Spawn(float movetype, float solid, float geomtype, float x, float y, float z, float h = 8)
    {
        prvm_edict_t *ed = PRVM_ED_Alloc(prog);
        Float(ed, PRVM_FIELD_movetype) = movetype;
        Float(ed, PRVM_FIELD_solid) = solid;
        Float(ed, PRVM_FIELD_geomtype) = geomtype;
        SetVec(ed, PRVM_FIELD_origin, x, y, z);
        // With the default h of 8 the box is 16 units wide and rests on the floor when its origin
        // is at height 8.
        SetVec(ed, PRVM_FIELD_mins, -h, -h, -h);
        SetVec(ed, PRVM_FIELD_maxs, h, h, h);
        // Only fields are set so far. The ODE body appears with the first frame or a call to
        // World_Physics_BodyFromEntity.
        return ed;
    }

    // Frames of dt seconds under the server's default gravity.
    void Frames(int count, double dt = 1.0 / 60)
    {
        for (int i = 0; i < count; i++)
            World_Physics_Frame(&sv.world, dt, 800);
    }

    int Function(const char *name) { return PRVM_ED_FindFunctionNumber(prog, name); }
    // Looks the global up again on each call, so it gives the value of the moment. The name has to
    // be one that LoadProgram declares.
    float Global(const char *name) { return prog->globals[PRVM_ED_FindGlobalOffset(prog, name)].f; }

    // Points at the slot, not at one load of it, so it stays good across Restart.
    prvm_prog_t *const prog = &prvm_prog_list[PRVM_SERVERPROG];
    model_t floor = {};
    // The floor's surface is made with this address, so the texture has to live as long as the
    // model.
    texture_t floortexture = {};

private:
    // Assembles a small program in memory with the globals and fields the tests and the server
    // code use, then hooks the server's callbacks into the VM.
    void LoadProgram(const physicsfixture_setup_t &setup)
    {
        progs_assembler_t p;
        for (const char *name : {"self", "other", "trace_ent"})
            p.global(name, ev_entity);
        for (const char *name : {"time", "trace_allsolid", "trace_startsolid", "trace_fraction", "trace_inwater",
                                 "trace_inopen", "trace_plane_dist", "trace_vxstartcontents", "trace_vxhitcontents",
                                 "trace_vxhitz3surfaceflags", "touches"})
            p.global(name, ev_float);
        for (const char *name : {"trace_endpos", "trace_plane_normal"})
            p.global(name, ev_vector);
        p.global("trace_vxhittexturename", ev_string);
        for (const char *name : {"movetype", "solid", "geomtype", "mass", "friction", "gravity", "modelindex",
                                 "scale", "bouncefactor", "bouncestop", "erp", "maxcontacts", "jointtype",
                                 "forcetype", "flags", "pflags", "effects", "nextthink", "takedamage", "colormap",
                                 "skin", "frame", "frame1time", "frame2", "frame2time", "frame3", "frame3time",
                                 "frame4", "frame4time", "lerpfrac", "lerpfrac3", "lerpfrac4", "skeletonindex"})
            p.field(name, ev_float);
        for (const char *name : {"origin", "velocity", "angles", "avelocity", "mins", "maxs", "absmin", "absmax",
                                 "modelscale_vec", "movedir"})
            p.field(name, ev_vector);
        if (setup.massofs)
            p.field("massofs", ev_vector);
        for (const char *name : {"enemy", "aiment", "owner"})
            p.field(name, ev_entity);
        for (const char *name : {"classname", "model"})
            p.field(name, ev_string);
        p.field("touch", ev_function);
        // The 15 refers to the builtin table that is set below, so touch_remove runs the server's
        // own remove.
        p.builtin("remove", 15, 1);
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        // Counts its calls and removes what it touched.
        p.function("touch_remove", {}, {}, {
            {OP_ADD_F, "touches", p.constant(1), "touches"},
            {OP_STORE_ENT, "other", OFS_PARM0},
            {OP_CALL1, "remove"},
            {OP_DONE},
        });
        // The callback gives the VM what a server has: the size of its private entity data, its
        // builtins and its way of running and freeing entities. Through free_edict, removing an
        // entity also drops its ODE body and shape, which the touch tests check.
        VMFixture_Load(prog, p.build(), {.reserved_edicts = 0, .entity_capacity = 64, .limit_edicts = 1024}, [](prvm_prog_t *vm) {
            vm->edict_private_size = int(sizeof(server_edict_private_t));
            vm->builtins = svvm_builtins.data();
            vm->numbuiltins = svvm_numbuiltins;
            vm->free_edict = SV_VM_FreeEntity;
            vm->execute_program = SVVM_ExecuteProgram;
        });
        ASSERT_TRUE(prog->loaded);
    }

    // A flat floor at height 0 of cells x cells quads, two triangles each.
    void BuildFloor(const physicsfixture_setup_t &setup)
    {
        Mod_Mesh_Create(&floor, "floor");
        std::snprintf(floortexture.name, sizeof(floortexture.name), "%s", setup.floormaterial);
        floortexture.supercontents = SUPERCONTENTS_SOLID;
        model_surface_t *surf = Mod_Mesh_AddSurface(&floor, &floortexture);
        const int n = setup.floorcells;
        // The defaults give one quad of 2 * 512 / 1 = 1024 units.
        const float h = setup.floorhalfsize, cell = 2 * h / float(n);
        // Turns grid indices into a vertex: index 0 lies at -h and index n at +h, so the floor is
        // centred on the origin. Height is 0 and the normal points straight up.
        auto corner = [&](int i, int j) {
            return Mod_Mesh_IndexForVertex(&floor, surf, -h + cell * float(i), -h + cell * float(j), 0, 0, 0, 1, 0, 0,
                                           0, 0, 1, 1, 1, 1);
        };
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                // The corners run counterclockwise seen from above, and both triangles share the
                // diagonal from a to c.
                const int a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1), d = corner(i, j + 1);
                Mod_Mesh_AddTriangle(&floor, surf, a, c, b);   // clockwise seen from above: the front
                Mod_Mesh_AddTriangle(&floor, surf, a, d, c);
            }
        }
        Mod_Mesh_Finalize(&floor);
        // Copied after the surface has been added, so that the count includes it.
        floor.nummodelsurfaces = floor.num_surfaces;
        sv.models[1] = &floor;
    }
};
