// svvm_cmds_shared.cpp - builtin bodies that the server's and the client's
// programs share, each run against its caller's world.
#include "server/svvm_cmds_shared.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "client/cl_collision.h"
#include "core/console.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_misc.h"

namespace {

// Holds the parts of entity, trace and visibility builtins that do not depend on which program
// calls them. What differs comes in from the caller: a radius search receives its box query,
// limit, messages and cost, and a toss its trace, gravity and optional clean-up, while
// SetMinMaxSize picks the linking function by comparing the program itself. Entity fields are read
// and written in place through the program's field table. Radius searches share one static result
// list, so one search must finish with it before another begins.
constexpr int VM_RADIUSLIST_SIZE = SV_MAX_EDICTSINBOX;
// Together with the step time this bounds a toss at 200 * 0.05 = 10 seconds of flight, so one that
// never hits anything still ends.
constexpr int VM_TOSS_STEPS = 200;
constexpr float VM_TOSS_STEPTIME = 0.05f;

// The entities a radius search examines; a static list, as it is large.
constinit prvm_edict_t *vm_radiuslist[VM_RADIUSLIST_SIZE] = {};

// A vector field is three consecutive cells; copying it out gives the caller floats that stay put
// when the entity is changed.
void VM_FieldVectorOf(prvm_prog_t *prog, const prvm_edict_t *ent, prvm_knownfield_t field, float out[3])
{
    const prvm_cell_t *v = PRVM_EdictField(prog, ent, field);
    for (int k = 0; k < 3; ++k)
        out[k] = v[k].f;
}

void VM_SetFieldVectorOf(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field, const float in[3])
{
    prvm_cell_t *v = PRVM_EdictField(prog, ent, field);
    for (int k = 0; k < 3; ++k)
        v[k].f = in[k];
}

// The chain field of a radius search, checked against the entity's fields.
int VM_RadiusChainField(prvm_prog_t *prog, const vm_radiussearch_t &search)
{
    // An explicit third argument wins over the program's own chain field. It is a field offset,
    // hence the integer member of the cell.
    const int chain = prog->argc > 2 ? VM_Parm(prog, 2)->i : prog->fieldoffsets[PRVM_FIELD_chain];
    if (chain < 0)
        prog->error_callback(search.nochain, prog->name);
    // With the test above, this keeps the later write to fields[chain] inside the entity, provided
    // that error_callback does not return.
    if (chain >= prog->entity_fields)
        prog->error_callback("%s: %s: bad field offset %i", prog->name, search.builtin, chain);
    return chain;
}

// The offset from the entity to the search origin, reduced to its box (or
// its box's centre), within the radius.
bool VM_WithinRadius(prvm_prog_t *prog, const prvm_edict_t *ent, const float origin[3], float radius2, bool tobox)
{
    float entorigin[3], entmins[3], entmaxs[3], d[3];
    VM_FieldVectorOf(prog, ent, PRVM_FIELD_origin, entorigin);
    VM_FieldVectorOf(prog, ent, PRVM_FIELD_mins, entmins);
    VM_FieldVectorOf(prog, ent, PRVM_FIELD_maxs, entmaxs);
    for (int k = 0; k < 3; ++k) {
        d[k] = origin[k] - entorigin[k];
        // Clamping the offset to the box gives the box's nearest point, so the rest is the
        // distance to the box, 0 inside it. For a box from -16 to 16 and an offset of 40, 24
        // remains; measured to the centre it is 40, and a radius of 30 would miss.
        d[k] -= tobox ? std::max(entmins[k], std::min(d[k], entmaxs[k])) : (entmins[k] + entmaxs[k]) * 0.5f;
    }
    // Compares squares, which needs no root. The test is strict: an entity exactly at the radius
    // is left out, and a radius of 0 finds nothing.
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < radius2;
}

} // namespace

// True means refused and already warned about, so the caller just has to stop. The world is the
// first entity of the array, which is why comparing pointers is enough.
bool VM_RefusedEntity(prvm_prog_t *prog, const prvm_edict_t *ent, const char *operation, const char *verb)
{
    if (ent == prog->edicts) {
        VM_Warning(prog, "%s: can not %s world entity\n", operation, verb);
        return true;
    }
    if (ent->priv->free) {
        VM_Warning(prog, "%s: can not %s free entity\n", operation, verb);
        return true;
    }
    return false;
}

prvm_edict_t *VM_CopyEntity(prvm_prog_t *prog, const char *builtin)
{
    VM_CheckArgc(prog, builtin, 2, 2);
    const prvm_edict_t *from = VM_ParmEdict(prog, 0);
    if (VM_RefusedEntity(prog, from, "copyentity", "read"))
        return nullptr;
    prvm_edict_t *to = VM_ParmEdict(prog, 1);
    if (VM_RefusedEntity(prog, to, "copyentity", "modify"))
        return nullptr;
    // Copies the raw cells of every field, position and box included, but does no linking. The
    // returned entity lets the caller do that in its own world; null means nothing was copied.
    std::copy_n(from->fields, prog->entity_fields, to->fields);
    return to;
}

prvm_edict_t *VM_ModifiableEntity(prvm_prog_t *prog, int n, const char *operation)
{
    prvm_edict_t *ent = VM_ParmEdict(prog, n);
    return VM_RefusedEntity(prog, ent, operation, "modify") ? nullptr : ent;
}

void SetMinMaxSize(prvm_prog_t *prog, prvm_edict_t *ent, const float *mins, const float *maxs)
{
    // All three axes are tested before the first write, so a backwards box is reported while the
    // entity is still unchanged.
    for (int i = 0; i < 3; ++i)
        if (mins[i] > maxs[i])
            prog->error_callback("SetMinMaxSize: backwards mins/maxs");
    prvm_cell_t *emins = PRVM_EdictField(prog, ent, PRVM_FIELD_mins);
    prvm_cell_t *emaxs = PRVM_EdictField(prog, ent, PRVM_FIELD_maxs);
    prvm_cell_t *esize = PRVM_EdictField(prog, ent, PRVM_FIELD_size);
    for (int i = 0; i < 3; ++i) {
        emins[i].f = mins[i];
        emaxs[i].f = maxs[i];
        esize[i].f = maxs[i] - mins[i];
    }
    // Linking comes after the new box is stored, because it files the entity by its extent. Any
    // program other than the client's is linked into the server's world.
    if (prog == &prvm_prog_list[PRVM_CLIENTPROG])
        CL_LinkEdict(ent);
    else
        SV_LinkEdict(ent);
}

void VM_AddBuiltinCost(prvm_prog_t *prog, double cost)
{
    // The cost is booked on the function being run, so this is for use while one is executing.
    prog->current_function->builtin_cost += cost;
}

bool VM_FiniteVector(const float v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void VM_TraceNaNError(prvm_prog_t *prog, const float *start, const float *mins, const float *maxs, const float *end,
                      int type, int entity)
{
    // A null mins marks a traceline, which has no box to print. The code relies on error_callback
    // not returning, since the next message reads mins.
    if (!mins)
        prog->error_callback("%s: NAN errors detected in traceline('%f %f %f', '%f %f %f', %i, entity %i)\n",
                             prog->name, double(start[0]), double(start[1]), double(start[2]), double(end[0]),
                             double(end[1]), double(end[2]), type, entity);
    prog->error_callback("%s: NAN errors detected in tracebox('%f %f %f', '%f %f %f', '%f %f %f', '%f %f %f', %i, "
                         "entity %i)\n",
                         prog->name, double(start[0]), double(start[1]), double(start[2]), double(mins[0]),
                         double(mins[1]), double(mins[2]), double(maxs[0]), double(maxs[1]), double(maxs[2]),
                         double(end[0]), double(end[1]), double(end[2]), type, entity);
}

void VM_FindRadius(prvm_prog_t *prog, const vm_radiussearch_t &search)
{
    // The limit given by the caller must fit the static list, as the query below is told to fill
    // up to that many entries.
    assert(search.maxedicts <= VM_RADIUSLIST_SIZE);
    const int chain = VM_RadiusChainField(prog, search);
    float origin[3], mins[3], maxs[3];
    VM_ParmVector(prog, 0, origin);
    const float radius = VM_Parm(prog, 1)->f;
    // The box reaches one unit beyond the radius and is just a coarse first selection;
    // VM_WithinRadius makes the exact decision. Radius 100 around x = 50 searches from -51 to 151.
    for (int k = 0; k < 3; ++k) {
        mins[k] = origin[k] - (radius + 1);
        maxs[k] = origin[k] + (radius + 1);
    }
    int count = search.entitiesinbox(mins, maxs, search.maxedicts, vm_radiuslist);
    // The query may report more entities than it was allowed to store, so the count is cut back
    // before the loop reads the list.
    if (count > search.maxedicts) {
        Con_Printf(search.overflow, count, search.maxedicts);
        count = search.maxedicts;
    }
    const float radius2 = radius * radius;
    const bool tobox = sv_gameplayfix_findradiusdistancetobox.integer != 0;
    const bool zombies = sv_gameplayfix_blowupfallenzombies.integer != 0;
    int head = 0;
    for (int i = 0; i < count; ++i) {
        prvm_edict_t *ent = vm_radiuslist[i];
        // Charged for each entity examined, including those skipped below, so a wide search costs
        // more even if it finds little.
        if (search.cost)
            VM_AddBuiltinCost(prog, search.cost);
        if (!PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f && !zombies)
            continue;
        if (VM_WithinRadius(prog, ent, origin, radius2, tobox)) {
            // Each hit is put in front of the chain. Finding 3, 5 and 9 in that order returns 9,
            // linked to 5, then 3, then 0. The 0 is the world and ends the chain, and it is also
            // the result when nothing is found.
            ent->fields[chain].i = head;
            head = PRVM_NUM_FOR_EDICT(prog, ent);
        }
    }
    VM_Return(prog)->i = head;
}

trace_t VM_TraceToss(prvm_prog_t *prog, prvm_edict_t *ent, const vm_tosspath_t &path)
{
    // The simulation moves the real entity, so these fields are saved first and put back at the
    // end. avelocity is not changed by the loop itself, but sanitize is handed the entity and may
    // touch it.
    constexpr prvm_knownfield_t saved_fields[] = {PRVM_FIELD_origin, PRVM_FIELD_velocity, PRVM_FIELD_angles,
                                                  PRVM_FIELD_avelocity};
    float saved[4][3];
    for (int i = 0; i < 4; ++i)
        VM_FieldVectorOf(prog, ent, saved_fields[i], saved[i]);
    float origin[3], velocity[3], angles[3], avelocity[3], mins[3], maxs[3], end[3];
    trace_t trace = {};
    for (int step = 0; step < VM_TOSS_STEPS; ++step) {
        if (path.sanitize)
            path.sanitize(ent);
        prvm_cell_t *v = PRVM_EdictField(prog, ent, PRVM_FIELD_velocity);
        // Gravity is applied in two parts around the move. With 20 before and 20 after, a step
        // starting at 0 moves at -20 and leaves -40 for the next.
        v[2].f -= path.gravity_before;
        VM_FieldVectorOf(prog, ent, PRVM_FIELD_angles, angles);
        VM_FieldVectorOf(prog, ent, PRVM_FIELD_avelocity, avelocity);
        for (int k = 0; k < 3; ++k)
            angles[k] += avelocity[k] * VM_TOSS_STEPTIME;
        VM_SetFieldVectorOf(prog, ent, PRVM_FIELD_angles, angles);
        VM_FieldVectorOf(prog, ent, PRVM_FIELD_origin, origin);
        VM_FieldVectorOf(prog, ent, PRVM_FIELD_velocity, velocity);
        for (int k = 0; k < 3; ++k)
            end[k] = origin[k] + velocity[k] * VM_TOSS_STEPTIME;
        VM_FieldVectorOf(prog, ent, PRVM_FIELD_mins, mins);
        VM_FieldVectorOf(prog, ent, PRVM_FIELD_maxs, maxs);
        trace = path.trace(ent, origin, mins, maxs, end);
        // The end of the trace becomes the start of the next step, which reads the origin back
        // from the entity.
        for (int k = 0; k < 3; ++k)
            origin[k] = float(trace.endpos[k]);
        VM_SetFieldVectorOf(prog, ent, PRVM_FIELD_origin, origin);
        v[2].f -= path.gravity_after;
        // A fraction below 1 means the path was blocked, which is the landing. If no step is
        // blocked, the last trace is returned with its fraction still at 1.
        if (trace.fraction < 1)
            break;
    }
    for (int i = 0; i < 4; ++i)
        VM_SetFieldVectorOf(prog, ent, saved_fields[i], saved[i]);
    return trace;
}

float VM_CheckPVSBox(prvm_prog_t *prog, model_t *world, const float viewpos[3], const prvm_edict_t *ent,
                     const float mins[3], const float maxs[3])
{
    // The order of the tests decides the answer: a free entity gives 4 even when the world has no
    // visibility data.
    if (ent->priv->free) {
        VM_Warning(prog, "checkpvs: can not check free entity\n");
        return 4;
    }
    if (!world || !world->brush.GetPVS || !world->brush.BoxTouchingPVS)
        return 3;
    const unsigned char *pvs = world->brush.GetPVS(world, viewpos);
    // Data exists, but none for this point, which is a different answer from a box that is tested
    // and not visible.
    if (!pvs)
        return 2;
    return world->brush.BoxTouchingPVS(world, pvs, mins, maxs) ? 1 : 0;
}
