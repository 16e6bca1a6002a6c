// clvm_cmds_effects.cpp - the client program's temporary effects, sounds at a
// point and entity copies. The effects go through the temporary-entity
// code, so that a program's explosion is the server's explosion.
#include "client/clvm_cmds_effects.h"

#include <algorithm>

#include "client/cl_collision.h"
#include "client/cl_effects.h"
#include "client/cl_tent.h"
#include "client/client.h"
#include "core/console.h"
#include "screen/cl_particles.h"
#include "server/svvm_cmds_shared.h"
#include "sound/snd_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// VM_CL_pointsound starts its sounds under this one number, since the program passes it a position
// and no entity.
constexpr int CLVM_POINTSOUND_ENTITY = 32768;

float CLVM_Float(prvm_prog_t *prog, int n)
{
    return VM_Parm(prog, n)->f;
}

// A one-point effect: its argument-count name and what the point makes.
struct clvm_tepoint_t {
    const char *name;
    cl_tepoint_t point;
};

// The one-point builtins differ only in data, so each passes its row of the table below and shares
// this body. A new effect of this kind needs a row and a one-line builtin.
void CLVM_TE_Point(prvm_prog_t *prog, const clvm_tepoint_t &t)
{
    VM_CheckArgc(prog, t.name, 1, 1);
    float p[3];
    VM_ParmVector(prog, 0, p);
    CL_TE_PointAt(t.point, p);
}

// A counted spray at a point moved out by 4: origin, velocity, count.
void CLVM_TE_Spray(prvm_prog_t *prog, const char *name, int effect, bool skipbelowone)
{
    VM_CheckArgc(prog, name, 3, 3);
    const float count = CLVM_Float(prog, 2);
    // With skipbelowone set, a count of 0.5 makes nothing; without it, 0.5 is handed on as it is.
    // Blood and flame jet set it, spark does not.
    if (skipbelowone && count < 1)
        return;
    float p[3], v[3];
    VM_ParmVector(prog, 0, p);
    VM_ParmVector(prog, 1, v);
    // The point is moved in place, so this has to come before the effect call, which then starts
    // from the moved position.
    CL_TE_Unstick(p, 4);
    // The one velocity serves for both velocity arguments, so the spray is given no range to vary
    // in.
    CL_TE_Effect(effect, count, p, v, v);
}

// mins, maxs, velocity, count, colour: the start of the weather builtins.
void CLVM_TE_Weather(prvm_prog_t *prog, const char *name, int type)
{
    VM_CheckArgc(prog, name, 5, 5);
    float mins[3], maxs[3], dir[3];
    VM_ParmVector(prog, 0, mins);
    VM_ParmVector(prog, 1, maxs);
    VM_ParmVector(prog, 2, dir);
    // Count and colour arrive as floats and lose their fractions, so a count of 99.9 asks for 99.
    // The type is what separates the two callers: 0 for rain, 1 for snow.
    CL_ParticleRain(mins, maxs, dir, VM_TruncateToInt(CLVM_Float(prog, 3)), VM_TruncateToInt(CLVM_Float(prog, 4)),
                    type);
}

// owner, start, end: a beam of the model, owned by the entity's number.
void CLVM_TE_Beam(prvm_prog_t *prog, const char *name, model_t *model, int lightning)
{
    VM_CheckArgc(prog, name, 3, 3);
    // The beam is given the entity's number, not its pointer, so the edict is converted before the
    // call.
    const int owner = PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0));
    float start[3], end[3];
    VM_ParmVector(prog, 1, start);
    VM_ParmVector(prog, 2, end);
    CL_NewBeam(owner, start, end, model, lightning);
}

// Each row joins the builtin's name, used for the argument check, to the data CL_TE_PointAt works
// from. The values are positional, so their order must follow the members of cl_tepoint_t. The
// second number is different in every row, and only the two gunshot rows carry a CL_RIC_ value in
// the last place.
constexpr clvm_tepoint_t clvm_te_gunshotquad = {"VM_CL_te_gunshotquad", {4, 2, TESOUND_RICOCHET, CL_RIC_GUNSHOTQUAD}};
constexpr clvm_tepoint_t clvm_te_spikequad = {"VM_CL_te_spikequad", {4, 4, TESOUND_RICOCHET, 0}};
constexpr clvm_tepoint_t clvm_te_superspikequad = {"VM_CL_te_superspikequad", {4, 6, TESOUND_RICOCHET, 0}};
constexpr clvm_tepoint_t clvm_te_explosionquad = {"VM_CL_te_explosionquad", {10, 10, TESOUND_EXPLOSION, 0}};
constexpr clvm_tepoint_t clvm_te_smallflash = {"VM_CL_te_smallflash", {10, 14, TESOUND_NONE, 0}};
constexpr clvm_tepoint_t clvm_te_gunshot = {"VM_CL_te_gunshot", {4, 1, TESOUND_RICOCHET, CL_RIC_GUNSHOT}};
constexpr clvm_tepoint_t clvm_te_spike = {"VM_CL_te_spike", {4, 3, TESOUND_RICOCHET, 0}};
constexpr clvm_tepoint_t clvm_te_superspike = {"VM_CL_te_superspike", {4, 5, TESOUND_RICOCHET, 0}};
constexpr clvm_tepoint_t clvm_te_explosion = {"VM_CL_te_explosion", {10, 9, TESOUND_EXPLOSION, 0}};
constexpr clvm_tepoint_t clvm_te_tarexplosion = {"VM_CL_te_tarexplosion", {10, 11, TESOUND_EXPLOSION, 0}};
constexpr clvm_tepoint_t clvm_te_wizspike = {"VM_CL_te_wizspike", {4, 7, TESOUND_WIZARDHIT, 0}};
constexpr clvm_tepoint_t clvm_te_knightspike = {"VM_CL_te_knightspike", {4, 8, TESOUND_KNIGHTHIT, 0}};
constexpr clvm_tepoint_t clvm_te_lavasplash = {"VM_CL_te_lavasplash", {0, 13, TESOUND_NONE, 0}};
constexpr clvm_tepoint_t clvm_te_teleport = {"VM_CL_te_teleport", {0, 12, TESOUND_NONE, 0}};
constexpr clvm_tepoint_t clvm_te_plasmaburn = {"VM_CL_te_plasmaburn", {4, 19, TESOUND_NONE, 0}};

} // namespace

void VM_CL_copyentity(prvm_prog_t *prog)
{
    // A null result means there is no copy to work on, so linking is skipped.
    prvm_edict_t *to = VM_CopyEntity(prog, "VM_CL_copyentity");
    if (!to)
        return;
    // The three components are read as consecutive floats starting at the field's first cell,
    // which is what lets std::equal compare the corners as plain arrays.
    const float *absmin = &PRVM_EdictField(prog, to, PRVM_FIELD_absmin)->f;
    const float *absmax = &PRVM_EdictField(prog, to, PRVM_FIELD_absmax)->f;
    // The copy is linked only when its corners differ on at least one axis. With both at (0, 0, 0)
    // the box is empty and the entity stays unlinked; with absmax at (16, 0, 0) it is linked.
    if (!std::equal(absmin, absmin + 3, absmax))
        CL_LinkEdict(to);
}

void VM_CL_effect(prvm_prog_t *)
{
    Con_Printf("WARNING: VM_CL_effect not implemented\n");
}

void VM_CL_te_blood(prvm_prog_t *prog)
{
    CLVM_TE_Spray(prog, "VM_CL_te_blood", EFFECT_TE_BLOOD, true);
}

void VM_CL_te_spark(prvm_prog_t *prog)
{
    // Sparks are the one spray that does not drop counts below 1.
    CLVM_TE_Spray(prog, "VM_CL_te_spark", 18, false);
}

void VM_CL_te_flamejet(prvm_prog_t *prog)
{
    CLVM_TE_Spray(prog, "VM_CL_te_flamejet", 15, true);
}

void VM_CL_te_bloodshower(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_te_bloodshower", 4, 4);
    // The count is the last parameter but is tested first, so a shower of less than one particle
    // ends before the box is read.
    const float count = CLVM_Float(prog, 3);
    if (count < 1)
        return;
    float mins[3], maxs[3];
    VM_ParmVector(prog, 0, mins);
    VM_ParmVector(prog, 1, maxs);
    const float speed = CLVM_Float(prog, 2);
    // One speed becomes a range symmetric about zero on each axis: 50 allows -50 to 50 in x, y and
    // z. The limit holds per axis, so a diagonal velocity can reach about 86.6.
    const float velmin[3] = {-speed, -speed, -speed}, velmax[3] = {speed, speed, speed};
    // Unlike the sprays, this passes two different corners, so the blood fills a box, and the box
    // is used as given without being moved out of walls.
    CL_ParticleEffect(EFFECT_TE_BLOOD, count, mins, maxs, velmin, velmax, nullptr, 0, true, true);
}

void VM_CL_te_explosionrgb(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_te_explosionrgb", 2, 2);
    float p[3], c[3];
    VM_ParmVector(prog, 0, p);
    VM_ParmVector(prog, 1, c);
    // The point is moved once, in place, before either use, so the particles and the light share
    // the same centre.
    CL_TE_Unstick(p, 10);
    CL_ParticleExplosion(p);
    CL_ExplosionLight(p, c[0], c[1], c[2]);
}

void VM_CL_te_particlecube(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_te_particlecube", 7, 7);
    float mins[3], maxs[3], dir[3];
    VM_ParmVector(prog, 0, mins);
    VM_ParmVector(prog, 1, maxs);
    VM_ParmVector(prog, 2, dir);
    // Parameters 3 to 5 are truncated to integers, while the last one keeps its fraction.
    CL_ParticleCube(mins, maxs, dir, VM_TruncateToInt(CLVM_Float(prog, 3)), VM_TruncateToInt(CLVM_Float(prog, 4)),
                    VM_TruncateToInt(CLVM_Float(prog, 5)), CLVM_Float(prog, 6));
}

void VM_CL_te_particlerain(prvm_prog_t *prog)
{
    CLVM_TE_Weather(prog, "VM_CL_te_particlerain", 0);
}

void VM_CL_te_particlesnow(prvm_prog_t *prog)
{
    CLVM_TE_Weather(prog, "VM_CL_te_particlesnow", 1);
}

void VM_CL_te_customflash(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_te_customflash", 4, 4);
    float p[3], c[3];
    VM_ParmVector(prog, 0, p);
    // The colour is parameter 3, after the two plain numbers, so the vectors are not read from
    // neighbouring parameters here.
    VM_ParmVector(prog, 3, c);
    CL_TE_CustomFlashAt(p, CLVM_Float(prog, 1), CLVM_Float(prog, 2), c);
}

void VM_CL_te_explosion2(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_te_explosion2", 3, 3);
    float p[3];
    VM_ParmVector(prog, 0, p);
    // The position is handed over as the program gave it; the other two parameters are truncated
    // to integers first.
    CL_TE_Explosion2At(p, VM_TruncateToInt(CLVM_Float(prog, 1)), VM_TruncateToInt(CLVM_Float(prog, 2)));
}

// The name checked for arguments comes from the row, so a builtin must be paired with its own row
// or its warnings would name another one.
void VM_CL_te_gunshotquad(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_gunshotquad); }
void VM_CL_te_spikequad(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_spikequad); }
void VM_CL_te_superspikequad(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_superspikequad); }
void VM_CL_te_explosionquad(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_explosionquad); }
void VM_CL_te_smallflash(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_smallflash); }
void VM_CL_te_gunshot(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_gunshot); }
void VM_CL_te_spike(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_spike); }
void VM_CL_te_superspike(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_superspike); }
void VM_CL_te_explosion(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_explosion); }
void VM_CL_te_tarexplosion(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_tarexplosion); }
void VM_CL_te_wizspike(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_wizspike); }
void VM_CL_te_knightspike(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_knightspike); }
void VM_CL_te_lavasplash(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_lavasplash); }
void VM_CL_te_teleport(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_teleport); }
void VM_CL_te_plasmaburn(prvm_prog_t *prog) { CLVM_TE_Point(prog, clvm_te_plasmaburn); }

// The models are read from cl at each call, so a beam uses whichever model is set there at that
// moment. The last argument is the lightning flag: 1 for the first two bolts, 0 for the third and
// for the plain beam.
void VM_CL_te_lightning1(prvm_prog_t *prog) { CLVM_TE_Beam(prog, "VM_CL_te_lightning1", cl.model_bolt, 1); }
void VM_CL_te_lightning2(prvm_prog_t *prog) { CLVM_TE_Beam(prog, "VM_CL_te_lightning2", cl.model_bolt2, 1); }
void VM_CL_te_lightning3(prvm_prog_t *prog) { CLVM_TE_Beam(prog, "VM_CL_te_lightning3", cl.model_bolt3, 0); }
void VM_CL_te_beam(prvm_prog_t *prog) { CLVM_TE_Beam(prog, "VM_CL_te_beam", cl.model_beam, 0); }

void VM_CL_pointsound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_pointsound", 4, 4);
    float origin[3];
    VM_ParmVector(prog, 0, origin);
    const char *sample = VM_ParmString(prog, 1);
    // Both ranges include their ends, so volume 1 and attenuation 4 are accepted. A value outside
    // is not clamped: volume 1.01 gives a warning and no sound.
    const float volume = CLVM_Float(prog, 2), attenuation = CLVM_Float(prog, 3);
    // Written so that a NaN is refused too.
    if (!(volume >= 0 && volume <= 1)) {
        VM_Warning(prog, "VM_CL_pointsound: volume must be in range 0-1\n");
        return;
    }
    if (!(attenuation >= 0 && attenuation <= 4)) {
        VM_Warning(prog, "VM_CL_pointsound: attenuation must be in range 0-4\n");
        return;
    }
    // The sample is looked up only once both numbers have passed, so a refused call never reaches
    // the sound code.
    S_StartSound(CLVM_POINTSOUND_ENTITY, 0, S_FindName(sample), origin, volume, attenuation);
}
