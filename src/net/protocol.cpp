// protocol.cpp - the protocol table, the command names, the entity state's
// defaults and the classic entity encoding.
#include "net/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "net/netconn.h"
#include "server/server.h"
#include "vm/progsvm.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

// Converts between protocol numbers, enum values and names by scanning one table that ends at a
// null name, and holds both ends of the classic entity encoding. On the server,
// EntityFrameTolva_WriteFrame compares a state with its baseline, turns the differences into a bit
// mask and writes the mask, entity number and marked fields. On the client,
// EntityFrameTolva_ReadEntity rebuilds the state from that mask over a stored one and stamps it
// with the message time. EntityFrameTolva_ExpireEntities later uses that stamp to drop entities
// that were not refreshed. Writer and reader must agree on baselines, mask bits and field order.
constinit const protocol_info_t protocol_table[] = {
    {3504, PROTOCOL_VX7, "VX7"},
    {3503, PROTOCOL_VX6, "VX6"},
    {3502, PROTOCOL_VX5, "VX5"},
    {3501, PROTOCOL_VX4, "VX4"},
    {3500, PROTOCOL_VX3, "VX3"},
    {97, PROTOCOL_VX2, "VX2"},
    {96, PROTOCOL_VX1, "VX1"},
    {15, PROTOCOL_TOLVAVX, "TOLVAVX"},
    {15, PROTOCOL_TOLVA, "TOLVA"},
    {28, PROTOCOL_KJ, "KJ"},
    {250, PROTOCOL_VANDRELMOVIE, "VANDRELMOVIE"},
    {10000, PROTOCOL_VANDRELBJP, "VANDRELBJP"},
    {10001, PROTOCOL_VANDRELBJP2, "VANDRELBJP2"},
    {10002, PROTOCOL_VANDRELBJP3, "VANDRELBJP3"},
    {0, 0, nullptr},
};

// Ignores case, so "vx7" finds PROTOCOL_VX7; a name not in the table gives PROTOCOL_UNKNOWN.
protocolversion_t Protocol_EnumForName(const char *name)
{
    for (const protocol_info_t *p = protocol_table; p->name; p++)
        if (!strcasecmp(p->name, name))
            return protocolversion_t(p->enumid);
    return PROTOCOL_UNKNOWN;
}

const char *Protocol_NameForEnum(protocolversion_t e)
{
    for (const protocol_info_t *p = protocol_table; p->name; p++)
        if (p->enumid == e)
            return p->name;
    return "UNKNOWN";
}

protocolversion_t Protocol_EnumForNumber(int number)
{
    // Number 15 stands in two rows and the first match wins, so 15 gives PROTOCOL_TOLVAVX and not
    // PROTOCOL_TOLVA. Row order therefore matters here.
    for (const protocol_info_t *p = protocol_table; p->name; p++)
        if (p->number == number)
            return protocolversion_t(p->enumid);
    return PROTOCOL_UNKNOWN;
}

int Protocol_NumberForEnum(protocolversion_t e)
{
    for (const protocol_info_t *p = protocol_table; p->name; p++)
        if (p->enumid == e)
            return p->number;
    // No named row has number 0, so 0 tells the caller that the enum value was not found.
    return 0;
}

// Appends text after the used length, keeping the terminator inside size.
static void Protocol_Append(char *buffer, std::size_t size, std::size_t &used, const char *text)
{
    // One byte is held back for the terminator: with size 4, "VX7" fills used 0 to 3, then 3 + 1 <
    // 4 fails and later text is cut off. The caller must pass a used below size.
    for (; *text && used + 1 < size; text++)
        buffer[used++] = *text;
    buffer[used] = 0;
}

void Protocol_Names(char *buffer, std::size_t size)
{
    // With no room even for a terminator nothing may be written, and Protocol_Append relies on
    // size being at least 1.
    if (!size)
        return;
    std::size_t used = 0;
    buffer[0] = 0;
    for (const protocol_info_t *p = protocol_table; p->name; p++) {
        // The space goes before every name but the first, so the list has no trailing separator.
        if (p != protocol_table)
            Protocol_Append(buffer, size, used, " ");
        Protocol_Append(buffer, size, used, p->name);
    }
}

// Indexed by command number, so each string's place is its meaning. The empty strings keep places
// 38 to 49 filled; without them svc_downloaddata would not land on 50.
constinit const char *const svc_names[SVC_NAMES] = {
    "svc_bad", "svc_nop", "svc_disconnect", "svc_updatestat", "svc_version", "svc_setview", "svc_sound",
    "svc_time", "svc_print", "svc_stufftext", "svc_setangle", "svc_serverinfo", "svc_lightstyle",
    "svc_updatename", "svc_updatefrags", "svc_clientdata", "svc_stopsound", "svc_updatecolors", "svc_particle",
    "svc_damage", "svc_spawnstatic", "OBSOLETE svc_spawnbinary", "svc_spawnbaseline", "svc_temp_entity",
    "svc_setpause", "svc_signonnum", "svc_centerprint", "svc_killedmonster", "svc_foundsecret",
    "svc_spawnstaticsound", "svc_intermission", "svc_finale", "svc_cdtrack", "svc_sellscreen", "svc_cutscene",
    "svc_showlmp", "svc_hidelmp", "svc_skybox",
    "", "", "", "", "", "", "", "", "", "", "", "",                 // 38-49
    "svc_downloaddata", "svc_updatestatubyte", "svc_effect", "svc_effect2", "svc_sound2",
    "svc_spawnbaseline2", "svc_spawnstatic2", "svc_entities", "svc_cszhentities", "svc_spawnstaticsound2",
    "svc_trailparticles", "svc_pointparticles", "svc_pointparticles1",
    nullptr,
};
// Stops the build if the last command's value moves away from its place in svc_names. It does not
// check the order of the strings before it.
static_assert(svc_pointparticles1 == 62);

// The protocols whose small sound messages carry a short index anyway.
struct protocol_soundwidth_t {
    protocolversion_t protocol;
    bool startsound_short;                 // svc_sound without its large-sound bit
    bool staticsound_short;                // svc_spawnstaticsound
};
constexpr protocol_soundwidth_t protocol_soundwidths[] = {
    {PROTOCOL_VANDRELBJP, false, true},
    {PROTOCOL_VANDRELBJP2, true, true},
    {PROTOCOL_VANDRELBJP3, false, true},
};

// Tells whether a sound command carries its sound index as a short. The mask matters for svc_sound
// alone. In the table lookup any command other than svc_sound is answered from the static sound
// column, so callers should pass sound commands only.
bool Protocol_SoundIndexIsShort(protocolversion_t protocol, int command, int mask)
{
    if (command == svc_sound2 || command == svc_spawnstaticsound2 || (command == svc_sound && (mask & SND_LARGESOUND)))
        return true;
    for (const protocol_soundwidth_t &row : protocol_soundwidths)
        if (row.protocol == protocol)
            return command == svc_sound ? row.startsound_short : row.staticsound_short;
    return false;
}

// Serves twice: as the baseline for entities without one of their own when writing, and as the
// state an expired entity is reset to.
constinit const entity_state_t entity_state_defaults = {};

constinit entity_state_t *sv_classic_baselines = nullptr;
// Length of sv_classic_baselines, which is indexed by entity number. It must never exceed the
// array, since it is the only bound tested before indexing.
constinit int sv_num_classic_baselines = 0;

// ---- classic encoding ----

static bool EntityFrameTolva_IsBJP(protocolversion_t p)
{
    // These protocols send the model index as one whole short, so mask, writer and reader all ask
    // this before splitting it into low and high bytes.
    return p == PROTOCOL_VANDRELBJP || p == PROTOCOL_VANDRELBJP2 || p == PROTOCOL_VANDRELBJP3;
}

static bool EntityFrameTolva_FloatDiffers(float a, float b)
{
    return !(a == b);                      // a NaN differs from everything
}

// The packed colour modulation: red bits 5-7, green 2-4, blue 0-1.
static int EntityFrameTolva_PackColormod(const std::uint8_t c[3])
{
    // A component of 32 is the top of the range: 32 * 0.21875 is 7 and 32 * 0.09375 is 3, so {32,
    // 32, 32} packs to 255. Larger components are clamped, or they would spill into the
    // neighbouring colour's bits.
    const int r = std::min(int(c[0] * 0.21875f), 7);
    const int g = std::min(int(c[1] * 0.21875f), 7);
    const int b = std::min(int(c[2] * 0.09375f), 3);
    return r << 5 | g << 2 | b;
}

static void EntityFrameTolva_UnpackColormod(int packed, std::uint8_t c[3])
{
    // Scales back so that 7, or 3 for blue, becomes 32 again. Values between lose precision: red
    // 16 packs to 3 and comes back as 13.
    c[0] = std::uint8_t(int(float((packed >> 5) & 7) * 4.571429f));
    c[1] = std::uint8_t(int(float((packed >> 2) & 7) * 4.571429f));
    c[2] = std::uint8_t(int(float(packed & 3) * 10.666667f));
}

static std::uint32_t EntityFrameTolva_Mask(const entity_state_t &s, const entity_state_t &b, protocolversion_t protocol)
{
    std::uint32_t bits = 0;
    // The render flags are sent as they are, not as differences from the baseline, because the
    // reader rebuilds all four from the mask on every update.
    if (s.flags & RENDER_STEP) bits |= U_STEP;
    if (s.flags & RENDER_GLOWTRAIL) bits |= U_GLOWTRAIL;
    if (s.flags & RENDER_VIEWMODEL) bits |= U_VIEWMODEL;
    if (s.flags & RENDER_EXTERIORMODEL) bits |= U_EXTERIORMODEL;
    if (s.number >= 256) bits |= U_NUMBER16;
    constexpr std::uint32_t origin_bits[3] = {U_ORIGIN1, U_ORIGIN2, U_ORIGIN3};
    constexpr std::uint32_t angle_bits[3] = {U_ANGLE1, U_ANGLE2, U_ANGLE3};
    for (int i = 0; i < 3; i++) {
        if (EntityFrameTolva_FloatDiffers(s.origin[i], b.origin[i])) bits |= origin_bits[i];
        if (EntityFrameTolva_FloatDiffers(s.angles[i], b.angles[i])) bits |= angle_bits[i];
    }
    if (s.colormap != b.colormap) bits |= U_COLORMAP;
    if (s.skin != b.skin) bits |= U_SKIN;
    // The reader keeps the baseline's high byte when none is sent, so a high
    // byte goes whenever either side has one.
    if (s.frame != b.frame) bits |= U_FRAME | ((s.frame | b.frame) >= 256 ? U_FRAMEHIGH : 0);
    // With baseline effects 0x0100 and new effects 0x0004 the high byte is sent as 0, which clears
    // the old bit on the client.
    if (s.effects != b.effects) bits |= U_EFFECTS | ((s.effects | b.effects) & 0xff00 ? U_EFFECTSHIGH : 0);
    if (s.modelindex != b.modelindex)
        bits |= U_MODEL | ((s.modelindex | b.modelindex) >= 256 && !EntityFrameTolva_IsBJP(protocol) ? U_MODELHIGH : 0);
    if (s.alpha != b.alpha) bits |= U_ALPHA;
    if (s.scale != b.scale) bits |= U_SCALE;
    if (s.glowsize != b.glowsize) bits |= U_GLOWSIZE;
    if (s.glowcolor != b.glowcolor) bits |= U_GLOWCOLOR;
    if (std::memcmp(s.colormod, b.colormod, 3)) bits |= U_COLORMOD;

    // This protocol has only two mask bytes. Bit 15 is cleared with everything above it, then
    // reused to announce the trailing floats. This must come before the U_BYTE2 test, which has to
    // see bit 15 to send the second byte.
    if (protocol == PROTOCOL_VANDRELMOVIE) {
        bits &= 0x7fff;
        if (s.alpha != 255 || (s.effects & 0x200)) bits |= 0x8000;
    } else if (protocol == PROTOCOL_TOLVA) {
        bits &= 0x7fff;
    } else {
        // The extension bits are set from the top byte down, so each mask byte announces the next.
        // A lone bit 24 sets U_BYTE4, then U_BYTE3, then U_BYTE2 below, and all four bytes go out.
        if (bits & 0xff000000) bits |= U_BYTE4;
        if (bits & 0xffff0000) bits |= U_BYTE3;
    }
    if (bits & 0xffffff00) bits |= U_BYTE2;
    // Set even when nothing differs: an update of just mask and number still refreshes the
    // entity's time on the client and keeps it from expiring.
    return bits | U_FASTUPDATE;
}

static float EntityFrameTolva_AlphaFloat(std::uint8_t alpha)
{
    return alpha == 0 ? 0.0f : alpha == 255 ? 1.0f : alpha / 255.0f;
}

// Writes the fields in the order EntityFrameTolva_ReadFields takes them, with coordinates and
// angles interleaved by axis and the high bytes near the end. Nothing on the wire marks a field's
// start, so a change of order or width here must be matched there.
static void EntityFrameTolva_WriteUpdate(msgbuffer_t *m, const entity_state_t &s, std::uint32_t bits,
                                         protocolversion_t protocol)
{
    const bool movie = protocol == PROTOCOL_VANDRELMOVIE;
    SZ_WriteByte(m, bits & 0xff);
    if (bits & U_BYTE2) SZ_WriteByte(m, (bits >> 8) & 0xff);
    // For the movie protocol bit 15 means the float trailer, not a third mask byte.
    if (!movie) {
        if (bits & U_BYTE3) SZ_WriteByte(m, (bits >> 16) & 0xff);
        if (bits & U_BYTE4) SZ_WriteByte(m, (bits >> 24) & 0xff);
    }
    if (bits & U_NUMBER16) SZ_WriteShort(m, s.number); else SZ_WriteByte(m, s.number);
    if (bits & U_MODEL) {
        if (EntityFrameTolva_IsBJP(protocol)) SZ_WriteShort(m, s.modelindex);
        else SZ_WriteByte(m, s.modelindex & 0xff);
    }
    if (bits & U_FRAME) SZ_WriteByte(m, s.frame & 0xff);
    if (bits & U_COLORMAP) SZ_WriteByte(m, s.colormap);
    if (bits & U_SKIN) SZ_WriteByte(m, s.skin);
    if (bits & U_EFFECTS) SZ_WriteByte(m, s.effects & 0xff);
    if (bits & U_ORIGIN1) SZ_WriteCoord(m, s.origin[0], protocol);
    if (bits & U_ANGLE1) SZ_WriteAngle(m, s.angles[0], protocol);
    if (bits & U_ORIGIN2) SZ_WriteCoord(m, s.origin[1], protocol);
    if (bits & U_ANGLE2) SZ_WriteAngle(m, s.angles[1], protocol);
    if (bits & U_ORIGIN3) SZ_WriteCoord(m, s.origin[2], protocol);
    if (bits & U_ANGLE3) SZ_WriteAngle(m, s.angles[2], protocol);
    if (movie) {
        if (bits & 0x8000) {
            // The first float tells the reader how many follow: 2 is followed by alpha and a 1
            // that turns effect 0x200 on, while 1 is followed by alpha alone.
            if (s.effects & 0x200) {
                SZ_WriteFloat(m, 2.0f);
                SZ_WriteFloat(m, EntityFrameTolva_AlphaFloat(s.alpha));
                SZ_WriteFloat(m, 1.0f);
            } else {
                SZ_WriteFloat(m, 1.0f);
                SZ_WriteFloat(m, EntityFrameTolva_AlphaFloat(s.alpha));
            }
        }
        return;
    }
    if (bits & U_ALPHA) SZ_WriteByte(m, s.alpha);
    if (bits & U_SCALE) SZ_WriteByte(m, s.scale);
    if (bits & U_EFFECTSHIGH) SZ_WriteByte(m, (s.effects >> 8) & 0xff);
    if (bits & U_GLOWSIZE) SZ_WriteByte(m, s.glowsize);
    if (bits & U_GLOWCOLOR) SZ_WriteByte(m, s.glowcolor);
    if (bits & U_COLORMOD) SZ_WriteByte(m, EntityFrameTolva_PackColormod(s.colormod));
    if (bits & U_FRAMEHIGH) SZ_WriteByte(m, s.frame >> 8);
    if (bits & U_MODELHIGH) SZ_WriteByte(m, s.modelindex >> 8);
}

// The server entity behind a state, when the server VM has it.
static const prvm_edict_t *EntityFrameTolva_ServerEdict(prvm_prog_t *prog, int number)
{
    // Null is a normal result here; callers must test it before reading edict fields.
    if (!prog->loaded || number >= prog->num_edicts)
        return nullptr;
    return &prog->edicts[number];
}

bool EntityFrameTolva_WriteFrame(msgbuffer_t *msg, int maxsize, int numstates, const entity_state_t *const *states)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    const protocolversion_t protocol = sv.protocol;
    unsigned char scratch[128];
    msgbuffer_t update = {};
    // Each update is built in scratch first, so its size is known before msg is touched and msg
    // only ever receives whole updates.
    update.data = scratch;
    update.maxsize = sizeof(scratch);
    bool written = false;
    for (int i = 0; i < numstates; i++) {
        const entity_state_t &s = *states[i];
        const prvm_edict_t *ed = EntityFrameTolva_ServerEdict(prog, s.number);
        // An entity with its SendEntity field set is left out of this encoding. A state without a
        // server edict is still sent.
        if (ed && PRVM_EdictField(prog, ed, PRVM_FIELD_SendEntity)->i)
            continue;
        const entity_state_t &baseline =
            s.number < sv_num_classic_baselines ? sv_classic_baselines[s.number] : entity_state_defaults;
        const std::uint32_t bits = EntityFrameTolva_Mask(s, baseline, protocol);
        SZ_Clear(&update);
        EntityFrameTolva_WriteUpdate(&update, s, bits, protocol);
        // maxsize limits the whole message, including what it already holds. With maxsize 1000 and
        // 990 bytes used, a 12-byte update ends the loop, and the remaining states are not tried
        // even if a smaller one would fit.
        if (update.cursize > maxsize - msg->cursize)
            break;
        SZ_Write(msg, scratch, update.cursize);
        written = true;
        if (developer_networkentities.integer >= 2) {
            const char *classname = ed ? PRVM_GetString(prog, PRVM_EdictField(prog, ed, PRVM_FIELD_classname)->i) : "";
            Con_Printf("sent entity update of size %u for %d classname %s flags %d\n", unsigned(update.cursize),
                       int(s.number), classname && classname[0] ? classname : "(no classname)", int(bits));
        }
    }
    return written;
}

// The float comes off the wire: NaN and values beyond an int are decided
// before the conversion, with the results the in-range rule gives.
static int EntityFrameTolva_MovieAlpha(float f)
{
    const float scaled = f * 255.0f;
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up as
    // 0.
    if (!(scaled > -1.0f))
        return 0;
    if (scaled >= 255.0f)
        return 255;
    const int a = int(scaled);
    // Anything that truncates to 0 is read as opaque: 0.0 gives 255, while 0.5 gives 127 and -1.0
    // was already turned into 0 above.
    return a >= 1 ? a : 255;
}

// The mask after the first byte: the parser passes its low seven bits.
static std::uint32_t EntityFrameTolva_ReadMask(msgbuffer_t *m, int first, protocolversion_t protocol)
{
    std::uint32_t bits = std::uint32_t(first);
    if (bits & U_BYTE2) bits |= std::uint32_t(SZ_ReadByte(m)) << 8;
    // Bit 15 asks for a third byte except in the movie protocol. U_BYTE4 is tested only once the
    // third byte has been merged in.
    if ((bits & 0x8000) && protocol != PROTOCOL_VANDRELMOVIE) {
        bits |= std::uint32_t(SZ_ReadByte(m)) << 16;
        if (bits & U_BYTE4) bits |= std::uint32_t(SZ_ReadByte(m)) << 24;
    }
    return bits;
}

static void EntityFrameTolva_CheckRead(const msgbuffer_t *m)
{
    // Called once after the number and once after the fields, so a truncated message is caught
    // before the decoded state is stored in the entity.
    if (m->badread)
        Host_Error("EntityFrameTolva_ReadEntity: read error");
}

// A short message is a read error before its number is judged.
static int EntityFrameTolva_ReadNumber(msgbuffer_t *m, std::uint32_t bits)
{
    // The mask keeps a short in 0 to 65535, so large numbers do not turn negative. It would also
    // hide a negative result from a failed read, which is why badread is checked before the range.
    const int num = (bits & U_NUMBER16) ? SZ_ReadShort(m) & 0xffff : SZ_ReadByte(m);
    EntityFrameTolva_CheckRead(m);
    if (num >= MAX_EDICTS)
        Host_Error("EntityFrameTolva_ReadEntity: entity number (%i) >= MAX_EDICTS (%i)", num, MAX_EDICTS);
    // Entity 0 is refused, which lets ExpireEntities take a highest number of 0 to mean that there
    // are no classic entities.
    if (num < 1)
        Host_Error("EntityFrameTolva_ReadEntity: invalid entity number (%i)", num);
    return num;
}

static void EntityFrameTolva_ReadFields(msgbuffer_t *m, entity_state_t &s, std::uint32_t bits,
                                        protocolversion_t protocol)
{
    if (bits & U_MODEL) {
        // The whole index is replaced here. In the other protocols only the low byte changes and
        // the high byte stays as in the starting state until U_MODELHIGH: index 300 arrives as
        // 0x2c here and 0x01 later.
        if (EntityFrameTolva_IsBJP(protocol)) s.modelindex = std::uint16_t(SZ_ReadShort(m));
        else s.modelindex = std::uint16_t((s.modelindex & 0xff00) | SZ_ReadByte(m));
    }
    if (bits & U_FRAME) s.frame = std::uint16_t((s.frame & 0xff00) | SZ_ReadByte(m));
    if (bits & U_COLORMAP) s.colormap = std::uint8_t(SZ_ReadByte(m));
    if (bits & U_SKIN) s.skin = std::uint8_t(SZ_ReadByte(m));
    if (bits & U_EFFECTS) s.effects = (s.effects & 0xff00) | std::uint32_t(SZ_ReadByte(m));
    if (bits & U_ORIGIN1) s.origin[0] = SZ_ReadCoord(m, protocol);
    if (bits & U_ANGLE1) s.angles[0] = SZ_ReadAngle(m, protocol);
    if (bits & U_ORIGIN2) s.origin[1] = SZ_ReadCoord(m, protocol);
    if (bits & U_ANGLE2) s.angles[1] = SZ_ReadAngle(m, protocol);
    if (bits & U_ORIGIN3) s.origin[2] = SZ_ReadCoord(m, protocol);
    if (bits & U_ANGLE3) s.angles[2] = SZ_ReadAngle(m, protocol);
    if (bits & U_ALPHA) s.alpha = std::uint8_t(SZ_ReadByte(m));
    if (bits & U_SCALE) s.scale = std::uint8_t(SZ_ReadByte(m));
    if (bits & U_EFFECTSHIGH) s.effects = (s.effects & 0xff) | std::uint32_t(SZ_ReadByte(m)) << 8;
    if (bits & U_GLOWSIZE) s.glowsize = std::uint8_t(SZ_ReadByte(m));
    if (bits & U_GLOWCOLOR) s.glowcolor = std::uint8_t(SZ_ReadByte(m));
    if (bits & U_COLORMOD) EntityFrameTolva_UnpackColormod(SZ_ReadByte(m), s.colormod);
    if (bits & U_FRAMEHIGH) s.frame = std::uint16_t((s.frame & 0xff) | SZ_ReadByte(m) << 8);
    if (bits & U_MODELHIGH) s.modelindex = std::uint16_t((s.modelindex & 0xff) | SZ_ReadByte(m) << 8);
    // Replaces the flags instead of merging them, so a bit missing from the mask switches its flag
    // off whatever the starting state had.
    s.flags = std::uint8_t(((bits & U_STEP) ? RENDER_STEP : 0) | ((bits & U_GLOWTRAIL) ? RENDER_GLOWTRAIL : 0) |
                           ((bits & U_VIEWMODEL) ? RENDER_VIEWMODEL : 0) |
                           ((bits & U_EXTERIORMODEL) ? RENDER_EXTERIORMODEL : 0));
    if (protocol == PROTOCOL_VANDRELMOVIE && (bits & 0x8000)) {
        const float kind = SZ_ReadFloat(m);
        s.alpha = std::uint8_t(EntityFrameTolva_MovieAlpha(SZ_ReadFloat(m)));
        // Whole-number tests on the floats as read, without converting wire values to int.
        if (kind >= 2.0f && kind < 3.0f && std::fabs(SZ_ReadFloat(m)) >= 1.0f)
            s.effects |= 0x200;
    }
}

void EntityFrameTolva_ReadEntity(int first)
{
    msgbuffer_t *m = &cl_netmessage;
    const protocolversion_t protocol = cls.protocol;
    const std::uint32_t bits = EntityFrameTolva_ReadMask(m, first, protocol);
    const int num = EntityFrameTolva_ReadNumber(m, bits);
    // Must come before any indexing by num below. num is already known to be under MAX_EDICTS,
    // which bounds the growth.
    if (num >= cl.num_entities) {
        CL_ExpandEntities(num);
        cl.num_entities = num + 1;
    }
    cl.entities_classic[num] = 1;
    // Bounds the scan in EntityFrameTolva_ExpireEntities; an entity above it would not be looked
    // at.
    if (num > cl.highest_classic_entity)
        cl.highest_classic_entity = num;

    cl_entity_t &ent = cl.entities[num];
    entity_state_t s;
    // Starting from the current state leaves active as it was, so an update to an inactive entity
    // does not mark it updated below. Starting from the baseline always makes it active.
    if (bits & U_FROMCURRENT) {
        s = ent.state_current;
    } else {
        s = ent.state_baseline;
        s.active = 1;
    }
    // Decodes into a local copy, so a message that ends too soon raises the error before the
    // entity's own states are changed.
    EntityFrameTolva_ReadFields(m, s, bits, protocol);
    EntityFrameTolva_CheckRead(m);
    // ExpireEntities compares this stamp with cl.mtime[0] for exact equality, which works because
    // the value is copied and not computed.
    s.time = cl.mtime[0];
    s.number = std::uint16_t(num);
    // The old current state has to be saved before it is overwritten on the next line.
    ent.state_previous = ent.state_current;
    ent.state_current = s;
    if (s.active == 1) {
        CL_UpdateEntityLerpHistory(num);
        ent.updated = 1;
    }
}

// Drops the classic entities that got no update at the current message time. It has to run after
// that message's entity updates are read, or entities still waiting for theirs would be removed.
void EntityFrameTolva_ExpireEntities()
{
    const int last = cl.highest_classic_entity;
    // Reset here and raised again by each survivor in the loop. With entities 1, 5 and 9 marked
    // and 9 stale, it ends at 5.
    cl.highest_classic_entity = 0;
    if (!last)
        return;
    for (int i = 0; i <= last; i++) {
        if (!cl.entities_classic[i])
            continue;
        cl_entity_t &ent = cl.entities[i];
        if (!ent.updated || ent.state_current.time != cl.mtime[0]) {
            cl.entities_classic[i] = 0;
            ent.updated = 0;
            ent.state_current = entity_state_defaults;
            // The defaults overwrite the number too, so it is put back to match the entity's slot.
            ent.state_current.number = std::uint16_t(i);
        } else {
            cl.highest_classic_entity = i;
        }
    }
}
