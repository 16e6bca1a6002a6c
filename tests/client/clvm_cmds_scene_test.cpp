// The client program's scene, view and polygon builtins: a view function
// that clears the scene, fills it and renders it twice, seen through the
// scene recorder; the view properties; polygons; predraw functions that grow
// the entity store or call back into the scene.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "client/csprogs_polygons.h"
#include "core/console.h"
#include "core/host.h"
#include "core/cvar.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/svbuiltin_caller.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_scenerecord.h"
#include "screen/cl_screen.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Runs the client program's scene builtins and checks what they leave in the engine. The fixture
// installs RecordView as the scene recorder and then starts a program whose code comes from
// DeclareView, so renders append copies to the list behind Recorded(). One test runs the whole
// view function through CL_VM_UpdateView and reads that list. The others call builtins one at a
// time through svcaller_t and look at the return cell, the printed text, r_refdef or
// prog->polygons. The list, the recorder pointer and the cvars outlive a test, so what a test sets
// there has to be cleared or put back.
constexpr int RF_ADDITIVE = 8;
constexpr float VF_MIN = 1, VF_VIEWPORT = 7, VF_FOV = 8, VF_ORIGIN = 11, VF_DRAWWORLD = 19, VF_CLEARSCREEN = 201,
                VF_FOG_COLOR = 203, VF_MAINVIEW = 400;

// Holds copies, so the tests can compare them after the view function has returned without relying
// on the record's own storage. flags and numbers run in parallel: flags[i] and numbers[i] describe
// the same entity.
struct recorded_view_t {
    int main_view;
    float origin[3];
    std::vector<std::uint32_t> flags;      // per entity
    std::vector<int> numbers;
    std::vector<int> styles;               // per light
};

// RecordView receives nothing but the record, so it and the tests meet at this function's static
// list. The list is built on the first call and lives until the process ends.
std::vector<recorded_view_t> &Recorded()
{
    static std::vector<recorded_view_t> views;
    return views;
}

void RecordView(const r_scenerecord_t &record)
{
    recorded_view_t v{record.view.main_view, {}, {}, {}, {}};
    // The origin is taken from the camera matrix, so a test sees the position handed to the
    // renderer and not the value the program passed in.
    Mat4_GetOrigin(&record.view.camera_matrix, v.origin);
    for (const render_entity_t &e : record.entities) {
        v.flags.push_back(e.render_flags);
        v.numbers.push_back(e.entity_number);
    }
    for (const rt_light_t &l : record.lights)
        v.styles.push_back(l.style);
    Recorded().push_back(v);
}

// B(300) gives "builtin_300", the name by which the statements below call slot 300.
std::string B(int slot)
{
    return "builtin_" + std::to_string(slot);
}

// The view function: clears, adds the entities of drawmask 1 and the entity
// "alone", moves the view, adds a light of style -5 and renders twice.
void DeclareView(progs_assembler_t &p)
{
    // The builtins are declared first because the call statements below refer to them by name.
    SVCall_Declare(p, clvm_builtin_slots);
    p.global("alone", ev_entity);
    p.global_vector("vieworigin", 1, 2, 3);
    p.global_vector("white", 1, 1, 1);
    p.global_vector("zero", 0, 0, 0);
    // Parameters lie three cells apart, so OFS_PARM0 + 3, + 6 and + 9 are the second to fourth
    // arguments, whether float or vector. Slot 305 thus gets origin 0 0 0, radius 100, colour 1 1
    // 1 and style -5. Slot 300 clears before anything is added, and slot 304 renders twice with no
    // clear between, so both records should hold the same entities and light. The w and h
    // parameters are not read.
    p.function("CSZH_UpdateView", {{"w", ev_float}, {"h", ev_float}}, {},
               {{OP_CALL0, B(300)},
                {OP_STORE_F, p.constant(1), OFS_PARM0},
                {OP_CALL1, B(301)},
                {OP_STORE_ENT, "alone", OFS_PARM0},
                {OP_CALL1, B(302)},
                {OP_STORE_F, p.constant(VF_ORIGIN), OFS_PARM0},
                {OP_STORE_V, "vieworigin", OFS_PARM0 + 3},
                {OP_CALL2, B(303)},
                {OP_STORE_V, "zero", OFS_PARM0},
                {OP_STORE_F, p.constant(100), OFS_PARM0 + 3},
                {OP_STORE_V, "white", OFS_PARM0 + 6},
                {OP_STORE_F, p.constant(-5), OFS_PARM0 + 9},
                {OP_CALL4, B(305)},
                {OP_CALL0, B(304)},
                {OP_CALL0, B(304)},
                {OP_DONE}});
    // Predraw functions: one spawns 300 entities, one adds the scene's entities again.
    p.function("grow", {}, {{"n", ev_float}},
               {{OP_STORE_F, p.constant(0), "n"},
                progs_label("again"),
                {OP_CALL0, B(14)},
                {OP_ADD_F, "n", p.constant(1), "n"},
                {OP_LT, "n", p.constant(300), OFS_RETURN},
                {OP_IF, OFS_RETURN, "@again"},
                {OP_DONE}});
    // Nothing here stops the recursion: mask 1 selects the entity whose predraw is running, so
    // slot 301 calls this function again.
    p.function("recurse", {}, {}, {{OP_STORE_F, p.constant(1), OFS_PARM0}, {OP_CALL1, B(301)}, {OP_DONE}});
}

class CLVMScene : public csprogsclient_t {
protected:
    // Taken while the fixture is constructed, before Start has loaded a program, so the tests rely
    // on the same prvm_prog_t being filled in afterwards.
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        csprogsclient_t::SetUp();
        // The list is static, so views recorded by an earlier test would otherwise still be in it.
        Recorded().clear();
        r_scenerecorder = RecordView;
        csprogsfixture_options_t options;
        // DeclareView defines CSZH_UpdateView itself, so the fixture's own view function is
        // switched off.
        options.view_function = false;
        options.declare = DeclareView;
        Start(CSProgsFixture_Program(options));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a program
        // that did not load.
        ASSERT_EQ(prog->loaded, 1);
    }
    void TearDown() override
    {
        // The recorder is a global; left set, it would go on collecting renders from later tests
        // in the same process.
        r_scenerecorder = nullptr;
        csprogsclient_t::TearDown();
    }

    // Points straight into the entity's cells. Use the pointer at once, because spawning can grow
    // the store and move them.
    float *F(prvm_edict_t *ent, prvm_knownfield_t field) { return &PRVM_EdictField(prog, ent, field)->f; }
    int Number(prvm_edict_t *ent) { return PRVM_NUM_FOR_EDICT(prog, ent); }
    // Model index 5 is fixed here, so a test that puts such an entity into a scene first creates
    // model 5 with ClientWorld_Model. A drawmask of 0 or 2 is not matched by the mask 1 that the
    // view function passes.
    prvm_edict_t *Entity(float drawmask, float renderflags = 0)
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        *F(ent, PRVM_FIELD_modelindex) = 5;
        *F(ent, PRVM_FIELD_drawmask) = drawmask;
        *F(ent, PRVM_FIELD_renderflags) = renderflags;
        return ent;
    }
};

// What the view function put into its two renders, as the renderer was
// handed it: the drawmask's entity, the lone one and the static entity with
// their flags, the light's style made none, and only the first render the
// main view.
TEST_F(CLVMScene, TheViewFunctionsRendersHoldWhatItAdded)
{
    ClientWorld_Model(5, mod_alias);
    svcaller_t vm(prog, clvm_builtin_slots);
    prvm_edict_t *drawn = Entity(1, RF_ADDITIVE);
    // A decoy: its drawmask 2 must keep it out, which the count of three entities below confirms.
    Entity(2);
    prvm_edict_t *alone = Entity(0);
    prvm_edict_t *still = Entity(0);
    *F(still, PRVM_FIELD_effects) = float(EF_NODEPTHTEST);
    // Making the entity static moves it to the client's own list, so it reaches the scene without
    // the view function adding it. It comes first in the records, ahead of the two the program
    // adds.
    vm.Call("VM_CL_makestatic", {SVCall_Int(Number(still))});
    ASSERT_EQ(cl.num_static_entities, 1);
    // An entity global holds an entity number in its integer cell. It has to be set before the
    // update, since 0 would name the world.
    prog->globals[PRVM_ED_FindGlobalOffset(prog, "alone")].i = Number(alone);

    // Raised before the run because the light style warning is looked for in the captured text.
    Cvar_SetQuick(&developer, "1");
    const std::string printed = Capture_Printed([] { EXPECT_EQ(CL_VM_UpdateView(0.01), 1); });
    // Fatal, because the loop below indexes two records.
    ASSERT_EQ(Recorded().size(), 2u) << printed;
    EXPECT_NE(printed.find("out of bounds lightstyle index -5"), std::string::npos) << printed;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const recorded_view_t &v = Recorded()[i];
        EXPECT_EQ(v.main_view, i == 0 ? 1 : 0);
        EXPECT_EQ(v.origin[0], 1);
        EXPECT_EQ(v.origin[2], 3);
        ASSERT_EQ(v.numbers.size(), 3u);
        // Compared as a whole, so this also shows that EF_NODEPTHTEST leaves the shadow bit out.
        EXPECT_EQ(v.flags[0], ENTFLAG_LIGHT | ENTFLAG_NODEPTHTEST) << "the static entity";
        // A program entity is recorded under its own number plus CL_CSZH_SOUNDENTITY_BASE, so
        // entity 1 would appear as the base plus 1.
        EXPECT_EQ(v.numbers[1], Number(drawn) + CL_CSZH_SOUNDENTITY_BASE);
        EXPECT_TRUE(v.flags[1] & ENTFLAG_ADDITIVE);
        EXPECT_EQ(v.numbers[2], 0) << "the lone entity is a temporary one";
        EXPECT_EQ(v.styles, std::vector<int>{-1});
    }
}

// Setting and reading the view's properties.
TEST_F(CLVMScene, ViewPropertiesSetAndReadBack)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    float out[3];
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_MIN), SVCall_Vector(10.7f, 20, 30)});
    EXPECT_EQ(vm.ReturnFloat(), 1);
    // With the property alone the call is a read. The 10.7 comes back as 10, where rounding would
    // give 11, and the third component comes back as 0 because the 30 is not kept.
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_MIN)});
    vm.ReturnVector(out);
    EXPECT_EQ(out[0], 10) << "stored truncated";
    EXPECT_EQ(out[2], 0);

    // Seeds the return cell with a value the builtin would not produce, so a result that was not
    // written can be told from a written 0.
    VM_Return(prog)->f = 77;
    EXPECT_NE(vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_VIEWPORT)}).find("VF_VIEWPORT can't be retrieved"),
              std::string::npos);
    EXPECT_EQ(vm.ReturnFloat(), 77) << "the result is left";

    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_FOV), SVCall_Vector(90, 60, 0)});
    // The view stores the tangent of half the angle: 90 degrees gives tan 45 = 1. The read below
    // converts back to degrees.
    EXPECT_NEAR(r_refdef.view.tan_half_fov_x, 1, 1e-6);
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_FOV)});
    vm.ReturnVector(out);
    EXPECT_EQ(out[0], 90);
    EXPECT_EQ(out[1], 60);

    // The cvar wins over the program: with r_drawworld at 0, asking for the world still leaves it
    // off. It is put back to 1 because cvars outlive the test.
    Cvar_SetQuick(&r_drawworld, "0");
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_DRAWWORLD), SVCall_Float(1)});
    EXPECT_EQ(cl.cszh_draw_world, 0);
    Cvar_SetQuick(&r_drawworld, "1");

    // The 1 set here does not come back: a read of this property answers 0.
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_CLEARSCREEN), SVCall_Float(1)});
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_CLEARSCREEN)});
    EXPECT_EQ(vm.ReturnFloat(), 0);

    // Zeroed first so that a write getting through would show. The call still returns 1 although
    // the field does not change.
    r_refdef.view.main_view = 0;
    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_MAINVIEW), SVCall_Float(1)});
    EXPECT_EQ(vm.ReturnFloat(), 1);
    EXPECT_EQ(r_refdef.view.main_view, 0) << "read-only";

    vm.Call("VM_CL_R_SetView", {SVCall_Float(VF_FOG_COLOR), SVCall_Vector(0.25f, 0.5f, 0.75f)});
    EXPECT_EQ(r_refdef.fog.green, 0.5f);

    // Unlike the viewport read above, an unknown property overwrites the result with 0. NaN is
    // included because it compares false with both ends of a range.
    for (float unknown : {22.0f, 37.0f, 199.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(unknown);
        EXPECT_NE(vm.Call("VM_CL_R_SetView", {SVCall_Float(unknown), SVCall_Float(1)}).find("unknown parm"),
                  std::string::npos);
        EXPECT_EQ(vm.ReturnFloat(), 0);
    }
}

// Projecting an unprojected screen point gives it back.
TEST_F(CLVMScene, ProjectUndoesUnproject)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    // The camera is off the origin and turned about three axes, so a mistake in one axis cannot
    // cancel out. The tangents are set by hand because no view update has run.
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 100, -50, 30, 10, 45, 5, 1);
    r_refdef.view.tan_half_fov_x = 1;
    r_refdef.view.tan_half_fov_y = 0.75f;
    // A point inside the screen, the corner at 0 0 and the opposite corner in console units, at
    // different depths.
    const float points[][3] = {{100, 200, 50}, {0, 0, 10}, {vid_conwidth.value, vid_conheight.value, 500}};
    for (const auto &p : points) {
        SCOPED_TRACE(p[0]);
        float world[3], back[3];
        vm.Call("VM_CL_unproject", {SVCall_Vector(p[0], p[1], p[2])});
        vm.ReturnVector(world);
        vm.Call("VM_CL_project", {SVCall_Vector(world[0], world[1], world[2])});
        vm.ReturnVector(back);
        // The tolerance grows with the value: 0.5 for a depth of 500, but 0.001 for a coordinate
        // of 0.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(back[k], p[k], 1e-3f * std::max(1.0f, std::fabs(p[k])));
    }
}

// A polygon keeps 64 vertices, one warning for each extra; two vertices draw
// nothing; queued 3D polygons go with the render.
TEST_F(CLVMScene, PolygonsKeepSixtyFourVerticesAndLiveForOneRender)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    const int empty = vm.String("");
    // Returns what the call printed, so a caller can look for a warning.
    const auto vertex = [&](float x) {
        return vm.Call("VM_CL_R_PolygonVertex", {SVCall_Vector(x, 0, 0), SVCall_Vector(0, 0, 0),
                                                 SVCall_Vector(1, 1, 1), SVCall_Float(1)});
    };
    EXPECT_NE(vertex(0).find("VM_CL_R_PolygonBegin wasn't called"), std::string::npos);
    vm.Call("VM_CL_R_PolygonBegin", {SVCall_Int(empty), SVCall_Float(0), SVCall_Float(0)});
    // The second begin only warns; the polygon opened before it stays open and takes the vertices
    // below.
    EXPECT_NE(vm.Call("VM_CL_R_PolygonBegin", {SVCall_Int(empty), SVCall_Float(0)}).find("called twice"),
              std::string::npos);
    int warnings = 0;
    // Vertices 0 to 63 are stored and the 65th call is refused, so one warning is counted.
    for (int i = 0; i < 65; ++i)
        warnings += vertex(float(i)).find("may have 64 vertices max") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    vm.Call("VM_CL_R_PolygonEnd", {});
    ASSERT_NE(prog->polygons, nullptr);
    // A fan of 64 vertices gives 64 - 2 = 62 triangles. The last, number 61, ends on vertex 61 + 2
    // = 63, so the refused vertex is not referenced.
    EXPECT_EQ(prog->polygons->num_triangles, 62);
    EXPECT_EQ(prog->polygons->num_vertices, 64);
    EXPECT_EQ(prog->polygons->data_triangles[61].elements[2], 63);

    vm.Call("VM_CL_R_PolygonBegin", {SVCall_Int(empty), SVCall_Float(0), SVCall_Float(0)});
    vertex(0);
    vertex(1);
    EXPECT_NE(vm.Call("VM_CL_R_PolygonEnd", {}).find("2 vertices isn't a good choice"), std::string::npos);
    // Still the 62 from before: the two-vertex polygon added no triangle.
    EXPECT_EQ(prog->polygons->num_triangles, 62);

    vm.Call("VM_CL_R_RenderScene", {});
    EXPECT_EQ(prog->polygons->num_triangles, 0);
    EXPECT_EQ(prog->polygons->num_vertices, 0);
}

// Styles outside -1..255 (NaN among them) become none; flag 1 turns shadows
// off and flag 2 the corona on; the 257th light of a scene is ignored.
TEST_F(CLVMScene, LightsTakeTheirStyleAndFlagsUpToTwoHundredFiftySix)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    vm.Call("VM_CL_R_ClearScene", {});
    // 130 is 128 + 2, so the shadow stays on and the corona comes on; 3 is 1 + 2, which turns the
    // shadow off and the corona on. With flags 0 the light keeps its shadow and has no corona.
    const struct {
        float style, flags;
        int keptstyle, shadow;
        float corona;
    } rows[] = {{300, 130, -1, 1, 1}, {-5, 130, -1, 1, 1}, {std::numeric_limits<float>::quiet_NaN(), 0, -1, 1, 0},
                {7, 1, 7, 0, 0}, {-1, 3, -1, 0, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.style);
        vm.Call("VM_CL_R_AddDynamicLight", {SVCall_Vector(0, 0, 0), SVCall_Float(100), SVCall_Vector(1, 1, 1),
                                            SVCall_Float(r.style), SVCall_Int(vm.String("")), SVCall_Float(r.flags)});
        // The new light is the last in the list, which holds because each row is expected to add
        // one.
        const rt_light_t *light = r_refdef.scene.light_list[r_refdef.scene.light_count - 1];
        EXPECT_EQ(light->style, r.keptstyle);
        EXPECT_EQ(light->shadow, r.shadow);
        EXPECT_EQ(light->corona, r.corona);
    }
    // After the five rows i runs from 5 to MAX_DLIGHTS, one call more than there are free places.
    // That last call must be dropped without printing.
    for (int i = r_refdef.scene.light_count; i < MAX_DLIGHTS + 1; ++i)
        EXPECT_EQ(vm.Call("VM_CL_R_AddDynamicLight", {SVCall_Vector(0, 0, 0), SVCall_Float(100), SVCall_Vector(1, 1, 1)}),
                  "");
    EXPECT_EQ(r_refdef.scene.light_count, MAX_DLIGHTS);
}

// Predraw functions run inside addentities: one grows the entity store by
// 300 (its cells move), one calls addentities again until the VM's stack
// gives out, which ends the game.
TEST_F(CLVMScene, PredrawFunctionsMayGrowTheStoreOrRecurse)
{
    ClientWorld_Model(5, mod_alias);
    svcaller_t vm(prog, clvm_builtin_slots);
    prvm_edict_t *grower = Entity(1);
    // A function field holds the function's number in its integer cell.
    PRVM_EdictField(prog, grower, PRVM_FIELD_predraw)->i = PRVM_ED_FindFunctionNumber(prog, "grow");
    const int capacity = prog->entity_capacity;
    // Leaves about 100 free places, so the 300 spawned by "grow" have to push the store past its
    // capacity in the middle of addentities.
    while (prog->num_edicts < capacity - 100)
        PRVM_ED_Alloc(prog);
    const int before = prog->num_edicts;
    vm.Call("VM_CL_R_AddEntities", {SVCall_Float(1)});
    EXPECT_GE(prog->num_edicts, before + 300);
    EXPECT_GT(prog->entity_capacity, capacity);
    // Reaching the count of 1 means the builtin still found the grower's fields after they had
    // moved.
    EXPECT_EQ(r_refdef.scene.entity_count, 1) << "the grower, added after its predraw";

    prvm_edict_t *recursive = Entity(1);
    PRVM_EdictField(prog, recursive, PRVM_FIELD_predraw)->i = PRVM_ED_FindFunctionNumber(prog, "recurse");
    // The grower's predraw is cleared so that the recursion does not spawn 300 more entities at
    // each level. Its cells are looked up again by number because the store has grown since it was
    // allocated.
    PRVM_EdictField(prog, PRVM_EDICT_NUM(prog, Number(grower)), PRVM_FIELD_predraw)->i = 0;
    EXPECT_NE(Capture_HostError([&] { vm.Call("VM_CL_R_AddEntities", {SVCall_Float(1)}); }).find("stack overflow"),
              std::string::npos);
}

} // namespace
