// entityframe.cpp - the E_ field encoding, the frame database, and the VX1-VX3
// frame writer and reader.
#include "net/entityframe.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "server/server.h"
#include "vm/progsvm.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

// A change to these structs that alters the size or moves one of these members stops the build
// here, so their layout cannot shift unnoticed.
static_assert(sizeof(stored_frame_t) == 24);
static_assert(offsetof(entity_frame_buffer_t, eye) == 24);
static_assert(offsetof(entity_frame_buffer_t, states) == 40);

// The header takes 1 + 4 + 4 + 12 = 21 bytes and the end word 2, so a frame with no entries needs
// 23 bytes.
constexpr int ENTITYFRAME_HEADER = 1 + 4 + 4 + 12;  // command, delta and frame numbers, eye
constexpr int ENTITYFRAME_END = 2;                  // the 0xffff word
constexpr int ENTITYFRAME_END_WORD = 0xffff;
// The top bit of the number word marks a removal, which leaves 15 bits for the entity number.
// Entity 0x7fff cannot be removed this way, since 0x7fff | 0x8000 is the end word.
constexpr int ENTITYFRAME_REMOVE = 0x8000;
constexpr int ENTITYFRAME_FIRST_NUMBER = -1000;     // every stored frame number is above it

// Builds the struct in place in pool memory. The pool is kept in it because the ring and the frame
// buffers are allocated from the same pool later, when they first have to hold states.
entityframe_database_t *EntityFrame_AllocDatabase(mempool_t *pool)
{
    void *p = Mem_Alloc(pool, nullptr, sizeof(entityframe_database_t));
    auto *d = new (p) entityframe_database_t;
    d->pool = pool;
    return d;
}

// The state buffers go first, since their pointers live in the struct freed last. A buffer that
// has not grown yet is null and is skipped.
void EntityFrame_FreeDatabase(entityframe_database_t *d)
{
    for (entity_state_t *states : {d->ring, d->delta_frame.states, d->decode_frame.states})
        if (states)
            Mem_Free(states);
    Mem_Free(d);
}

// Counts the capacity of the ring and of both frame buffers, so the result is the memory taken,
// not the part in use.
std::size_t EntityFrame_DatabaseBytes(const entityframe_database_t *d)
{
    const std::size_t states = std::size_t(d->ring_capacity) + std::size_t(d->delta_frame.capacity) +
                               std::size_t(d->decode_frame.capacity);
    return sizeof(entityframe_database_t) + states * sizeof(entity_state_t);
}

// Stored frames lie end to end in the running index, so the distance from the oldest start to the
// newest end is the total. Frames covering 10-15 and 15-22 hold 12 states.
int EntityFrame_StatesHeld(const entityframe_database_t *d)
{
    return d->frame_count ? d->frames[d->frame_count - 1].end_state - d->frames[0].first_state : 0;
}

static void EntityFrame_PrintSideStats(const char *side, std::span<const entityframe_database_t *const> dbs)
{
    std::size_t bytes = 0;
    long held = 0;
    int count = 0;
    for (const entityframe_database_t *d : dbs) {
        // Client slots without a database come in as null and are not counted. A side with no
        // database at all prints nothing.
        if (!d)
            continue;
        count++;
        bytes += EntityFrame_DatabaseBytes(d);
        held += EntityFrame_StatesHeld(d);
    }
    if (count)
        Con_Printf("%s entity frame databases: %i, %lu bytes (%.3fMB) for %li states held\n", side, count,
                   static_cast<unsigned long>(bytes), bytes / 1048576.0, held);
}

void EntityFrame_PrintDatabaseStats()
{
    std::vector<const entityframe_database_t *> server;
    // The null test on svs.clients is part of the loop condition, so without a client array the
    // list just stays empty.
    for (int i = 0; svs.clients && i < svs.maxclients; i++)
        server.push_back(svs.clients[i].entity_db);
    EntityFrame_PrintSideStats("server", server);
    const entityframe_database_t *client[] = {cl.entityframe_database};
    EntityFrame_PrintSideStats("client", client);
}

// A run of states from the database's pool, live objects from the start.
static entity_state_t *EntityFrame_NewStates(entityframe_database_t *d, int count)
{
    auto *states =
        static_cast<entity_state_t *>(Mem_Alloc(d->pool, nullptr, sizeof(entity_state_t) * std::size_t(count)));
    // The pool hands out raw bytes, and the callers assign to elements afterwards, which needs
    // constructed objects.
    std::uninitialized_fill_n(states, count, entity_state_t{});
    return states;
}

// The room of a frame or the ring doubled until it holds count.
static int EntityFrame_GrownCapacity(int capacity, int count)
{
    assert(count <= MAX_ENTITY_DATABASE);
    capacity = std::max(capacity, ENTITYFRAME_MINSTATES);
    // Doubling keeps copies rare when callers ask for one more state at a time. The ring depends
    // on it too: EntityFrame_RebaseRing subtracts multiples of MAX_ENTITY_DATABASE, which leaves a
    // slot unchanged only if the ring's size divides that maximum. Keep this in mind when changing
    // ENTITYFRAME_MINSTATES or the growth rule.
    while (capacity < count)
        capacity *= 2;
    return capacity;
}

// Room in one of the database's frame buffers for count states; those held stay.
static void EntityFrame_ReserveStates(entityframe_database_t *d, entity_frame_buffer_t *f, int count)
{
    if (count <= f->capacity)
        return;
    const int capacity = EntityFrame_GrownCapacity(f->capacity, count);
    entity_state_t *states = EntityFrame_NewStates(d, capacity);
    // Growing moves the buffer, so pointers into f->states do not survive this call. Just the
    // first state_count states are copied, so that count has to be right before the call.
    if (f->states) {
        std::copy_n(f->states, f->state_count, states);
        Mem_Free(f->states);
    }
    f->states = states;
    f->capacity = capacity;
}

// Room in the ring for live states; each stored state moves to its running
// index modulo the new size.
static void EntityFrame_ReserveRing(entityframe_database_t *d, int live)
{
    if (live <= d->ring_capacity)
        return;
    const int capacity = EntityFrame_GrownCapacity(d->ring_capacity, live);
    entity_state_t *ring = EntityFrame_NewStates(d, capacity);
    if (d->ring) {
        // The two moduli differ, so a plain block copy would misplace states: when a ring of 4
        // grows to 8, running index 5 moves from slot 1 to slot 5. With no stored frames there is
        // no valid range to walk, hence the test.
        if (d->frame_count)
            for (int i = d->frames[0].first_state; i < d->frames[d->frame_count - 1].end_state; i++)
                ring[i % capacity] = d->ring[i % d->ring_capacity];
        Mem_Free(d->ring);
    }
    d->ring = ring;
    d->ring_capacity = capacity;
}

// ---- frame database ----

void EntityFrame_ClearFrame(entity_frame_buffer_t *f, const float *eye, int number)
{
    // The states buffer and its capacity are left alone, so the frame can be refilled without a
    // new allocation.
    f->time = 0;
    f->number = number;
    f->state_count = 0;
    for (int i = 0; i < 3; i++)
        f->eye[i] = eye ? eye[i] : 0.0f;
}

int EntityFrame_NewestStoredFrame(const entityframe_database_t *d)
{
    return d->frame_count ? d->frames[d->frame_count - 1].number : -1;
}

// Walks the ascending frame numbers and copies the match out of the ring. A miss leaves f empty
// with number -1, which the writer sends as its delta number and the reader takes as a frame coded
// against nothing.
bool EntityFrame_FetchFrame(entityframe_database_t *d, int number, entity_frame_buffer_t *f)
{
    int i = 0;
    while (i < d->frame_count && d->frames[i].number < number)
        i++;
    if (i == d->frame_count || d->frames[i].number != number) {
        EntityFrame_ClearFrame(f, nullptr, -1);
        return false;
    }
    const stored_frame_t &stored = d->frames[i];
    // Clearing before the reserve sets state_count to 0, so a growing buffer does not copy states
    // that are about to be replaced.
    EntityFrame_ClearFrame(f, nullptr, number);
    f->time = stored.time;
    EntityFrame_ReserveStates(d, f, stored.end_state - stored.first_state);
    for (int k = stored.first_state; k < stored.end_state; k++)
        f->states[f->state_count++] = d->ring[k % d->ring_capacity];
    return true;
}

// Drops the frames older than the acknowledged one but keeps that one as the base for deltas: with
// 5, 7 and 9 stored, an ack of 7 leaves 7 and 9. The ring needs no work, as its live range starts
// at frames[0]. acked_frame is set even if that frame is not stored; the next fetch then misses
// and the writer codes a whole frame.
void EntityFrame_AckFrame(entityframe_database_t *d, int frame)
{
    d->acked_frame = frame;
    int first = 0;
    while (first < d->frame_count && d->frames[first].number < frame)
        first++;
    d->frame_count -= first;
    // Copying upwards is right here because the source index is never below the destination.
    for (int i = 0; i < d->frame_count; i++)
        d->frames[i] = d->frames[i + first];
}

// The running state index stays small: whole turns of the largest ring come
// off every stored frame once the oldest has gone round, so it never
// overflows; a turn of it is whole turns of any smaller one.
static void EntityFrame_RebaseRing(entityframe_database_t *d)
{
    // Needs at least one stored frame, which the caller has just added. With a maximum of M, an
    // oldest start of 2M + 5 gives two turns and becomes 5, and the later frames shift by the same
    // amount, so they stay end to end.
    const int turns = d->frames[0].first_state / MAX_ENTITY_DATABASE;
    if (!turns)
        return;
    for (int i = 0; i < d->frame_count; i++) {
        d->frames[i].first_state -= turns * MAX_ENTITY_DATABASE;
        d->frames[i].end_state -= turns * MAX_ENTITY_DATABASE;
    }
}

// Stores the frame unless its number does not rise, clearing a full
// database first; then state(i) gives the states one by one.
template <typename S>
static void EntityFrame_Store(entityframe_database_t *d, const float eye[3], int number, int count, S state)
{
    assert(count >= 0 && count <= MAX_ENTITY_DATABASE);
    for (int i = 0; i < 3; i++)
        d->eye[i] = eye[i];
    // Either limit empties the whole database: the number of frames, or the states held plus the
    // new ones. acked_frame is reset along with it, so that it does not go on naming a frame that
    // was dropped.
    if (d->frame_count == MAX_ENTITY_HISTORY ||
        (d->frame_count &&
         count + d->frames[d->frame_count - 1].end_state - d->frames[0].first_state > MAX_ENTITY_DATABASE)) {
        d->frame_count = 0;
        d->acked_frame = 0;
    }
    // An empty database is compared with ENTITYFRAME_FIRST_NUMBER, because the -1 from
    // EntityFrame_NewestStoredFrame would turn away a first frame numbered -1 or lower.
    const int previous = d->frame_count ? EntityFrame_NewestStoredFrame(d) : ENTITYFRAME_FIRST_NUMBER;
    if (number <= previous) {
        Con_Printf(number == previous ? "EntityFrame_AddFrame: tried to add out of sequence frame to database\n"
                                      : "EntityFrame_AddFrame: out of sequence frames in database\n");
        return;
    }
    // This may free the old ring, so the states the caller passes must not lie in it. The callers
    // here pass the decode frame's buffer.
    EntityFrame_ReserveRing(d, EntityFrame_StatesHeld(d) + count);
    stored_frame_t &f = d->frames[d->frame_count];
    f.number = number;
    // Starting where the newest frame ends keeps the running index free of gaps, which the held
    // count, the full test and the copy into a larger ring rely on.
    f.first_state = d->frame_count ? d->frames[d->frame_count - 1].end_state : 0;
    f.end_state = f.first_state + count;
    for (int i = 0; i < count; i++)
        d->ring[(f.first_state + i) % d->ring_capacity] = state(i);
    d->frame_count++;
    EntityFrame_RebaseRing(d);
}

// Takes the states through an array of pointers, the overload below from one run of states. Both
// hand out references, so a state is copied once, straight into the ring.
void EntityFrame_AddFrame(entityframe_database_t *d, const float eye[3], int number, int count,
                          const entity_state_t *const *states)
{
    EntityFrame_Store(d, eye, number, count, [states](int i) -> const entity_state_t & { return *states[i]; });
}

void EntityFrame_AddFrame(entityframe_database_t *d, const float eye[3], int number, int count,
                          const entity_state_t *states)
{
    EntityFrame_Store(d, eye, number, count, [states](int i) -> const entity_state_t & { return states[i]; });
}

// ---- E_ fields ----

static const entity_state_t &EntityFrame_Base(const entity_state_t *o)
{
    // An entity the other side does not hold is coded against the defaults. The reader must start
    // from the same defaults for an entity missing from its delta frame, or the fields left out
    // would differ between the two.
    return o && o->active == 1 ? *o : entity_state_defaults;
}

// The flags that decide the angle width: in VX2 the flags byte comes last, so
// the reader still holds the old state's flags when it reads the angles.
static bool EntityFrame_LowPrecisionAngles(const entity_state_t &old, const entity_state_t &n,
                                           protocolversion_t protocol)
{
    return ((protocol == PROTOCOL_VX2 ? old.flags : n.flags) & RENDER_LOWPRECISION) != 0;
}

// An angle as the wire carries it, steps per turn: rounded as the writers
// round, so that equal values mean the client already holds this one (the
// integer part would make the step around 0 twice as wide). Values past an
// int (or NaN) give 0, as the writers do.
static int EntityFrame_QuantizeAngle(float angle, int steps)
{
    // With 256 steps, 90 degrees gives 64, and -90 gives -64.5, cut to -64 and masked to 192, the
    // same as 270. 359.5 comes to 256.1 after rounding, and the mask wraps it to 0. The mask works
    // because steps is a power of two.
    double v = double(angle) * (steps / 360.0);
    v += std::copysign(0.5, v);
    return std::fabs(v) < 2147483648.0 ? int(v) & (steps - 1) : 0;
}

std::uint32_t EntityFrame_ChangedBits(const entity_state_t *o, const entity_state_t *n)
{
    const entity_state_t &old = EntityFrame_Base(o);
    // Angles are compared at the width they will be sent in, so a turn too small to change the
    // wire value costs no bytes.
    const int steps = EntityFrame_LowPrecisionAngles(old, *n, sv.protocol) ? 256 : 65536;
    constexpr std::uint32_t origin_bits[3] = {E_ORIGIN1, E_ORIGIN2, E_ORIGIN3};
    constexpr std::uint32_t angle_bits[3] = {E_ANGLE1, E_ANGLE2, E_ANGLE3};
    std::uint32_t bits = 0;
    for (int i = 0; i < 3; i++) {
        // Moves up to 1/256 of a unit are not sent. They are not lost, since the old origin here
        // is the one last sent, not the one from the previous frame.
        if (std::fabs(n->origin[i] - old.origin[i]) > 1.0f / 256.0f)
            bits |= origin_bits[i];
        if (EntityFrame_QuantizeAngle(n->angles[i], steps) != EntityFrame_QuantizeAngle(old.angles[i], steps))
            bits |= angle_bits[i];
    }
    // 16-bit values travel as two separate bytes: going from 0x0005 to 0x0105 sets just the high
    // bit of the pair. For effects this leaves bits 16-31 out of the comparison.
    auto lowdiffers = [](unsigned a, unsigned b) { return ((a ^ b) & 0xff) != 0; };
    auto highdiffers = [](unsigned a, unsigned b) { return ((a ^ b) & 0xff00) != 0; };
    if (lowdiffers(n->modelindex, old.modelindex)) bits |= E_MODEL;
    if (highdiffers(n->modelindex, old.modelindex)) bits |= E_MODELHIGH;
    if (lowdiffers(n->frame, old.frame)) bits |= E_FRAME;
    if (highdiffers(n->frame, old.frame)) bits |= E_FRAMEHIGH;
    if (lowdiffers(n->effects, old.effects)) bits |= E_EFFECTS;
    if (highdiffers(n->effects, old.effects)) bits |= E_EFFECTSHIGH;
    if (n->colormap != old.colormap) bits |= E_COLORMAP;
    if (n->skin != old.skin) bits |= E_SKIN;
    if (n->alpha != old.alpha) bits |= E_ALPHA;
    if (n->scale != old.scale) bits |= E_SCALE;
    if (n->glowsize != old.glowsize) bits |= E_GLOWSIZE;
    if (n->glowcolor != old.glowcolor) bits |= E_GLOWCOLOR;
    if (n->flags != old.flags) bits |= E_FLAGS;
    if (n->lightstyle != old.lightstyle) bits |= E_LIGHTSTYLE;
    if (n->lightpflags != old.lightpflags) bits |= E_LIGHTPFLAGS;
    if (n->tagentity != old.tagentity || n->tagindex != old.tagindex) bits |= E_TAGATTACHMENT;
    // One differing component sends all four light values, and a new tag entity or tag index
    // likewise sends both.
    for (int i = 0; i < 4; i++)
        if (n->light[i] != old.light[i]) bits |= E_LIGHT;
    // Leaving low precision: what the client holds was sent coarse, so the
    // whole position and turn go again, at the width the comparisons now use.
    if ((old.flags & RENDER_LOWPRECISION) && !(n->flags & RENDER_LOWPRECISION))
        bits |= E_ORIGIN1 | E_ORIGIN2 | E_ORIGIN3 | E_ANGLE1 | E_ANGLE2 | E_ANGLE3;
    // The order from the top byte down matters. The reader must meet the marker for a mask byte in
    // an earlier byte, so a marker set here can itself make a lower byte necessary. With no
    // changes the result stays 0, which callers take as nothing to send.
    if (bits) {
        if (bits & 0xff000000) bits |= E_BYTE4;
        if (bits & 0x00ff0000) bits |= E_BYTE3;
        if (bits & 0x0000ff00) bits |= E_BYTE2;
    }
    return bits;
}

// Writes one to four bytes, as the marker bits demand. The bits must come from
// EntityFrame_ChangedBits or have their markers set the same way, otherwise high bits are silently
// left out.
void EntityFrame_WriteMaskBytes(msgbuffer_t *msg, std::uint32_t bits)
{
    SZ_WriteByte(msg, int(bits & 0xff));
    if (bits & E_BYTE2) SZ_WriteByte(msg, int((bits >> 8) & 0xff));
    if (bits & E_BYTE3) SZ_WriteByte(msg, int((bits >> 16) & 0xff));
    if (bits & E_BYTE4) SZ_WriteByte(msg, int((bits >> 24) & 0xff));
}

std::uint32_t EntityFrame_ReadMaskBytes(msgbuffer_t *msg)
{
    // The & 0xff keeps what is read inside its own byte, so a return value outside 0-255 cannot
    // set bits elsewhere in the mask.
    std::uint32_t bits = std::uint32_t(SZ_ReadByte(msg) & 0xff);
    if (bits & E_BYTE2) bits |= std::uint32_t(SZ_ReadByte(msg) & 0xff) << 8;
    if (bits & E_BYTE3) bits |= std::uint32_t(SZ_ReadByte(msg) & 0xff) << 16;
    if (bits & E_BYTE4) bits |= std::uint32_t(SZ_ReadByte(msg) & 0xff) << 24;
    return bits;
}

// The order of these writes is the wire format, and EntityFrame_ReadFields must read in exactly
// this order and with the same widths. old matters just for the angle width in VX2.
void EntityFrame_WriteFields(const entity_state_t *n, msgbuffer_t *msg, std::uint32_t bits,
                             const entity_state_t *old, protocolversion_t protocol)
{
    const bool vx2 = protocol == PROTOCOL_VX2;
    // Outside VX2 the flags go first, because the reader needs the new precision flag before it
    // can tell how wide the coordinates and angles are.
    if (!vx2 && (bits & E_FLAGS)) SZ_WriteByte(msg, n->flags);
    const bool shortcoords = vx2 || (n->flags & RENDER_LOWPRECISION);
    const bool byteangles = EntityFrame_LowPrecisionAngles(EntityFrame_Base(old), *n, protocol);
    constexpr std::uint32_t origin_bits[3] = {E_ORIGIN1, E_ORIGIN2, E_ORIGIN3};
    constexpr std::uint32_t angle_bits[3] = {E_ANGLE1, E_ANGLE2, E_ANGLE3};
    for (int i = 0; i < 3; i++) {
        if (!(bits & origin_bits[i])) continue;
        if (shortcoords) SZ_WriteCoordShort(msg, n->origin[i]);
        else SZ_WriteCoordFloat(msg, n->origin[i]);
    }
    for (int i = 0; i < 3; i++) {
        if (!(bits & angle_bits[i])) continue;
        if (byteangles) SZ_WriteAngleByte(msg, n->angles[i]);
        else SZ_WriteAngleShort(msg, n->angles[i]);
    }
    if (bits & E_MODEL) SZ_WriteByte(msg, n->modelindex & 0xff);
    if (bits & E_MODELHIGH) SZ_WriteByte(msg, n->modelindex >> 8);
    if (bits & E_FRAME) SZ_WriteByte(msg, n->frame & 0xff);
    if (bits & E_FRAMEHIGH) SZ_WriteByte(msg, n->frame >> 8);
    if (bits & E_EFFECTS) SZ_WriteByte(msg, int(n->effects & 0xff));
    if (bits & E_EFFECTSHIGH) SZ_WriteByte(msg, int((n->effects >> 8) & 0xff));
    if (bits & E_COLORMAP) SZ_WriteByte(msg, n->colormap);
    if (bits & E_SKIN) SZ_WriteByte(msg, n->skin);
    if (bits & E_ALPHA) SZ_WriteByte(msg, n->alpha);
    if (bits & E_SCALE) SZ_WriteByte(msg, n->scale);
    if (bits & E_GLOWSIZE) SZ_WriteByte(msg, n->glowsize);
    if (bits & E_GLOWCOLOR) SZ_WriteByte(msg, n->glowcolor);
    if (vx2 && (bits & E_FLAGS)) SZ_WriteByte(msg, n->flags);
    if (bits & E_TAGATTACHMENT) {
        SZ_WriteShort(msg, n->tagentity);
        SZ_WriteByte(msg, n->tagindex);
    }
    if (bits & E_LIGHT)
        for (int i = 0; i < 4; i++)
            SZ_WriteShort(msg, n->light[i]);
    if (bits & E_LIGHTSTYLE) SZ_WriteByte(msg, n->lightstyle);
    if (bits & E_LIGHTPFLAGS) SZ_WriteByte(msg, n->lightpflags);
}

static std::uint16_t EntityFrame_MergeByte(std::uint16_t value, int byte, bool high)
{
    // Replaces one half and keeps the other: with 0x0105 and byte 0x22, the low half gives 0x0122
    // and the high half 0x2205.
    return high ? std::uint16_t((value & 0x00ff) | (byte & 0xff) << 8) : std::uint16_t((value & 0xff00) | (byte & 0xff));
}

// Reads over s, which must already hold the state the sender coded against, since fields without a
// bit keep their value. A wrong base may also give wrong widths, and then the rest of the message
// is read out of step.
void EntityFrame_ReadFields(entity_state_t *s, std::uint32_t bits, msgbuffer_t *msg, protocolversion_t protocol)
{
    const bool vx2 = protocol == PROTOCOL_VX2;
    if (!vx2 && (bits & E_FLAGS)) s->flags = std::uint8_t(SZ_ReadByte(msg));
    const bool shortcoords = vx2 || (s->flags & RENDER_LOWPRECISION);
    const bool byteangles = (s->flags & RENDER_LOWPRECISION) != 0;
    constexpr std::uint32_t origin_bits[3] = {E_ORIGIN1, E_ORIGIN2, E_ORIGIN3};
    constexpr std::uint32_t angle_bits[3] = {E_ANGLE1, E_ANGLE2, E_ANGLE3};
    for (int i = 0; i < 3; i++)
        if (bits & origin_bits[i])
            s->origin[i] = shortcoords ? SZ_ReadCoordShort(msg) : SZ_ReadCoordFloat(msg);
    for (int i = 0; i < 3; i++)
        if (bits & angle_bits[i])
            s->angles[i] = byteangles ? SZ_ReadAngleByte(msg) : SZ_ReadAngleShort(msg);
    if (bits & E_MODEL) s->modelindex = EntityFrame_MergeByte(s->modelindex, SZ_ReadByte(msg), false);
    if (bits & E_MODELHIGH) s->modelindex = EntityFrame_MergeByte(s->modelindex, SZ_ReadByte(msg), true);
    if (bits & E_FRAME) s->frame = EntityFrame_MergeByte(s->frame, SZ_ReadByte(msg), false);
    if (bits & E_FRAMEHIGH) s->frame = EntityFrame_MergeByte(s->frame, SZ_ReadByte(msg), true);
    // The cast to 16 bits drops bits 16-31 of the old effects as soon as either byte arrives.
    // EntityFrame_CarriedState repeats this on the sending side.
    if (bits & E_EFFECTS) s->effects = EntityFrame_MergeByte(std::uint16_t(s->effects), SZ_ReadByte(msg), false);
    if (bits & E_EFFECTSHIGH) s->effects = EntityFrame_MergeByte(std::uint16_t(s->effects), SZ_ReadByte(msg), true);
    if (bits & E_COLORMAP) s->colormap = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_SKIN) s->skin = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_ALPHA) s->alpha = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_SCALE) s->scale = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_GLOWSIZE) s->glowsize = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_GLOWCOLOR) s->glowcolor = std::uint8_t(SZ_ReadByte(msg));
    if (vx2 && (bits & E_FLAGS)) s->flags = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_TAGATTACHMENT) {
        s->tagentity = std::uint16_t(SZ_ReadShort(msg));
        s->tagindex = std::uint8_t(SZ_ReadByte(msg));
    }
    if (bits & E_LIGHT)
        for (int i = 0; i < 4; i++)
            s->light[i] = std::uint16_t(SZ_ReadShort(msg));
    if (bits & E_LIGHTSTYLE) s->lightstyle = std::uint8_t(SZ_ReadByte(msg));
    if (bits & E_LIGHTPFLAGS) s->lightpflags = std::uint8_t(SZ_ReadByte(msg));
}

// An angle as a reader of 8-bit angles holds it.
static float EntityFrame_ByteAngleHeld(float angle)
{
    // Sends the angle through a one-byte message, so the real writer and reader do the rounding
    // and the result cannot drift from theirs.
    unsigned char byte[1];
    msgbuffer_t m = {};
    m.data = byte;
    m.maxsize = 1;
    SZ_WriteAngleByte(&m, angle);
    SZ_BeginReading(&m);
    return SZ_ReadAngleByte(&m);
}

// Works out what the client holds once it has read these bits over the old state. The server
// stores this as the base for later deltas, so a field added to the writer and reader must be
// added here too; otherwise the server would count a value as known that was not sent.
entity_state_t EntityFrame_CarriedState(const entity_state_t *o, const entity_state_t *n, std::uint32_t bits)
{
    const entity_state_t &old = EntityFrame_Base(o);
    entity_state_t s = *n;
    // A VX2 turn leaving low precision travels at 8 bits: kept as the client
    // holds it, the next frame's 16-bit comparison sends it again.
    const bool coarseangles =
        EntityFrame_LowPrecisionAngles(old, *n, sv.protocol) && !(n->flags & RENDER_LOWPRECISION);
    constexpr std::uint32_t origin_bits[3] = {E_ORIGIN1, E_ORIGIN2, E_ORIGIN3};
    constexpr std::uint32_t angle_bits[3] = {E_ANGLE1, E_ANGLE2, E_ANGLE3};
    for (int i = 0; i < 3; i++) {
        if (!(bits & origin_bits[i])) s.origin[i] = old.origin[i];
        if (!(bits & angle_bits[i])) s.angles[i] = old.angles[i];
        else if (coarseangles) s.angles[i] = EntityFrame_ByteAngleHeld(n->angles[i]);
    }
    // Picks each half on its own: if 0x0105 becomes 0x0206 and just the low bit is set, the result
    // is 0x0106.
    auto merge = [bits](unsigned sent, unsigned kept, std::uint32_t low, std::uint32_t high) {
        return std::uint16_t((((bits & low) ? sent : kept) & 0x00ff) | (((bits & high) ? sent : kept) & 0xff00));
    };
    s.modelindex = merge(n->modelindex, old.modelindex, E_MODEL, E_MODELHIGH);
    s.frame = merge(n->frame, old.frame, E_FRAME, E_FRAMEHIGH);
    // Either effects byte clears bits 16-31 on the reader.
    s.effects = (bits & (E_EFFECTS | E_EFFECTSHIGH)) ? merge(n->effects, old.effects, E_EFFECTS, E_EFFECTSHIGH)
                                                     : old.effects;
    if (!(bits & E_COLORMAP)) s.colormap = old.colormap;
    if (!(bits & E_SKIN)) s.skin = old.skin;
    if (!(bits & E_ALPHA)) s.alpha = old.alpha;
    if (!(bits & E_SCALE)) s.scale = old.scale;
    if (!(bits & E_GLOWSIZE)) s.glowsize = old.glowsize;
    if (!(bits & E_GLOWCOLOR)) s.glowcolor = old.glowcolor;
    if (!(bits & E_FLAGS)) s.flags = old.flags;
    if (!(bits & E_TAGATTACHMENT)) {
        s.tagentity = old.tagentity;
        s.tagindex = old.tagindex;
    }
    if (!(bits & E_LIGHT))
        for (int i = 0; i < 4; i++)
            s.light[i] = old.light[i];
    if (!(bits & E_LIGHTSTYLE)) s.lightstyle = old.lightstyle;
    if (!(bits & E_LIGHTPFLAGS)) s.lightpflags = old.lightpflags;
    s.active = 1;
    return s;
}

// The server entity behind a state, when the server VM has it.
static const prvm_edict_t *EntityFrame_ServerEdict(int number)
{
    // Null when no server program is loaded or the number lies past its edicts. Callers then treat
    // the entity as one without a SendEntity function or a class name.
    const prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    if (!prog->loaded || number >= prog->num_edicts)
        return nullptr;
    return &prog->edicts[number];
}

bool EntityFrame_HasSendEntity(int number)
{
    const prvm_edict_t *ed = EntityFrame_ServerEdict(number);
    return ed && PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ed, PRVM_FIELD_SendEntity)->i;
}

void EntityFrame_PrintSentEntity(int size, int number, std::uint32_t bits)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    const prvm_edict_t *ed = EntityFrame_ServerEdict(number);
    const char *classname = ed ? PRVM_GetString(prog, PRVM_EdictField(prog, ed, PRVM_FIELD_classname)->i) : "";
    Con_Printf("sent entity update of size %u for %d classname %s flags %d\n", unsigned(size), number,
               classname && classname[0] ? classname : "(no classname)", int(bits));
}

// Returns 0 for an unchanged entity, for one never held and also for a removal. To tell a removal
// apart, the caller has to look at n->active or at the bytes written.
std::uint32_t EntityFrame_WriteUpdate(const entity_state_t *n, msgbuffer_t *msg, const entity_state_t *o)
{
    const int start = msg->cursize;
    std::uint32_t bits = 0;
    if (n->active == 1) {
        bits = EntityFrame_ChangedBits(o, n);
        if (!bits)
            return 0;
        SZ_WriteShort(msg, n->number);
        EntityFrame_WriteMaskBytes(msg, bits);
        EntityFrame_WriteFields(n, msg, bits, o, sv.protocol);
    } else if (o && o->active == 1) {
        // A removal is just the number word with its top bit set, so entity 37 goes out as 0x8025.
        SZ_WriteShort(msg, n->number | ENTITYFRAME_REMOVE);
    } else {
        return 0;
    }
    if (developer_networkentities.integer >= 2)
        EntityFrame_PrintSentEntity(msg->cursize - start, n->number, bits);
    return bits;
}

// ---- server writer ----

namespace {

// One frame being written: entries go to msg while they fit below the
// budget; what the client will hold collects in out.
struct entityframe_writer_t {
    entityframe_database_t *d;
    msgbuffer_t *msg;
    int budget;                            // bytes the entries may reach, the end word kept free
    entity_frame_buffer_t *out;
    bool full = false;                     // an entry did not fit: the rest waits for a later frame
    // An entry is built here first, so its size is known before it touches the message. The
    // largest has 2 bytes of number, 4 of mask, 12 of origin, 6 of angles, 6 for model, frame and
    // effects, 7 single bytes from colormap to flags, 3 of tag, 8 of light and 2 for light style
    // and pflags: 50 bytes that ENTITYFRAME_ENTRY_MAX has to cover.
    unsigned char scratch[ENTITYFRAME_ENTRY_MAX] = {};
    msgbuffer_t entry = {};
};

void EntityFrame_Keep(entityframe_writer_t &w, const entity_state_t &s)
{
    // This may move the buffer of out. The old states passed around as o lie in the delta frame's
    // separate buffer, so they stay valid.
    EntityFrame_ReserveStates(w.d, w.out, w.out->state_count + 1);
    w.out->states[w.out->state_count++] = s;
}

// Codes n against o (either may be null) and keeps what the client will hold.
void EntityFrame_WriteEntry(entityframe_writer_t &w, const entity_state_t *n, const entity_state_t *o)
{
    // Once one entry fails to fit, later ones are not tried even if they are smaller. The client
    // still holds the old states, so those are kept; a new entity without one is left out and is
    // coded from the defaults again next time.
    if (w.full) {
        if (o)
            EntityFrame_Keep(w, *o);
        return;
    }
    SZ_Clear(&w.entry);
    const std::uint32_t bits = EntityFrame_WriteUpdate(n, &w.entry, o);
    // With 18 bytes left, an entry of 20 sets full. An unchanged entity gives an empty entry,
    // which fits because the message does not pass the budget. A removal that does not fit keeps
    // the old state, so it is tried again in the next frame.
    if (w.entry.cursize > w.budget - w.msg->cursize) {
        w.full = true;
        if (o)
            EntityFrame_Keep(w, *o);
        return;
    }
    SZ_Write(w.msg, w.scratch, w.entry.cursize);
    if (n->active != 1)
        return;                            // removed, or never held
    // For an unchanged entity the old state is kept, not n. An entity drifting 0.003 a frame stays
    // under the 1/256 limit once, but the second frame sees 0.006 and sends it; keeping n would
    // restart the count each time and the drift would go unsent.
    if (bits)
        EntityFrame_Keep(w, EntityFrame_CarriedState(o, n, bits));
    else if (o)
        EntityFrame_Keep(w, *o);
}

} // namespace

// Codes the states against the acknowledged frame by walking both lists side by side, so states
// must be in ascending entity number. Returns false, with the message and the database untouched,
// when not even the 23 bytes of an empty frame fit.
bool EntityFrame_WriteFrame(msgbuffer_t *msg, int maxsize, entityframe_database_t *d, int numstates,
                            const entity_state_t *const *states, int viewentity)
{
    if (maxsize - msg->cursize < ENTITYFRAME_HEADER + ENTITYFRAME_END)
        return false;
    d->latest_frame++;
    float eye[3] = {};
    // The search runs over the full list, before entities with SendEntity are left out. If
    // viewentity is not in it, the eye stays at the origin.
    for (int i = 0; i < numstates; i++) {
        if (states[i]->number == viewentity) {
            eye[0] = states[i]->origin[0];
            eye[1] = states[i]->origin[1];
            eye[2] = states[i]->origin[2] + 22;
            break;
        }
    }
    entity_frame_buffer_t *delta = &d->delta_frame;
    // If the acknowledged frame is gone, delta is empty and its number is -1. The entities are
    // then coded against the defaults, and the -1 written below tells the reader so.
    EntityFrame_FetchFrame(d, d->acked_frame, delta);
    SZ_WriteByte(msg, svc_entities);
    SZ_WriteLong(msg, delta->number);
    SZ_WriteLong(msg, d->latest_frame);
    for (float e : eye)
        SZ_WriteFloat(msg, e);

    // The server never decodes: its decode frame holds the frame it stores.
    entityframe_writer_t w{d, msg, maxsize - ENTITYFRAME_END, &d->decode_frame};
    // entry points into the scratch array of this same writer, so a copy of w would still write
    // into the original. Pass it by reference.
    w.entry.data = w.scratch;
    w.entry.maxsize = ENTITYFRAME_ENTRY_MAX;
    EntityFrame_ClearFrame(w.out, eye, d->latest_frame);
    const entity_state_t removed = {};     // inactive: codes a remove against an active old state
    int di = 0;
    for (int i = 0; i < numstates; i++) {
        const entity_state_t *n = states[i];
        // An entity that gains SendEntity while the client holds it is removed here as well: di is
        // not advanced, so its old state is coded as gone before the next entity or in the final
        // loop.
        if (EntityFrame_HasSendEntity(n->number))
            continue;
        // Old states below n are no longer present. With 3, 5 and 9 in the delta frame and 5 and 7
        // now, 3 is removed, 5 is coded against its old state, 7 against the defaults, and the
        // loop after this one removes 9.
        for (; di < delta->state_count && delta->states[di].number < n->number; di++) {
            entity_state_t gone = removed;
            gone.number = delta->states[di].number;
            EntityFrame_WriteEntry(w, &gone, &delta->states[di]);
        }
        const entity_state_t *o =
            di < delta->state_count && delta->states[di].number == n->number ? &delta->states[di++] : nullptr;
        EntityFrame_WriteEntry(w, n, o);
    }
    for (; di < delta->state_count; di++) {
        entity_state_t gone = removed;
        gone.number = delta->states[di].number;
        EntityFrame_WriteEntry(w, &gone, &delta->states[di]);
    }
    SZ_WriteShort(msg, ENTITYFRAME_END_WORD);
    // What goes in is the collected client view, not the states passed in, because entries that
    // did not fit or lay under a threshold have not reached the client.
    EntityFrame_AddFrame(d, eye, d->latest_frame, w.out->state_count, w.out->states);
    return true;
}

// ---- client reader ----

static void EntityFrame_Append(entityframe_database_t *d, entity_frame_buffer_t *f, const entity_state_t &s)
{
    // The list length comes from the message, so the limit is checked here, before the assert on
    // capacity in the growth code is reached.
    if (f->state_count >= MAX_ENTITY_DATABASE)
        Host_Error("EntityFrame_Read: entity list too big");
    EntityFrame_ReserveStates(d, f, f->state_count + 1);
    f->states[f->state_count++] = s;
}

// Copies the delta frame's states below number into the frame being read,
// stamped with the message time.
static void EntityFrame_CopyDeltaBelow(entityframe_database_t *d, int &di, int number)
{
    entity_frame_buffer_t *f = &d->decode_frame;
    const entity_frame_buffer_t *delta = &d->delta_frame;
    // An entity the message passes over is unchanged, so its old state is carried into the new
    // frame.
    for (; di < delta->state_count && delta->states[di].number < number; di++) {
        EntityFrame_Append(d, f, delta->states[di]);
        f->states[f->state_count - 1].time = cl.mtime[0];
    }
}

// Reads the entries of a frame whose delta frame is not held, only to stay
// in step with the message: each update is read over the entity's current
// state, whose flags decide the field widths as the lost state's would have.
static void EntityFrame_SkipEntries(msgbuffer_t *msg)
{
    for (;;) {
        // The mask turns a sign-extended short back into 0-0xffff, without which the comparison
        // with the end word could not match.
        const int word = SZ_ReadShort(msg) & 0xffff;
        if (msg->badread || word == ENTITYFRAME_END_WORD)
            return;
        // A removal is followed by no mask or fields, so the next word is already the next entry.
        if (word & ENTITYFRAME_REMOVE)
            continue;
        const int n = word & 0x7fff;
        // Works on a copy, so the entity's current state is not touched by values that were coded
        // against another base.
        entity_state_t scratch = n < cl.num_entities ? cl.entities[n].state_current : entity_state_defaults;
        const std::uint32_t bits = EntityFrame_ReadMaskBytes(msg);
        EntityFrame_ReadFields(&scratch, bits, msg, cls.protocol);
    }
}

static void EntityFrame_ReadEntries(msgbuffer_t *msg, entityframe_database_t *d)
{
    entity_frame_buffer_t *f = &d->decode_frame;
    const entity_frame_buffer_t *delta = &d->delta_frame;
    int di = 0;
    for (;;) {
        const int word = SZ_ReadShort(msg) & 0xffff;
        if (msg->badread || word == ENTITYFRAME_END_WORD)
            break;
        const int n = word & 0x7fff;
        // Filling in the unchanged states below n first keeps the new frame in ascending order,
        // provided the entries arrive that way. The side-by-side walk needs this order when the
        // frame later serves as a delta itself.
        EntityFrame_CopyDeltaBelow(d, di, n);
        const bool held = di < delta->state_count && delta->states[di].number == n;
        if (word & ENTITYFRAME_REMOVE) {
            // Stepping past the old state is what removes the entity, as it is then not copied
            // into the new frame.
            if (held)
                di++;
            else
                Con_Printf("EntityFrame_Read: REMOVE on unused entity %i\n", n);
            continue;
        }
        // Held entities start from their old state, new ones from the defaults, matching the base
        // the writer compared with. Time, number and the active mark are then set by hand, since
        // they are not among the coded fields.
        entity_state_t s = held ? delta->states[di++] : entity_state_defaults;
        if (n >= cl.num_entities) {
            CL_ExpandEntities(n);
            cl.num_entities = n + 1;
        }
        s.active = 1;
        s.time = cl.mtime[0];
        s.number = std::uint16_t(n);
        const std::uint32_t bits = EntityFrame_ReadMaskBytes(msg);
        EntityFrame_ReadFields(&s, bits, msg, cls.protocol);
        EntityFrame_Append(d, f, s);
    }
    // The end word says nothing of the delta states still left, so they too are unchanged. With 3,
    // 5 and 9 held, and a message that removes 3 and updates 5 and 7, the new frame holds 5, 7 and
    // 9.
    EntityFrame_CopyDeltaBelow(d, di, MAX_ENTITY_DATABASE);
}

// The frame's states become the current ones; entities not in it lose their mark.
static void EntityFrame_ApplyFrame(const entity_frame_buffer_t *f)
{
    // Marks are cleared for every entity first and set again for those in the frame, so one that
    // has vanished ends up unmarked without being looked for.
    for (int i = 0; i < cl.num_entities; i++)
        cl.entities[i].updated = 0;
    for (int i = 0; i < f->state_count; i++) {
        const entity_state_t &s = f->states[i];
        if (s.number >= cl.num_entities)
            continue;
        cl_entity_t &ent = cl.entities[s.number];
        // The old current state must move to previous before it is overwritten. The lerp update
        // comes after both, since it is given only the entity number.
        ent.state_previous = ent.state_current;
        ent.state_current = s;
        CL_UpdateEntityLerpHistory(s.number);
        ent.updated = 1;
    }
}

// Reads the header in the order EntityFrame_WriteFrame writes it after the command byte: delta
// number, frame number, eye. Then it finds the delta frame, decodes over it, stores the result for
// later deltas and makes it current.
void EntityFrame_Read()
{
    msgbuffer_t *msg = &cl_netmessage;
    if (!cl.entityframe_database)
        cl.entityframe_database = EntityFrame_AllocDatabase(cls.level_pool);
    entityframe_database_t *d = cl.entityframe_database;
    entity_frame_buffer_t *f = &d->decode_frame;
    EntityFrame_ClearFrame(f, nullptr, -1);
    f->time = cl.mtime[0];
    const int deltanumber = SZ_ReadLong(msg);
    f->number = SZ_ReadLong(msg);
    for (float &e : f->eye)
        e = SZ_ReadFloat(msg);

    // The delta frame named by the server makes older ones unnecessary here. The named frame
    // itself is kept for the fetch below, and a delta number of -1 drops no frame numbered from 0
    // up.
    EntityFrame_AckFrame(d, deltanumber);
    entity_frame_buffer_t *delta = &d->delta_frame;
    // With -1 a failed fetch is expected: it leaves the delta frame empty, which is the right base
    // for a frame coded against nothing.
    if (!EntityFrame_FetchFrame(d, deltanumber, delta) && deltanumber != -1) {
        // Decoding against nothing would hold wrong states that the server
        // takes as known; without an acknowledgement it soon sends whole frames.
        Con_DevPrintf("EntityFrame_Read: frame %i skipped, its delta frame %i is not held\n", f->number,
                      deltanumber);
        // The entries are still read, so that whatever follows them in the message starts at the
        // right byte. Returning here also keeps this frame from being acknowledged, stored or
        // applied.
        EntityFrame_SkipEntries(msg);
        return;
    }
    CL_RecordEntityFrameAck(f->number);
    EntityFrame_ReadEntries(msg, d);
    EntityFrame_AddFrame(d, f->eye, f->number, f->state_count, f->states);
    EntityFrame_ApplyFrame(f);
}
