// sv_touch.cpp - touch calls of the server's entities and the pitch sign of
// their models.
#include "server/sv_touch.h"

#include <memory>
#include <vector>

#include "core/com_game.h"
#include "core/console.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr int PFLAGS_REVERSEPITCH = 128;
constexpr int EF_REVERSEPITCH_EDITION = 13;    // the edition whose effects bits 16 and 32 reverse it too
constexpr int EF_REVERSEPITCH_BITS = 16 | 32;

// One list per nesting depth of the trigger search: a touch function may
// start another search (a move with touching), which must not overwrite the
// entries of the search in progress. Each list is kept for reuse.
std::vector<std::unique_ptr<prvm_edict_t *[]>> sv_touchlists;
int sv_touchdepth = 0;

// The list of the search at the current depth, which it holds until it ends.
class sv_touchlevel_t {
public:
    sv_touchlevel_t()
    {
        if (sv_touchdepth == int(sv_touchlists.size()))
            sv_touchlists.push_back(std::make_unique<prvm_edict_t *[]>(SV_MAX_EDICTSINBOX));
        list = sv_touchlists[sv_touchdepth++].get();
    }
    ~sv_touchlevel_t() { sv_touchdepth--; }
    sv_touchlevel_t(const sv_touchlevel_t &) = delete;
    sv_touchlevel_t &operator=(const sv_touchlevel_t &) = delete;

    prvm_edict_t **list;
};

prvm_prog_t *SV_TouchProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

} // namespace

int SV_GetPitchSign(prvm_prog_t *prog, prvm_edict_t *ent)
{
    if (const model_t *model = SV_GetModelByIndex(VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f)))
        return model->type == mod_alias ? -1 : 1;
    if (VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_pflags)->f) & PFLAGS_REVERSEPITCH)
        return -1;
    if (game_edition == EF_REVERSEPITCH_EDITION &&
        (VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_effects)->f) & EF_REVERSEPITCH_BITS))
        return -1;
    return 1;
}

void SV_TouchTriggers(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_TouchProg();
    if (ent == prog->edicts || ent->priv->free ||
        VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f) == SOLID_NOT)
        return;
    const auto *priv = reinterpret_cast<const prvm_edict_animprivate_t *>(ent->priv);
    const sv_touchlevel_t level;
    int count = SV_EntitiesInBox(priv->absmin, priv->absmax, SV_MAX_EDICTSINBOX, level.list);
    if (count > SV_MAX_EDICTSINBOX) {
        Con_Printf("SV_EntitiesInBox returned %i edicts, max was %i\n", count, SV_MAX_EDICTSINBOX);
        count = SV_MAX_EDICTSINBOX;
    }
    prvm_cell_t *self = PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    prvm_cell_t *other = PRVM_GlobalField(prog, PRVM_GLOBAL_other);
    const int oldself = self->i, oldother = other->i;
    for (int i = 0; i < count; i++) {
        prvm_edict_t *touch = level.list[i];
        // Read at its turn: an earlier touch may have turned it off or freed it.
        if (touch == ent || VM_TruncateToInt(PRVM_EdictField(prog, touch, PRVM_FIELD_solid)->f) != SOLID_TRIGGER ||
            !PRVM_EdictField(prog, touch, PRVM_FIELD_touch)->i)
            continue;
        SV_CallTouchFunction(touch, ent);
    }
    self->i = oldself;
    other->i = oldother;
}

void SV_CallTouchFunction(prvm_edict_t *toucher, prvm_edict_t *other)
{
    prvm_prog_t *prog = SV_TouchProg();
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, toucher);
    PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = PRVM_NUM_FOR_EDICT(prog, other);
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_allsolid)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_startsolid)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_fraction)->f = 1;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_inwater)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_inopen)->f = 1;
    const prvm_cell_t *origin = PRVM_EdictField(prog, toucher, PRVM_FIELD_origin);
    prvm_cell_t *endpos = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos);
    prvm_cell_t *normal = PRVM_GlobalField(prog, PRVM_GLOBAL_trace_plane_normal);
    for (int k = 0; k < 3; k++) {
        endpos[k].f = origin[k].f;
        normal[k].f = k == 2 ? 1.0f : 0.0f;
    }
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_plane_dist)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_ent)->i = PRVM_NUM_FOR_EDICT(prog, other);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxstartcontents)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhitcontents)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhitz3surfaceflags)->f = 0;
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_vxhittexturename)->i = 0;
    prog->execute_program(prog, PRVM_EdictField(prog, toucher, PRVM_FIELD_touch)->i, "ZH function self.touch is missing");
}
