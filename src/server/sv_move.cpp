// sv_move.cpp - monster movement: steps that keep to the ground, and the chase
// of a goal on a grid of eight headings.
#include "server/sv_move.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>

#include "server/server.h"
#include "server/sv_touch.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_misc.h"
#include "world/collision.h"

namespace {

constexpr float SV_NODIR = -1;             // no heading on that axis
constexpr int SV_GROUND_CONTENTS = SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY;

prvm_prog_t *SV_MoveProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// Fields are fetched anew at each use: a touch function run by a relink may
// grow the entity store and move every field.
float *MoveStep_Vector(const movestep_world_t &world, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(world.prog(), ent, field)->f;
}

int MoveStep_Flags(const movestep_world_t &world, prvm_edict_t *ent)
{
    return VM_TruncateToInt(PRVM_EdictField(world.prog(), ent, PRVM_FIELD_flags)->f);
}

void MoveStep_SetFlags(const movestep_world_t &world, prvm_edict_t *ent, int flags)
{
    PRVM_EdictField(world.prog(), ent, PRVM_FIELD_flags)->f = float(flags);
}

void MoveStep_SetOrigin(const movestep_world_t &world, prvm_edict_t *ent, const float *to)
{
    float *origin = MoveStep_Vector(world, ent, PRVM_FIELD_origin);
    for (int k = 0; k < 3; k++)
        origin[k] = to[k];
}

// The trace's end, in the precision of an origin.
void SV_TraceEnd(const trace_t &trace, float *out)
{
    for (int k = 0; k < 3; k++)
        out[k] = float(trace.endpos[k]);
}

// The end of a step that moved the entity: linked when asked.
bool MoveStep_Moved(const movestep_world_t &world, prvm_edict_t *ent, bool relink)
{
    if (relink)
        world.relink(ent);
    return true;
}

// Fliers and swimmers move freely; the first try keeps a height of 30 to 40
// above the enemy.
bool MoveStep_Free(const movestep_world_t &world, prvm_edict_t *ent, const float *move, bool relink, bool noenemy)
{
    prvm_prog_t *prog = world.prog();
    prvm_edict_t *enemy =
        noenemy ? prog->edicts : PRVM_EDICT_NUM(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_enemy)->i);
    for (int attempt = 0; attempt < 2; attempt++) {
        const float *origin = MoveStep_Vector(world, ent, PRVM_FIELD_origin);
        float neworg[3] = {origin[0] + move[0], origin[1] + move[1], origin[2] + move[2]};
        if (attempt == 0 && enemy != prog->edicts) {
            const float dz = origin[2] - MoveStep_Vector(world, enemy, PRVM_FIELD_origin)[2];
            if (dz > 40)
                neworg[2] -= 8;
            if (dz < 30)
                neworg[2] += 8;
        }
        const trace_t trace = world.box(ent, origin, neworg);
        if (trace.fraction == 1) {
            float end[3];
            SV_TraceEnd(trace, end);
            if ((MoveStep_Flags(world, ent) & FL_SWIM) &&
                !(world.liquidcontents(end) & SUPERCONTENTS_LIQUIDSMASK))
                return false;                  // a swimmer keeps to liquid
            MoveStep_SetOrigin(world, ent, end);
            return MoveStep_Moved(world, ent, relink);
        }
        if (enemy == prog->edicts)
            break;
    }
    return false;
}

// Walkers drop onto the ground from a step height above the target, so they
// climb stairs and follow slopes.
bool MoveStep_Walk(const movestep_world_t &world, prvm_edict_t *ent, const float *move, bool relink)
{
    const float stepheight = sv_stepheight.value;
    const float *origin = MoveStep_Vector(world, ent, PRVM_FIELD_origin);
    const float oldorg[3] = {origin[0], origin[1], origin[2]};
    float neworg[3] = {oldorg[0] + move[0], oldorg[1] + move[1], oldorg[2] + move[2] + stepheight};
    const float end[3] = {neworg[0], neworg[1], neworg[2] - stepheight * 2};
    trace_t trace = world.box(ent, neworg, end);
    if (trace.startsolid) {
        neworg[2] -= stepheight;
        trace = world.box(ent, neworg, end);
        if (trace.startsolid)
            return false;
    }
    if (trace.fraction == 1) {
        // Off an edge: only a walker already partly off the ground goes on, falling.
        if (!(MoveStep_Flags(world, ent) & FL_PARTIALGROUND))
            return false;
        const float fallen[3] = {oldorg[0] + move[0], oldorg[1] + move[1], oldorg[2] + move[2]};
        MoveStep_SetOrigin(world, ent, fallen);
        if (relink)
            world.relink(ent);
        MoveStep_SetFlags(world, ent, MoveStep_Flags(world, ent) & ~FL_ONGROUND);
        return true;
    }
    float landed[3];
    SV_TraceEnd(trace, landed);
    MoveStep_SetOrigin(world, ent, landed);
    if (!MoveStep_CheckBottom(world, ent)) {
        if (MoveStep_Flags(world, ent) & FL_PARTIALGROUND)
            return MoveStep_Moved(world, ent, relink);
        MoveStep_SetOrigin(world, ent, oldorg);
        return false;
    }
    if (MoveStep_Flags(world, ent) & FL_PARTIALGROUND)
        MoveStep_SetFlags(world, ent, MoveStep_Flags(world, ent) & ~FL_PARTIALGROUND);
    if (world.nosteepslopes && world.nosteepslopes->integer && trace.plane.normal[2] < 0.5f) {
        MoveStep_SetOrigin(world, ent, oldorg);
        return false;
    }
    prvm_prog_t *prog = world.prog();
    PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = trace.ent ? PRVM_NUM_FOR_EDICT(prog, trace.ent) : 0;
    return MoveStep_Moved(world, ent, relink);
}

// The server's world: box traces of the monster's own box (MOVE_NORMAL) and
// line traces past monsters (MOVE_NOMONSTERS), both with its own mask;
// relinking touches triggers.
trace_t SV_MoveBoxTrace(prvm_edict_t *ent, const float *start, const float *end)
{
    return SV_TraceBox(start, &PRVM_EdictField(SV_MoveProg(), ent, PRVM_FIELD_mins)->f,
                       &PRVM_EdictField(SV_MoveProg(), ent, PRVM_FIELD_maxs)->f, end, MOVE_NORMAL, ent,
                       SV_HitSuperContentsMask(ent), 0, 0, collision_extendmovelength.value);
}

trace_t SV_MoveLineTrace(prvm_edict_t *ent, const float *start, const float *end)
{
    return SV_TraceLine(start, end, MOVE_NOMONSTERS, ent, SV_HitSuperContentsMask(ent), 0, 0,
                        collision_extendmovelength.value);
}

void SV_Relink(prvm_edict_t *ent)
{
    SV_LinkEdict(ent);
    SV_TouchTriggers(ent);
}

constinit const movestep_world_t sv_movestep_world = {
    .prog = SV_MoveProg,
    .box = SV_MoveBoxTrace,
    .groundline = SV_MoveLineTrace,
    .groundcontents = SV_PointSuperContents,
    .liquidcontents = SV_PointSuperContents,
    .relink = SV_Relink,
    .nosteepslopes = &sv_gameplayfix_nostepmoveonsteepslopes,
};

float *SV_MoveVector(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return MoveStep_Vector(sv_movestep_world, ent, field);
}

int SV_MoveFlags(prvm_edict_t *ent)
{
    return MoveStep_Flags(sv_movestep_world, ent);
}

void SV_SetMoveFlags(prvm_edict_t *ent, int flags)
{
    MoveStep_SetFlags(sv_movestep_world, ent, flags);
}

void SV_SetOrigin(prvm_edict_t *ent, const float *to)
{
    MoveStep_SetOrigin(sv_movestep_world, ent, to);
}

float SV_AngleMod(float angle)
{
    return angle - 360 * std::floor(angle / 360);
}

// On each axis the goal's linked box meets the actor's grown by dist.
bool SV_CloseEnough(prvm_edict_t *ent, prvm_edict_t *goal, float dist)
{
    const auto *actor = reinterpret_cast<const server_edict_private_t *>(ent->priv);
    const auto *target = reinterpret_cast<const server_edict_private_t *>(goal->priv);
    for (int k = 0; k < 3; k++) {
        if (target->anim.absmin[k] > actor->anim.absmax[k] + dist ||
            target->anim.absmax[k] < actor->anim.absmin[k] - dist)
            return false;
    }
    return true;
}

// A heading other than the turnaround, tried when set.
bool SV_TryHeading(prvm_edict_t *ent, float yaw, float turnaround, float dist)
{
    return yaw != SV_NODIR && yaw != turnaround && SV_StepDirection(ent, yaw, dist);
}

// The eight headings in the order a coin picks, the turnaround skipped.
bool SV_SearchHeadings(prvm_edict_t *ent, float turnaround, float dist)
{
    const bool ascending = std::rand() & 1;
    for (int i = 0; i < 8; i++) {
        const float yaw = float(45 * (ascending ? i : 7 - i));
        if (SV_TryHeading(ent, yaw, turnaround, dist))
            return true;
    }
    return false;
}

// A new heading towards the goal: straight, along one axis or the other, the
// old one, any other, and last the way back. True when a step succeeded.
bool SV_NewChaseDir(prvm_edict_t *ent, prvm_edict_t *goal, float dist)
{
    const float idealyaw = PRVM_EdictField(SV_MoveProg(), ent, PRVM_FIELD_ideal_yaw)->f;
    const float olddir = SV_AngleMod(float(VM_TruncateToInt(idealyaw / 45)) * 45);
    const float turnaround = SV_AngleMod(olddir - 180);
    const float deltax = SV_MoveVector(goal, PRVM_FIELD_origin)[0] - SV_MoveVector(ent, PRVM_FIELD_origin)[0];
    const float deltay = SV_MoveVector(goal, PRVM_FIELD_origin)[1] - SV_MoveVector(ent, PRVM_FIELD_origin)[1];
    float d1 = deltax > 10 ? 0 : deltax < -10 ? 180 : SV_NODIR;
    float d2 = deltay < -10 ? 270 : deltay > 10 ? 90 : SV_NODIR;
    if (d1 != SV_NODIR && d2 != SV_NODIR) {
        const float diagonal = d1 == 0 ? (d2 == 90 ? 45 : 315) : (d2 == 90 ? 135 : 225);
        if (SV_TryHeading(ent, diagonal, turnaround, dist))
            return true;
    }
    // The coin is tossed first, whatever the deltas say.
    if ((std::rand() & 1) || std::fabs(deltay) > std::fabs(deltax))
        std::swap(d1, d2);
    if (SV_TryHeading(ent, d1, turnaround, dist) || SV_TryHeading(ent, d2, turnaround, dist) ||
        SV_StepDirection(ent, olddir, dist) || SV_SearchHeadings(ent, turnaround, dist) ||
        SV_StepDirection(ent, turnaround, dist))
        return true;
    PRVM_EdictField(SV_MoveProg(), ent, PRVM_FIELD_ideal_yaw)->f = olddir;
    // A floor pulled away may leave no standing place: let the next steps fall or stay.
    if (!SV_CheckBottom(ent))
        SV_SetMoveFlags(ent, SV_MoveFlags(ent) | FL_PARTIALGROUND);
    return false;
}

} // namespace

bool MoveStep_CheckBottom(const movestep_world_t &world, prvm_edict_t *ent)
{
    const float *origin = MoveStep_Vector(world, ent, PRVM_FIELD_origin);
    const float *entmins = MoveStep_Vector(world, ent, PRVM_FIELD_mins);
    const float *entmaxs = MoveStep_Vector(world, ent, PRVM_FIELD_maxs);
    const float mins[3] = {origin[0] + entmins[0], origin[1] + entmins[1], origin[2] + entmins[2]};
    const float maxs[3] = {origin[0] + entmaxs[0], origin[1] + entmaxs[1], origin[2] + entmaxs[2]};
    const float stepheight = sv_stepheight.value;
    const float corners[4][2] = {{mins[0], mins[1]}, {mins[0], maxs[1]}, {maxs[0], mins[1]}, {maxs[0], maxs[1]}};

    bool solid = true;
    for (const auto &corner : corners) {
        const float below[3] = {corner[0], corner[1], mins[2] - 1};
        solid = solid && (world.groundcontents(below) & SV_GROUND_CONTENTS);
    }
    if (solid)
        return true;

    // Not solid under every corner: the floor under each corner must lie
    // within a step of the floor under the centre.
    float start[3] = {(mins[0] + maxs[0]) * 0.5f, (mins[1] + maxs[1]) * 0.5f, mins[2]};
    float stop[3] = {start[0], start[1], start[2] - 2 * stepheight};
    const trace_t centre = world.groundline(ent, start, stop);
    if (centre.fraction == 1)
        return false;
    // Heights in the precision of origins, which absorbs the rounding of the
    // traces' extended segments: a corner exactly a step down passes.
    const float mid = float(centre.endpos[2]);
    for (const auto &corner : corners) {
        start[0] = stop[0] = corner[0];
        start[1] = stop[1] = corner[1];
        const trace_t trace = world.groundline(ent, start, stop);
        if (trace.fraction == 1 || mid - float(trace.endpos[2]) > stepheight)
            return false;
    }
    return true;
}

bool MoveStep_Move(const movestep_world_t &world, prvm_edict_t *ent, const float *move, bool relink, bool noenemy)
{
    if (MoveStep_Flags(world, ent) & (FL_FLY | FL_SWIM))
        return MoveStep_Free(world, ent, move, relink, noenemy);
    return MoveStep_Walk(world, ent, move, relink);
}

bool SV_CheckBottom(prvm_edict_t *ent)
{
    return MoveStep_CheckBottom(sv_movestep_world, ent);
}

bool SV_MoveStep(prvm_edict_t *ent, const float *move, bool relink, bool noenemy)
{
    return MoveStep_Move(sv_movestep_world, ent, move, relink, noenemy);
}

bool SV_StepDirection(prvm_edict_t *ent, float yaw, float dist)
{
    prvm_prog_t *prog = SV_MoveProg();
    PRVM_EdictField(prog, ent, PRVM_FIELD_ideal_yaw)->f = yaw;
    VM_changeyaw(prog);                    // turns self, which every caller has made ent

    const float radians = float(yaw * std::numbers::pi * 2 / 360);
    const float move[3] = {float(std::cos(double(radians)) * dist), float(std::sin(double(radians)) * dist), 0};
    const float *origin = SV_MoveVector(ent, PRVM_FIELD_origin);
    const float oldorigin[3] = {origin[0], origin[1], origin[2]};
    const bool moved = SV_MoveStep(ent, move, false, false);
    if (moved) {
        // Still facing too far from the heading: this time it only turns.
        const float delta =
            SV_MoveVector(ent, PRVM_FIELD_angles)[1] - PRVM_EdictField(prog, ent, PRVM_FIELD_ideal_yaw)->f;
        if (delta > 45 && delta < 315)
            SV_SetOrigin(ent, oldorigin);
    }
    SV_Relink(ent);
    return moved;
}

void SV_MoveToGoal(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "SV_MoveToGoal", 1, 1);
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
    prvm_edict_t *goal = PRVM_EDICT_NUM(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_goalentity)->i);
    const float dist = VM_Parm(prog, 0)->f;
    // Every path writes the result, so a program never reads an earlier builtin's.
    VM_ReturnFloat(prog, 0);
    if (!(SV_MoveFlags(ent) & (FL_ONGROUND | FL_FLY | FL_SWIM)))
        return;
    if (PRVM_EdictField(prog, ent, PRVM_FIELD_enemy)->i != 0 && SV_CloseEnough(ent, goal, dist))
        return;
    const bool stepped =
        ((std::rand() & 3) != 1 &&
         SV_StepDirection(ent, PRVM_EdictField(prog, ent, PRVM_FIELD_ideal_yaw)->f, dist)) ||
        SV_NewChaseDir(ent, goal, dist);
    VM_ReturnFloat(prog, stepped ? 1 : 0);
}
