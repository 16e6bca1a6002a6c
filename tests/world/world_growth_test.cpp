// The server VM's entity-growth callbacks: the server world's grid is emptied
// before the entity arrays move and every linked entity is found after.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/engine_state.h"
#include "fixtures/vm_fixture.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"
#include "world/world.h"

namespace {

// Loads a minimal server program with 16 entity slots, then links 300 entities into the area grid
// while allocation forces the store to grow. One box query must then return exactly those
// entities. They are remembered by number, since a pointer taken before a growth may no longer be
// valid.
TEST(WorldGrowth, ServerEntitiesStayLinkedWhenTheArraysMove)
{
    enginestate_guard_t engine;
    VMFixture_InitRuntime();
    for (cvar_t *var : {&developer, &developer_extra, &sv_areagrid_mingridsize})
        Cvar_RegisterVariable(var);
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.function("main", {}, {}, {progs_asm_statement_t{}});
    VMFixture_Load(prog, p.build(), {.entity_capacity = 16, .limit_edicts = 600}, [](prvm_prog_t *vm) {
        vm->edict_private_size = int(sizeof(prvm_edict_animprivate_t));
        vm->begin_increase_edicts = SV_VM_BeginIncreaseEdicts;
        vm->end_increase_edicts = SV_VM_EndIncreaseEdicts;
    });
    ASSERT_TRUE(prog->loaded);
    const float worldmins[3] = {-4096, -4096, -4096}, worldmaxs[3] = {4096, 4096, 4096};
    World_SetSize(&sv.world, "server", worldmins, worldmaxs, prog);
    std::vector<int> linked;
    for (int i = 0; i < 300; i++) {        // the store grows several times
        prvm_edict_t *ed = PRVM_ED_Alloc(prog);
        // Boxes are 8 wide and 20 apart, so none overlap. The last starts at x = 299 * 20 = 5980,
        // past the world's 4096 edge, hence the query's reach to 9000.
        const float mins[3] = {float(i * 20), 0, 0}, maxs[3] = {float(i * 20 + 8), 8, 8};
        World_LinkEdict_AreaGrid(&sv.world, ed, mins, maxs);
        linked.push_back(PRVM_NUM_FOR_EDICT(prog, ed));
    }
    // Without this check the test could pass with the arrays never having moved.
    ASSERT_GT(prog->entity_capacity, 256);
    const float all[3] = {-5000, -5000, -5000}, allmax[3] = {9000, 9000, 9000};
    // Room for twice the expected count, so an entity reported twice raises the count instead of
    // being cut off.
    std::vector<prvm_edict_t *> list(600);
    const int count = World_EntitiesInBox(&sv.world, all, allmax, 600, list.data());
    ASSERT_EQ(count, 300);
    std::vector<int> found;
    for (int i = 0; i < count; i++)
        found.push_back(PRVM_NUM_FOR_EDICT(prog, list[std::size_t(i)]));
    // Only the query result is sorted, so the comparison relies on entity numbers being handed out
    // in ascending order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, linked);
    World_UnlinkAll(&sv.world);
    sv.world = {};
}

} // namespace
