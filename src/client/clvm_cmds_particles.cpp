// clvm_cmds_particles.cpp - the client program's particle spawner and box
// particles. The spawner is the program's, not a VM's: its themes survive
// level changes, VM resets and the program's unloading.
#include "client/clvm_cmds_particles.h"

#include <algorithm>
#include <cstdint>

#include "client/client.h"
#include "core/zone.h"
#include "screen/cl_particles.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

// Spawns single particles from sets of parameters and draws box or trail effects for the client
// program. A set moves between the particle globals, which the program edits, and the slots of
// vmpartspawner.themes, which store it; spawning turns either one into a cl_newparticle_t for
// CL_NewParticle. InitParticleSpawner has to run first, as the theme and spawn builtins refuse to
// work until verified is set, while boxparticles needs no spawner. Slot 0 starts with the defaults
// and is the fallback when ParticleTheme is given an unusable number.
constinit vm_particle_spawner_t vmpartspawner = {};

namespace {

// Limits for the number of slots, slot 0 included, so the smallest spawner has three slots for the
// program's own themes.
constexpr int VM_PARTICLE_MINTHEMES = 4;
constexpr int VM_PARTICLE_MAXTHEMES = 2048;
constexpr float VM_PARTICLE_ALPHASCALE = 256;   // themes keep alpha values on a 0..256 scale
constexpr int VM_BOXPARTICLES_ALPHA = 1;   // boxparticles flag bits
constexpr int VM_BOXPARTICLES_COLOR = 2;
constexpr int VM_BOXPARTICLES_FADE = 4;
constexpr int VM_BOXPARTICLES_TRAIL = 128;

// The defaults; the stain's alpha and size keep what they had.
void ParticleTheme_Reset(vm_particle_theme_t *theme)
{
    // Saved first because the assignment below replaces the whole struct. A newly cleared slot
    // therefore keeps zeros here, and a freed one keeps the values of its last theme. The reset
    // also marks the slot as in use, which a caller freeing it must undo.
    const float stainalpha = theme->stainalpha, stainsize = theme->stainsize;
    *theme = {.typeindex = 2, .initialized = 1, .blendmode = 1, .orientation = 0, .color1 = 0x808080,
              .color2 = 0xffffff, .tex = 63, .size = 2, .sizeincrease = 0, .alpha = 256, .alphafade = 512,
              .gravity = 0, .bounce = 0, .airfriction = 1, .liquidfriction = 4, .originjitter = 0,
              .velocityjitter = 0, .qualityreduction = 0, .lifetime = 4, .stretch = 1, .staincolor1 = -1,
              .staincolor2 = -1, .staintex = -1, .stainalpha = stainalpha, .stainsize = stainsize,
              .delayspawn = 0, .delaycollision = 0, .angle = 0, .spin = 0};
}

// Points at the global's first cell. For a vector global the next two floats are its other
// components, and the colour helpers index them that way.
float *ParticleTheme_Global(prvm_prog_t *prog, prvm_knownglobal_t global)
{
    return &PRVM_GlobalField(prog, global)->f;
}

void ParticleTheme_ColorToGlobal(prvm_prog_t *prog, prvm_knownglobal_t global, int color)
{
    // Red is the high byte: 0x808080 becomes 128 128 128. The default stain colour of -1 has all
    // bits set and becomes 255 255 255, which ParticleTheme_ColorFromGlobal packs as 0xffffff.
    float *v = ParticleTheme_Global(prog, global);
    v[0] = float((color >> 16) & 0xff);
    v[1] = float((color >> 8) & 0xff);
    v[2] = float(color & 0xff);
}

// Packed without clamping, as the program gave the three bytes.
int ParticleTheme_ColorFromGlobal(prvm_prog_t *prog, prvm_knownglobal_t global)
{
    const float *v = ParticleTheme_Global(prog, global);
    // 255 128 0 packs to 16711680 + 32768 + 0 = 0xff8000. A component above 255 carries into its
    // neighbour: 0 256 0 gives 0x010000.
    return VM_TruncateToInt(v[0]) * 65536 + VM_TruncateToInt(v[1]) * 256 + VM_TruncateToInt(v[2]);
}

int ParticleTheme_IntFromGlobal(prvm_prog_t *prog, prvm_knownglobal_t global)
{
    return VM_TruncateToInt(*ParticleTheme_Global(prog, global));
}

void ParticleTheme_ToGlobals(prvm_prog_t *prog, const vm_particle_theme_t &t)
{
    // Each field written here has its counterpart in ParticleTheme_FromGlobals. A new theme field
    // must be added to both, or it gets lost when a theme is loaded, edited and saved.
    const auto set = [prog](prvm_knownglobal_t global, float value) { *ParticleTheme_Global(prog, global) = value; };
    set(PRVM_GLOBAL_particle_type, t.typeindex);
    set(PRVM_GLOBAL_particle_blendmode, float(t.blendmode));
    set(PRVM_GLOBAL_particle_orientation, float(t.orientation));
    ParticleTheme_ColorToGlobal(prog, PRVM_GLOBAL_particle_color1, t.color1);
    ParticleTheme_ColorToGlobal(prog, PRVM_GLOBAL_particle_color2, t.color2);
    set(PRVM_GLOBAL_particle_tex, float(t.tex));
    set(PRVM_GLOBAL_particle_size, t.size);
    set(PRVM_GLOBAL_particle_sizeincrease, t.sizeincrease);
    set(PRVM_GLOBAL_particle_alpha, t.alpha / VM_PARTICLE_ALPHASCALE);
    set(PRVM_GLOBAL_particle_alphafade, t.alphafade / VM_PARTICLE_ALPHASCALE);
    set(PRVM_GLOBAL_particle_time, t.lifetime);
    set(PRVM_GLOBAL_particle_gravity, t.gravity);
    set(PRVM_GLOBAL_particle_bounce, t.bounce);
    set(PRVM_GLOBAL_particle_airfriction, t.airfriction);
    set(PRVM_GLOBAL_particle_liquidfriction, t.liquidfriction);
    set(PRVM_GLOBAL_particle_originjitter, t.originjitter);
    set(PRVM_GLOBAL_particle_velocityjitter, t.velocityjitter);
    set(PRVM_GLOBAL_particle_qualityreduction, float(t.qualityreduction));
    set(PRVM_GLOBAL_particle_stretch, t.stretch);
    ParticleTheme_ColorToGlobal(prog, PRVM_GLOBAL_particle_staincolor1, t.staincolor1);
    ParticleTheme_ColorToGlobal(prog, PRVM_GLOBAL_particle_staincolor2, t.staincolor2);
    set(PRVM_GLOBAL_particle_staintex, float(t.staintex));
    set(PRVM_GLOBAL_particle_stainalpha, t.stainalpha / VM_PARTICLE_ALPHASCALE);
    set(PRVM_GLOBAL_particle_stainsize, t.stainsize);
    set(PRVM_GLOBAL_particle_delayspawn, t.delayspawn);
    set(PRVM_GLOBAL_particle_delaycollision, t.delaycollision);
    set(PRVM_GLOBAL_particle_angle, t.angle);
    set(PRVM_GLOBAL_particle_spin, t.spin);
}

// The theme the globals describe; in use or not as it was.
void ParticleTheme_FromGlobals(prvm_prog_t *prog, vm_particle_theme_t *t)
{
    const auto get = [prog](prvm_knownglobal_t global) { return *ParticleTheme_Global(prog, global); };
    // The type is kept in 16 bits, so a larger number wraps: 65538 becomes 2.
    t->typeindex = std::uint16_t(ParticleTheme_IntFromGlobal(prog, PRVM_GLOBAL_particle_type));
    t->blendmode = ParticleTheme_IntFromGlobal(prog, PRVM_GLOBAL_particle_blendmode);
    t->orientation = ParticleTheme_IntFromGlobal(prog, PRVM_GLOBAL_particle_orientation);
    t->color1 = ParticleTheme_ColorFromGlobal(prog, PRVM_GLOBAL_particle_color1);
    t->color2 = ParticleTheme_ColorFromGlobal(prog, PRVM_GLOBAL_particle_color2);
    t->tex = ParticleTheme_IntFromGlobal(prog, PRVM_GLOBAL_particle_tex);
    t->size = get(PRVM_GLOBAL_particle_size);
    t->sizeincrease = get(PRVM_GLOBAL_particle_sizeincrease);
    // Alpha values are fractions in the globals and scaled in the theme: 0.5 is stored as 128, and
    // the default 256 reads back as 1. Loading divides by the same constant, so the two directions
    // must change together.
    t->alpha = get(PRVM_GLOBAL_particle_alpha) * VM_PARTICLE_ALPHASCALE;
    t->alphafade = get(PRVM_GLOBAL_particle_alphafade) * VM_PARTICLE_ALPHASCALE;
    t->lifetime = get(PRVM_GLOBAL_particle_time);
    t->gravity = get(PRVM_GLOBAL_particle_gravity);
    t->bounce = get(PRVM_GLOBAL_particle_bounce);
    t->airfriction = get(PRVM_GLOBAL_particle_airfriction);
    t->liquidfriction = get(PRVM_GLOBAL_particle_liquidfriction);
    t->originjitter = get(PRVM_GLOBAL_particle_originjitter);
    t->velocityjitter = get(PRVM_GLOBAL_particle_velocityjitter);
    // Reduced to 0 or 1, so any nonzero value the program set reads back as 1.
    t->qualityreduction = get(PRVM_GLOBAL_particle_qualityreduction) != 0;
    t->stretch = get(PRVM_GLOBAL_particle_stretch);
    t->staincolor1 = ParticleTheme_ColorFromGlobal(prog, PRVM_GLOBAL_particle_staincolor1);
    t->staincolor2 = ParticleTheme_ColorFromGlobal(prog, PRVM_GLOBAL_particle_staincolor2);
    t->staintex = ParticleTheme_IntFromGlobal(prog, PRVM_GLOBAL_particle_staintex);
    t->stainalpha = get(PRVM_GLOBAL_particle_stainalpha) * VM_PARTICLE_ALPHASCALE;
    t->stainsize = get(PRVM_GLOBAL_particle_stainsize);
    t->delayspawn = get(PRVM_GLOBAL_particle_delayspawn);
    t->delaycollision = get(PRVM_GLOBAL_particle_delaycollision);
    t->angle = get(PRVM_GLOBAL_particle_angle);
    t->spin = get(PRVM_GLOBAL_particle_spin);
}

// False, after the builtin's warning, before the first InitParticleSpawner.
bool ParticleSpawner_Ready(prvm_prog_t *prog, const char *builtin)
{
    // Only VM_CL_InitParticleSpawner sets verified, as its last step before returning, so a pass
    // here means the theme array exists.
    if (vmpartspawner.verified)
        return true;
    VM_Warning(prog, "%s: particle spawner not initialized\n", builtin);
    return false;
}

int ParticleSpawner_Int(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

// The caller picks the lowest slot it accepts: 0 where the defaults may be named, 1 where they may
// not. The upper end is exclusive, so a spawner of 4 themes accepts up to 3.
bool ParticleSpawner_InRange(int theme, int first)
{
    return theme >= first && theme < vmpartspawner.max_themes;
}

// The spawn delay has no place in these parameters; the spawning builtins put it on the finished
// particle. Origin, sort origin and velocity are likewise filled in later, by
// ParticleSpawner_Spawn.
cl_newparticle_t ParticleSpawner_FromTheme(const vm_particle_theme_t &t)
{
    return {.typeindex = t.typeindex, .color1 = t.color1, .color2 = t.color2, .tex = t.tex, .size = t.size,
            .sizeincrease = t.sizeincrease, .alpha = t.alpha, .alphafade = t.alphafade, .gravity = t.gravity,
            .bounce = t.bounce, .airfriction = t.airfriction, .liquidfriction = t.liquidfriction,
            .originjitter = t.originjitter, .velocityjitter = t.velocityjitter,
            .qualityreduction = t.qualityreduction != 0, .lifetime = t.lifetime, .stretch = t.stretch,
            .blendmode = t.blendmode, .orientation = t.orientation, .staincolor1 = t.staincolor1,
            .staincolor2 = t.staincolor2, .staintex = t.staintex, .stainalpha = t.stainalpha,
            .stainsize = t.stainsize, .angle = t.angle, .spin = t.spin};
}

// origin, velocity, then the theme in parameter themeparm (when given) or
// the globals; the particle, or none (a bad theme after its warning, or the
// particle system's limits); *delay the spawn delay of theme or globals.
particle_t *ParticleSpawner_Spawn(prvm_prog_t *prog, int themeparm, float *delay)
{
    vm_particle_theme_t theme;
    // themeparm is the index of the optional last parameter, so it is present only when argc is
    // larger: index 2 needs three arguments.
    if (prog->argc > themeparm) {
        const int n = ParticleSpawner_Int(prog, themeparm);
        // Slot 0 is refused here; a program that wants the defaults loads them with ResetParticle
        // and spawns from the globals. On this return *delay is not written, so callers must test
        // the particle before using it.
        if (!ParticleSpawner_InRange(n, 1)) {
            VM_Warning(prog, "VM_CL_SpawnParticle: bad theme number %i\n", n);
            return nullptr;
        }
        // A copy, like the set read from the globals, so both ways go through the same conversion
        // and leave the stored theme unchanged.
        theme = vmpartspawner.themes[n];
    } else {
        ParticleTheme_FromGlobals(prog, &theme);
    }
    cl_newparticle_t parameters = ParticleSpawner_FromTheme(theme);
    VM_ParmVector(prog, 0, parameters.origin);
    // Sorting uses the same point as the position, both taken from parameter 0.
    VM_ParmVector(prog, 0, parameters.sortorigin);
    VM_ParmVector(prog, 1, parameters.velocity);
    *delay = theme.delayspawn;
    // May give null when no particle can be made, which callers treat like a bad theme.
    return CL_NewParticle(parameters);
}

} // namespace

void VM_CL_InitParticleSpawner(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_InitParticleSpawner", 0, 1);
    // Calling this again starts over: the theme array was allocated from the pool, so freeing the
    // pool drops every saved theme with it.
    if (vmpartspawner.pool)
        Mem_FreePool(&vmpartspawner.pool);
    // Clears the pointers into the freed pool and closes the other builtins until the setup below
    // is finished.
    vmpartspawner = {};
    vmpartspawner.pool = Mem_AllocPool("VMPARTICLESPAWNER", 0, nullptr);
    // The slot is read even without an argument, as programs have relied on.
    const int wanted = ParticleSpawner_Int(prog, 0);
    // A request for 0 gives 4 slots and one for 5000 gives 2048. Programs should expect the number
    // they asked for to be changed.
    vmpartspawner.max_themes = std::clamp(wanted, VM_PARTICLE_MINTHEMES, VM_PARTICLE_MAXTHEMES);
    vmpartspawner.themes = static_cast<vm_particle_theme_t *>(Mem_Alloc(
        vmpartspawner.pool, nullptr, sizeof(vm_particle_theme_t) * std::size_t(vmpartspawner.max_themes)));
    // Every slot needs defined contents before use: the free slot search reads initialized, and
    // ParticleTheme_Reset reads the old stain values.
    for (int i = 0; i < vmpartspawner.max_themes; i++)
        vmpartspawner.themes[i] = {};
    ParticleTheme_Reset(&vmpartspawner.themes[0]);
    // Set only after the array is complete, since verified is what ParticleSpawner_Ready tests.
    vmpartspawner.initialized = vmpartspawner.verified = 1;
    VM_ReturnFloat(prog, 1);
}

void VM_CL_ResetParticle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ResetParticle", 0, 0);
    // Loads slot 0 as it is now. If the program has saved a theme over slot 0, that theme is what
    // a reset brings back.
    if (ParticleSpawner_Ready(prog, "VM_CL_ResetParticle"))
        ParticleTheme_ToGlobals(prog, vmpartspawner.themes[0]);
}

void VM_CL_ParticleTheme(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ParticleTheme", 1, 1);
    if (!ParticleSpawner_Ready(prog, "VM_CL_ParticleTheme"))
        return;
    int n = ParticleSpawner_Int(prog, 0);
    // The range test has to come before the slot is looked at. Both failures fall back to slot 0,
    // so after a warning the globals still hold a complete set and not a mix of old values.
    if (!ParticleSpawner_InRange(n, 0)) {
        VM_Warning(prog, "VM_CL_ParticleTheme: bad theme number %i\n", n);
        n = 0;
    } else if (!vmpartspawner.themes[n].initialized) {
        VM_Warning(prog, "VM_CL_ParticleTheme: theme #%i not exists\n", n);
        n = 0;
    }
    ParticleTheme_ToGlobals(prog, vmpartspawner.themes[n]);
}

void VM_CL_ParticleThemeSave(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ParticleThemeSave", 0, 1);
    if (!ParticleSpawner_Ready(prog, "VM_CL_ParticleThemeSave"))
        return;
    // With a number the slot is overwritten whether or not it was in use, and no result is set.
    // Without one the first free slot is taken and its number returned.
    if (prog->argc == 1) {
        const int n = ParticleSpawner_Int(prog, 0);
        // Slot 0 is allowed, which lets a program replace the defaults that ResetParticle and the
        // fallback in ParticleTheme use.
        if (!ParticleSpawner_InRange(n, 0)) {
            VM_Warning(prog, "VM_CL_ParticleThemeSave: bad theme number %i\n", n);
            return;
        }
        vmpartspawner.themes[n].initialized = 1;
        ParticleTheme_FromGlobals(prog, &vmpartspawner.themes[n]);
        return;
    }
    // Slot 0 is in use from the start and can't be freed, so the first number handed out is 1.
    // With 4 slots three saves succeed (1, 2, 3) and the fourth returns -1.
    for (int n = 0; n < vmpartspawner.max_themes; n++) {
        if (!vmpartspawner.themes[n].initialized) {
            vmpartspawner.themes[n].initialized = 1;
            ParticleTheme_FromGlobals(prog, &vmpartspawner.themes[n]);
            VM_ReturnFloat(prog, float(n));
            return;
        }
    }
    // The advice to ask for more themes is given only while the spawner is below the upper limit.
    if (vmpartspawner.max_themes == VM_PARTICLE_MAXTHEMES)
        VM_Warning(prog, "VM_CL_ParticleThemeSave: no free theme slots\n");
    else
        VM_Warning(prog, "VM_CL_ParticleThemeSave: no free theme slots, try initparticlespawner() with highter "
                         "max_themes\n");
    VM_ReturnFloat(prog, -1);
}

void VM_CL_ParticleThemeFree(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ParticleThemeFree", 1, 1);
    if (!ParticleSpawner_Ready(prog, "VM_CL_ParticleThemeFree"))
        return;
    const int n = ParticleSpawner_Int(prog, 0);
    // Slot 0 can't be freed, so there is always a set to fall back on.
    if (!ParticleSpawner_InRange(n, 1)) {
        VM_Warning(prog, "VM_CL_ParticleThemeFree: bad theme number %i\n", n);
        return;
    }
    if (!vmpartspawner.themes[n].initialized) {
        VM_Warning(prog, "VM_CL_ParticleThemeFree: theme #%i already freed\n", n);
        // Freeing a free slot loads slot 0 into the globals, whereas a successful free leaves the
        // globals alone.
        ParticleTheme_ToGlobals(prog, vmpartspawner.themes[0]);
        return;
    }
    ParticleTheme_Reset(&vmpartspawner.themes[n]);
    // Must follow the reset, which marks the slot as in use; in the other order the slot would
    // never become free again.
    vmpartspawner.themes[n].initialized = 0;
}

void VM_CL_SpawnParticle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_SpawnParticle2", 2, 3);
    // The result is 0 until a particle exists, which covers a missing spawner, a bad theme and a
    // failed spawn.
    VM_ReturnFloat(prog, 0);
    if (!ParticleSpawner_Ready(prog, "VM_CL_SpawnParticle"))
        return;
    float delay = 0;
    particle_t *particle = ParticleSpawner_Spawn(prog, 2, &delay);
    if (!particle)
        return;
    // The stored time is absolute: at time 10 a delay of 0.5 gives 10.5. A zero delay leaves the
    // field as CL_NewParticle set it.
    if (delay != 0)
        particle->delayedspawn = cl.time + delay;
    VM_ReturnFloat(prog, 1);
}

void VM_CL_SpawnParticle2(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_SpawnParticle2", 4, 5);
    VM_ReturnFloat(prog, 0);
    if (!ParticleSpawner_Ready(prog, "VM_CL_SpawnParticle"))
        return;
    // Filled because ParticleSpawner_Spawn hands it back, but not used: here parameter 2 gives the
    // delay, even when a theme is named in parameter 4.
    float themedelay;
    if (particle_t *particle = ParticleSpawner_Spawn(prog, 4, &themedelay))
        particle->delayedspawn = cl.time + VM_Parm(prog, 2)->f;
}

void VM_CL_boxparticles(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_boxparticles", 7, 8);
    const int effect = ParticleSpawner_Int(prog, 0);
    // A negative effect number draws nothing, and no warning is given.
    if (effect < 0)
        return;
    // The flags are optional and parameter 7 is read only when it was passed. Without it the tints
    // and the fade stay at 1 and the box function is used.
    const int flags = prog->argc == 8 ? ParticleSpawner_Int(prog, 7) : 0;
    // Entries 0 to 2 hold the colour and entry 3 the alpha, so the two flags fill separate parts.
    // Flags of 3 (1 + 2) take all four from the globals.
    float tintmins[4] = {1, 1, 1, 1}, tintmaxs[4] = {1, 1, 1, 1};
    if (flags & VM_BOXPARTICLES_ALPHA) {
        tintmins[3] = *ParticleTheme_Global(prog, PRVM_GLOBAL_particles_alphamin);
        tintmaxs[3] = *ParticleTheme_Global(prog, PRVM_GLOBAL_particles_alphamax);
    }
    if (flags & VM_BOXPARTICLES_COLOR) {
        std::copy_n(ParticleTheme_Global(prog, PRVM_GLOBAL_particles_colormin), 3, tintmins);
        std::copy_n(ParticleTheme_Global(prog, PRVM_GLOBAL_particles_colormax), 3, tintmaxs);
    }
    const float fade = flags & VM_BOXPARTICLES_FADE ? *ParticleTheme_Global(prog, PRVM_GLOBAL_particles_fade) : 1;
    float mins[3], maxs[3], velmins[3], velmaxs[3];
    VM_ParmVector(prog, 2, mins);
    VM_ParmVector(prog, 3, maxs);
    VM_ParmVector(prog, 4, velmins);
    VM_ParmVector(prog, 5, velmaxs);
    const float count = VM_Parm(prog, 6)->f;
    // Both functions take the same arguments, so the flag only chooses which one is called. Flags
    // of 132 (128 + 4) draw a trail with the program's fade.
    const auto draw = flags & VM_BOXPARTICLES_TRAIL ? CL_ParticleTrail : CL_ParticleBox;
    draw(effect, count, mins, maxs, velmins, velmaxs, nullptr, 0, true, true, tintmins, tintmaxs, fade);
}
