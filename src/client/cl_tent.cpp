// cl_tent.cpp - temporary entities, started and static sounds, baselines,
// static entities, beams and sprite effects as the server sends them.
#include "client/cl_tent.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "client/cl_collision.h"
#include "client/cl_effects.h"
#include "client/cl_entities.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "screen/cl_particles.h"
#include "sound/snd_main.h"

namespace {

// Decodes messages from the shared buffer cl_netmessage into particles, light flashes, beams,
// sounds and static entities. For a temporary entity, the type byte indexes a table picked by
// protocol, and the entry's handler reads the remaining fields. Reads move through the one buffer,
// so their order is the message layout and must not change. Several effects are split into a
// reader and a function that takes plain values, so the effect can be started without a message.
// Sounds and beam models come from the level state in cl.
constexpr int CL_MAX_SOUNDS = 4096;
constexpr float CL_EXPLOSION_RADIUS = 350;
// A radius of 350 shrinking by 700 per second reaches zero after 0.5 seconds, which is the
// lifetime below; change the three together.
constexpr float CL_EXPLOSION_DECAY = 700;
constexpr float CL_EXPLOSION_LIFETIME = 0.5f;

msgbuffer_t *CL_Msg()
{
    return &cl_netmessage;
}

int CL_ReadUShort()
{
    // The mask undoes the sign of the 16-bit read, so -1 becomes 65535 and the result is never
    // negative.
    return SZ_ReadShort(CL_Msg()) & 0xFFFF;
}

void CL_ReadVector(float v[3])
{
    SZ_ReadVector(CL_Msg(), v, cls.protocol);
}

void CL_PlayAt(sfx_t *sfx, const float p[3])
{
    S_StartSound(-1, 0, sfx, p, 1, 1);
}

void CL_RicochetSounds(const float p[3])
{
    // Four times in five the tink sound plays. Otherwise picks 1 and 2 give the first two
    // ricochets and both 0 and 3 give the third, which is therefore twice as likely as either of
    // the others.
    if (std::rand() % 5) {
        CL_PlayAt(cl.sfx_tink1, p);
        return;
    }
    const int pick = std::rand() & 3;
    CL_PlayAt(pick == 1 ? cl.sfx_ric1 : pick == 2 ? cl.sfx_ric2 : cl.sfx_ric3, p);
}

void CL_TE_PointSound(const cl_tepoint_t &t, const float p[3])
{
    switch (t.sound) {
    case TESOUND_NONE: break;
    case TESOUND_RICOCHET:
        // A ricochetbit of 0 means the sound is unconditional, as for the spikes. The gunshot
        // entries carry a bit that must also be set in cl_sound_ric_gunshot.
        if (!t.ricochetbit || (cl_sound_ric_gunshot.integer & t.ricochetbit))
            CL_RicochetSounds(p);
        break;
    case TESOUND_EXPLOSION: CL_PlayAt(cl.sfx_r_exp3, p); break;
    case TESOUND_WIZARDHIT: CL_PlayAt(cl.sfx_wizardhit, p); break;
    case TESOUND_KNIGHTHIT: CL_PlayAt(cl.sfx_hknighthit, p); break;
    }
}

void CL_TE_Point(const cl_tepoint_t &t)
{
    float p[3];
    CL_ReadVector(p);
    CL_TE_PointAt(t, p);
}

void CL_TE_Explosion2()
{
    float p[3];
    CL_ReadVector(p);
    const int start = SZ_ReadByte(CL_Msg());
    const int length = SZ_ReadByte(CL_Msg());
    CL_TE_Explosion2At(p, start, length);
}

// An explosion coloured by three values read after the position, each
// multiplied by scale.
void CL_TE_ColouredExplosion(bool coords, float scale)
{
    float p[3], c[3];
    CL_ReadVector(p);
    // The loop reads red, green and blue in that order, as coordinates or as bytes. With the byte
    // form's scale of 2/255, a byte of 255 becomes 2, twice full brightness.
    for (float &v : c)
        v = (coords ? SZ_ReadCoord(CL_Msg(), cls.protocol) : float(SZ_ReadByte(CL_Msg()))) * scale;
    CL_TE_Unstick(p, 10);
    CL_ParticleExplosion(p);
    CL_ExplosionLight(p, c[0], c[1], c[2]);
    CL_PlayAt(cl.sfx_r_exp3, p);
}

void CL_TE_BeamModel()
{
    // The model name comes before the usual beam fields, so it must be read before CL_ParseBeam
    // takes over the rest of the message.
    SZ_ReadString(CL_Msg(), cl_readstring, sizeof(cl_readstring));
    CL_ParseBeam(Mod_LoadByName(cl_readstring, true, false, nullptr), 0);
}

// Position, three signed velocity bytes, a count byte.
void CL_TE_Spray(int effect)
{
    float p[3], v[3];
    CL_ReadVector(p);
    for (float &c : v)
        c = float(SZ_ReadChar(CL_Msg()));
    const int count = SZ_ReadByte(CL_Msg());
    CL_TE_Unstick(p, 4);
    // The same vector is given as lower and upper velocity bound, so the message adds no spread of
    // its own. Each component lies between -128 and 127.
    CL_TE_Effect(effect, float(count), p, v, v);
}

void CL_TE_BloodShower()
{
    float mins[3], maxs[3];
    CL_ReadVector(mins);
    CL_ReadVector(maxs);
    const float speed = SZ_ReadCoord(CL_Msg(), cls.protocol);
    const int count = CL_ReadUShort();
    // One speed spans a symmetric range on each axis: 100 allows velocities from -100 to 100.
    const float velmin[3] = {-speed, -speed, -speed}, velmax[3] = {speed, speed, speed};
    CL_ParticleEffect(EFFECT_TE_BLOOD, float(count), mins, maxs, velmin, velmax, nullptr, 0, true, true);
}

// Box, velocity, 16-bit count and colour byte: the start of the cube and
// the weather messages.
struct cl_teweather_t {
    float mins[3], maxs[3], velocity[3];
    int count, colour;
};

// Consumes only the part that the cube and weather messages share. CL_TE_ParticleCube reads its
// gravity byte and random velocity afterwards, so this call has to come first.
cl_teweather_t CL_ReadWeather()
{
    cl_teweather_t w{};
    CL_ReadVector(w.mins);
    CL_ReadVector(w.maxs);
    CL_ReadVector(w.velocity);
    w.count = CL_ReadUShort();
    w.colour = SZ_ReadByte(CL_Msg());
    return w;
}

void CL_TE_ParticleCube()
{
    const cl_teweather_t w = CL_ReadWeather();
    // Any nonzero byte turns into 1.
    const int gravity = SZ_ReadByte(CL_Msg()) != 0;
    const float randomvel = SZ_ReadCoord(CL_Msg(), cls.protocol);
    CL_ParticleCube(w.mins, w.maxs, w.velocity, w.count, w.colour, gravity, randomvel);
}

// Rain and snow share one layout and differ only in type, which the table entries fix at 0 for
// rain and 1 for snow.
void CL_TE_ParticleWeather(int type)
{
    const cl_teweather_t w = CL_ReadWeather();
    CL_ParticleRain(w.mins, w.maxs, w.velocity, w.count, w.colour, type);
}

void CL_TE_CustomFlash()
{
    float p[3];
    CL_ReadVector(p);
    // A byte of 0 gives a radius of 8 and 255 gives 2048.
    const float radius = float(SZ_ReadByte(CL_Msg()) * 8 + 8);
    // Bytes 0 to 255 give 1/256 to 1 second. The added 1 keeps the lifetime above zero, which
    // CL_TE_CustomFlashAt needs because it divides by it.
    const float lifetime = float(SZ_ReadByte(CL_Msg()) + 1) / 256;
    float c[3];
    for (float &v : c)
        v = float(SZ_ReadByte(CL_Msg())) * (2.0f / 255);
    CL_TE_CustomFlashAt(p, radius, lifetime, c);
}

void CL_TE_FlameJet()
{
    float p[3], v[3];
    CL_ReadVector(p);
    CL_ReadVector(v);
    const int count = SZ_ReadByte(CL_Msg());
    CL_TE_Effect(15, float(count), p, v, v);   // TE_FLAMEJET
}

void CL_TE_G3()
{
    float start[3], end[3], v[3];
    CL_ReadVector(start);
    CL_ReadVector(end);
    CL_ReadVector(v);
    CL_ParticleTrail(20, 1, start, end, v, v, nullptr, 0, true, true, nullptr, nullptr, 1);   // TE_TEI_G3
}

// Position, a direction that is read and not used, a count byte.
void CL_TE_Puff(int effect, float unstick)
{
    float p[3], direction[3];
    CL_ReadVector(p);
    // The direction has to be consumed although nothing uses it, or the count would be taken from
    // its first byte.
    CL_ReadVector(direction);
    const int count = SZ_ReadByte(CL_Msg());
    CL_TE_Unstick(p, unstick);
    CL_TE_Effect(effect, float(count), p);
}

// KJ: a count byte, then the position.
void CL_TE_KJGunshot()
{
    const int count = SZ_ReadByte(CL_Msg());
    float p[3];
    CL_ReadVector(p);
    CL_TE_Unstick(p, 4);
    // The count sets both the number of particles and half the box's width: 20 spreads 20
    // particles through a cube 40 units wide.
    const float mins[3] = {p[0] - count, p[1] - count, p[2] - count};
    const float maxs[3] = {p[0] + count, p[1] + count, p[2] + count};
    CL_ParticleEffect(EFFECT_TE_GUNSHOT, float(count), mins, maxs, cl_novelocity, cl_novelocity, nullptr, 0, true,
                      true);
    if (cl_sound_ric_gunshot.integer & CL_RIC_GUNSHOT)
        CL_RicochetSounds(mins);
}

void CL_TE_KJExplosion()
{
    float p[3];
    CL_ReadVector(p);
    CL_TE_Unstick(p, 10);
    CL_TE_Effect(9, 1, p);                 // TE_EXPLOSION
    CL_PlayAt(cl.sfx_r_exp3, p);
    // Adds the level's explosion sprite at the same unstuck point, starting at frame 0 with 6
    // frames at a rate of 10.
    CL_Effect(p, cl.kj_modelindex_explosion, 0, 6, 10);
}

void CL_TE_KJBlood(bool counted)
{
    // The count byte exists only in the counted form and precedes the position; reading it for the
    // small form would shift the position by a byte. The small form uses a fixed 2.5 instead.
    const int count = counted ? SZ_ReadByte(CL_Msg()) : 0;
    float p[3];
    CL_ReadVector(p);
    CL_TE_Unstick(p, 4);
    CL_TE_Effect(EFFECT_TE_BLOOD, counted ? float(count) : 2.5f, p);
}

// A temporary entity type: one handler, its point settings where it has them.
struct cl_tetype_t {
    // A null handler marks a type number that is not in use. The handler receives its own entry,
    // so one function can serve many types with different settings.
    void (*handler)(const cl_tetype_t &t);
    cl_tepoint_t point;
    // A pointer to a member rather than to a model, because the table is constant while the model
    // is looked up in cl each time a message arrives.
    model_t *client_state_t::*beam;        // the beam types' model
    int lightning;
    // Takes no arguments; it reads its whole message itself and is called through CL_TE_RunOther.
    void (*other)();                       // the types read their own way
};

void CL_TE_RunPoint(const cl_tetype_t &t)
{
    CL_TE_Point(t.point);
}

void CL_TE_RunBeam(const cl_tetype_t &t)
{
    CL_ParseBeam(cl.*t.beam, t.lightning);
}

void CL_TE_RunOther(const cl_tetype_t &t)
{
    t.other();
}

// Builds an entry whose message is just a position. Without the last two arguments the type is
// silent.
constexpr cl_tetype_t CL_TE_Pt(float unstick, int effect, cl_tesound_t sound = TESOUND_NONE, int ricochetbit = 0)
{
    return {CL_TE_RunPoint, {unstick, effect, sound, ricochetbit}, nullptr, 0, nullptr};
}

// Builds an entry whose message is read by CL_ParseBeam, with the model and lightning value coming
// from the table instead of the wire.
constexpr cl_tetype_t CL_TE_Bm(model_t *client_state_t::*model, int lightning)
{
    return {CL_TE_RunBeam, {}, model, lightning, nullptr};
}

constexpr cl_tetype_t CL_TE_Do(void (*other)())
{
    return {CL_TE_RunOther, {}, nullptr, 0, other};
}

// Every member is zero, so the handler is null and CL_ParseTempEntity rejects the type.
constexpr cl_tetype_t cl_te_bad = {};

// The classic table by type; a type without a handler is bad.
const cl_tetype_t cl_te_classic[] = {
    CL_TE_Pt(4, 3, TESOUND_RICOCHET),                      // 0 TE_SPIKE
    CL_TE_Pt(4, 5, TESOUND_RICOCHET),                      // 1 TE_SUPERSPIKE
    CL_TE_Pt(4, 1, TESOUND_RICOCHET, CL_RIC_GUNSHOT),      // 2 TE_GUNSHOT
    CL_TE_Pt(10, 9, TESOUND_EXPLOSION),                    // 3 TE_EXPLOSION
    CL_TE_Pt(10, 11, TESOUND_EXPLOSION),                   // 4 TE_TAREXPLOSION
    CL_TE_Bm(&client_state_t::model_bolt, 1),              // 5 TE_LIGHTNING1
    CL_TE_Bm(&client_state_t::model_bolt2, 1),             // 6 TE_LIGHTNING2
    CL_TE_Pt(4, 7, TESOUND_WIZARDHIT),                     // 7 TE_WIZSPIKE
    CL_TE_Pt(4, 8, TESOUND_KNIGHTHIT),                     // 8 TE_KNIGHTSPIKE
    CL_TE_Bm(&client_state_t::model_bolt3, 0),             // 9 TE_LIGHTNING3
    CL_TE_Pt(0, 13),                                       // 10 TE_LAVASPLASH
    CL_TE_Pt(0, 12),                                       // 11 TE_TELEPORT
    CL_TE_Do(CL_TE_Explosion2),                            // 12 TE_EXPLOSION2
    CL_TE_Bm(&client_state_t::model_beam, 0),              // 13 TE_BEAM
    cl_te_bad, cl_te_bad,
    CL_TE_Do([] { CL_TE_ColouredExplosion(true, 2); }),    // 16 TE_EXPLOSIONCOLOR
    CL_TE_Do(CL_TE_BeamModel),                             // 17 TE_BEAMMODEL
    cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad,
    cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad,
    cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad,
    cl_te_bad, cl_te_bad,                                  // 18-49
    CL_TE_Do([] { CL_TE_Spray(EFFECT_TE_BLOOD); }),        // 50 TE_BLOOD
    CL_TE_Do([] { CL_TE_Spray(18); }),                     // 51 TE_SPARK
    CL_TE_Do(CL_TE_BloodShower),                           // 52 TE_BLOODSHOWER
    CL_TE_Do([] { CL_TE_ColouredExplosion(false, 2.0f / 255); }),   // 53 TE_EXPLOSIONRGB
    CL_TE_Do(CL_TE_ParticleCube),                          // 54 TE_PARTICLECUBE
    CL_TE_Do([] { CL_TE_ParticleWeather(0); }),            // 55 TE_PARTICLERAIN
    CL_TE_Do([] { CL_TE_ParticleWeather(1); }),            // 56 TE_PARTICLESNOW
    CL_TE_Pt(4, 2, TESOUND_RICOCHET, CL_RIC_GUNSHOTQUAD),  // 57 TE_GUNSHOTQUAD
    CL_TE_Pt(4, 4, TESOUND_RICOCHET),                      // 58 TE_SPIKEQUAD
    CL_TE_Pt(4, 6, TESOUND_RICOCHET),                      // 59 TE_SUPERSPIKEQUAD
    cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad, cl_te_bad,
    cl_te_bad,                                             // 60-69
    CL_TE_Pt(10, 10, TESOUND_EXPLOSION),                   // 70 TE_EXPLOSIONQUAD
    cl_te_bad,
    CL_TE_Pt(10, 14),                                      // 72 TE_SMALLFLASH
    CL_TE_Do(CL_TE_CustomFlash),                           // 73 TE_CUSTOMFLASH
    CL_TE_Do(CL_TE_FlameJet),                              // 74 TE_FLAMEJET
    CL_TE_Pt(4, 19),                                       // 75 TE_PLASMABURN
    CL_TE_Do(CL_TE_G3),                                    // 76 TE_TEI_G3
    CL_TE_Do([] { CL_TE_Puff(21, 4); }),                   // 77 TE_TEI_SMOKE
    CL_TE_Pt(10, 22, TESOUND_EXPLOSION),                   // 78 TE_TEI_BIGEXPLOSION
    CL_TE_Do([] { CL_TE_Puff(23, 5); }),                   // 79 TE_TEI_PLASMAHIT
};
// The type number is the index, so a filler entry too many or too few would shift every later
// type. The size check catches such a slip.
static_assert(std::size(cl_te_classic) == 80);

// Types 2, 3, 12 and 13 have layouts of their own, and the rest are copied from the classic table,
// which must therefore be defined first. Type numbers from 14 up are bad under this protocol.
const cl_tetype_t cl_te_kj[] = {
    cl_te_classic[0],
    cl_te_classic[1],
    CL_TE_Do(CL_TE_KJGunshot),                             // 2 KJ_TE_GUNSHOT
    CL_TE_Do(CL_TE_KJExplosion),                           // 3 KJ_TE_EXPLOSION
    cl_te_classic[4],
    cl_te_classic[5],
    cl_te_classic[6],
    cl_te_classic[7],
    cl_te_classic[8],
    cl_te_classic[9],
    cl_te_classic[10],
    cl_te_classic[11],
    CL_TE_Do([] { CL_TE_KJBlood(true); }),                 // 12 KJ_TE_BLOOD
    CL_TE_Do([] { CL_TE_KJBlood(false); }),                // 13 KJ_TE_SMALLBLOOD
};
static_assert(std::size(cl_te_kj) == 14);

} // namespace

void CL_TE_Effect(int effect, float count, const float p[3], const float velmin[3], const float velmax[3])
{
    CL_ParticleEffect(effect, count, p, p, velmin, velmax, nullptr, 0, true, true);
}

void CL_ExplosionLight(const float p[3], float red, float green, float blue)
{
    mat4_t m;
    Mat4_CreateTranslate(&m, p[0], p[1], p[2]);
    CL_AllocLightFlash(nullptr, &m, CL_EXPLOSION_RADIUS, red, green, blue, CL_EXPLOSION_DECAY, CL_EXPLOSION_LIFETIME,
                       0, -1, 1, 1, CL_LIGHTFLAGS, 0.25f, 0.25f, 1, 1);
}

// Replaces the position in place. A radius of 0 skips the search, so the lava splash and teleport
// types stay exactly where the server put them.
void CL_TE_Unstick(float p[3], float radius)
{
    if (radius > 0)
        CL_FindNonSolidLocation(p, p, radius);
}

// Overwrites the caller's p with the unstuck position, and both the particles and the sound then
// use that same point.
void CL_TE_PointAt(const cl_tepoint_t &t, float p[3])
{
    CL_TE_Unstick(p, t.unstick);
    CL_TE_Effect(t.effect, 1, p);
    CL_TE_PointSound(t, p);
}

void CL_TE_Explosion2At(float p[3], int start, int length)
{
    CL_TE_Unstick(p, 10);
    // Must precede the palette lookup: a length of at least 1 avoids a remainder by zero, and the
    // clamped range keeps the index at 255 or below.
    CL_ClampExplosion2Colors(&start, &length);
    CL_ParticleExplosion2(p, start, length);
    // The light takes one randomly chosen colour from the explosion's palette range, scaled so
    // that a component of 255 becomes 2.
    const unsigned char *rgb = palette_tables.rgb[start + std::rand() % length];
    CL_ExplosionLight(p, rgb[0] * (2.0f / 255), rgb[1] * (2.0f / 255), rgb[2] * (2.0f / 255));
    CL_PlayAt(cl.sfx_r_exp3, p);
}

void CL_TE_CustomFlashAt(float p[3], float radius, float lifetime, const float color[3])
{
    CL_TE_Unstick(p, 4);
    mat4_t m;
    Mat4_CreateTranslate(&m, p[0], p[1], p[2]);
    // The decay is chosen so that the radius runs out just as the lifetime ends: 200 over 0.5
    // seconds shrinks by 400 per second. The lifetime must not be zero.
    CL_AllocLightFlash(nullptr, &m, radius, color[0], color[1], color[2], radius / lifetime, lifetime, 0, -1, 1, 1,
                       CL_LIGHTFLAGS, 0.25f, 1, 1, 1);
}

constinit cvar_t cl_sound_ric_gunshot = {0, "cl_sound_ric_gunshot", "0",
    "ricochet sounds after gunshots: bit 1 for the plain gunshot, bit 2 for the quad-damage gunshot"};

void CL_TempEntities_Init()
{
    Cvar_RegisterVariable(&cl_sound_ric_gunshot);
}

// The start is limited first because the length's upper bound depends on it. A start of 250 with
// length 20 becomes length 6, covering 250 to 255, and a length of 0 becomes 1.
void CL_ClampExplosion2Colors(int *start, int *length)
{
    // The colours index a 256-entry palette.
    *start = std::clamp(*start, 0, 255);
    *length = std::clamp(*length, 1, 256 - *start);
}

void CL_ParseTempEntity()
{
    const int type = SZ_ReadByte(CL_Msg());
    // The span carries the size of the chosen table, so the range check below fits either
    // protocol.
    const std::span<const cl_tetype_t> table = cls.protocol == PROTOCOL_KJ ? std::span<const cl_tetype_t>(cl_te_kj)
                                                                           : std::span<const cl_tetype_t>(cl_te_classic);
    // The lookup after this check relies on Host_Error not returning. A failed read, which gives
    // -1, is caught by the lower bound.
    if (type < 0 || type >= int(table.size()) || !table[std::size_t(type)].handler)
        Host_Error("CL_ParseTempEntity: bad type %d (hex %02X)", type, type);
    const cl_tetype_t &t = table[std::size_t(type)];
    t.handler(t);
}

void CL_ParseBeam(model_t *model, int lightning)
{
    msgbuffer_t *m = CL_Msg();
    int entity = CL_ReadUShort();
    float start[3], end[3];
    SZ_ReadVector(m, start, cls.protocol);
    SZ_ReadVector(m, end, cls.protocol);
    // Checked only after both end points are read, so the whole beam is consumed either way. A bad
    // number does not drop the beam; it is created for entity 0 instead.
    if (entity >= MAX_EDICTS) {
        Con_Printf("CL_ParseBeam: invalid entity number %i\n", entity);
        entity = 0;
    }
    CL_NewBeam(entity, start, end, model, lightning);
}

namespace {

// What a started-sound message names, before it is checked.
struct cl_startsound_t {
    float volume = 255;                    // 0..255
    float attenuation = 1;
    float speed = 1;
    int entity = 0;
    int channel = 0;
    int number = 0;
    float origin[3] = {};
};

constexpr int CL_KJSOUND_VOLUME = 0x8000;
constexpr int CL_KJSOUND_ATTENUATION = 0x4000;

// The internet-play layout: one word holds the entity, the channel and which
// of volume and attenuation follow.
cl_startsound_t CL_ReadKJStartSound()
{
    msgbuffer_t *m = CL_Msg();
    cl_startsound_t s;
    const int word = CL_ReadUShort();
    if (word & CL_KJSOUND_VOLUME)
        s.volume = float(SZ_ReadByte(m));
    if (word & CL_KJSOUND_ATTENUATION)
        s.attenuation = float(SZ_ReadByte(m)) / 64;
    s.number = SZ_ReadByte(m);
    SZ_ReadVector(m, s.origin, cls.protocol);
    // The low 3 bits are the channel and the next 10 the entity; the mask removes the two flag
    // bits. The word 0x802B means a volume byte follows, with entity 5 and channel 3.
    s.entity = (word >> 3) & 1023;
    s.channel = word & 7;
    return s;
}

// The other protocols' layout: a mask byte says which fields follow.
cl_startsound_t CL_ReadStartSound(bool large)
{
    msgbuffer_t *m = CL_Msg();
    cl_startsound_t s;
    const int mask = SZ_ReadByte(m);
    if (mask & SND_VOLUME)
        s.volume = float(SZ_ReadByte(m));
    // Attenuation travels in steps of 1/64, so a byte of 64 means 1.
    if (mask & SND_ATTENUATION)
        s.attenuation = float(SZ_ReadByte(m)) / 64;
    // Speed is sent in units of 1/4000, so 4000 is normal speed and 2000 is half.
    if (mask & SND_SPEEDUSHORT4000)
        s.speed = float(CL_ReadUShort()) / 4000;
    // The large form spends a full 16 bits on the entity and a signed byte on the channel. The
    // packed form leaves 13 bits for the entity, up to 8191, and 3 for the channel.
    if (mask & SND_LARGEENTITY) {
        s.entity = CL_ReadUShort();
        s.channel = SZ_ReadChar(m);
    } else {
        const int word = CL_ReadUShort();
        s.entity = word >> 3;
        s.channel = word & 7;
    }
    // The index width depends on the protocol, on which of the two messages arrived and on the
    // mask, so the mask must already have been read.
    const bool shortindex = Protocol_SoundIndexIsShort(cls.protocol, large ? svc_sound2 : svc_sound, mask);
    s.number = shortindex ? CL_ReadUShort() : SZ_ReadByte(m);
    SZ_ReadVector(m, s.origin, cls.protocol);
    return s;
}

} // namespace

void CL_ParseStartSoundPacket(bool large)
{
    const cl_startsound_t s = cls.protocol == PROTOCOL_KJ ? CL_ReadKJStartSound() : CL_ReadStartSound(large);
    // Comparing as unsigned rejects negative numbers too: -1 becomes a huge value. This check
    // guards the index into cl.sound_precache below.
    if (unsigned(s.number) >= unsigned(CL_MAX_SOUNDS)) {
        Con_Printf("CL_ParseStartSoundPacket: sound_num (%i) >= MAX_SOUNDS (%i)\n", s.number, CL_MAX_SOUNDS);
        return;
    }
    if (s.entity >= MAX_EDICTS) {
        Con_Printf("CL_ParseStartSoundPacket: ent = %i", s.entity);
        return;
    }
    // Follows the range check, so the entity number passed on is below MAX_EDICTS.
    CL_ExpandEntities(s.entity);
    // The client program gets the sound first; a nonzero result means it is dealt with and the
    // engine does not start it. Volume is scaled from 0..255 to 0..1 for both.
    if (CL_VM_Event_Sound(s.number, s.channel, s.entity, s.origin, 0, s.volume / 255, s.attenuation, s.speed))
        return;
    S_StartSoundFull(s.entity, s.channel, cl.sound_precache[s.number], s.origin, s.volume / 255, s.attenuation, 0,
                     0, s.speed);
}

void CL_ParseStaticSound(bool large)
{
    msgbuffer_t *m = CL_Msg();
    float origin[3];
    SZ_ReadVector(m, origin, cls.protocol);
    const bool shortindex = Protocol_SoundIndexIsShort(cls.protocol, large ? svc_spawnstaticsound2
                                                                           : svc_spawnstaticsound, 0);
    const int number = shortindex ? CL_ReadUShort() : SZ_ReadByte(m);
    if (unsigned(number) >= unsigned(CL_MAX_SOUNDS)) {
        Con_Printf("CL_ParseStaticSound: sound_num(%i) >= MAX_SOUNDS (%i)\n", number, CL_MAX_SOUNDS);
        return;
    }
    const float volume = float(SZ_ReadByte(m)) / 255;
    // Passed on as the raw byte, unlike a started sound's attenuation, which is divided by 64.
    const float attenuation = float(SZ_ReadByte(m));
    S_StaticSound(cl.sound_precache[number], origin, volume, attenuation);
}

void CL_ParseBaseline(cl_entity_t *ent, bool large)
{
    msgbuffer_t *m = CL_Msg();
    // Starting from the defaults gives every field the message does not carry, such as the
    // effects, a defined value.
    entity_state_t s = entity_state_defaults;
    s.active = 1;
    // These protocols send a 16-bit model index even in the small message, while their frame
    // number stays a byte.
    const bool bjp = cls.protocol == PROTOCOL_VANDRELBJP || cls.protocol == PROTOCOL_VANDRELBJP2 ||
                     cls.protocol == PROTOCOL_VANDRELBJP3;
    // A missing value reads as -1: 65535 in the 16-bit fields, 255 in the bytes.
    s.modelindex = std::uint16_t(large || bjp ? SZ_ReadShort(m) : SZ_ReadByte(m));
    s.frame = std::uint16_t(large ? SZ_ReadShort(m) : SZ_ReadByte(m));
    s.colormap = std::uint8_t(SZ_ReadByte(m));
    s.skin = std::uint8_t(SZ_ReadByte(m));
    // Origin and angle alternate on the wire, one pair per axis, so the two reads cannot be split
    // into separate loops.
    for (int i = 0; i < 3; i++) {
        s.origin[i] = SZ_ReadCoord(m, cls.protocol);
        s.angles[i] = SZ_ReadAngle(m, cls.protocol);
    }
    // All three states start out equal, so no earlier contents of the entity remain in the
    // previous or current state.
    ent->state_baseline = ent->state_previous = ent->state_current = s;
}

void CL_ParseStatic(bool large)
{
    // Must come before the baseline is parsed, because that already writes into the slot.
    if (cl.num_static_entities >= cl.static_entity_capacity)
        Host_Error("Too many static entities");
    cl_entity_t *ent = &cl.static_entities[cl.num_static_entities];
    CL_ParseBaseline(ent, large);
    const entity_state_t &s = ent->state_baseline;
    if (!s.modelindex) {
        Con_DevPrintf("svc_parsestatic: static entity without model at %f %f %f\n", double(s.origin[0]),
                      double(s.origin[1]), double(s.origin[2]));
        return;
    }
    // The slot is claimed only once a model is known. A static without one has had its message
    // consumed, and the next static entity reuses the slot.
    cl.num_static_entities++;
    render_entity_t &r = ent->render;
    r.model = CL_GetModelByIndex(s.modelindex);
    // Out of step, so that animated statics do not play in unison.
    const double start = (double(std::rand() & 0x7fffffff) + 0.5) / 2147483648.0 * 9 - 10;
    // The start time falls between -10 and -1, so the animation counts as already running for a
    // varying time. A lerp of 1 gives the single frame full weight.
    r.animation_inputs[0] = {.frame = s.frame, .lerp = 1, .start = start};
    r.skin = s.skin;
    r.effect_bits = int(s.effects);
    r.opacity = 1;
    r.keeps_decals = 1;
    Mat4_CreateFromOriginAnglesScale(&r.model_to_world, s.origin[0], s.origin[1], s.origin[2], s.angles[0], s.angles[1],
                                     s.angles[2], 1);
    // Called last, when the model, frame, skin and matrix have all been filled in.
    CL_UpdateRenderEntity(&r);
}

void CL_ParseEffect(bool large)
{
    msgbuffer_t *m = CL_Msg();
    float origin[3];
    SZ_ReadVector(m, origin, cls.protocol);
    // The large form widens only the model index and start frame to 16 bits; frame count and rate
    // are bytes in both forms and so stop at 255.
    const int model = large ? CL_ReadUShort() : SZ_ReadByte(m);
    const int startframe = large ? CL_ReadUShort() : SZ_ReadByte(m);
    const int framecount = SZ_ReadByte(m);
    const int framerate = SZ_ReadByte(m);
    CL_Effect(origin, model, startframe, framecount, float(framerate));
}
