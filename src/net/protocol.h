// protocol.h - protocol versions and their table, the server-to-client command
// bytes and their names, the entity state every encoding carries, and the
// classic entity encoding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "models/model_shared.h"

struct msgbuffer_t;
struct mat4_t;

// Enumerated identifiers, distinct from the numbers sent on the wire.
enum protocolversion_t : int {
    PROTOCOL_UNKNOWN = 0,
    PROTOCOL_VX7,
    PROTOCOL_VX6,
    PROTOCOL_VX5,
    PROTOCOL_VX4,
    PROTOCOL_VX3,
    PROTOCOL_VX2,
    PROTOCOL_VX1,
    PROTOCOL_TOLVAVX,
    PROTOCOL_VANDRELMOVIE,
    PROTOCOL_TOLVA,
    PROTOCOL_KJ,
    PROTOCOL_VANDRELBJP,
    PROTOCOL_VANDRELBJP2,
    PROTOCOL_VANDRELBJP3,
};

// One row of the protocol table.
struct protocol_info_t {
    std::int32_t number = 0;               // sent in the server info
    std::int32_t enumid = 0;               // a protocolversion_t; 0 none
    const char *name = nullptr;
};

// The table in lookup order, closed by a row whose name is null.
extern const protocol_info_t protocol_table[];

protocolversion_t Protocol_EnumForName(const char *name);    // ignoring case; 0 when none
const char *Protocol_NameForEnum(protocolversion_t p);       // "UNKNOWN" when none
protocolversion_t Protocol_EnumForNumber(int number);        // first row: 15 gives TOLVAVX
int Protocol_NumberForEnum(protocolversion_t p);             // 0 when none
// All names, blank-separated, truncated to size bytes with a terminator;
// a size of 0 writes nothing.
void Protocol_Names(char *buffer, std::size_t size);

// Server-to-client command bytes.
constexpr int svc_bad = 0;
constexpr int svc_nop = 1;
constexpr int svc_disconnect = 2;
constexpr int svc_updatestat = 3;
constexpr int svc_version = 4;
constexpr int svc_setview = 5;
constexpr int svc_sound = 6;
constexpr int svc_time = 7;
constexpr int svc_print = 8;
constexpr int svc_stufftext = 9;
constexpr int svc_setangle = 10;
constexpr int svc_serverinfo = 11;
constexpr int svc_lightstyle = 12;
constexpr int svc_updatename = 13;
constexpr int svc_updatefrags = 14;
constexpr int svc_clientdata = 15;
constexpr int svc_stopsound = 16;
constexpr int svc_updatecolors = 17;
constexpr int svc_particle = 18;
constexpr int svc_damage = 19;
constexpr int svc_spawnstatic = 20;
constexpr int svc_spawnbinary = 21;        // never sent
constexpr int svc_spawnbaseline = 22;
constexpr int svc_temp_entity = 23;
constexpr int svc_setpause = 24;
constexpr int svc_signonnum = 25;
constexpr int svc_centerprint = 26;
constexpr int svc_killedmonster = 27;
constexpr int svc_foundsecret = 28;
constexpr int svc_spawnstaticsound = 29;
constexpr int svc_intermission = 30;
constexpr int svc_finale = 31;
constexpr int svc_cdtrack = 32;
constexpr int svc_sellscreen = 33;
constexpr int svc_cutscene = 34;
constexpr int svc_showlmp = 35;
constexpr int svc_hidelmp = 36;
constexpr int svc_skybox = 37;
constexpr int svc_downloaddata = 50;
constexpr int svc_updatestatubyte = 51;
constexpr int svc_effect = 52;
constexpr int svc_effect2 = 53;
constexpr int svc_sound2 = 54;
constexpr int svc_precache = 54;           // the client's name for the same byte
constexpr int svc_spawnbaseline2 = 55;
constexpr int svc_spawnstatic2 = 56;
constexpr int svc_entities = 57;
constexpr int svc_cszhentities = 58;
constexpr int svc_spawnstaticsound2 = 59;
constexpr int svc_trailparticles = 60;
constexpr int svc_pointparticles = 61;
constexpr int svc_pointparticles1 = 62;

// svc_sound field mask bits.
constexpr int SND_VOLUME = 1;
constexpr int SND_ATTENUATION = 2;
constexpr int SND_LARGEENTITY = 8;         // short entity number and a channel byte
constexpr int SND_LARGESOUND = 16;         // short sound index
constexpr int SND_SPEEDUSHORT4000 = 32;    // short playback speed in 1/4000 units

// Whether the sound index of a sound message (svc_sound, svc_sound2,
// svc_spawnstaticsound or svc_spawnstaticsound2) goes as a short; mask is an
// svc_sound's field mask. Server and client read this one table.
bool Protocol_SoundIndexIsShort(protocolversion_t protocol, int command, int mask);

constexpr int SVC_NAMES = 64;
// Message names by command byte, for debug prints; "" unnamed, null for 63.
extern const char *const svc_names[SVC_NAMES];

// Render flags of entity_state_t::flags.
constexpr std::uint8_t RENDER_STEP = 1;
constexpr std::uint8_t RENDER_GLOWTRAIL = 2;
constexpr std::uint8_t RENDER_VIEWMODEL = 4;
constexpr std::uint8_t RENDER_EXTERIORMODEL = 8;
constexpr std::uint8_t RENDER_LOWPRECISION = 16;
constexpr std::uint8_t RENDER_COLORMAPPED = 32;
constexpr std::uint8_t RENDER_COMPLEXANIMATION = 128;

// The stats every protocol's server sends by number.
constexpr int STAT_HEALTH = 0;
constexpr int STAT_WEAPON = 2;             // the weapon model's index
constexpr int STAT_AMMO = 3;
constexpr int STAT_ARMOR = 4;
constexpr int STAT_WEAPONFRAME = 5;
constexpr int STAT_SHELLS = 6;             // then nails, rockets, cells
constexpr int STAT_ACTIVEWEAPON = 10;
constexpr int STAT_TOTALSECRETS = 11;
constexpr int STAT_TOTALMONSTERS = 12;
constexpr int STAT_SECRETS = 13;
constexpr int STAT_MONSTERS = 14;
constexpr int STAT_ITEMS = 15;
constexpr int STAT_VIEWHEIGHT = 16;
constexpr int STAT_VIEWZOOM = 21;

constexpr int MAX_EDICTS = 32768;
constexpr int MAX_LIGHTSTYLES = 256;
constexpr int MAX_STYLESTRING = 64;        // a light style's pattern with its terminator

// The particle effects both sides know by number before any effect file.
constexpr const char *protocol_builtin_effects[] = {
    "", "TE_GUNSHOT", "TE_GUNSHOTQUAD", "TE_SPIKE", "TE_SPIKEQUAD", "TE_SUPERSPIKE", "TE_SUPERSPIKEQUAD",
    "TE_WIZSPIKE", "TE_KNIGHTSPIKE", "TE_EXPLOSION", "TE_EXPLOSIONQUAD", "TE_TAREXPLOSION", "TE_TELEPORT",
    "TE_LAVASPLASH", "TE_SMALLFLASH", "TE_FLAMEJET", "EF_FLAME", "TE_BLOOD", "TE_SPARK", "TE_PLASMABURN",
    "TE_TEI_G3", "TE_TEI_SMOKE", "TE_TEI_BIGEXPLOSION", "TE_TEI_PLASMAHIT", "EF_STARDUST", "TR_ROCKET",
    "TR_GRENADE", "TR_BLOOD", "TR_WIZSPIKE", "TR_SLIGHTBLOOD", "TR_KNIGHTSPIKE", "TR_VORESPIKE",
    "TR_VANDRELSMOKE", "TR_RUVENDPLASMA", "TR_GLOWTRAIL", "SVC_PARTICLE",
};
static_assert(std::size(protocol_builtin_effects) == 36);

static_assert(sizeof(framegroupblend_t) == 16);

struct entity_skeleton_t {
    const model_t *model = nullptr;
    mat4_t *relativetransforms = nullptr;  // num_bones of them
    std::int32_t num_bones = 0;            // model's count when they were made; it may change since
};

// The state in which an entity crosses the network. Fields marked server are
// never sent.
struct entity_state_t {
    double time = 0;                       // server: built; client: message time of arrival
    float center[3] = {};                  // server: light-grown box centre
    float origin[3] = {};
    float angles[3] = {};
    std::uint32_t effects = 0;
    std::uint32_t customizeentityforclient = 0;    // server: script function, 0 none
    std::uint16_t number = 0;
    std::uint16_t modelindex = 0;
    std::uint16_t frame = 0;
    std::uint16_t tagentity = 0;
    std::uint16_t visibility_radius = 0;   // server
    std::uint16_t viewmodelforclient = 0;  // server
    std::uint16_t exteriormodeltoclient = 0;   // server
    std::uint16_t nodrawtoclient = 0;      // server
    std::uint16_t drawonlytoclient = 0;    // server
    std::uint16_t traileffectnum = 0;
    std::uint16_t light[4] = {};           // red, green, blue (x256), radius
    std::uint8_t active = 0;               // 0 no, 1 by the entity encoders, 2 by client-script entities
    std::uint8_t lightstyle = 0;
    std::uint8_t lightpflags = 0;
    std::uint8_t colormap = 0;
    std::uint8_t skin = 0;
    std::uint8_t alpha = 255;
    std::uint8_t scale = 16;
    std::uint8_t glowsize = 0;
    std::uint8_t glowcolor = 254;
    std::uint8_t flags = 0;
    std::uint8_t flag_effects = 0;
    std::uint8_t tagindex = 0;
    std::uint8_t colormod[3] = {32, 32, 32};
    std::uint8_t glowmod[3] = {32, 32, 32};
    framegroupblend_t framegroupblend[4] = {};
    entity_skeleton_t skeleton;
};
static_assert(offsetof(entity_state_t, center) == 8);
static_assert(offsetof(entity_state_t, effects) == 44);
static_assert(offsetof(entity_state_t, number) == 52);
static_assert(offsetof(entity_state_t, light) == 72);
static_assert(offsetof(entity_state_t, active) == 80);
static_assert(offsetof(entity_state_t, colormod) == 92);
static_assert(offsetof(entity_state_t, glowmod) == 95);
static_assert(offsetof(entity_state_t, framegroupblend) == 104);
static_assert(sizeof(entity_state_t) == 192);

extern const entity_state_t entity_state_defaults;

// Classic update bits.
constexpr std::uint32_t U_BYTE2 = 0x1;
constexpr std::uint32_t U_ORIGIN1 = 0x2;
constexpr std::uint32_t U_ORIGIN2 = 0x4;
constexpr std::uint32_t U_ORIGIN3 = 0x8;
constexpr std::uint32_t U_ANGLE2 = 0x10;
constexpr std::uint32_t U_STEP = 0x20;
constexpr std::uint32_t U_FRAME = 0x40;
constexpr std::uint32_t U_FASTUPDATE = 0x80;
constexpr std::uint32_t U_ANGLE1 = 0x100;
constexpr std::uint32_t U_ANGLE3 = 0x200;
constexpr std::uint32_t U_MODEL = 0x400;
constexpr std::uint32_t U_COLORMAP = 0x800;
constexpr std::uint32_t U_SKIN = 0x1000;
constexpr std::uint32_t U_EFFECTS = 0x2000;
constexpr std::uint32_t U_NUMBER16 = 0x4000;
constexpr std::uint32_t U_BYTE3 = 0x8000;          // VANDRELMOVIE: the movie fields
constexpr std::uint32_t U_FROMCURRENT = 0x10000;
constexpr std::uint32_t U_ALPHA = 0x20000;
constexpr std::uint32_t U_SCALE = 0x40000;
constexpr std::uint32_t U_EFFECTSHIGH = 0x80000;
constexpr std::uint32_t U_GLOWSIZE = 0x100000;
constexpr std::uint32_t U_GLOWCOLOR = 0x200000;
constexpr std::uint32_t U_COLORMOD = 0x400000;
constexpr std::uint32_t U_BYTE4 = 0x800000;
constexpr std::uint32_t U_GLOWTRAIL = 0x1000000;
constexpr std::uint32_t U_VIEWMODEL = 0x2000000;
constexpr std::uint32_t U_FRAMEHIGH = 0x4000000;
constexpr std::uint32_t U_MODELHIGH = 0x8000000;
constexpr std::uint32_t U_EXTERIORMODEL = 0x10000000;

// The classic baselines the server writes against, by entity number; the
// server's spawn fills them. Entities beyond it compare with the defaults.
extern entity_state_t *sv_classic_baselines;
extern int sv_num_classic_baselines;

// Writes every listed state (ascending numbers) as a fast update against its
// baseline, stopping at the first that would take msg past maxsize. Entities
// with a SendEntity function in the server VM are left to the client-script
// path. True when an update was written.
bool EntityFrameTolva_WriteFrame(msgbuffer_t *msg, int maxsize, int numstates, const entity_state_t *const *states);
// Reads one fast update from cl_netmessage whose first mask bits are bits.
void EntityFrameTolva_ReadEntity(int bits);
// At the end of a message: deactivates the classic entities it left out.
void EntityFrameTolva_ExpireEntities();

// A client slot's entity database, one kind per protocol family.
struct entityframe_database_t;
struct entityframe4_database_t;
struct entityframe5_database_t;

void EntityFrame_FreeDatabase(entityframe_database_t *d);
void EntityFrame4_FreeDatabase(entityframe4_database_t *d);
void EntityFrame5_FreeDatabase(entityframe5_database_t *d);
