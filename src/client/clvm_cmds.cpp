// clvm_cmds.cpp - client VM builtins: stats, model and effect numbers, the
// sound listener, console commands, server info keys and message reads.
#include "client/clvm_cmds.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "client/cl_collision.h"
#include "client/client.h"
#include "client/clvm_cmds_world.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "screen/cl_particles.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

namespace {

// The truncated stat index of parameter 0 when it lies in 0..last (NaN never
// does); otherwise the warning and -1.
int VM_CL_StatIndex(prvm_prog_t *prog, int last, const char *warning)
{
    // The NaN test needs the float, because the truncated integer no longer shows that it came
    // from one. Truncation also means 2.9 selects stat 2. The callers treat any negative result as
    // "already warned, stop", which works because no valid index is below 0.
    const float value = VM_Parm(prog, 0)->f;
    const int index = VM_TruncateToInt(value);
    if (std::isnan(value) || index < 0 || index > last) {
        VM_Warning(prog, "%s", warning);
        return -1;
    }
    return index;
}

// The palette colour of the optional fifth argument of the particle builtins.
int VM_CL_ParticleColor(prvm_prog_t *prog)
{
    // Parameter 4 is read only when the program passed it; a call with four arguments gets colour
    // 0.
    return prog->argc > 4 ? VM_TruncateToInt(VM_Parm(prog, 4)->f) : 0;
}

// A program the server sent could otherwise take these from the player.
constexpr const char *clvm_unmarkable_commands[] = {"quit", "disconnect"};

bool VM_CL_Unmarkable(const char *name)
{
    for (const char *command : clvm_unmarkable_commands)
        if (!std::strcmp(name, command))
            return true;
    return false;
}

// One float from the message by reader, each builtin named for its message.
template <float (*read)(msgbuffer_t *)>
void VM_CL_ReadNumber(prvm_prog_t *prog, const char *name)
{
    // The reader is a template argument, so each builtin is this same body with another
    // conversion. They all read from the shared cl_netmessage, so the program must ask for values
    // in the order and with the types they were written.
    VM_CheckArgc(prog, name, 0, 0);
    VM_ReturnFloat(prog, read(&cl_netmessage));
}

float VM_CL_ReadByteValue(msgbuffer_t *m) { return float(SZ_ReadByte(m)); }
float VM_CL_ReadCharValue(msgbuffer_t *m) { return float(SZ_ReadChar(m)); }
float VM_CL_ReadShortValue(msgbuffer_t *m) { return float(SZ_ReadShort(m)); }
// A float holds integers exactly only up to 16777216, so a larger long may be rounded: 16777217
// reaches the program as 16777216.
float VM_CL_ReadLongValue(msgbuffer_t *m) { return float(SZ_ReadLong(m)); }
float VM_CL_ReadFloatValue(msgbuffer_t *m) { return SZ_ReadFloat(m); }
// Coordinates and angles are decoded according to the connection's protocol, unlike the
// fixed-format readers above.
float VM_CL_ReadCoordValue(msgbuffer_t *m) { return SZ_ReadCoord(m, cls.protocol); }
float VM_CL_ReadAngleValue(msgbuffer_t *m) { return SZ_ReadAngle(m, cls.protocol); }

} // namespace

void VM_CL_getstatf(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getstatf", 1, 1);
    const int index = VM_CL_StatIndex(prog, MAX_CL_STATS - 1, "VM_CL_getstatf: index>=MAX_CL_STATS or index<0\n");
    if (index < 0)
        return;
    // The stat's 32 bits are reinterpreted, not converted: a stat holding 0x3F800000 returns 1.0
    // here, while VM_CL_getstati would return 1065353216 for it.
    VM_ReturnFloat(prog, std::bit_cast<float>(cl.stats[index]));
}

void VM_CL_getstati(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getstati", 1, 3);
    const int index = VM_CL_StatIndex(prog, MAX_CL_STATS - 1, "VM_CL_getstati: index>=MAX_CL_STATS or index<0\n");
    if (index < 0)
        return;
    // The argument count selects the form: one returns the whole signed stat, two a single bit,
    // three a field of bits given by its first bit and its width.
    const int stat = cl.stats[index];
    if (prog->argc == 1) {
        VM_ReturnFloat(prog, float(stat));
        return;
    }
    // Masking with 31 keeps the shifts below defined for every input: a first bit of 33 becomes 1,
    // and -1 becomes 31.
    const unsigned first = unsigned(VM_TruncateToInt(VM_Parm(prog, 1)->f)) & 31;
    // Working on an unsigned copy makes the right shifts fill with zeros, so a negative stat does
    // not smear its sign into the result.
    const auto bits = std::uint32_t(stat);
    if (prog->argc == 2) {
        VM_ReturnFloat(prog, float((bits >> first) & 1));
        return;
    }
    const int count = VM_TruncateToInt(VM_Parm(prog, 2)->f);
    // A width of 32 needs its own path, because the masking below would turn it into 0 and give an
    // empty mask. The whole signed stat is returned and the first bit plays no part.
    if (count == 32) {
        VM_ReturnFloat(prog, float(stat));
        return;
    }
    // With stat 0xABCD, first 4 and count 8, the mask is 0xFF shifted to 0xFF0, the masked bits
    // are 0xBC0, and the result is 0xBC, or 188. A field reaching past bit 31 is cut off there:
    // first 28 with count 8 yields just the top four bits.
    const std::uint32_t mask = ((1u << (unsigned(count) & 31)) - 1) << first;
    VM_ReturnFloat(prog, float((bits & mask) >> first));
}

void VM_CL_getstats(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getstats", 1, 1);
    // The last allowed index is MAX_CL_STATS - 4 because the loop below reads the stat at index
    // and the three after it.
    const int index = VM_CL_StatIndex(prog, MAX_CL_STATS - 4, "VM_CL_getstats: index>MAX_CL_STATS-4 or index<0\n");
    if (index < 0) {
        VM_Return(prog)->i = 0;
        return;
    }
    // Four stats of four little-endian bytes each carry up to 16 characters.
    char text[17] = {};
    // i / 4 picks the stat and i % 4 the byte within it, lowest first, so a stat of 0x44434241
    // gives "ABCD". The 17th byte is never written and stays zero, which terminates even a full 16
    // characters; an earlier zero byte ends the string sooner.
    for (int i = 0; i < 16; i++)
        text[i] = char((std::uint32_t(cl.stats[index + i / 4]) >> (8 * (i % 4))) & 0xFF);
    VM_ReturnString(prog, text);
}

void VM_CL_setmodelindex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setmodelindex", 2, 2);
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const int index = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    // Both fields are cleared before the index is looked at, so index 0 removes the model
    // silently, and an index with no model leaves the entity without one instead of keeping the
    // old one.
    PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = 0;
    if (!index)
        return;
    const model_t *model = CL_GetModelByIndex(index);
    if (!model) {
        VM_Warning(prog, "VM_CL_setmodelindex: null model\n");
        return;
    }
    CLVM_SetModel(prog, ent, model, index);
}

void VM_CL_modelnameforindex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_modelnameforindex", 1, 1);
    const model_t *model = CL_GetModelByIndex(VM_TruncateToInt(VM_Parm(prog, 0)->f));
    VM_Return(prog)->i = model ? PRVM_SetEngineString(prog, model->name) : 0;
}

void VM_CL_particleeffectnum(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_particleeffectnum", 1, 1);
    const int effect = CL_ParticleEffectIndexForName(VM_ParmString(prog, 0));
    // The lookup's 0 means no such effect and is turned into -1. The two particle builtins below
    // return quietly on a negative number, so a program can pass this result on without testing
    // it.
    VM_ReturnFloat(prog, effect ? float(effect) : -1.0f);
}

void VM_CL_trailparticles(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_trailparticles", 4, 5);
    const prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    const int effect = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    if (effect < 0)
        return;
    float start[3], end[3];
    VM_ParmVector(prog, 2, start);
    VM_ParmVector(prog, 3, end);
    float velocity[3];
    // The trail takes its velocity from the entity's own field, not from a parameter, and passes
    // it for both velocity arguments.
    const prvm_cell_t *v = PRVM_EdictField(prog, ent, PRVM_FIELD_velocity);
    for (int k = 0; k < 3; k++)
        velocity[k] = v[k].f;
    CL_ParticleTrail(effect, 1, start, end, velocity, velocity, nullptr, VM_CL_ParticleColor(prog), true, true,
                     nullptr, nullptr, 1);
}

void VM_CL_pointparticles(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_pointparticles", 4, 5);
    const int effect = VM_TruncateToInt(VM_Parm(prog, 0)->f);
    if (effect < 0)
        return;
    float origin[3], direction[3];
    VM_ParmVector(prog, 1, origin);
    VM_ParmVector(prog, 2, direction);
    // The effect call takes a box and a velocity range. Giving the same origin and the same
    // direction for both ends shrinks them to one point and one velocity.
    CL_ParticleEffect(effect, VM_Parm(prog, 3)->f, origin, origin, direction, direction, nullptr,
                      VM_CL_ParticleColor(prog), true, true);
}

void VM_CL_setlistener(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setlistener", 4, 4);
    float origin[3], forward[3], right[3], up[3];
    VM_ParmVector(prog, 0, origin);
    VM_ParmVector(prog, 1, forward);
    VM_ParmVector(prog, 2, right);
    VM_ParmVector(prog, 3, up);
    // The matrix is built from forward, left and up, while the program supplies right, so that
    // axis is negated: right (0, -1, 0) becomes left (0, 1, 0).
    const float left[3] = {-right[0], -right[1], -right[2]};
    Mat4_FromVectors(&cszh_listener_matrix, forward, left, up, origin);
    cszh_use_listener = 1;
}

void VM_CL_registercmd(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_registercmd", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    // The refusal comes before anything is allocated or registered, so a refused name leaves no
    // trace but the warning.
    if (VM_CL_Unmarkable(name)) {
        VM_Warning(prog, "VM_CL_registercmd: %s stays the engine's\n", name);
        return;
    }
    if (!Cmd_Exists(name)) {
        // The command keeps the name after the VM's string is gone.
        const std::size_t length = std::strlen(name) + 1;
        // Only a name not yet known is copied, so a program that registers the same command
        // repeatedly does not use more zone memory each time. The length includes the terminating
        // zero.
        char *copy = static_cast<char *>(Mem_Alloc(zone_pool, nullptr, length));
        std::memcpy(copy, name, length);
        name = copy;
    }
    Cmd_AddConsoleCommand(name, nullptr, "console command created by TolvaC");
}

void VM_CL_serverkey(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_serverkey", 1, 1);
    // Being static keeps 16 KB off the stack; the buffer is shared by all calls, and each one
    // overwrites the previous value.
    static char value[16384];
    InfoString_GetValue(cl.kj_serverinfo, VM_ParmString(prog, 0), value, sizeof(value));
    VM_ReturnString(prog, value);
}

void VM_CL_loadcubemap(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_loadcubemap", 1, 1);
    R_LoadCubemapFaces(VM_ParmString(prog, 0));
}

void VM_CL_ReadByte(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadByteValue>(prog, "VM_CL_ReadByte"); }
void VM_CL_ReadChar(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadCharValue>(prog, "VM_CL_ReadChar"); }
void VM_CL_ReadShort(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadShortValue>(prog, "VM_CL_ReadShort"); }
void VM_CL_ReadLong(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadLongValue>(prog, "VM_CL_ReadLong"); }
void VM_CL_ReadCoord(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadCoordValue>(prog, "VM_CL_ReadCoord"); }
void VM_CL_ReadAngle(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadAngleValue>(prog, "VM_CL_ReadAngle"); }
void VM_CL_ReadFloat(prvm_prog_t *prog) { VM_CL_ReadNumber<VM_CL_ReadFloatValue>(prog, "VM_CL_ReadFloat"); }

void VM_CL_ReadString(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_ReadString", 0, 0);
    // Static for the same reason as in VM_CL_serverkey: the 16 KB stay off the stack, and the next
    // string read replaces the contents.
    static char text[16384];
    VM_ReturnString(prog, SZ_ReadString(&cl_netmessage, text, sizeof(text)));
}
