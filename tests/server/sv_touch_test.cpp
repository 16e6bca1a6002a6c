// Trigger touching with a program whose touch functions note their calls; a
// touch function can start a trigger search of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_touch.h"
#include "server/sv_world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

class SVTouch : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) {
        p.global("second", ev_entity);
        for (const char *name : {"b", "c", "d"}) {
            std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, name);
            code.push_back({OP_DONE});
            p.function(std::string("touch_") + name, {}, {}, code);
        }
        // Notes, starts a search for the second entity, notes again.
        std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, "a");
        code.insert(code.end(), {{OP_STORE_ENT, "second", OFS_PARM0}, {OP_CALL1, "touchtriggers"}});
        const std::vector<progs_asm_statement_t> after = svprobe_t::Noting(p, "a again");
        code.insert(code.end(), after.begin(), after.end());
        code.push_back({OP_DONE});
        p.function("touch_a", {}, {}, code);
    }};
    prvm_prog_t *prog = probe.prog;

    // The triggers in the entity's linked box, in the order a search lists them.
    std::vector<prvm_edict_t *> Listed(prvm_edict_t *ent) const
    {
        const auto *priv = reinterpret_cast<const prvm_edict_animprivate_t *>(ent->priv);
        std::vector<prvm_edict_t *> list(64);
        list.resize(std::size_t(SV_EntitiesInBox(priv->absmin, priv->absmax, 64, list.data())));
        std::erase_if(list, [&](prvm_edict_t *e) {
            return e == ent || PRVM_EdictField(prog, e, PRVM_FIELD_solid)->f != SOLID_TRIGGER;
        });
        return list;
    }

    // The trace globals are those of the last touch call, which the search does not restore.
    std::string Line(const char *text, const prvm_edict_t *self, const prvm_edict_t *other,
                     const prvm_edict_t *lastself = nullptr, const prvm_edict_t *lastother = nullptr) const
    {
        const int x = int(PRVM_EdictField(prog, lastself ? lastself : self, PRVM_FIELD_origin)->f);
        return std::string(text) + " self " + std::to_string(probe.Number(self)) + " other " +
               std::to_string(probe.Number(other)) + " trace_ent " +
               std::to_string(probe.Number(lastother ? lastother : other)) + " endpos " + std::to_string(x) +
               " time " + std::to_string(int(sv.time)) + "\n";
    }
};

// A touch function that starts another search leaves the search in progress
// intact: every trigger of both is called once, in list order, and self and
// other are restored at each level.
TEST_F(SVTouch, NestedSearchesKeepTheirOwnLists)
{
    sv.time = 2;
    prvm_edict_t *mover = probe.Spawn(SOLID_BBOX, 40);
    const prvm_edict_t *a = probe.Spawn(SOLID_TRIGGER, 44, "touch_a");
    const prvm_edict_t *d = probe.Spawn(SOLID_TRIGGER, 36, "touch_d");
    prvm_edict_t *second = probe.Spawn(SOLID_BBOX, 200);
    const prvm_edict_t *b = probe.Spawn(SOLID_TRIGGER, 204, "touch_b");
    probe.Spawn(SOLID_TRIGGER, 196, "touch_c");
    probe.Spawn(SOLID_NOT, 200, "touch_b");        // not a trigger: never called
    prog->globals[PRVM_ED_FindGlobalOffset(prog, "second")].i = probe.Number(second);

    ASSERT_EQ(Listed(mover).size(), 2u);
    ASSERT_EQ(Listed(second).size(), 2u);
    std::string inner;
    for (const prvm_edict_t *t : Listed(second))
        inner += Line(t == b ? "b" : "c", t, second);
    const prvm_edict_t *lastinner = Listed(second).back();
    std::string expected;
    for (const prvm_edict_t *t : Listed(mover))
        expected += t == a ? Line("a", a, mover) + inner + Line("a again", a, mover, lastinner, second)
                           : Line("d", d, mover);

    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 3;
    PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = 4;
    SV_TouchTriggers(mover);
    EXPECT_EQ(probe.Take(), expected);
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i, 3);
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i, 4);
}

TEST_F(SVTouch, OnlySolidEntitiesTouch)
{
    prvm_edict_t *still = probe.Spawn(SOLID_NOT, 40);
    probe.Spawn(SOLID_TRIGGER, 44, "touch_b");
    SV_TouchTriggers(still);
    SV_TouchTriggers(prog->edicts);
    EXPECT_EQ(probe.Take(), "");
    PRVM_EdictField(prog, still, PRVM_FIELD_solid)->f = SOLID_SLIDEBOX;
    SV_TouchTriggers(still);
    EXPECT_EQ(probe.Take().substr(0, 2), "b ");
}

} // namespace
