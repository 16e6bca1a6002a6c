// sv_phys_step.cpp - the falling part of stepping monsters; their own steps
// happen in their think functions.
#include "server/sv_phys_step.h"

#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_phys_walk.h"
#include "server/sv_sound.h"
#include "server/sv_touch.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr float SV_LIFTOFF_SPEED = 1.0f / 32;  // upward speed that takes a stepper off the ground

prvm_prog_t *SV_StepProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

int SV_StepFlags(prvm_edict_t *ent)
{
    return VM_TruncateToInt(PRVM_EdictField(SV_StepProg(), ent, PRVM_FIELD_flags)->f);
}

// One slide move of the frame with gravity, then the relink and the touches;
// the dispatcher runs the water check after the think.
void SV_StepFall(prvm_edict_t *ent)
{
    SV_SanitizeVelocity(ent);
    SV_FlyMove(ent, float(sv.frametime), true, nullptr, 0);
    SV_LinkEdict(ent);
    SV_TouchTriggers(ent);
    reinterpret_cast<server_edict_private_t *>(ent->priv)->force_water_check = 1;
}

// The program's landing event with the velocity from before the fall, or
// else the landing sound.
void SV_StepLanded(prvm_edict_t *ent, const float *oldvelocity)
{
    prvm_prog_t *prog = SV_StepProg();
    const int event = PRVM_EdictField(prog, ent, PRVM_FIELD_movetypesteplandevent)->i;
    if (event) {
        prvm_cell_t *parm = VM_Parm(prog, 0);
        for (int k = 0; k < 3; k++)
            parm[k].f = oldvelocity[k];
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        prog->execute_program(prog, event, "movetypesteplandevent: NULL function");
    } else if (sv_sound_land.string[0]) {
        SV_StartSound(ent, 0, sv_sound_land.string, 255, 1, false, 1);
    }
}

} // namespace

void SV_Physics_Step(prvm_edict_t *ent)
{
    prvm_prog_t *prog = SV_StepProg();
    const int flags = SV_StepFlags(ent);
    if (flags & (FL_FLY | FL_SWIM))
        return;                            // their steps are all their own
    const float *velocity = &PRVM_EdictField(prog, ent, PRVM_FIELD_velocity)->f;
    const float oldvelocity[3] = {velocity[0], velocity[1], velocity[2]};
    if (flags & FL_ONGROUND) {
        if (oldvelocity[2] >= SV_LIFTOFF_SPEED && sv_gameplayfix_upwardvelocityclearsongroundflag.integer) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f -= FL_ONGROUND;
            SV_StepFall(ent);
        }
        return;
    }
    const bool hardlanding = oldvelocity[2] < sv_gravity.value * -0.1;
    SV_StepFall(ent);
    // A touch in the fall may have removed the monster: nothing lands then.
    if (hardlanding && !ent->priv->free && (SV_StepFlags(ent) & FL_ONGROUND))
        SV_StepLanded(ent, oldvelocity);
}
