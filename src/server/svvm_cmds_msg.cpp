// svvm_cmds_msg.cpp - the server's message builtins: what the game program
// writes into the network messages itself.
#include "server/svvm_cmds_msg.h"

#include <algorithm>

#include "gfx/jpeg.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_sound.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Turns the parameters of a running program into bytes of the server's network messages. The raw
// writers append one value to whichever message WriteDest picks, while the other builtins have a
// fixed target: static entities and sounds go into sv.signon, and trails, point effects and
// temporary entities go into sv.broadcast, which they flush once the message is complete.
// Particles, sprite effects and point sounds are handed to SV_ functions. The order of the writes
// is the wire format, and bytes already written are not taken back, so parameters that can be
// refused are tested before the first write.
constexpr int SV_PRECACHE_WARN = 1;        // SV_ModelIndex/SV_SoundIndex mode: precache, warning when missing
constexpr int SV_PICTURE_MAXBYTES = 65535; // a picture's size goes out as a short

// Where writes for nobody go: cleared whenever it is handed out and never
// sent, so a message meant for one player cannot reach the others.
constinit unsigned char svvm_scratch_buf[SV_MESSAGEBUFFERSIZE] = {};
// Has no storage until SVVM_Scratch points it at the buffer, so it is to be reached through that
// function.
constinit msgbuffer_t svvm_scratch = {};

// Assigning the whole struct also resets the members not named here, so nothing from an earlier
// refused write carries over. The callers share the one buffer, and a pointer kept from one call
// loses its contents at the next.
msgbuffer_t *SVVM_Scratch()
{
    svvm_scratch = {.allowoverflow = 1, .data = svvm_scratch_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    return &svvm_scratch;
}

// Program numbers arrive as floats. C++ leaves a plain cast of an out-of-range float to int
// undefined, so float conversions in this code go through VM_TruncateToInt instead.
int SVVM_ParmInt(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

// Truncates first and clamps second: with a range of 1 to 255, 300 gives 255 and 0.9 becomes 0 and
// then 1.
int SVVM_ParmClamped(prvm_prog_t *prog, int n, int low, int high)
{
    return std::clamp(SVVM_ParmInt(prog, n), low, high);
}

// The encoding of a vector depends on sv.protocol, so its length in the message is not a constant.
void SVVM_WriteVectorParm(prvm_prog_t *prog, msgbuffer_t *msg, int n)
{
    float v[3];
    VM_ParmVector(prog, n, v);
    SZ_WriteVector(msg, v, sv.protocol);
}

// Three components of a vector parameter, each scaled, truncated and clamped,
// as chars or bytes.
void SVVM_WriteClampedTriple(prvm_prog_t *prog, msgbuffer_t *msg, int n, float scale, int low, int high)
{
    float v[3];
    VM_ParmVector(prog, n, v);
    // With scale 255 a colour part of 0.5 becomes 127.5 and goes out as 127. With scale 1 a
    // velocity part of -200 clamps to -128, whose low byte 0x80 reads back as -128 when taken as a
    // signed char.
    for (float c : v)
        SZ_WriteByte(msg, std::clamp(VM_TruncateToInt(c * scale), low, high));
}

// On these three protocols the plain svc_spawnstatic carries its model index as a short, where the
// others use a byte.
bool SVVM_WideModelIndexes()
{
    return sv.protocol == PROTOCOL_VANDRELBJP || sv.protocol == PROTOCOL_VANDRELBJP2 ||
           sv.protocol == PROTOCOL_VANDRELBJP3;
}

// A byte holds 0 to 255, so a caller with a larger index must ask for the wide form.
void SVVM_WriteIndex(msgbuffer_t *msg, int index, bool wide)
{
    if (wide)
        SZ_WriteShort(msg, index);
    else
        SZ_WriteByte(msg, index);
}

} // namespace

// Gives a usable message in every case, never null, so the writers pass the result straight on
// without a test. The destination is worked out anew at each call, and msg_entity is read at that
// moment: changing it between two writes redirects the second.
msgbuffer_t *WriteDest(prvm_prog_t *prog)
{
    switch (VM_TruncateToInt(VM_Parm(prog, 0)->f)) {
    case 0:
        return &sv.broadcast;
    case 1: {
        // msg_entity holds an entity number and clients start at 1, so entity 1 belongs to slot 0.
        // The range is tested before the slot is indexed, and the connection as well as the active
        // flag, since the message lives in the connection.
        const int n = PRVM_GlobalField(prog, PRVM_GLOBAL_msg_entity)->i;
        if (n >= 1 && n <= svs.maxclients && svs.clients[n - 1].active && svs.clients[n - 1].connection)
            return &svs.clients[n - 1].connection->message;
        VM_Warning(prog, "WriteDest: tried to write to non-client\n");
        return SVVM_Scratch();
    }
    case 2:
        return &sv.reliable_broadcast;
    case 3:
        return &sv.signon;
    case 5:
        // The pointer is tested because this message exists just for part of the time; when it is
        // null the case leaves the switch and ends in the warning below.
        if (sv.entity_message)
            return sv.entity_message;
        break;                             // no frame is being built
    // Number 4 has no case of its own and lands here with negative and larger values.
    default:
        break;
    }
    VM_Warning(prog, "WriteDest: bad destination\n");
    return SVVM_Scratch();
}

// The raw writers share this shape: check the argument count, find the message, append parameter
// 1. No range check is made here, so fitting the value into the field's width is left to the SZ_
// function.
void VM_SV_WriteByte(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteByte", 2, 2);
    SZ_WriteByte(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

void VM_SV_WriteChar(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteChar", 2, 2);
    SZ_WriteChar(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

void VM_SV_WriteShort(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteShort", 2, 2);
    SZ_WriteShort(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

// The value comes from a float, which holds whole numbers exactly up to 16777216; beyond that,
// neighbours merge, and 16777217 arrives as 16777216.
void VM_SV_WriteLong(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteLong", 2, 2);
    SZ_WriteLong(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

// Coordinates and angles are passed on as floats, without truncation, because the protocol decides
// how much of the fraction survives.
void VM_SV_WriteCoord(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteCoord", 2, 2);
    SZ_WriteCoord(WriteDest(prog), VM_Parm(prog, 1)->f, sv.protocol);
}

void VM_SV_WriteAngle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteAngle", 2, 2);
    SZ_WriteAngle(WriteDest(prog), VM_Parm(prog, 1)->f, sv.protocol);
}

void VM_SV_WriteString(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteString", 2, 2);
    SZ_WriteString(WriteDest(prog), VM_ParmString(prog, 1));
}

// Leaves out the closing zero byte, so a program can build one string from several calls and end
// it with WriteString or a zero byte.
void VM_SV_WriteUnterminatedString(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteUnterminatedString", 2, 2);
    SZ_WriteUnterminatedString(WriteDest(prog), VM_ParmString(prog, 1));
}

// Entities travel by number, not by pointer, and a short leaves room for numbers above 255.
void VM_SV_WriteEntity(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteEntity", 2, 2);
    SZ_WriteShort(WriteDest(prog), PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 1)));
}

// Writes the name, then a 16-bit size, then that many bytes. WriteDest is asked again for each
// piece, so a refused destination warns for each one and starts the scratch buffer afresh.
void VM_SV_WritePicture(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WritePicture", 3, 3);
    const char *name = VM_ParmString(prog, 1);
    // The limit is capped so that the compressed size fits the short written below: a request for
    // 100000 becomes 65535, and a negative one becomes 0.
    const int limit = std::clamp(SVVM_ParmInt(prog, 2), 0, SV_PICTURE_MAXBYTES);
    SZ_WriteString(WriteDest(prog), name);
    unsigned char *data = nullptr;
    std::size_t size = 0;
    if (JPEG_CompressToSize(name, limit, &data, &size)) {
        SZ_WriteShort(WriteDest(prog), int(size));
        SZ_Write(WriteDest(prog), data, int(size));
    } else {
        // The name is already in the message at this point, so a size must still follow; zero says
        // that no picture bytes come after it.
        SZ_WriteShort(WriteDest(prog), 0);
    }
}

void VM_SV_particle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_particle", 4, 4);
    float origin[3], direction[3];
    VM_ParmVector(prog, 0, origin);
    VM_ParmVector(prog, 1, direction);
    SV_BroadcastParticle(origin, direction, SVVM_ParmInt(prog, 2), SVVM_ParmInt(prog, 3));
}

void VM_SV_makestatic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_makestatic", 0, 1);
    // Without an argument the entity comes from the self global, whose cell holds an entity number
    // and has to be turned into a pointer.
    prvm_edict_t *ent = prog->argc ? VM_ParmEdict(prog, 0)
                                   : PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
    // Both refusals come before the first write, so a rejected entity leaves no partial command in
    // the sign-on message.
    if (ent == prog->edicts) {
        VM_Warning(prog, "makestatic: can not modify world entity\n");
        return;
    }
    if (ent->priv->free) {
        VM_Warning(prog, "makestatic: can not modify free entity\n");
        return;
    }
    const auto field = [&](prvm_knownfield_t f) { return VM_TruncateToInt(PRVM_EdictField(prog, ent, f)->f); };
    const int model = field(PRVM_FIELD_modelindex), frame = field(PRVM_FIELD_frame);
    msgbuffer_t *msg = &sv.signon;
    // If either number does not fit a byte, the second form sends both as shorts. Model 300 with
    // frame 0 takes it; model 12 with frame 3 takes the plain form.
    if (model >= 256 || frame >= 256) {
        SZ_WriteByte(msg, svc_spawnstatic2);
        SZ_WriteShort(msg, model);
        SZ_WriteShort(msg, frame);
    } else {
        SZ_WriteByte(msg, svc_spawnstatic);
        SVVM_WriteIndex(msg, model, SVVM_WideModelIndexes());
        SZ_WriteByte(msg, frame);
    }
    SZ_WriteByte(msg, field(PRVM_FIELD_colormap));
    SZ_WriteByte(msg, field(PRVM_FIELD_skin));
    const prvm_cell_t *origin = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    const prvm_cell_t *angles = PRVM_EdictField(prog, ent, PRVM_FIELD_angles);
    // Position and angle alternate by axis: origin[0], angles[0], origin[1], angles[1] and so on.
    // Writing the two vectors whole would change the byte order.
    for (int i = 0; i < 3; ++i) {
        SZ_WriteCoord(msg, origin[i].f, sv.protocol);
        SZ_WriteAngle(msg, angles[i].f, sv.protocol);
    }
    // Has to come last, as origin and angles point into the entity's own fields and are read up to
    // the end of the loop.
    PRVM_ED_Free(prog, ent);
}

void VM_SV_ambientsound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_ambientsound", 4, 4);
    // Index 0 means the sound could not be precached; returning here keeps the sign-on message
    // free of a command without a sound.
    const int index = SV_SoundIndex(VM_ParmString(prog, 1), SV_PRECACHE_WARN);
    if (!index)
        return;
    msgbuffer_t *msg = &sv.signon;
    // An index of 256 or more selects the second command. The index width is then asked for that
    // command and the protocol together, so the command must be chosen first.
    const int command = index >= 256 ? svc_spawnstaticsound2 : svc_spawnstaticsound;
    SZ_WriteByte(msg, command);
    SVVM_WriteVectorParm(prog, msg, 0);
    SVVM_WriteIndex(msg, index, Protocol_SoundIndexIsShort(sv.protocol, command, 0));
    // Volume 1 becomes 255 and 0.5 becomes 127. Attenuation is sent in steps of 1/64, so 1 becomes
    // 64 and the largest value a byte can carry is just under 4. Neither is clamped here.
    SZ_WriteByte(msg, VM_TruncateToInt(VM_Parm(prog, 2)->f * 255));
    SZ_WriteByte(msg, VM_TruncateToInt(VM_Parm(prog, 3)->f * 64));
}

void VM_SV_particleeffectnum(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_particleeffectnum", 1, 1);
    const int index = SV_EffectIndex(VM_ParmString(prog, 0));
    // Index 0 stands for unknown and is turned into -1. VM_SV_trailparticles and
    // VM_SV_pointparticles ignore negative effect numbers, so a program may pass this result on
    // without testing it.
    VM_ReturnFloat(prog, index ? float(index) : -1.0f);
}

void VM_SV_trailparticles(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_trailparticles", 4, 4);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    // A negative effect number, such as the -1 of a failed lookup, ends the call quietly before
    // anything is written.
    if (VM_Parm(prog, 1)->f < 0)
        return;
    SZ_WriteByte(&sv.broadcast, svc_trailparticles);
    SZ_WriteShort(&sv.broadcast, PRVM_NUM_FOR_EDICT(prog, ent));
    SZ_WriteShort(&sv.broadcast, SVVM_ParmInt(prog, 1));
    SVVM_WriteVectorParm(prog, &sv.broadcast, 2);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 3);
    SV_FlushBroadcastMessages();
}

void VM_SV_pointparticles(prvm_prog_t *prog)
{
    // Up to eight arguments are accepted, but just the first four are read.
    VM_CheckArgc(prog, "VM_SV_pointparticles", 4, 8);
    if (VM_Parm(prog, 0)->f < 0)
        return;
    float velocity[3];
    VM_ParmVector(prog, 2, velocity);
    const int count = SVVM_ParmInt(prog, 3);
    // One particle effect with zero velocity has a shorter command that leaves out both values. A
    // count of 1 with any movement, or a count of 2 at rest, needs the full form.
    const bool single = count == 1 && velocity[0] == 0 && velocity[1] == 0 && velocity[2] == 0;
    SZ_WriteByte(&sv.broadcast, single ? svc_pointparticles1 : svc_pointparticles);
    SZ_WriteShort(&sv.broadcast, SVVM_ParmInt(prog, 0));
    SVVM_WriteVectorParm(prog, &sv.broadcast, 1);
    if (!single) {
        SZ_WriteVector(&sv.broadcast, velocity, sv.protocol);
        // The count goes out as a short, so 70000 is sent as 65535 and -5 as 0.
        SZ_WriteShort(&sv.broadcast, std::clamp(count, 0, 65535));
    }
    SV_FlushBroadcastMessages();
}

void VM_SV_effect(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_effect", 5, 5);
    const char *name = VM_ParmString(prog, 1);
    if (!name[0]) {
        VM_Warning(prog, "effect: no model specified\n");
        return;
    }
    const int model = SV_ModelIndex(name, SV_PRECACHE_WARN);
    if (!model) {
        VM_Warning(prog, "effect: model not precached\n");
        return;
    }
    // Both are truncated before they are tested, so a frame rate of 0.9 counts as 0 and is
    // refused. The start frame is passed on without a test.
    const int framecount = SVVM_ParmInt(prog, 3), framerate = SVVM_ParmInt(prog, 4);
    if (framecount < 1) {
        VM_Warning(prog, "effect: framecount < 1\n");
        return;
    }
    if (framerate < 1) {
        VM_Warning(prog, "effect: framerate < 1\n");
        return;
    }
    float origin[3];
    VM_ParmVector(prog, 0, origin);
    SV_BroadcastEffect(origin, model, SVVM_ParmInt(prog, 2), framecount, framerate);
}

void VM_SV_pointsound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_pointsound", 4, 5);
    // The range test applies to the scaled and truncated value: 1.003 gives 255 and passes, while
    // 1.004 gives 256 and is refused.
    const int volume = VM_TruncateToInt(VM_Parm(prog, 2)->f * 255);
    const float attenuation = VM_Parm(prog, 3)->f;
    if (volume < 0 || volume > 255) {
        VM_Warning(prog, "SV_StartPointSound: volume must be in range 0-1\n");
        return;
    }
    // Written as a negated range so that NaN is refused too: comparisons with NaN are false, and a
    // plain test for below 0 or above 4 would let it through.
    if (!(attenuation >= 0 && attenuation <= 4)) {
        VM_Warning(prog, "SV_StartPointSound: attenuation must be in range 0-4\n");
        return;
    }
    const float pitch = prog->argc > 4 ? VM_Parm(prog, 4)->f : 0;
    float origin[3];
    VM_ParmVector(prog, 0, origin);
    // Pitch comes in percent and is passed on as a factor: 50 becomes 0.5, and a missing argument
    // gives 0.
    SV_StartPointSound(origin, VM_ParmString(prog, 1), volume, attenuation, pitch * 0.01f);
}

// ---- temporary entities ----

namespace {

// The payload kinds of the temporary entities, each written after the code.
enum svvm_tepayload_t {
    TE_PAYLOAD_POINT,                      // origin
    TE_PAYLOAD_SPRAY,                      // origin, velocity chars, count 1..255; count < 1: nothing
    TE_PAYLOAD_BEAM,                       // owner entity, start, end
};

// Writes the two bytes that head each temporary entity. Call it after the last check that can
// refuse the effect, as the payload must follow.
void SVVM_TE_Begin(int code)
{
    SZ_WriteByte(&sv.broadcast, svc_temp_entity);
    SZ_WriteByte(&sv.broadcast, code);
}

// Does the whole job for the effects whose payload is one of the three kinds: argument check,
// header, payload, flush. The name is the builtin's own, for the argument check.
void SVVM_TE(prvm_prog_t *prog, const char *name, int code, svvm_tepayload_t payload)
{
    msgbuffer_t *msg = &sv.broadcast;
    switch (payload) {
    case TE_PAYLOAD_POINT:
        VM_CheckArgc(prog, name, 1, 1);
        SVVM_TE_Begin(code);
        SVVM_WriteVectorParm(prog, msg, 0);
        break;
    case TE_PAYLOAD_SPRAY:
        VM_CheckArgc(prog, name, 3, 3);
        // The count is tested as a float, before the header, so 0.5 sends nothing at all instead
        // of an effect with no particles.
        if (VM_Parm(prog, 2)->f < 1)
            return;
        SVVM_TE_Begin(code);
        SVVM_WriteVectorParm(prog, msg, 0);
        SVVM_WriteClampedTriple(prog, msg, 1, 1, -128, 127);
        // Counts below 1 have already returned, so in effect this caps the top: 1000 goes out as
        // 255.
        SZ_WriteByte(msg, SVVM_ParmClamped(prog, 2, 1, 255));
        break;
    case TE_PAYLOAD_BEAM: {
        VM_CheckArgc(prog, name, 3, 3);
        // The owner is looked up before the header is written, so the message has not been started
        // while the parameter is still being resolved.
        const int owner = PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0));
        SVVM_TE_Begin(code);
        SZ_WriteShort(msg, owner);
        SVVM_WriteVectorParm(prog, msg, 1);
        SVVM_WriteVectorParm(prog, msg, 2);
        break;
    }
    }
    // Reached only with a complete message in the broadcast; the refused spray above returns
    // without flushing.
    SV_FlushBroadcastMessages();
}

// Particle boxes: minimum, maximum, velocity, count 0..65535, colour;
// count < 1: nothing. False when nothing was written.
bool SVVM_TE_ParticleBox(prvm_prog_t *prog, const char *name, int code, int argc)
{
    // The caller gives the argument count because the cube takes two parameters more than rain and
    // snow.
    VM_CheckArgc(prog, name, argc, argc);
    if (VM_Parm(prog, 3)->f < 1)
        return false;
    SVVM_TE_Begin(code);
    for (int n = 0; n < 3; ++n)
        SVVM_WriteVectorParm(prog, &sv.broadcast, n);
    SZ_WriteShort(&sv.broadcast, SVVM_ParmClamped(prog, 3, 0, 65535));
    SZ_WriteByte(&sv.broadcast, SVVM_ParmInt(prog, 4));
    // Returns without flushing, since the cube still has to append its last two values; the flush
    // is the caller's duty after true.
    return true;
}

} // namespace

// This and the similar wrappers below merely pair a code with a payload kind; the pair must match
// what the client reads for that code.
void VM_SV_te_blood(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_blood", TE_BLOOD, TE_PAYLOAD_SPRAY);
}

void VM_SV_te_spark(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_spark", TE_SPARK, TE_PAYLOAD_SPRAY);
}

void VM_SV_te_gunshotquad(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_gunshotquad", TE_GUNSHOTQUAD, TE_PAYLOAD_POINT);
}

void VM_SV_te_spikequad(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_spikequad", TE_SPIKEQUAD, TE_PAYLOAD_POINT);
}

void VM_SV_te_superspikequad(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_superspikequad", TE_SUPERSPIKEQUAD, TE_PAYLOAD_POINT);
}

void VM_SV_te_explosionquad(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_explosionquad", TE_EXPLOSIONQUAD, TE_PAYLOAD_POINT);
}

void VM_SV_te_smallflash(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_smallflash", TE_SMALLFLASH, TE_PAYLOAD_POINT);
}

void VM_SV_te_gunshot(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_gunshot", TE_GUNSHOT, TE_PAYLOAD_POINT);
}

void VM_SV_te_spike(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_spike", TE_SPIKE, TE_PAYLOAD_POINT);
}

void VM_SV_te_superspike(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_superspike", TE_SUPERSPIKE, TE_PAYLOAD_POINT);
}

void VM_SV_te_explosion(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_explosion", TE_EXPLOSION, TE_PAYLOAD_POINT);
}

void VM_SV_te_tarexplosion(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_tarexplosion", TE_TAREXPLOSION, TE_PAYLOAD_POINT);
}

void VM_SV_te_wizspike(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_wizspike", TE_WIZSPIKE, TE_PAYLOAD_POINT);
}

void VM_SV_te_knightspike(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_knightspike", TE_KNIGHTSPIKE, TE_PAYLOAD_POINT);
}

void VM_SV_te_lavasplash(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_lavasplash", TE_LAVASPLASH, TE_PAYLOAD_POINT);
}

void VM_SV_te_teleport(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_teleport", TE_TELEPORT, TE_PAYLOAD_POINT);
}

void VM_SV_te_plasmaburn(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_plasmaburn", TE_PLASMABURN, TE_PAYLOAD_POINT);
}

// For the beam kinds parameter 0 is the owning entity and not a position, so the points are
// parameters 1 and 2.
void VM_SV_te_lightning1(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_lightning1", TE_LIGHTNING1, TE_PAYLOAD_BEAM);
}

void VM_SV_te_lightning2(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_lightning2", TE_LIGHTNING2, TE_PAYLOAD_BEAM);
}

void VM_SV_te_lightning3(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_lightning3", TE_LIGHTNING3, TE_PAYLOAD_BEAM);
}

void VM_SV_te_beam(prvm_prog_t *prog)
{
    SVVM_TE(prog, "VM_SV_te_beam", TE_BEAM, TE_PAYLOAD_BEAM);
}

// Has its own layout: two vectors, a single coordinate, then the count as a short, which allows
// 65535 where the spray kinds stop at 255.
void VM_SV_te_bloodshower(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_te_bloodshower", 4, 4);
    if (VM_Parm(prog, 3)->f < 1)
        return;
    SVVM_TE_Begin(TE_BLOODSHOWER);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 0);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 1);
    SZ_WriteCoord(&sv.broadcast, VM_Parm(prog, 2)->f, sv.protocol);
    SZ_WriteShort(&sv.broadcast, SVVM_ParmClamped(prog, 3, 0, 65535));
    SV_FlushBroadcastMessages();
}

void VM_SV_te_explosionrgb(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_te_explosionrgb", 2, 2);
    SVVM_TE_Begin(TE_EXPLOSIONRGB);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 0);
    // Colour parts run from 0 to 1: '1 0.5 0' is sent as 255, 127, 0, and anything outside that
    // range is clamped.
    SVVM_WriteClampedTriple(prog, &sv.broadcast, 1, 255, 0, 255);
    SV_FlushBroadcastMessages();
}

void VM_SV_te_particlecube(prvm_prog_t *prog)
{
    if (!SVVM_TE_ParticleBox(prog, "VM_SV_te_particlecube", TE_PARTICLECUBE, 7))
        return;
    // Sent as exactly 0 or 1. The parameter is truncated first, so 0.5 counts as 0.
    SZ_WriteByte(&sv.broadcast, SVVM_ParmInt(prog, 5) != 0);
    SZ_WriteCoord(&sv.broadcast, VM_Parm(prog, 6)->f, sv.protocol);
    SV_FlushBroadcastMessages();
}

void VM_SV_te_particlerain(prvm_prog_t *prog)
{
    // False means that nothing was written, so there is nothing to flush either.
    if (SVVM_TE_ParticleBox(prog, "VM_SV_te_particlerain", TE_PARTICLERAIN, 5))
        SV_FlushBroadcastMessages();
}

void VM_SV_te_particlesnow(prvm_prog_t *prog)
{
    if (SVVM_TE_ParticleBox(prog, "VM_SV_te_particlesnow", TE_PARTICLESNOW, 5))
        SV_FlushBroadcastMessages();
}

void VM_SV_te_customflash(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_te_customflash", 4, 4);
    const float radius = VM_Parm(prog, 1)->f, lifetime = VM_Parm(prog, 2)->f;
    // These are the smallest values the two bytes below can express; anything less would come out
    // negative before the clamp.
    if (radius < 8 || lifetime < 1.0f / 256)
        return;
    SVVM_TE_Begin(TE_CUSTOMFLASH);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 0);
    // Stored as steps of 8 units less one: radius 8 gives 0, 200 gives 24, and 2048 or more gives
    // 255.
    SZ_WriteByte(&sv.broadcast, std::clamp(VM_TruncateToInt(radius / 8 - 1), 0, 255));
    // The same scheme in steps of 1/256: a lifetime of 1/256 gives 0, and 1 or more gives 255.
    SZ_WriteByte(&sv.broadcast, std::clamp(VM_TruncateToInt(lifetime * 256 - 1), 0, 255));
    SVVM_WriteClampedTriple(prog, &sv.broadcast, 3, 255, 0, 255);
    SV_FlushBroadcastMessages();
}

void VM_SV_te_explosion2(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_te_explosion2", 3, 3);
    SVVM_TE_Begin(TE_EXPLOSION2);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 0);
    // Unlike the scaled colours above, these two parameters are whole byte values and are sent
    // without a clamp.
    SZ_WriteByte(&sv.broadcast, SVVM_ParmInt(prog, 1));
    SZ_WriteByte(&sv.broadcast, SVVM_ParmInt(prog, 2));
    SV_FlushBroadcastMessages();
}

void VM_SV_te_flamejet(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_te_flamejet", 3, 3);
    SVVM_TE_Begin(TE_FLAMEJET);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 0);
    SVVM_WriteVectorParm(prog, &sv.broadcast, 1);
    SZ_WriteByte(&sv.broadcast, SVVM_ParmInt(prog, 2));
    SV_FlushBroadcastMessages();
}
