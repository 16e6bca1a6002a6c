// entityframe5.cpp - the VX5-VX7 entity frames: the server's per-client
// database, its priority writer with packet logs and loss recovery, and the
// client's reader with its skeleton table.
#include "net/entityframe5.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "client/cl_collision.h"
#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "net/entityframe.h"
#include "net/netconn.h"
#include "server/server.h"
#include "vm/progsvm.h"

namespace {

// The top bit of an entry's 16-bit word marks a removal and the low 15 bits carry the entity
// number. The end of the frame is the same bit with number 0, so entity 0 has no removal word of
// its own.
constexpr int E5_REMOVE = 0x8000;
constexpr int E5_END = 0x8000;
// The worst case adds up as 6 bytes for a long stat (command, index, 4-byte value) and 11 for what
// must still follow: svc_entities, the 4-byte frame number, the 4-byte move sequence and the
// 2-byte end word.
constexpr int E5_STAT_ROOM = 17;               // bytes a stat update leaves free below the maximum
constexpr int E5_LOSTSCRATCH = MAX_EDICTS;
// These bits describe how a value is encoded, not what changed. E5_WidthBits derives them anew
// from the state at each write, so they are kept out of changed_bits and the packet logs.
constexpr std::uint32_t E5_WIDTHBITS = E5_ORIGINFLOAT | E5_ANGLESSHORT | E5_MODELSHORT | E5_FRAMESHORT |
                                       E5_EFFECTSSHORT | E5_EFFECTSLONG | E5_BYTE2 | E5_BYTE3 | E5_BYTE4;
// Bits whose loss keeps the client from drawing the entity rightly at all.
constexpr std::uint32_t E5_URGENTBITS = E5_FULLSTATE | E5_MODEL | E5_FLAGS | E5_COLORMAP | E5_ATTACHMENT;
// Narrower than E5_URGENTBITS by E5_FLAGS: a loss of flags alone raises an entity only to the
// lowest priority.
constexpr std::uint32_t E5_LOSTURGENTBITS = E5_FULLSTATE | E5_MODEL | E5_COLORMAP | E5_ATTACHMENT;
constexpr double E5_MAXAGE = 65.535;           // seconds an age of 16-bit milliseconds carries
// The writer scales by this and the reader by its inverse, so both ends must share the value.
constexpr float E5_BONEORIGIN = 64.0f;         // pose origin units per unit

// Scratch of the loss recovery: the server's send work is not re-entrant.
// Per thread: clients' frames may be written on several threads at once.
thread_local constinit std::uint32_t e5_lostbits[E5_LOSTSCRATCH] = {};

// The packets up to frame were lost; the stats go to client when not null.
void E5_LoseFrame(entityframe5_database_t *d, int frame, server_client_t *client);

// The number is held twice, in the log and in the compact log_numbers array that the searches
// scan, and both must change together. The index comes from pointer subtraction, so log must be an
// element of d->packet_logs. Number 0 means the log is free.
void E5_SetLogNumber(entityframe5_database_t *d, entity_packetlog5_t *log, int number)
{
    log->packet_number = number;
    d->log_numbers[log - d->packet_logs] = number;
}

// Bit i lives in byte i / 8: stat 37 is bit 5 of byte 4.
bool E5_StatBit(const std::uint8_t *bits, int i)
{
    return (bits[i >> 3] >> (i & 7)) & 1;
}

bool E5_Visible(const entityframe5_database_t *d, int n)
{
    return (d->visible[n >> 3] >> (n & 7)) & 1;
}

void E5_SetVisible(entityframe5_database_t *d, int n, bool on)
{
    if (on)
        d->visible[n >> 3] |= std::uint8_t(1 << (n & 7));
    else
        d->visible[n >> 3] &= std::uint8_t(~(1 << (n & 7)));
}

// Compares by value, so 0.0 and -0.0 count as equal here although their bytes differ.
bool E5_FloatsDiffer(const float *a, const float *b)
{
    for (int i = 0; i < 3; i++)
        if (!(a[i] == b[i]))               // a NaN differs from everything
            return true;
    return false;
}

// NaN is the one value unequal to itself.
bool E5_HasNaN(const float *v)
{
    return v[0] != v[0] || v[1] != v[1] || v[2] != v[2];
}

// A skeleton the one-byte bone count can carry; a larger one goes as frame groups.
bool E5_HasSkeleton(const entity_state_t &s)
{
    return s.skeleton.model && s.skeleton.relativetransforms && s.skeleton.num_bones > 0 &&
           s.skeleton.num_bones <= ENTITYFRAME5_MAXBONES;
}

// Having a skeleton on one side only is a difference in itself, since the two forms are sent as
// different animation types.
bool E5_AnimationDiffers(const entity_state_t &o, const entity_state_t &n)
{
    const bool oskel = E5_HasSkeleton(o), nskel = E5_HasSkeleton(n);
    if (oskel != nskel)
        return true;
    // The bone counts are compared before the transforms: the short circuit keeps memcmp from
    // reading past the shorter array. The model index counts too, because the skeleton block
    // carries it.
    if (nskel) {
        const int bones = n.skeleton.num_bones;
        return o.modelindex != n.modelindex || o.skeleton.num_bones != bones ||
               std::memcmp(o.skeleton.relativetransforms, n.skeleton.relativetransforms,
                           sizeof(mat4_t) * std::size_t(bones)) != 0;
    }
    return std::memcmp(o.framegroupblend, n.framegroupblend, sizeof(o.framegroupblend)) != 0;
}

// Index 0 and anything out of range give null, which EntityFrame5_GroupDuration accepts.
const model_t *E5_ServerModel(int modelindex)
{
    return modelindex > 0 && modelindex < MAX_MODELS ? sv.models[modelindex] : nullptr;
}

bool E5_IsPlayer(int number)
{
    return number >= 1 && number <= svs.maxclients;
}

} // namespace

// ---- the database ----

entityframe5_database_t *EntityFrame5_AllocDatabase(mempool_t *pool)
{
    auto *d = new (Mem_Alloc(pool, nullptr, sizeof(entityframe5_database_t))) entityframe5_database_t{};
    d->pool = pool;
    return d;
}

// The database must not be null. Bone arrays go before the table that points at them. Freeing
// states releases the versions, changed bits, sent frames, priorities and visibility bits as well,
// since EntityFrame5_ExpandEntities puts them all in one block.
void EntityFrame5_FreeDatabase(entityframe5_database_t *d)
{
    for (int n = 0; n < d->bone_store_count; n++)
        if (d->bone_stores[n].bones)
            Mem_Free(d->bone_stores[n].bones);
    if (d->bone_stores)
        Mem_Free(d->bone_stores);
    if (d->states)
        Mem_Free(d->states);
    Mem_Free(d);
}

// Grows the per-entity arrays to count and never shrinks them. Growth moves every array, so a
// pointer or reference into one of them is stale after this call.
void EntityFrame5_ExpandEntities(entityframe5_database_t *d, int count)
{
    if (count <= d->capacity)
        return;
    const std::size_t n = std::size_t(count);
    // ENTITYFRAME5_ENTITY_BYTES has to cover the state, changed bits, sent frame and priority of
    // one entity; the version is added here. Visibility takes one bit each, rounded up: 9 entities
    // need 2 bytes.
    const std::size_t size = (ENTITYFRAME5_ENTITY_BYTES + sizeof(std::uint64_t)) * n + (n + 7) / 8;
    auto *block = static_cast<unsigned char *>(Mem_Alloc(d->pool, nullptr, size));
    // Zero is the starting value for the new entries: not visible, no changes owed, no priority,
    // no version.
    std::memset(block, 0, size);
    // States and versions first for their alignment, then the 4-byte arrays, then the bytes.
    auto *states = reinterpret_cast<entity_state_t *>(block);
    auto *versions = reinterpret_cast<std::uint64_t *>(block + sizeof(entity_state_t) * n);
    auto *changed = reinterpret_cast<std::uint32_t *>(versions + n);
    auto *sent = reinterpret_cast<std::int32_t *>(changed + n);
    auto *priorities = reinterpret_cast<std::uint8_t *>(sent + n);
    std::uint8_t *visible = priorities + n;
    const std::size_t old = std::size_t(d->capacity);
    // Only the first old entries are copied, and the old block is freed last because all the old
    // arrays lie inside it.
    if (d->states) {
        std::memcpy(static_cast<void *>(states), d->states, sizeof(entity_state_t) * old);
        std::memcpy(versions, d->state_versions, sizeof(std::uint64_t) * old);
        std::memcpy(changed, d->changed_bits, 4 * old);
        std::memcpy(sent, d->sent_frame, 4 * old);
        std::memcpy(priorities, d->priorities, old);
        std::memcpy(visible, d->visible, (old + 7) / 8);
        Mem_Free(d->states);
    }
    d->states = states;
    d->state_versions = versions;
    d->changed_bits = changed;
    d->sent_frame = sent;
    d->priorities = priorities;
    d->visible = visible;
    d->capacity = count;
}

// ---- changed bits and entries ----

std::uint32_t EntityFrame5_ChangedBits(const entity_state_t *o, const entity_state_t *n)
{
    if (n->active != 1)
        return o->active == 1 ? E5_FULLSTATE : 0;
    std::uint32_t bits = 0;
    if (o->active != 1) bits |= E5_FULLSTATE;
    if (E5_FloatsDiffer(o->origin, n->origin)) bits |= E5_ORIGIN;
    if (E5_FloatsDiffer(o->angles, n->angles)) bits |= E5_ANGLES;
    if (o->modelindex != n->modelindex) bits |= E5_MODEL;
    if (o->frame != n->frame) bits |= E5_FRAME;
    if (o->skin != n->skin) bits |= E5_SKIN;
    if (o->effects != n->effects) bits |= E5_EFFECTS;
    if (o->flags != n->flags) bits |= E5_FLAGS;
    if (o->alpha != n->alpha) bits |= E5_ALPHA;
    if (o->scale != n->scale) bits |= E5_SCALE;
    if (o->colormap != n->colormap) bits |= E5_COLORMAP;
    if (o->tagentity != n->tagentity || o->tagindex != n->tagindex) bits |= E5_ATTACHMENT;
    if (std::memcmp(o->light, n->light, sizeof(o->light)) || o->lightstyle != n->lightstyle ||
        o->lightpflags != n->lightpflags)
        bits |= E5_LIGHT;
    if (o->glowsize != n->glowsize || o->glowcolor != n->glowcolor) bits |= E5_GLOW;
    if (std::memcmp(o->colormod, n->colormod, 3)) bits |= E5_COLORMOD;
    if (std::memcmp(o->glowmod, n->glowmod, 3)) bits |= E5_GLOWMOD;
    if (o->traileffectnum != n->traileffectnum) bits |= E5_TRAILEFFECTNUM;
    // Animation is compared only while the new state has the flag; dropping the flag shows up as
    // E5_FLAGS alone.
    if ((n->flags & RENDER_COMPLEXANIMATION) && E5_AnimationDiffers(*o, *n)) bits |= E5_COMPLEXANIMATION;
    return bits;
}

// A quick bytewise test that may say false for states without a real change. The skeleton is
// compared by pointer, and a stored state points into the database's own bones, so a listed
// skeleton comes out unequal and EntityFrame5_ChangedBits must compare the transforms. A NaN in
// origin or angles makes even identical bytes unequal, in line with E5_FloatsDiffer.
bool EntityFrame5_SameState(const entity_state_t *o, const entity_state_t *n)
{
    // The padding before the frame groups and after the bone count is no field.
    constexpr std::size_t head = offsetof(entity_state_t, glowmod) + sizeof(n->glowmod);
    constexpr std::size_t tail = offsetof(entity_state_t, framegroupblend);
    constexpr std::size_t end = offsetof(entity_state_t, skeleton) + offsetof(entity_skeleton_t, num_bones) +
                                sizeof(n->skeleton.num_bones);
    static_assert(tail - head < alignof(double), "only padding lies between the colour bytes and the frame groups");
    static_assert(sizeof(entity_state_t) - end < alignof(double), "only padding follows the bone count");
    const auto *a = static_cast<const unsigned char *>(static_cast<const void *>(o));
    const auto *b = static_cast<const unsigned char *>(static_cast<const void *>(n));
    return !std::memcmp(a, b, head) && !std::memcmp(a + tail, b + tail, end - tail) &&
           !E5_HasNaN(n->origin) && !E5_HasNaN(n->angles);
}

// Seconds one pass of the group takes: 30 frames at a framerate of 10 last 3 seconds. Zero means
// unknown, for a missing model, a group out of range or a framerate of zero, so callers must test
// before dividing.
double EntityFrame5_GroupDuration(const model_t *model, int group)
{
    if (!model || !model->animscenes || group < 0 || group >= model->numframes)
        return 0;
    const animscene_t &scene = model->animscenes[group];
    return scene.framerate ? scene.framecount / double(scene.framerate) : 0;
}

namespace {

// Picks the encoding of each changed field from its value. Old width bits are stripped first so
// that a choice made for an earlier value cannot linger.
std::uint32_t E5_WidthBits(int number, const entity_state_t &s, std::uint32_t bits)
{
    bits &= ~E5_WIDTHBITS;
    if (bits & E5_ORIGIN) {
        // The short form is for low-precision entities that are neither players, nor attached, nor
        // tied to one client's view. The limits are the ends of a 16-bit value in steps of 1/8,
        // -4096 and 4095.875, widened by the half step that rounding absorbs. A NaN fails the
        // comparisons and goes as a float.
        bool fixed = (s.flags & RENDER_LOWPRECISION) && !s.exteriormodeltoclient && !s.tagentity &&
                     !s.viewmodelforclient && !E5_IsPlayer(number);
        for (int i = 0; i < 3; i++)
            fixed = fixed && s.origin[i] > -4096.0625f && s.origin[i] < 4095.9375f;
        if (!fixed) bits |= E5_ORIGINFLOAT;
    }
    if ((bits & E5_ANGLES) && !(s.flags & RENDER_LOWPRECISION)) bits |= E5_ANGLESSHORT;
    if ((bits & E5_MODEL) && s.modelindex >= 256) bits |= E5_MODELSHORT;
    if ((bits & E5_FRAME) && s.frame >= 256) bits |= E5_FRAMESHORT;
    if (bits & E5_EFFECTS) {
        // Effects of 200 take one byte, 300 two and 70000 four. At most one of the two width bits
        // is set.
        if (s.effects > 0xffff) bits |= E5_EFFECTSLONG;
        else if (s.effects >= 256) bits |= E5_EFFECTSSHORT;
    }
    // These come last, since width bits set above may lie in the upper mask bytes. Each test
    // covers all higher bytes as well: a single bit in the top byte sets all three, so the reader
    // can follow the chain from one mask byte to the next without a gap.
    if (bits & 0xffffff00) bits |= E5_BYTE2;
    if (bits & 0xffff0000) bits |= E5_BYTE3;
    if (bits & 0xff000000) bits |= E5_BYTE4;
    return bits;
}

// The age of a frame group in milliseconds: whole loops come off an age past
// what 16 bits carry; one that cannot be brought under stays at the most.
int E5_GroupAge(const entity_state_t &s, int group)
{
    const framegroupblend_t &g = s.framegroupblend[group];
    double age = sv.time - g.start;
    // Written as a negation so that a NaN ends here too, along with groups that start in the
    // future.
    if (!(age > 0))
        return 0;
    if (age > E5_MAXAGE) {
        // With an age of 100 seconds and a group of 4, (100 - 65.535) / 4 rounds up to 9 loops,
        // leaving 64 seconds and the same point in the animation. The test on 2 * d limits this to
        // groups under about 32.8 seconds, so more than half the range always remains after the
        // subtraction.
        const double d = EntityFrame5_GroupDuration(E5_ServerModel(s.modelindex), g.frame);
        if (d > 0 && 2 * d < E5_MAXAGE)
            age -= std::ceil((age - E5_MAXAGE) / d) * d;
    }
    return int(std::min(age * 1000.0, 65535.0));
}

// Truncates: a weight of 0.5 becomes 127, which the reader turns back into about 0.498.
int E5_WeightByte(float lerp)
{
    return int(std::clamp(lerp * 255.0f, 0.0f, 255.0f));
}

// Frame groups beyond the first that the animation block carries: up to
// the last one with a weight.
int E5_FrameGroupType(const entity_state_t &s)
{
    // Weights of 1, 0, 0.5, 0 give type 2, so three groups are sent, the weightless middle one
    // included, because the groups are identified by position.
    for (int i = 3; i > 0; i--)
        if (s.framegroupblend[i].lerp > 0)
            return i;
    return 0;
}

// Must agree byte for byte with E5_WriteAnimation. The 4 of a skeleton is type, 16-bit model index
// and bone count. For frame groups, type 2 gives 1 + 4 * 3 + 3 = 16 bytes and type 0 gives 5, as a
// lone group carries no weight.
int E5_AnimationSize(const entity_state_t &s)
{
    if (E5_HasSkeleton(s))
        return 4 + 2 * MAT4_SHORTPOSE * s.skeleton.num_bones;
    const int type = E5_FrameGroupType(s), groups = type + 1;
    return 1 + 4 * groups + (type ? groups : 0);   // frames and ages, 16 bits each; weights, a byte each
}

// Type 4 announces a skeleton, types 0 to 3 that many frame groups beyond the first. Groups are
// written array by array, first all frames, then all ages, then all weights, and
// E5_CL_ReadAnimation reads them in that order.
void E5_WriteAnimation(msgbuffer_t *msg, const entity_state_t &s)
{
    if (E5_HasSkeleton(s)) {
        const int bones = s.skeleton.num_bones;
        SZ_WriteByte(msg, 4);
        SZ_WriteShort(msg, s.modelindex);
        SZ_WriteByte(msg, bones);
        for (int b = 0; b < bones; b++) {
            std::int16_t pose[MAT4_SHORTPOSE];
            Mat4_ToShortPose(&s.skeleton.relativetransforms[b], pose, E5_BONEORIGIN);
            for (std::int16_t v : pose)
                SZ_WriteShort(msg, v);
        }
        return;
    }
    // An entity whose skeleton has too many bones for the count byte also arrives here, through
    // E5_HasSkeleton.
    const int type = E5_FrameGroupType(s);
    SZ_WriteByte(msg, type);
    for (int i = 0; i <= type; i++)
        SZ_WriteShort(msg, s.framegroupblend[i].frame);
    for (int i = 0; i <= type; i++)
        SZ_WriteShort(msg, E5_GroupAge(s, i));
    if (type)
        for (int i = 0; i <= type; i++)
            SZ_WriteByte(msg, E5_WeightByte(s.framegroupblend[i].lerp));
}

// The order of the fields is the wire format: E5_CL_ReadFields must take them in the same order,
// and E5_FieldsSize must count the same bytes. The bits must already have been through
// E5_WidthBits, or large values would be cut to their short forms.
void E5_WriteFields(msgbuffer_t *msg, const entity_state_t &s, std::uint32_t bits)
{
    if (bits & E5_FLAGS) SZ_WriteByte(msg, s.flags);
    if (bits & E5_ORIGIN)
        for (float v : s.origin) {
            if (bits & E5_ORIGINFLOAT) SZ_WriteCoordFloat(msg, v);
            else SZ_WriteCoordFixed13(msg, v);
        }
    if (bits & E5_ANGLES)
        for (float v : s.angles) {
            if (bits & E5_ANGLESSHORT) SZ_WriteAngleShort(msg, v);
            else SZ_WriteAngleByte(msg, v);
        }
    if (bits & E5_MODEL) {
        if (bits & E5_MODELSHORT) SZ_WriteShort(msg, s.modelindex);
        else SZ_WriteByte(msg, s.modelindex);
    }
    if (bits & E5_FRAME) {
        if (bits & E5_FRAMESHORT) SZ_WriteShort(msg, s.frame);
        else SZ_WriteByte(msg, s.frame);
    }
    if (bits & E5_SKIN) SZ_WriteByte(msg, s.skin);
    if (bits & E5_EFFECTS) {
        if (bits & E5_EFFECTSLONG) SZ_WriteLong(msg, int(s.effects));
        else if (bits & E5_EFFECTSSHORT) SZ_WriteShort(msg, int(s.effects));
        else SZ_WriteByte(msg, int(s.effects));
    }
    if (bits & E5_ALPHA) SZ_WriteByte(msg, s.alpha);
    if (bits & E5_SCALE) SZ_WriteByte(msg, s.scale);
    if (bits & E5_COLORMAP) SZ_WriteByte(msg, s.colormap);
    if (bits & E5_ATTACHMENT) {
        SZ_WriteShort(msg, s.tagentity);
        SZ_WriteByte(msg, s.tagindex);
    }
    if (bits & E5_LIGHT) {
        for (std::uint16_t v : s.light)
            SZ_WriteShort(msg, v);
        SZ_WriteByte(msg, s.lightstyle);
        SZ_WriteByte(msg, s.lightpflags);
    }
    if (bits & E5_GLOW) {
        SZ_WriteByte(msg, s.glowsize);
        SZ_WriteByte(msg, s.glowcolor);
    }
    if (bits & E5_COLORMOD)
        for (std::uint8_t v : s.colormod)
            SZ_WriteByte(msg, v);
    if (bits & E5_GLOWMOD)
        for (std::uint8_t v : s.glowmod)
            SZ_WriteByte(msg, v);
    if (bits & E5_COMPLEXANIMATION) E5_WriteAnimation(msg, s);
    if (bits & E5_TRAILEFFECTNUM) SZ_WriteShort(msg, s.traileffectnum);
}

// Bytes of the fields whose size their bit alone gives.
constexpr struct {
    std::uint32_t bit;
    int bytes;
} e5_fixedfields[] = {
    {E5_FLAGS, 1}, {E5_SKIN, 1}, {E5_ALPHA, 1}, {E5_SCALE, 1}, {E5_COLORMAP, 1}, {E5_ATTACHMENT, 3},
    {E5_LIGHT, 10}, {E5_GLOW, 2}, {E5_COLORMOD, 3}, {E5_GLOWMOD, 3}, {E5_TRAILEFFECTNUM, 2},
};

// The bytes of the fields E5_WriteFields writes for bits (width bits included).
int E5_FieldsSize(const entity_state_t &s, std::uint32_t bits)
{
    int size = 0;
    for (const auto &f : e5_fixedfields)
        if (bits & f.bit)
            size += f.bytes;
    // The size of these fields follows from the width bits; bits that have not passed E5_WidthBits
    // would count the smallest form.
    if (bits & E5_ORIGIN) size += (bits & E5_ORIGINFLOAT) ? 12 : 6;
    if (bits & E5_ANGLES) size += (bits & E5_ANGLESSHORT) ? 6 : 3;
    if (bits & E5_MODEL) size += (bits & E5_MODELSHORT) ? 2 : 1;
    if (bits & E5_FRAME) size += (bits & E5_FRAMESHORT) ? 2 : 1;
    if (bits & E5_EFFECTS) size += (bits & E5_EFFECTSLONG) ? 4 : (bits & E5_EFFECTSSHORT) ? 2 : 1;
    if (bits & E5_COMPLEXANIMATION) size += E5_AnimationSize(s);
    return size;
}

// Low byte first. Each continuation bit has to sit in a byte the reader already has when it needs
// to know whether another follows.
void E5_WriteMask(msgbuffer_t *msg, std::uint32_t bits)
{
    SZ_WriteByte(msg, int(bits & 0xff));
    if (bits & E5_BYTE2) SZ_WriteByte(msg, int((bits >> 8) & 0xff));
    if (bits & E5_BYTE3) SZ_WriteByte(msg, int((bits >> 16) & 0xff));
    if (bits & E5_BYTE4) SZ_WriteByte(msg, int((bits >> 24) & 0xff));
}

} // namespace

// Appends one entry to msg. An inactive state becomes a bare removal word whatever bits says; an
// entity that has its own send function writes nothing unless it is being removed. E5_EntrySize
// predicts the length, so a change to either needs the same change in the other.
void EntityFrame5_WriteEntity(int number, const entity_state_t *s, std::uint32_t bits, msgbuffer_t *msg)
{
    const int start = msg->cursize;
    if (s->active != 1) {
        SZ_WriteShort(msg, number | E5_REMOVE);
        bits = 0;
    } else {
        if (EntityFrame_HasSendEntity(number))
            return;
        // Works on the function's own copy of bits, which leaves the caller's changed bits free of
        // width bits.
        bits = E5_WidthBits(number, *s, bits);
        SZ_WriteShort(msg, number);
        E5_WriteMask(msg, bits);
        E5_WriteFields(msg, *s, bits);
    }
    if (developer_networkentities.integer >= 2)
        EntityFrame_PrintSentEntity(msg->cursize - start, number, bits);
}

// ---- the server's writer ----

namespace {

// The bytes EntityFrame5_WriteEntity writes for the entry, found without writing it.
int E5_EntrySize(int number, const entity_state_t &s, std::uint32_t bits)
{
    if (s.active != 1)
        return 2;
    if (EntityFrame_HasSendEntity(number))
        return 0;
    bits = E5_WidthBits(number, s, bits);
    // The first mask byte is always present; each continuation bit adds one more.
    const int mask = 1 + ((bits & E5_BYTE2) ? 1 : 0) + ((bits & E5_BYTE3) ? 1 : 0) + ((bits & E5_BYTE4) ? 1 : 0);
    return 2 + mask + E5_FieldsSize(s, bits);
}

// Raises only: an entity already waiting at a higher priority keeps it.
void E5_RaisePriority(entityframe5_database_t *d, int n, int least)
{
    d->priorities[n] = std::uint8_t(std::max<int>(d->priorities[n], least));
}

// Turns entity n into an owed removal. The bits are replaced rather than merged, since unsent
// field changes mean nothing once the entity is gone. Its bone store stays allocated for reuse if
// the entity comes back.
void E5_MarkRemoved(entityframe5_database_t *d, int n)
{
    E5_SetVisible(d, n, false);
    d->changed_bits[n] = E5_FULLSTATE;
    E5_RaisePriority(d, n, 8);
    d->states[n] = entity_state_defaults;
    d->states[n].number = std::uint16_t(n);
    // With version 0 neither shortcut in E5_StoreState can match, so an entity that returns is
    // compared with the defaults and gets its full state.
    d->state_versions[n] = 0;
}

// The bone store of entity n, grown to hold at least bones transforms.
mat4_t *E5_BoneStore(entityframe5_database_t *d, int n, int bones)
{
    if (n >= d->bone_store_count) {
        // At least doubles the table to keep reallocations rare: entity 10 with 4 slots gives 11,
        // and entity 11 after that gives 22.
        const int count = std::max(n + 1, 2 * d->bone_store_count);
        auto *stores = static_cast<entityframe5_bonestore_t *>(
            Mem_Alloc(d->pool, nullptr, sizeof(entityframe5_bonestore_t) * std::size_t(count)));
        std::uninitialized_fill_n(stores, count, entityframe5_bonestore_t{});
        if (d->bone_stores) {
            // The copied slots take over the bone arrays, so only the old table itself is freed.
            std::copy_n(d->bone_stores, d->bone_store_count, stores);
            Mem_Free(d->bone_stores);
        }
        d->bone_stores = stores;
        d->bone_store_count = count;
    }
    entityframe5_bonestore_t &store = d->bone_stores[n];
    // Old transforms are not carried over, because E5_KeepSkeleton overwrites them straight away.
    // For the same reason the transforms to be stored must not already lie in this store, which
    // may be freed here.
    if (store.capacity < bones) {
        if (store.bones)
            Mem_Free(store.bones);
        store.bones = static_cast<mat4_t *>(Mem_Alloc(d->pool, nullptr, sizeof(mat4_t) * std::size_t(bones)));
        store.capacity = bones;
    }
    return store.bones;
}

// The stored state of n keeps its bones in the database: what the listed
// state points at may change or be freed before the next frame compares
// with it or a loss sends it again.
void E5_KeepSkeleton(entityframe5_database_t *d, int n)
{
    entity_skeleton_t &skeleton = d->states[n].skeleton;
    // Clearing the skeleton leaves no pointer into the listed state's memory, and covers one with
    // too many bones as well.
    if (!E5_HasSkeleton(d->states[n])) {
        skeleton = {};
        return;
    }
    mat4_t *bones = E5_BoneStore(d, n, skeleton.num_bones);
    std::copy_n(skeleton.relativetransforms, skeleton.num_bones, bones);
    skeleton.relativetransforms = bones;
}

// The listed state n becomes the stored one, its changes owed. A stored
// state of the same version needs no look, one of the previous version no
// comparison; an equal one is not copied.
void E5_StoreState(entityframe5_database_t *d, int n, const entity_state_t &s, const entityframe5_version_t &v)
{
    // A version of 0 means none is known and forces the comparison.
    std::uint64_t &stored = d->state_versions[n];
    if (v.version && stored == v.version)
        return;
    // The caller's changed_bits describe the step from previous to version, so they apply only
    // when the stored state is exactly at previous.
    if (v.version && v.previous && stored == v.previous) {
        stored = v.version;
        d->changed_bits[n] |= v.changed_bits;
        d->states[n] = s;
        E5_KeepSkeleton(d, n);
        return;
    }
    // The version is recorded even if the states turn out equal, so the next frame can take the
    // first shortcut.
    stored = v.version;
    if (EntityFrame5_SameState(&d->states[n], &s))
        return;
    // The bits are found before the stored state is overwritten, and merged because changes from
    // earlier frames may still be unsent. They can come out as 0, for instance when only the sign
    // of a zero differs.
    d->changed_bits[n] |= EntityFrame5_ChangedBits(&d->states[n], &s);
    d->states[n] = s;
    E5_KeepSkeleton(d, n);
}

// Every visible entity not listed leaves view, the numbers below the first
// listed one too; each listed one gains the bits it changed.
void E5_VisibilityPass(entityframe5_database_t *d, int numstates, const entity_state_t *const *states,
                       const entityframe5_version_t *versions, int frame)
{
    int next = 0;
    auto leave_until = [d, &next](int end) {
        for (; next < end; next++)
            if (E5_Visible(d, next))
                E5_MarkRemoved(d, next);
    };
    for (int i = 0; i < numstates; i++) {
        const entity_state_t &s = *states[i];
        const int n = s.number;
        leave_until(n);
        next = n + 1;
        // Tested before the visible bit is set: this is the only place where an entity's entry
        // into view can be noticed.
        if (!E5_Visible(d, n)) {
            d->sent_frame[n] = frame;
            E5_RaisePriority(d, n, 4);
        }
        E5_SetVisible(d, n, true);
        E5_StoreState(d, n, s, versions ? versions[i] : entityframe5_version_t{});
        // Only an entity with changes owed needs a priority: the priority
        // pass would take it back from any other.
        if (!d->priorities[n] && d->changed_bits[n])
            d->priorities[n] = 1;
    }
    leave_until(d->capacity);
}

// The entity an attachment chain ends at; the arrays grow to hold every link.
int E5_AttachmentRoot(entityframe5_database_t *d, int n)
{
    for (int steps = 0;; steps++) {
        if (steps == 256) {
            Con_DevPrintf("Protocol: Runaway loop recursing tagentity links on entity %i\n", n);
            return n;
        }
        const entity_state_t &s = d->states[n];
        const int next = (s.flags & RENDER_VIEWMODEL) ? d->view_entity : s.tagentity;
        if (!(s.flags & RENDER_VIEWMODEL) && !next)
            return n;
        // Rounds up to a multiple of 256 that is always above next: 300 gives 512 and 512 gives
        // 768. The reference s is stale afterwards, which is why next was read from it first.
        if (next >= d->capacity)
            EntityFrame5_ExpandEntities(d, (next + 256) & ~255);
        n = next;
    }
}

// Ages an owed entity by one frame, so that one which keeps missing the packet climbs towards 31.
// From priority 4, a nearby player with an urgent change gets 4 + 3 + 1 = 8; from 1, a distant
// non-player with a minor change gets 1 + 3 - 1 - 1 = 2.
int E5_NewPriority(entityframe5_database_t *d, int n)
{
    const int p = d->priorities[n];
    if (p > 30)
        return p;
    if (n == d->view_entity)
        return 31;
    const bool beyond_players = n > svs.maxclients;
    // A removal has no position to weigh. It skips the last steps: a non-player marked at 8 rises
    // by 2 a frame and jumps to 31 on reaching 28.
    if (d->states[n].active != 1) {
        const int q = p + 3 - (beyond_players ? 1 : 0);
        return q >= 28 ? 31 : q;
    }
    int q = p + 3 - (beyond_players ? 1 : 0) - ((d->changed_bits[n] & E5_URGENTBITS) ? 0 : 1);
    // May grow the arrays, so the states below are looked up only after it.
    const int root = E5_AttachmentRoot(d, n);
    // The view entity may lie beyond the arrays, in which case distance gives no bonus. Distance
    // is measured to the root, where an attached entity appears, and compared squared to avoid a
    // square root.
    if (d->view_entity < d->capacity) {
        const float *a = d->states[d->view_entity].center, *b = d->states[root].center;
        const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        if (dx * dx + dy * dy + dz * dz < 1024.0f * 1024.0f)
            q++;
    }
    // Keeps the result a valid list index and never 0, which would mean nothing is owed.
    q = std::min(q, 31);
    return q < 2 ? 1 : q;
}

// Eight priorities at once: most entities have nothing owed, so most words are zero.
bool E5_NoPriorityIn8(const std::uint8_t *priorities)
{
    // Copied with memcpy because a byte array promises no alignment for a 64-bit read.
    std::uint64_t word;
    std::memcpy(&word, priorities, sizeof(word));
    return !word;
}

void E5_PriorityPass(entityframe5_database_t *d)
{
    // The lists are rebuilt for each frame; what carries over between frames is the priority of
    // each entity.
    for (int &count : d->priority_counts)
        count = 0;
    // The arrays may grow (and move) while an attachment chain is followed,
    // so each step reads them and the capacity afresh.
    for (int n = 0; n < d->capacity; n++) {
        // Only whole groups inside the capacity are tested, so the 8-byte read stays within the
        // array. The step of 7 is completed by the loop's own increment.
        if (n % 8 == 0 && n + 8 <= d->capacity && E5_NoPriorityIn8(d->priorities + n)) {
            n += 7;
            continue;
        }
        if (!d->priorities[n])
            continue;
        if (!d->changed_bits[n]) {
            d->priorities[n] = 0;
            continue;
        }
        const int p = E5_NewPriority(d, n);
        d->priorities[n] = std::uint8_t(p);
        // When a list is full the entity is left out of this frame but keeps its bits and its new
        // priority, so it competes again in the next.
        if (d->priority_counts[p] < ENTITYFRAME5_PRIORITYLIST)
            d->priority_lists[p][d->priority_counts[p]++] = std::uint16_t(n);
    }
}

// Null when all logs await an ack or a loss; EntityFrame5_PrepareFrame makes sure this does not
// happen to the writer.
entity_packetlog5_t *E5_FreeLog(entityframe5_database_t *d)
{
    for (int k = 0; k < ENTITYFRAME5_PACKETLOGS; k++)
        if (!d->log_numbers[k])
            return &d->packet_logs[k];
    return nullptr;
}

// The frame must not be 0, which would leave the log marked free. Old entries in states need no
// clearing, since state_count bounds every read.
void E5_ClaimLog(entityframe5_database_t *d, entity_packetlog5_t *log, int frame)
{
    E5_SetLogNumber(d, log, frame);
    log->state_count = 0;
    std::memset(log->stat_bits, 0, sizeof(log->stat_bits));
}

bool E5_CarriesStats(protocolversion_t p)
{
    return p == PROTOCOL_VX6 || p == PROTOCOL_VX7;
}

// Values from 0 to 255 take 3 bytes in all; others, such as 300 or -1, take 6.
void E5_WriteStat(msgbuffer_t *msg, int i, int value)
{
    if (value >= 0 && value < 256) {
        SZ_WriteByte(msg, svc_updatestatubyte);
        SZ_WriteByte(msg, i);
        SZ_WriteByte(msg, value);
    } else {
        SZ_WriteByte(msg, svc_updatestat);
        SZ_WriteByte(msg, i);
        SZ_WriteLong(msg, value);
    }
}

// The changed stats while they fit; true when one was written.
bool E5_WriteStats(msgbuffer_t *msg, int maxsize, entityframe5_database_t *d, entity_packetlog5_t *log, int frame,
                   server_client_t *client)
{
    if (!client || !E5_CarriesStats(sv.protocol))
        return false;
    bool written = false;
    // Word by word, set bits only: most frames change no stat or one.
    for (int w = 0; w < ENTITYFRAME5_STATS / 32; w++) {
        std::uint32_t &word = client->stat_changed_bits[w];
        while (word) {
            // Stats that do not fit keep their changed bits and wait for a later frame.
            if (maxsize - msg->cursize < E5_STAT_ROOM)
                return written;
            // Takes the lowest set bit and clears it: bit 3 of word 1 is stat 35.
            const int i = w * 32 + std::countr_zero(word);
            word &= word - 1;
            // Claimed only once a stat is really written, so that an empty frame uses up no log.
            // It must precede the marking below, because claiming clears the stat bits.
            if (!written)
                E5_ClaimLog(d, log, frame);
            written = true;
            log->stat_bits[i >> 3] |= std::uint8_t(1 << (i & 7));
            E5_WriteStat(msg, i, client->stats[i]);
        }
    }
    return written;
}

void E5_WriteEntries(msgbuffer_t *msg, int maxsize, entityframe5_database_t *d, entity_packetlog5_t *log)
{
    // Each entry is built here first and copied only if it fits, so the message never holds part
    // of one. ENTITYFRAME5_ENTRY_MAX must hold the largest possible entry.
    unsigned char bytes[ENTITYFRAME5_ENTRY_MAX];
    msgbuffer_t entry = {};
    entry.data = bytes;
    entry.maxsize = sizeof(bytes);
    // Highest priority first, so what misses a full packet is the least pressing. The loop also
    // stops taking entries once the log cannot record more, as an unlogged entry could not be
    // recovered after a loss.
    for (int p = ENTITYFRAME5_PRIORITIES - 1; p >= 0; p--) {
        for (int i = 0; i < d->priority_counts[p] && log->state_count < ENTITYFRAME5_LOGSTATES; i++) {
            const int n = d->priority_lists[p][i];
            std::uint32_t &bits = d->changed_bits[n];
            // The client resets an entity to the defaults on a full state, so exactly the fields
            // that differ from the defaults are needed, not those that changed since the last
            // send.
            if (bits & E5_FULLSTATE)
                bits = EntityFrame5_ChangedBits(&entity_state_defaults, &d->states[n]) | E5_FULLSTATE;
            // Most pending entries do not fit a small datagram; their size
            // says so without writing them (unless each write is to be printed).
            const int size = E5_EntrySize(n, d->states[n], bits);
            // The 2 keeps room for the end word: with 40 bytes left, an entry may take 38. It goes
            // on to the next entry instead of stopping, because a smaller one may still fit.
            if (size + 2 > maxsize - msg->cursize && developer_networkentities.integer < 2)
                continue;
            SZ_Clear(&entry);
            EntityFrame5_WriteEntity(n, &d->states[n], bits, &entry);
            assert(entry.cursize == size);
            if (entry.cursize + 2 > maxsize - msg->cursize)
                continue;
            SZ_Write(msg, bytes, entry.cursize);
            // The bits that were sent are logged before they are cleared; E5_LoseFrame restores
            // them from here. An entity with its own send function also passes through with 0
            // bytes, so its bits do not stay owed.
            log->states[log->state_count++] = {std::uint32_t(n), bits};
            bits = 0;
            d->priorities[n] = 0;
        }
    }
}

} // namespace

// Makes the two things the writer relies on: arrays that cover every edict and listed entity, and
// at least one free packet log.
void EntityFrame5_PrepareFrame(entityframe5_database_t *d, int numstates, const entity_state_t *const *states,
                               server_client_t *client)
{
    const prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    int count = prog->loaded ? prog->num_edicts : 0;
    // The list is sorted by number, so its last state gives the highest; the test guards against
    // an empty list.
    if (numstates)
        count = std::max(count, states[numstates - 1]->number + 1);
    EntityFrame5_ExpandEntities(d, count);
    if (E5_FreeLog(d))
        return;
    Con_Printf("EntityFrame5_WriteFrame: packetlog overflow for a client, resetting\n");
    // Every log in use has a number of at most latest_frame, so this treats all outstanding
    // packets as lost. Their contents become owed again and all logs are freed.
    E5_LoseFrame(d, d->latest_frame + 1, client);
}

// Prepares the database, takes in the listed states, ranks what is owed, then writes stats
// followed by entities. Without force, a frame goes out only if a stat was written. On false msg
// is unchanged and the frame number unused, but the changes stay owed and the priorities have
// already risen.
bool EntityFrame5_WriteFrame(msgbuffer_t *msg, int maxsize, entityframe5_database_t *d, int numstates,
                             const entity_state_t *const *states, int viewentity, std::uint32_t movesequence,
                             bool force, const entityframe5_version_t *versions, server_client_t *client)
{
    EntityFrame5_PrepareFrame(d, numstates, states, client);
    const int frame = d->latest_frame + 1;
    d->view_entity = viewentity;
    // A reset frees every log up to this frame: the first is free.
    entity_packetlog5_t *log = E5_FreeLog(d);
    E5_VisibilityPass(d, numstates, states, versions, frame);
    E5_PriorityPass(d);

    // Stats are separate commands and must come before svc_entities. Once one is written the frame
    // has to follow even without force, since the log that can recover the stat is tied to this
    // frame number.
    const bool stats = E5_WriteStats(msg, maxsize, d, log, frame, client);
    if (!stats && !force)
        return false;
    // Claiming again after stats were written would wipe the stat bits just logged.
    if (!stats)
        E5_ClaimLog(d, log, frame);
    if (developer_networkentities.integer >= 10)
        Con_Printf("send: svc_entities %i\n", frame);
    d->latest_frame = frame;
    SZ_WriteByte(msg, svc_entities);
    SZ_WriteLong(msg, frame);
    // E5_CL reads this field under the same protocol test; both sides must agree or the entries
    // fall out of step.
    if (sv.protocol == PROTOCOL_VX7)
        SZ_WriteLong(msg, int(movesequence));
    E5_WriteEntries(msg, maxsize, d, log);
    SZ_WriteShort(msg, E5_END);
    return true;
}

// Frees every log up to and including frame. Their contents can no longer be recovered, so losses
// among them have to be reported before the ack.
void EntityFrame5_AckFrame(entityframe5_database_t *d, int frame)
{
    for (int k = 0; k < ENTITYFRAME5_PACKETLOGS; k++)
        if (d->log_numbers[k] && d->log_numbers[k] <= frame)
            E5_SetLogNumber(d, &d->packet_logs[k], 0);
}

// Restores stats to current_client, which therefore must be the owner of d when this is called.
void EntityFrame5_LostFrame(entityframe5_database_t *d, int frame)
{
    E5_LoseFrame(d, frame, current_client);
}

namespace {

// Replays the outstanding packets from oldest to newest to find what the client still lacks. A
// lost packet adds its bits and a newer one takes away those it sent again. If frame 5 is lost
// with origin and angles, and frame 6 carries the origin, only the angles become owed; should 6 be
// lost later, its own log brings the origin back.
void E5_LoseFrame(entityframe5_database_t *d, int frame, server_client_t *client)
{
    entity_packetlog5_t *order[ENTITYFRAME5_PACKETLOGS];
    int used = 0;
    for (int k = 0; k < ENTITYFRAME5_PACKETLOGS; k++)
        if (d->log_numbers[k])
            order[used++] = &d->packet_logs[k];
    // Log slots are reused in any order, so slot order says nothing about age. The replay needs
    // ascending frame numbers for a newer send to cancel an older loss.
    std::sort(order, order + used, [](const entity_packetlog5_t *a, const entity_packetlog5_t *b) {
        return a->packet_number < b->packet_number;
    });
    // Only the part of the scratch in use is cleared; entries beyond the limit are skipped below
    // rather than written out of bounds.
    const int limit = std::min(d->capacity, E5_LOSTSCRATCH);
    std::memset(e5_lostbits, 0, sizeof(std::uint32_t) * std::size_t(limit));
    std::uint8_t statbits[ENTITYFRAME5_STATS / 8] = {};
    for (int k = 0; k < used; k++) {
        entity_packetlog5_t &log = *order[k];
        const bool lost = log.packet_number <= frame;
        for (int i = 0; i < log.state_count; i++) {
            const entity_packetlog5_state_t &e = log.states[i];
            if (int(e.number) >= limit)
                continue;
            if (lost) e5_lostbits[e.number] |= e.bits;
            else e5_lostbits[e.number] &= ~e.bits;
        }
        for (std::size_t i = 0; i < sizeof(statbits); i++) {
            if (lost) statbits[i] |= log.stat_bits[i];
            else statbits[i] &= std::uint8_t(~log.stat_bits[i]);
        }
        // Freed once its bits are collected; logs newer than frame stay until their own ack or
        // loss.
        if (lost)
            E5_SetLogNumber(d, &log, 0);
    }
    for (int n = 0; n < limit; n++) {
        // Bits already owed again through a later change are no news and do not raise the
        // priority.
        const std::uint32_t added = e5_lostbits[n] & ~d->changed_bits[n];
        if (!added)
            continue;
        d->changed_bits[n] |= added;
        E5_RaisePriority(d, n, (added & E5_LOSTURGENTBITS) ? 4 : 1);
    }
    if (client)
        for (int i = 0; i < ENTITYFRAME5_STATS; i++)
            if (E5_StatBit(statbits, i))
                client->stat_changed_bits[i >> 5] |= 1u << (i & 31);
}

} // namespace

// ---- the client's reader ----

namespace {

// The entity's skeleton slot, its transforms fitting model: a new model gets
// identity transforms; the previous state loses a pointer to freed ones.
entity_skeleton_t *E5_CL_SkeletonSlot(int n, const model_t *model, cl_entity_t &ent)
{
    // Allocated on the first skeleton of a level, with a slot for every possible entity number so
    // that n can index it directly.
    if (!cl.entity_skeletons) {
        cl.entity_skeletons = static_cast<entity_skeleton_t *>(
            Mem_Alloc(cls.level_pool, nullptr, sizeof(entity_skeleton_t) * MAX_EDICTS));
        for (int i = 0; i < MAX_EDICTS; i++)
            new (&cl.entity_skeletons[i]) entity_skeleton_t{};
    }
    entity_skeleton_t &slot = cl.entity_skeletons[n];
    // The same model reloaded in place may have another bone count.
    if (slot.relativetransforms && slot.model == model && slot.num_bones == model->num_bones)
        return &slot;
    if (slot.relativetransforms) {
        // ReadEntity has just copied the current state into the previous one, which shares the
        // slot's pointer. The current state gets the new pointer from the caller.
        if (ent.state_previous.skeleton.relativetransforms == slot.relativetransforms)
            ent.state_previous.skeleton = {};
        Mem_Free(slot.relativetransforms);
    }
    // Asks for at least one transform, so a model without bones still gets a pointer that marks
    // the slot as filled.
    const int bones = std::max(model->num_bones, 1);
    slot.relativetransforms =
        static_cast<mat4_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(mat4_t) * std::size_t(bones)));
    for (int b = 0; b < bones; b++)
        Mat4_SetIdentity(&slot.relativetransforms[b]);
    slot.model = model;
    slot.num_bones = model->num_bones;
    return &slot;
}

// The transforms stay owned by the slot; the state receives only a copy of the pointer and counts.
void E5_CL_ReadSkeleton(msgbuffer_t *m, int n, entity_state_t &s, cl_entity_t &ent)
{
    const int modelindex = SZ_ReadShort(m);
    const int bones = SZ_ReadByte(m);
    // Leaves before a truncated message can supply the model index or the bone count.
    if (m->badread)
        return;
    const model_t *model = CL_GetModelByIndex(modelindex);
    if (!model) {
        // Read through in step; the entity goes without a skeleton.
        Con_DevPrintf("E5_COMPLEXANIMATION: no model %i for the skeleton of entity %i\n", modelindex, n);
        for (int i = 0; i < bones * MAT4_SHORTPOSE; i++)
            SZ_ReadShort(m);
        s.skeleton = {};
        return;
    }
    // The slot is sized by the model while the loop below runs to the packet's count, so a
    // mismatch could write outside the slot.
    if (model->num_bones != bones)
        Host_Error("E5_COMPLEXANIMATION: model has different number of bones than network packet describes\n");
    entity_skeleton_t *slot = E5_CL_SkeletonSlot(n, model, ent);
    for (int b = 0; b < bones; b++) {
        std::int16_t pose[MAT4_SHORTPOSE];
        for (std::int16_t &v : pose)
            v = std::int16_t(SZ_ReadShort(m));
        Mat4_FromShortPose(&slot->relativetransforms[b], pose, 1.0f / E5_BONEORIGIN);
    }
    s.skeleton = *slot;
}

// Counterpart of E5_WriteAnimation. It replaces the whole animation, so groups the packet does not
// mention end up with no weight.
void E5_CL_ReadAnimation(msgbuffer_t *m, int n, entity_state_t &s, cl_entity_t &ent)
{
    const int type = SZ_ReadByte(m);
    if (type == 4) {
        E5_CL_ReadSkeleton(m, n, s, ent);
        return;
    }
    if (type < 0 || type > 4)
        Host_Error("E5_COMPLEXANIMATION: Parse error - unknown type %i\n", type);
    s.skeleton = {};                       // frame groups drive it now
    for (framegroupblend_t &g : s.framegroupblend)
        g = {};
    // The mask undoes sign extension: 40000 read as a signed short is -25536 and becomes 40000
    // again.
    for (int i = 0; i <= type; i++)
        s.framegroupblend[i].frame = SZ_ReadShort(m) & 0xffff;
    // The packet carries ages, not start times, so the two clocks need not agree: an age of 1500
    // sets the start 1.5 seconds before cl.time.
    for (int i = 0; i <= type; i++)
        s.framegroupblend[i].start = cl.time - (SZ_ReadShort(m) & 0xffff) * 0.001;
    // A lone group has no weight byte, so its full weight is supplied here.
    if (!type) {
        s.framegroupblend[0].lerp = 1;
        return;
    }
    for (int i = 0; i <= type; i++)
        s.framegroupblend[i].lerp = SZ_ReadByte(m) * (1.0f / 255.0f);
}

// Each continuation bit is tested only after the byte that holds it has been merged in, so the
// order of these lines matters.
std::uint32_t E5_CL_ReadMask(msgbuffer_t *m)
{
    std::uint32_t bits = std::uint32_t(SZ_ReadByte(m) & 0xff);
    if (bits & E5_BYTE2) bits |= std::uint32_t(SZ_ReadByte(m) & 0xff) << 8;
    if (bits & E5_BYTE3) bits |= std::uint32_t(SZ_ReadByte(m) & 0xff) << 16;
    if (bits & E5_BYTE4) bits |= std::uint32_t(SZ_ReadByte(m) & 0xff) << 24;
    return bits;
}

// Overwrites only the fields whose bits are set; the others keep the values the entity already
// had. The order and widths must mirror E5_WriteFields, since one wrong size shifts everything
// after it.
void E5_CL_ReadFields(msgbuffer_t *m, int n, entity_state_t &s, std::uint32_t bits, cl_entity_t &ent)
{
    if (bits & E5_FLAGS) s.flags = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_ORIGIN)
        for (float &v : s.origin)
            v = (bits & E5_ORIGINFLOAT) ? SZ_ReadCoordFloat(m) : SZ_ReadCoordFixed13(m);
    if (bits & E5_ANGLES)
        for (float &v : s.angles)
            v = (bits & E5_ANGLESSHORT) ? SZ_ReadAngleShort(m) : SZ_ReadAngleByte(m);
    if (bits & E5_MODEL)
        s.modelindex = std::uint16_t((bits & E5_MODELSHORT) ? SZ_ReadShort(m) : SZ_ReadByte(m));
    if (bits & E5_FRAME)
        s.frame = std::uint16_t((bits & E5_FRAMESHORT) ? SZ_ReadShort(m) : SZ_ReadByte(m));
    if (bits & E5_SKIN) s.skin = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_EFFECTS) {
        // The casts through unsigned types keep a high bit from spreading: a short of 0x8000 must
        // stay 32768 and not fill the upper half.
        if (bits & E5_EFFECTSLONG) s.effects = std::uint32_t(SZ_ReadLong(m));
        else if (bits & E5_EFFECTSSHORT) s.effects = std::uint16_t(SZ_ReadShort(m));
        else s.effects = std::uint8_t(SZ_ReadByte(m));
    }
    if (bits & E5_ALPHA) s.alpha = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_SCALE) s.scale = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_COLORMAP) s.colormap = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_ATTACHMENT) {
        s.tagentity = std::uint16_t(SZ_ReadShort(m));
        s.tagindex = std::uint8_t(SZ_ReadByte(m));
    }
    if (bits & E5_LIGHT) {
        for (std::uint16_t &v : s.light)
            v = std::uint16_t(SZ_ReadShort(m));
        s.lightstyle = std::uint8_t(SZ_ReadByte(m));
        s.lightpflags = std::uint8_t(SZ_ReadByte(m));
    }
    if (bits & E5_GLOW) {
        s.glowsize = std::uint8_t(SZ_ReadByte(m));
        s.glowcolor = std::uint8_t(SZ_ReadByte(m));
    }
    if (bits & E5_COLORMOD)
        for (std::uint8_t &v : s.colormod)
            v = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_GLOWMOD)
        for (std::uint8_t &v : s.glowmod)
            v = std::uint8_t(SZ_ReadByte(m));
    if (bits & E5_COMPLEXANIMATION) E5_CL_ReadAnimation(m, n, s, ent);
    if (bits & E5_TRAILEFFECTNUM) s.traileffectnum = std::uint16_t(SZ_ReadShort(m));
}

void E5_CL_PrintFields(int n, int size, const entity_state_t &s, std::uint32_t bits)
{
    Con_Printf("ReadFields e%i (%i bytes)", n, size);
    if (bits & E5_ORIGIN) Con_Printf(" E5_ORIGIN %f %f %f", s.origin[0], s.origin[1], s.origin[2]);
    if (bits & E5_ANGLES) Con_Printf(" E5_ANGLES %f %f %f", s.angles[0], s.angles[1], s.angles[2]);
    if (bits & E5_MODEL) Con_Printf(" E5_MODEL %i", s.modelindex);
    if (bits & E5_FRAME) Con_Printf(" E5_FRAME %i", s.frame);
    if (bits & E5_SKIN) Con_Printf(" E5_SKIN %i", s.skin);
    if (bits & E5_EFFECTS) Con_Printf(" E5_EFFECTS %i", int(s.effects));
    if (bits & E5_FLAGS) {
        Con_Printf(" E5_FLAGS %i (", s.flags);
        constexpr struct { std::uint8_t flag; const char *name; } names[] = {
            {RENDER_STEP, " STEP"}, {RENDER_GLOWTRAIL, " GLOWTRAIL"}, {RENDER_VIEWMODEL, " VIEWMODEL"},
            {RENDER_EXTERIORMODEL, " EXTERIORMODEL"}, {RENDER_LOWPRECISION, " LOWPRECISION"},
            {RENDER_COLORMAPPED, " COLORMAPPED"},
        };
        for (const auto &f : names)
            if (s.flags & f.flag)
                Con_Print(f.name);
        Con_Print(")");
    }
    if (bits & E5_ALPHA) Con_Printf(" E5_ALPHA %f", s.alpha / 255.0f);
    if (bits & E5_SCALE) Con_Printf(" E5_SCALE %f", s.scale * 0.0625f);
    if (bits & E5_COLORMAP) Con_Printf(" E5_COLORMAP %i", s.colormap);
    if (bits & E5_ATTACHMENT) Con_Printf(" E5_ATTACHMENT e%i:%i", s.tagentity, s.tagindex);
    if (bits & E5_LIGHT)
        Con_Printf(" E5_LIGHT %i:%i:%i:%i %i:%i", s.light[0], s.light[1], s.light[2], s.light[3], s.lightstyle,
                   s.lightpflags);
    if (bits & E5_GLOW) Con_Printf(" E5_GLOW %i:%i", s.glowsize * 4, s.glowcolor);
    if (bits & E5_COLORMOD)
        Con_Printf(" E5_COLORMOD %f:%f:%f", s.colormod[0] * 0.03125f, s.colormod[1] * 0.03125f,
                   s.colormod[2] * 0.03125f);
    if (bits & E5_GLOWMOD)
        Con_Printf(" E5_GLOWMOD %f:%f:%f", s.glowmod[0] * 0.03125f, s.glowmod[1] * 0.03125f,
                   s.glowmod[2] * 0.03125f);
    if (bits & E5_COMPLEXANIMATION) Con_Print(" E5_COMPLEXANIMATION");
    if (bits & E5_TRAILEFFECTNUM) Con_Printf(" E5_TRAILEFFECTNUM %i", s.traileffectnum);
    Con_Print("\n");
}

// Applies one entry to the client's entity. A removal resets it to the defaults, a full state
// starts from the defaults, and any other update builds on the current state.
void E5_CL_ReadEntity(msgbuffer_t *m, int word)
{
    const int n = word & 0x7fff;
    // The table must grow before ent is taken, since the reference would otherwise point outside
    // it.
    if (n >= cl.num_entities) {
        CL_ExpandEntities(n);
        cl.num_entities = n + 1;
    }
    cl_entity_t &ent = cl.entities[n];
    // Saved before any field is touched; the skeleton slot and the activity message below both
    // rely on it.
    ent.state_previous = ent.state_current;
    entity_state_t &s = ent.state_current;
    const int verbosity = developer_networkentities.integer;
    if (word & E5_REMOVE) {
        s = entity_state_defaults;
    } else {
        const int start = m->readcount;
        const std::uint32_t bits = E5_CL_ReadMask(m);
        // Without the reset, fields the server left out because they equal the defaults would keep
        // values from the entity that used this number before.
        if (bits & E5_FULLSTATE) {
            s = entity_state_defaults;
            s.active = 1;
        }
        E5_CL_ReadFields(m, n, s, bits, ent);
        if (verbosity >= 2)
            E5_CL_PrintFields(n, m->readcount - start, s, bits);
    }
    ent.updated = s.active != 0;
    // Set after the fields are read, because a reset to the defaults overwrites both time and
    // number.
    s.time = cl.mtime[0];
    s.number = std::uint16_t(n);
    if (s.active)
        CL_UpdateEntityLerpHistory(n);
    if (verbosity >= 2 && ent.state_previous.active != s.active)
        Con_Printf(s.active ? "entity #%i has become active\n" : "entity #%i has become inactive\n", n);
}

} // namespace

// Reads the body of svc_entities in the order EntityFrame5_WriteFrame wrote it: frame number, move
// sequence under VX7, then entries up to the end word.
void EntityFrame5_CL_ReadFrame()
{
    msgbuffer_t *m = &cl_netmessage;
    const int frame = SZ_ReadLong(m);
    if (m->badread)
        return;
    // Recorded only once the number has been read in full, and before the entries are parsed.
    CL_RecordEntityFrameAck(frame);
    if (cls.protocol == PROTOCOL_VX7)
        cls.server_move_sequence = SZ_ReadLong(m);
    for (;;) {
        // The mask makes the word comparable with E5_END, which a sign-extended short would never
        // equal. Testing badread in the same place ends the loop on a message cut short before its
        // end word.
        const int word = SZ_ReadShort(m) & 0xffff;
        if (m->badread || word == E5_END)
            return;
        E5_CL_ReadEntity(m, word);
    }
}
