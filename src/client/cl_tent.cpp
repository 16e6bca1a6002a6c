// cl_tent.cpp - temporary entities, started and static sounds, baselines,
// static entities, beams and sprite effects as the server sends them.
#include "client/cl_tent.h"

#include <cstdlib>

#include "client/cl_collision.h"
#include "client/cl_entities.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/common.h"
#include "core/console.h"
#include "core/host.h"
#include "net/netconn.h"
#include "sound/snd_main.h"

namespace {

constexpr int CL_MAX_SOUNDS = 4096;

// Field kinds of a temporary entity, one character each.
constexpr char TE_VECTOR = 'v';
constexpr char TE_COORD = 'k';
constexpr char TE_BYTE = 'b';
constexpr char TE_SHORT = 's';
constexpr char TE_STRING = 'z';
constexpr char TE_BEAM = 'B';              // 16-bit entity, start and end vectors

// The fields of each classic type in wire order; null for a bad type.
constexpr const char *cl_tempentity_fields[] = {
    "v", "v", "v", "v", "v", "B", "B", "v", "v", "B", "v", "v", "vbb", "B", nullptr, nullptr, "vkkk", "zB",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "vbbbb", "vbbbb", "vvks", "vbbb", "vvvsbbk", "vvvsb", "vvvsb", "v", "v", "v",                   // 50-59
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "v", nullptr, "v", "vbbbbb", "vvb", "v", "vvv", "vvb", "v", "vvb",                              // 70-79
};
static_assert(std::size(cl_tempentity_fields) == 80);

msgbuffer_t *CL_Msg()
{
    return &cl_netmessage;
}

int CL_ReadUShort()
{
    return SZ_ReadShort(CL_Msg()) & 0xFFFF;
}

void CL_ReadTempEntityFields(const char *fields)
{
    msgbuffer_t *m = CL_Msg();
    float v[3];
    for (const char *f = fields; *f; f++) {
        switch (*f) {
        case TE_VECTOR: SZ_ReadVector(m, v, cls.protocol); break;
        case TE_COORD: SZ_ReadCoord(m, cls.protocol); break;
        case TE_BYTE: SZ_ReadByte(m); break;
        case TE_SHORT: SZ_ReadShort(m); break;
        case TE_STRING: SZ_ReadString(m, cl_readstring, sizeof(cl_readstring)); break;
        case TE_BEAM: CL_ParseBeam(); break;
        }
    }
}

} // namespace

void CL_ParseTempEntity()
{
    const int type = SZ_ReadByte(CL_Msg());
    const int count = int(std::size(cl_tempentity_fields));
    const char *fields = type >= 0 && type < count ? cl_tempentity_fields[type] : nullptr;
    if (!fields)
        Host_Error("CL_ParseTempEntity: bad type %d (hex %02X)", type, type);
    CL_ReadTempEntityFields(fields);
}

void CL_ParseBeam()
{
    msgbuffer_t *m = CL_Msg();
    const int entity = CL_ReadUShort();
    float start[3], end[3];
    SZ_ReadVector(m, start, cls.protocol);
    SZ_ReadVector(m, end, cls.protocol);
    if (entity >= MAX_EDICTS)
        Con_Printf("CL_ParseBeam: invalid entity number %i\n", entity);
}

void CL_ParseStartSoundPacket(bool large)
{
    msgbuffer_t *m = CL_Msg();
    const int mask = SZ_ReadByte(m);
    const float volume = float(mask & SND_VOLUME ? SZ_ReadByte(m) : 255);
    const float attenuation = mask & SND_ATTENUATION ? float(SZ_ReadByte(m)) / 64 : 1;
    const float speed = mask & SND_SPEEDUSHORT4000 ? float(CL_ReadUShort()) / 4000 : 1;
    int entity, channel;
    if (mask & SND_LARGEENTITY) {
        entity = CL_ReadUShort();
        channel = SZ_ReadChar(m);
    } else {
        const int word = CL_ReadUShort();
        entity = word >> 3;
        channel = word & 7;
    }
    const bool shortindex = Protocol_SoundIndexIsShort(cls.protocol, large ? svc_sound2 : svc_sound, mask);
    const int number = shortindex ? CL_ReadUShort() : SZ_ReadByte(m);
    float origin[3];
    SZ_ReadVector(m, origin, cls.protocol);
    if (unsigned(number) >= unsigned(CL_MAX_SOUNDS)) {
        Con_Printf("CL_ParseStartSoundPacket: sound_num (%i) >= MAX_SOUNDS (%i)\n", number, CL_MAX_SOUNDS);
        return;
    }
    if (entity >= MAX_EDICTS) {
        Con_Printf("CL_ParseStartSoundPacket: ent = %i", entity);
        return;
    }
    CL_ExpandEntities(entity);
    if (CL_VM_Event_Sound(number, channel, entity, origin, 0, volume / 255, attenuation, speed))
        return;
    S_StartSoundFull(entity, channel, cl.sound_precache[number], origin, volume / 255, attenuation, 0, 0, speed);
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
    const float attenuation = float(SZ_ReadByte(m));
    S_StaticSound(cl.sound_precache[number], origin, volume, attenuation);
}

void CL_ParseBaseline(cl_entity_t *ent, bool large)
{
    msgbuffer_t *m = CL_Msg();
    entity_state_t s = entity_state_defaults;
    s.active = 1;
    const bool bjp = cls.protocol == PROTOCOL_VANDRELBJP || cls.protocol == PROTOCOL_VANDRELBJP2 ||
                     cls.protocol == PROTOCOL_VANDRELBJP3;
    // A missing value reads as -1: 65535 in the 16-bit fields, 255 in the bytes.
    s.modelindex = std::uint16_t(large || bjp ? SZ_ReadShort(m) : SZ_ReadByte(m));
    s.frame = std::uint16_t(large ? SZ_ReadShort(m) : SZ_ReadByte(m));
    s.colormap = std::uint8_t(SZ_ReadByte(m));
    s.skin = std::uint8_t(SZ_ReadByte(m));
    for (int i = 0; i < 3; i++) {
        s.origin[i] = SZ_ReadCoord(m, cls.protocol);
        s.angles[i] = SZ_ReadAngle(m, cls.protocol);
    }
    ent->state_baseline = ent->state_previous = ent->state_current = s;
}

void CL_ParseStatic(bool large)
{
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
    cl.num_static_entities++;
    render_entity_t &r = ent->render;
    r.model = CL_GetModelByIndex(s.modelindex);
    // Out of step, so that animated statics do not play in unison.
    const double start = (double(std::rand() & 0x7fffffff) + 0.5) / 2147483648.0 * 9 - 10;
    r.framegroupblend[0] = {.frame = s.frame, .lerp = 1, .start = start};
    r.skinnum = s.skin;
    r.effects = int(s.effects);
    r.alpha = 1;
    r.allowdecals = 1;
    Mat4_CreateFromOriginAnglesScale(&r.matrix, s.origin[0], s.origin[1], s.origin[2], s.angles[0], s.angles[1],
                                     s.angles[2], 1);
    CL_UpdateRenderEntity(&r);
}

void CL_ParseEffect(bool large)
{
    msgbuffer_t *m = CL_Msg();
    float origin[3];
    SZ_ReadVector(m, origin, cls.protocol);
    if (large) {
        SZ_ReadShort(m);
        SZ_ReadShort(m);
    } else {
        SZ_ReadByte(m);
        SZ_ReadByte(m);
    }
    SZ_ReadByte(m);
    SZ_ReadByte(m);
}
