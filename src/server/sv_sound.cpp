// sv_sound.cpp - sounds, particles, sprite effects and the effect names, all
// broadcast to every client in the game.
#include "server/sv_sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

namespace {

constexpr int SV_PRECACHE_WARN = 1;        // SV_SoundIndex mode: precache, warning when not yet precached
// The broadcast fill beyond which each message kind is dropped, so that a
// whole message of the kind still fits the classic datagram.
constexpr int SV_SOUND_DROPABOVE = 1003;
// A particle message is one type byte, the origin, three direction bytes, a count and a colour:
// with two-byte coordinates that is 12 bytes, so a fill of 1006 ends at 1018.
constexpr int SV_PARTICLE_DROPABOVE = 1006;
// Tested with >= where the other limits are tested with >, so a fill of 1007 still takes the
// narrow effect. The wide form spends two bytes more, on model and frame as shorts, and so is last
// accepted at 1005.
constexpr int SV_EFFECT_DROPFROM = 1008;
constexpr int SV_EFFECT2_DROPABOVE = 1005;
constexpr int SV_SPEED_UNITS = 4000;       // svc_sound speed per 1.0 of playback rate
constexpr int SV_LARGEENTITY_ABOVE = 8191; // entity numbers the small form's 13 bits hold
constexpr int SV_EFFECTINFO_MAXTOKENS = 16;
constexpr int SV_EFFECTINFO_TOKENSIZE = 1024;


prvm_prog_t *SV_Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// One svc_sound as it goes on the wire.
struct sv_sound_t {
    int entity = 0;
    int channel = 0;
    int index = 0;
    // The values given to volume, attenuation and speed here are the ones SV_WriteSound leaves out
    // of the message; changing one means changing its test there.
    int volume = 255;
    float attenuation = 1;
    int speed = SV_SPEED_UNITS;            // 1/4000 units
    float origin[3] = {};
};

// The mask goes out before the optional fields, and the reader can tell from it alone which of
// them follow, so the order of the writes below is part of the protocol.
void SV_WriteSound(msgbuffer_t *dest, const sv_sound_t &s)
{
    const bool large_entity = s.entity > SV_LARGEENTITY_ABOVE || s.channel < 0 || s.channel > 7;
    int mask = 0;
    if (s.volume != 255)
        mask |= SND_VOLUME;
    if (s.attenuation != 1)
        mask |= SND_ATTENUATION;
    // A speed of 0 sets no bit, so on the wire it cannot be told from the normal rate.
    if (s.speed != 0 && s.speed != SV_SPEED_UNITS)
        mask |= SND_SPEEDUSHORT4000;
    if (large_entity)
        mask |= SND_LARGEENTITY;
    if (s.index > 255)
        mask |= SND_LARGESOUND;
    SZ_WriteByte(dest, svc_sound);
    SZ_WriteByte(dest, mask);
    if (mask & SND_VOLUME)
        SZ_WriteByte(dest, s.volume);
    if (mask & SND_ATTENUATION)
        SZ_WriteByte(dest, int(s.attenuation * 64));
    if (mask & SND_SPEEDUSHORT4000)
        SZ_WriteShort(dest, s.speed);
    if (large_entity) {
        SZ_WriteShort(dest, s.entity);
        SZ_WriteChar(dest, s.channel);
    } else {
        // Thirteen bits of entity above three bits of channel: entity 5 on channel 2 is written as
        // 42, and entity 8191 on channel 7 as 65535, the most a short can hold.
        SZ_WriteShort(dest, s.entity * 8 + s.channel);
    }
    // The width of the index follows from the protocol and the finished mask, so the mask must not
    // change after it was written.
    if (Protocol_SoundIndexIsShort(sv.protocol, svc_sound, mask))
        SZ_WriteShort(dest, s.index);
    else
        SZ_WriteByte(dest, s.index);
    SZ_WriteVector(dest, s.origin, sv.protocol);
}

// Volume and attenuation checks shared by entity and point sounds; a NaN
// attenuation fails too, since it has no byte form.
bool SV_SoundLevelsValid(const char *who, int volume, float attenuation)
{
    if (volume < 0 || volume > 255) {
        Con_Printf("%s: volume = %i\n", who, volume);
        return false;
    }
    if (!(attenuation >= 0 && attenuation <= 4)) {
        Con_Printf("%s: attenuation = %f\n", who, double(attenuation));
        return false;
    }
    return true;
}

} // namespace

void SV_StartSound(prvm_edict_t *entity, int channel, const char *sample, int volume, float attenuation,
                   bool reliable, float speed)
{
    if (!SV_SoundLevelsValid("SV_StartSound", volume, attenuation))
        return;
    // The range of the signed byte that carries the channel in the large form.
    if (channel < -128 || channel > 127) {
        Con_Printf("SV_StartSound: channel = %i\n", channel);
        return;
    }
    if (sv.broadcast.cursize > SV_SOUND_DROPABOVE)
        return;
    sv_sound_t s;
    s.index = SV_SoundIndex(sample, SV_PRECACHE_WARN);
    if (!s.index)
        return;
    prvm_prog_t *prog = SV_Prog();
    s.entity = PRVM_NUM_FOR_EDICT(prog, entity);
    s.channel = channel;
    s.volume = volume;
    s.attenuation = attenuation;
    // Rounded to the nearest step: a rate of 0.9999 gives 3999.6, becomes 4000 and is left out of
    // the message.
    s.speed = VM_TruncateToInt(std::floor(speed * SV_SPEED_UNITS + 0.5f));
    const prvm_cell_t *origin = PRVM_EdictField(prog, entity, PRVM_FIELD_origin);
    const prvm_cell_t *mins = PRVM_EdictField(prog, entity, PRVM_FIELD_mins);
    const prvm_cell_t *maxs = PRVM_EdictField(prog, entity, PRVM_FIELD_maxs);
    // Half of mins plus maxs is the box centre relative to the origin: a box from -24 to 32 in
    // height puts the sound 4 units above it.
    for (int i = 0; i < 3; ++i)
        s.origin[i] = origin[i].f + (mins[i].f + maxs[i].f) * 0.5f;
    SV_WriteSound(reliable ? &sv.reliable_broadcast : &sv.broadcast, s);
    if (!reliable)
        SV_FlushBroadcastMessages();
}

void SV_StartPointSound(const float origin[3], const char *sample, int volume, float attenuation, float speed)
{
    if (!SV_SoundLevelsValid("SV_StartPointSound", volume, attenuation))
        return;
    if (sv.broadcast.cursize > SV_SOUND_DROPABOVE)
        return;
    sv_sound_t s;
    s.index = SV_SoundIndex(sample, SV_PRECACHE_WARN);
    if (!s.index)
        return;
    s.volume = volume;
    s.attenuation = attenuation;
    // Truncated, not rounded as in SV_StartSound: a rate of 0.9999 gives 3999 here and is written
    // out.
    s.speed = VM_TruncateToInt(speed * SV_SPEED_UNITS);
    for (int i = 0; i < 3; ++i)
        s.origin[i] = origin[i];
    SV_WriteSound(&sv.broadcast, s);
    SV_FlushBroadcastMessages();
}

void SV_BroadcastParticle(const float origin[3], const float direction[3], int color, int count)
{
    if (sv.broadcast.cursize > SV_PARTICLE_DROPABOVE)
        return;
    SZ_WriteByte(&sv.broadcast, svc_particle);
    SZ_WriteVector(&sv.broadcast, origin, sv.protocol);
    // Sent in sixteenths of a unit as a signed byte: 2.5 becomes 40, and 10 would be 160, so it is
    // clamped to 127.
    for (int i = 0; i < 3; ++i)
        SZ_WriteChar(&sv.broadcast, std::clamp(VM_TruncateToInt(direction[i] * 16), -128, 127));
    // The count goes before the colour on the wire, the reverse of the parameter order.
    SZ_WriteByte(&sv.broadcast, count);
    SZ_WriteByte(&sv.broadcast, color);
    SV_FlushBroadcastMessages();
}

void SV_BroadcastEffect(const float origin[3], int modelindex, int startframe, int framecount, int framerate)
{
    // Model and frame widen together: model 300 sends frame 0 as a short too.
    const bool narrow = modelindex < 256 && startframe < 256;
    if (narrow ? sv.broadcast.cursize >= SV_EFFECT_DROPFROM : sv.broadcast.cursize > SV_EFFECT2_DROPABOVE)
        return;
    SZ_WriteByte(&sv.broadcast, narrow ? svc_effect : svc_effect2);
    SZ_WriteVector(&sv.broadcast, origin, sv.protocol);
    if (narrow) {
        SZ_WriteByte(&sv.broadcast, modelindex);
        SZ_WriteByte(&sv.broadcast, startframe);
    } else {
        SZ_WriteShort(&sv.broadcast, modelindex);
        SZ_WriteShort(&sv.broadcast, startframe);
    }
    SZ_WriteByte(&sv.broadcast, framecount);
    SZ_WriteByte(&sv.broadcast, framerate);
    SV_FlushBroadcastMessages();
}

namespace {

// The name's index among 1..SV_MAXEFFECTS-1, claiming the first empty slot
// when it is new; 0 when every slot is taken.
int SV_AddEffectName(const char *token)
{
    // Cut to the size of a slot before comparing, so that a long name matches its own stored form;
    // names that differ only beyond the cut share one index.
    char name[sizeof(sv.effect_names[0])];
    Str_SNPrintf(name, sizeof(name), "%s", token);
    // Slots fill from 1 without gaps, so the first empty one proves the name is new. Slot 0 is
    // left out because 0 is the answer for failure.
    for (int i = 1; i < SV_MAXEFFECTS; ++i) {
        char *slot = sv.effect_names[i];
        if (!slot[0]) {
            std::memcpy(slot, name, sizeof(name));
            return i;
        }
        if (!std::strcmp(slot, name))
            return i;
    }
    return 0;
}

void SV_LoadEffectFile(const char *filename)
{
    unsigned char *text = FS_LoadVirtualFile(filename, temp_pool, true, nullptr);
    if (!text)
        return;
    SV_ParseEffectInfo(filename, reinterpret_cast<const char *>(text));
    // The text may go at once, since the parser copied each name into its slot.
    Mem_Free(text);
}

void SV_LoadEffectNames()
{
    // Set before the files are read, so a level without effect files does not try to load them
    // again at each lookup.
    sv.effect_names_loaded = 1;
    std::memset(sv.effect_names, 0, sizeof(sv.effect_names));
    // A built-in name keeps its place in the table as its index. This has to come before the
    // files, whose new names take the first slot still empty.
    for (std::size_t i = 0; i < std::size(protocol_builtin_effects); ++i)
        Str_SNPrintf(sv.effect_names[i], sizeof(sv.effect_names[i]), "%s", protocol_builtin_effects[i]);
    SV_LoadEffectFile("effectinfo.txt");
    char mapfile[sizeof(sv.worldnamenoextension) + 32];
    Str_SNPrintf(mapfile, sizeof(mapfile), "%s_effectinfo.txt", sv.worldnamenoextension);
    SV_LoadEffectFile(mapfile);
}

} // namespace

void SV_ParseEffectInfo(const char *filename, const char *text)
{
    const char *cursor = text;
    // A null cursor ends the loop, so it relies on the tokenizer clearing the cursor at the end of
    // the text.
    for (int line = 1; cursor; ++line) {
        char words[2][SV_EFFECTINFO_TOKENSIZE] = {};
        int numwords = 0;
        while (Token_ParseBasic(&cursor, true, false, true) && std::strcmp(token_buffer, "\n")) {
            if (numwords < 2)
                Str_SNPrintf(words[numwords], sizeof(words[0]), "%s", token_buffer);
            // Words past the second are counted but not kept, so that "effect a b" counts three
            // and is skipped. The cap only has to stay above two.
            if (numwords < SV_EFFECTINFO_MAXTOKENS)
                ++numwords;
        }
        if (numwords != 2 || std::strcmp(words[0], "effect"))
            continue;
        if (!SV_AddEffectName(words[1])) {
            Con_Printf("%s:%i: too many effects!\n", filename, line);
            return;
        }
    }
}

int SV_EffectIndex(const char *name)
{
    if (!sv.effect_names_loaded)
        SV_LoadEffectNames();
    // Stops at the first empty slot, which is enough because the slots are filled in order.
    for (int i = 1; i < SV_MAXEFFECTS && sv.effect_names[i][0]; ++i)
        if (!std::strcmp(sv.effect_names[i], name))
            return i;
    return 0;
}
