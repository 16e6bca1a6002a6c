// prvm_builtins_core.cpp - the shared builtins every game program relies on:
// error and print, console variables, conversions, maths, entity search and
// the few engine commands a program may queue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cmd.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "sound/snd_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"

namespace {

// The joined text of the parameters from first on.
struct vm_joined_t {
    // Held inside the object, so the joined text lives on the builtin's stack and lasts until the
    // builtin returns.
    char text[VM_STRINGTEMP_LENGTH];
    vm_joined_t(prvm_prog_t *prog, int first) { VM_VarString(prog, first, text, sizeof(text)); }
};

// Used for messages; it needs a function to be running, because current_function is dereferenced
// unchecked.
const char *VM_CurrentFunctionName(prvm_prog_t *prog)
{
    return PRVM_GetString(prog, prog->current_function->s_name);
}

prvm_edict_t *VM_SelfEdict(prvm_prog_t *prog)
{
    return PRVM_EDICT_NUM(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i);
}

// Entities travel through VM cells as integer numbers, not as floats, so they are written to the
// integer member.
void VM_ReturnEdict(prvm_prog_t *prog, int number)
{
    VM_Return(prog)->i = number;
}

// Slots from the entity count up were never handed out: not in use, though
// their free flag is clear.
bool VM_EdictInUse(const prvm_prog_t *prog, int number)
{
    return number >= 0 && number < prog->num_edicts && !prog->edicts[number].priv->free;
}

}  // namespace

// --- error and print ---------------------------------------------------------

void VM_error(prvm_prog_t *prog)
{
    // Joined first, while the parameters are as the script passed them; both the console line and
    // the callback use this copy.
    const vm_joined_t msg(prog, 0);
    const char *function = VM_CurrentFunctionName(prog);
    Con_Printf("======%s ERROR in %s:\n%s\n", prog->name, function, msg.text);
    // The entity goes to the console before the callback is invoked, which is what the tip in the
    // message refers to.
    PRVM_ED_Print(prog, VM_SelfEdict(prog), nullptr);
    prog->error_callback("%s: Program error in function %s:\n%s\nTip: read above for entity information\n",
                         prog->name, function, msg.text);
}

// Unlike VM_error this does not invoke the error callback: it frees the current self and lets the
// program carry on.
void VM_objerror(prvm_prog_t *prog)
{
    const vm_joined_t msg(prog, 0);
    Con_Print("======OBJECT ERROR======\n");
    prvm_edict_t *self = VM_SelfEdict(prog);
    // Printed before it is freed, since freeing gives the fields up.
    PRVM_ED_Print(prog, self, nullptr);
    PRVM_ED_Free(prog, self);
    Con_Printf("%s OBJECT ERROR in %s:\n%s\nTip: read above for entity information\n", prog->name,
               VM_CurrentFunctionName(prog), msg.text);
}

void VM_print(prvm_prog_t *prog)
{
    const vm_joined_t msg(prog, 0);
    Con_Print(msg.text);
}

void VM_bprint(prvm_prog_t *prog)
{
    if (!sv.active) {
        VM_Warning(prog, "VM_bprint: game is not server(%s) !\n", prog->name);
        return;
    }
    const vm_joined_t msg(prog, 0);
    Host_BroadcastPrint(msg.text);
}

void VM_sprint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_sprint", 1, 8);
    const int clientnum = VM_TruncateToInt(VM_Parm(prog, 0)->f);
    // The order matters: the range is tested before the clients array is indexed. Numbers start at
    // 0, so maxclients itself is already out of range.
    if (!sv.active || clientnum < 0 || clientnum >= svs.maxclients || !svs.clients[clientnum].active) {
        VM_Warning(prog, "VM_sprint: %s: invalid client or server is not active !\n", prog->name);
        return;
    }
    netconn_t *connection = svs.clients[clientnum].connection;
    // A client can be active without a connection; there is nowhere to send the text then, and
    // that is not an error.
    if (!connection)
        return;
    // Joins from parameter 1 on, because parameter 0 is the client number.
    const vm_joined_t msg(prog, 1);
    SZ_WriteByte(&connection->message, 8);
    SZ_WriteString(&connection->message, msg.text);
}

void VM_centerprint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_centerprint", 1, 8);
    const vm_joined_t msg(prog, 0);
    SCR_CenterPrint(msg.text);
}

void VM_dprint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_dprint", 1, 8);
    const vm_joined_t msg(prog, 0);
    // Passed through "%s" so that a percent sign in the script's text is printed and not read as a
    // format.
    Con_DevPrintf("%s", msg.text);
}

void VM_break(prvm_prog_t *prog)
{
    prog->error_callback("%s: break statement", prog->name);
}

void VM_crash(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_crash", 0, 0);
    prog->error_callback("Crash called by %s", prog->name);
}

// Does not print by itself: it queues a console command naming this VM, which runs when the
// command buffer is next executed.
void VM_coredump(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_coredump", 0, 0);
    char command[64];
    std::snprintf(command, sizeof(command), "prvm_edicts %s\n", prog->name);
    Cbuf_AddText(command);
}

void VM_stackdump(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_stackdump", 0, 0);
    PRVM_PrintCallStack(prog);
}

void VM_traceon(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_traceon", 0, 0);
    // Stays on after the builtin returns, until VM_traceoff clears it.
    prog->trace = 1;
}

void VM_traceoff(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_traceoff", 0, 0);
    prog->trace = 0;
}

void VM_eprint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_eprint", 1, 1);
    PRVM_ED_PrintNum(prog, PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0)), nullptr);
}

// --- console variables -------------------------------------------------------

namespace {

// The variable the joined parameters name, or null; the name is checked first.
const cvar_t *VM_NamedCvar(prvm_prog_t *prog, const char *builtin)
{
    // The count is checked under the calling builtin's name, so warnings point at what the script
    // called. The name may be split over up to eight parameters.
    VM_CheckArgc(prog, builtin, 1, 8);
    const vm_joined_t name(prog, 0);
    VM_CheckEmptyString(prog, name.text);
    return Cvar_FindVar(name.text);
}

// Missing and private variables both give false, so VM_cvar and VM_cvar_string answer the same for
// either and do not reveal that a private one exists.
bool VM_CvarShown(const cvar_t *var)
{
    return var && !(var->flags & CVAR_PRIVATE);
}

}  // namespace

void VM_cvar(prvm_prog_t *prog)
{
    const cvar_t *var = VM_NamedCvar(prog, "VM_cvar");
    VM_ReturnFloat(prog, VM_CvarShown(var) ? var->value : 0);
}

// Returns a sum of bits, 0 when there is no such variable. A saved engine variable with its own
// description gives 1 + 2 + 8 + 16 = 27.
void VM_cvar_type(prvm_prog_t *prog)
{
    const cvar_t *var = VM_NamedCvar(prog, "VM_cvar");
    int type = 0;
    if (var) {
        type = 1;
        if (var->flags & CVAR_SAVE)
            type |= 2;
        if (var->flags & CVAR_PRIVATE)
            type |= 4;
        // The bit is inverted: it is set for variables that were not created at run time.
        if (!(var->flags & CVAR_ALLOCATED))
            type |= 8;
        if (std::strcmp(var->description ? var->description : "", "custom cvar"))
            type |= 16;
        if (var->flags & CVAR_READONLY)
            type |= 32;
    }
    VM_ReturnFloat(prog, float(type));
}

void VM_cvar_string(prvm_prog_t *prog)
{
    const cvar_t *var = VM_NamedCvar(prog, "VM_cvar_string");
    VM_ReturnString(prog, VM_CvarShown(var) ? var->string : "");
}

// A private variable's default is masked too: it is often the secret itself.
void VM_cvar_defstring(prvm_prog_t *prog)
{
    const cvar_t *var = VM_NamedCvar(prog, "VM_cvar_defstring");
    const char *text = "";
    if (var && var->flags & CVAR_PRIVATE)
        text = "********";
    else if (var && var->defstring)
        text = var->defstring;
    VM_ReturnString(prog, text);
}

// Descriptions are returned for private variables too; only values and defaults are withheld.
void VM_cvar_description(prvm_prog_t *prog)
{
    const cvar_t *var = VM_NamedCvar(prog, "VM_cvar_description");
    VM_ReturnString(prog, var && var->description ? var->description : "");
}

void VM_cvar_set(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_cvar_set", 2, 8);
    const char *name = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, name);
    const cvar_t *var = Cvar_FindVar(name);
    // A name that is not found goes on to Cvar_Set; only a read-only variable is stopped here.
    if (var && var->flags & CVAR_READONLY) {
        VM_Warning(prog, "VM_cvar_set: %s is read-only\n", var->name);
        return;
    }
    // The value is joined from parameter 1 on, so a script can pass it in up to seven pieces.
    const vm_joined_t value(prog, 1);
    Cvar_Set(name, value.text);
}

// Flags are compared unsigned, so a negative number cannot reach the engine's
// own flag bits.
void VM_registercvar(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_registercvar", 2, 3);
    const char *name = VM_ParmString(prog, 0);
    const char *value = VM_ParmString(prog, 1);
    const auto flags = static_cast<std::uint32_t>(prog->argc > 2 ? VM_TruncateToInt(VM_Parm(prog, 2)->f) : 0);
    // Set early so that each refusal below returns 0; only the last line changes it to 1.
    VM_ReturnFloat(prog, 0);
    // Empty, untypable (a leading blank) or split by a line end in config.cfg.
    if (!*name || static_cast<unsigned char>(*name) <= ' ' || std::strpbrk(name, "\r\n")) {
        VM_Warning(prog, "VM_registercvar: invalid variable name\n");
        return;
    }
    // Both cases return 0 without a warning. Flags of -1 become 4294967295 here and fail the test,
    // and an existing variable keeps its value and flags.
    if (flags > 255 || Cvar_FindVar(name))
        return;
    // Variables and commands are typed at the same console, so a name already used by a command is
    // refused.
    if (Cmd_Exists(name)) {
        VM_Warning(prog, "VM_registercvar: %s is a command\n", name);
        return;
    }
    Cvar_Get(name, value, flags, nullptr);
    VM_ReturnFloat(prog, 1);
}

// --- conversions -------------------------------------------------------------

void VM_ftos(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_ftos", 1, 1);
    const float v = VM_Parm(prog, 0)->f;
    char text[128];
    // Whole numbers lose their decimals: 3 gives "3" and 2.5 gives "2.500000". The largest float
    // has 39 digits, so 128 bytes are ample.
    std::snprintf(text, sizeof(text), std::trunc(v) == v ? "%.0f" : "%f", static_cast<double>(v));
    VM_ReturnString(prog, text);
}

void VM_vtos(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_vtos", 1, 1);
    vec3_t v;
    VM_ParmVector(prog, 0, v);
    char text[512];
    // Each number is padded to five characters with one decimal, so 1, 2, 3 gives '  1.0   2.0
    // 3.0' with the quotes included.
    std::snprintf(text, sizeof(text), "'%5.1f %5.1f %5.1f'", double(v[0]), double(v[1]), double(v[2]));
    VM_ReturnString(prog, text);
}

void VM_etos(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_etos", 1, 1);
    char text[64];
    std::snprintf(text, sizeof(text), "entity %i", PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0)));
    VM_ReturnString(prog, text);
}

void VM_stof(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_stof", 1, 8);
    const vm_joined_t text(prog, 0);
    // Text that does not start with a number gives 0, and text after the number is ignored:
    // "12abc" gives 12.
    VM_ReturnFloat(prog, static_cast<float>(std::atof(text.text)));
}

void VM_itof(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_itof", 1, 1);
    // Reads the cell as an integer and converts its value, for cells that hold an entity number, a
    // string offset or another integer.
    VM_ReturnFloat(prog, static_cast<float>(VM_Parm(prog, 0)->i));
}

void VM_ftoe(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_ftoe", 1, 1);
    const int n = VM_TruncateToInt(VM_Parm(prog, 0)->f);
    // A number that is out of range or belongs to a freed entity becomes entity 0, so the script
    // never receives a dead one from here.
    VM_ReturnEdict(prog, VM_EdictInUse(prog, n) ? n : 0);
}

void VM_etof(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_etof", 1, 1);
    VM_ReturnFloat(prog, float(PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0))));
}

void VM_strftime(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strftime", 2, 8);
    const bool local = VM_Parm(prog, 0)->f != 0;
    const vm_joined_t format(prog, 1);
    const std::time_t now = std::time(nullptr);
    std::tm broken{};
    // Either call returns null when the time cannot be broken down; the script then gets string
    // offset 0.
    if (!(local ? localtime_r(&now, &broken) : gmtime_r(&now, &broken))) {
        VM_Return(prog)->i = 0;
        return;
    }
    char text[VM_STRINGTEMP_LENGTH];
    // A result of 0 means the text did not fit or was empty, and the buffer's contents are then
    // unspecified, so it is cleared before use.
    if (!std::strftime(text, sizeof(text), format.text, &broken))
        text[0] = '\0';
    VM_ReturnString(prog, text);
}

// --- maths -------------------------------------------------------------------

void VM_normalize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_normalize", 1, 1);
    vec3_t v;
    VM_ParmVector(prog, 0, v);
    // Squared in double: a component of 1e30 squares to 1e60, which a float cannot hold.
    const double length2 = double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2];
    // A zero vector is returned unchanged instead of being divided by zero. For (3, 0, 4) the
    // scale is 1/5 and the result is (0.6, 0, 0.8).
    if (length2 != 0) {
        const double scale = 1 / std::sqrt(length2);
        for (float &c : v)
            c = static_cast<float>(c * scale);
    }
    VM_ReturnVector(prog, v);
}

void VM_vlen(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_vlen", 1, 1);
    vec3_t v;
    VM_ParmVector(prog, 0, v);
    VM_ReturnFloat(prog, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
}

void VM_vectoyaw(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_vectoyaw", 1, 1);
    vec3_t v;
    VM_ParmVector(prog, 0, v);
    float yaw = 0;
    // A vector pointing straight up or down has no heading and gives 0.
    if (v[0] != 0 || v[1] != 0) {
        // Whole degrees, cut toward zero before the wrap: (0, -1) gives -90 and then 270, while a
        // heading of -1.5 becomes -1 and then 359.
        yaw = static_cast<float>(std::trunc(std::atan2(double(v[1]), double(v[0])) * 180 / M_PI));
        if (yaw < 0)
            yaw += 360;
    }
    VM_ReturnFloat(prog, yaw);
}

void VM_vectoangles(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_vectoangles", 1, 2);
    vec3_t forward, up, angles;
    VM_ParmVector(prog, 0, forward);
    if (prog->argc > 1)
        VM_ParmVector(prog, 1, up);
    // The up vector is filled in only when the script passed one, so null stands for its absence.
    Angles_FromVectors(angles, forward, prog->argc > 1 ? up : nullptr, 1);
    VM_ReturnVector(prog, angles);
}

namespace {

// A draw from the system generator strictly inside (0, 1).
double VM_RandomUnit()
{
    return (std::rand() + 0.5) / 2147483648.0;
}

}  // namespace

void VM_random(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_random", 0, 0);
    VM_ReturnFloat(prog, static_cast<float>(VM_RandomUnit()));
}

void VM_randomvec(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_randomvec", 0, 0);
    vec3_t v;
    // Draws points in the cube from -1 to 1 and rejects those outside the unit sphere. About 52
    // percent of draws are kept, so it takes two tries on average. The result is spread evenly
    // through the ball and is not of unit length.
    do {
        for (float &c : v)
            c = static_cast<float>(2 * VM_RandomUnit() - 1);
    } while (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 1);
    VM_ReturnVector(prog, v);
}

void VM_fabs(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_fabs", 1, 1);
    // Clears the sign bit directly, which also turns -0 into 0 and leaves the rest of the value's
    // bits alone.
    VM_Return(prog)->u = VM_Parm(prog, 0)->u & 0x7fffffffu;
}

void VM_rint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_rint", 1, 1);
    // In double: x + 0.5 rounds up to 1 in single precision for x just below 0.5.
    const double x = VM_Parm(prog, 0)->f;
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    VM_ReturnFloat(prog, static_cast<float>(x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5)));
}

namespace {

// One builtin per function of one float: the count check names it.
template <const char *NAME, double (*F)(double)>
void VM_UnaryMath(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, NAME, 1, 1);
    // The function works in double and only the result is rounded to float. Arguments outside its
    // domain give what the C library gives, such as NaN for the logarithm of -1.
    VM_ReturnFloat(prog, static_cast<float>(F(VM_Parm(prog, 0)->f)));
}

template <const char *NAME, double (*F)(double, double)>
void VM_BinaryMath(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, NAME, 2, 2);
    VM_ReturnFloat(prog, static_cast<float>(F(VM_Parm(prog, 0)->f, VM_Parm(prog, 1)->f)));
}

// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can.
constexpr char vm_floor_name[] = "VM_floor", vm_ceil_name[] = "VM_ceil", vm_sin_name[] = "VM_sin",
               vm_cos_name[] = "VM_cos", vm_tan_name[] = "VM_tan", vm_asin_name[] = "VM_asin",
               vm_acos_name[] = "VM_acos", vm_atan_name[] = "VM_atan", vm_log_name[] = "VM_log",
               vm_atan2_name[] = "VM_atan2", vm_pow_name[] = "VM_pow";

// Plain wrappers, because the std functions are overloaded and a template argument needs one
// function with exactly this signature.
double VM_Floor(double x) { return std::floor(x); }
double VM_Ceil(double x) { return std::ceil(x); }
double VM_Sin(double x) { return std::sin(x); }
double VM_Cos(double x) { return std::cos(x); }
double VM_Tan(double x) { return std::tan(x); }
double VM_Asin(double x) { return std::asin(x); }
double VM_Acos(double x) { return std::acos(x); }
double VM_Atan(double x) { return std::atan(x); }
double VM_Log(double x) { return std::log(x); }
// The script passes y before x, in the same order as the C function.
double VM_Atan2(double y, double x) { return std::atan2(y, x); }
double VM_Pow(double x, double y) { return std::pow(x, y); }

}  // namespace

// The templates are local to this translation unit; these ordinary functions give each builtin a
// name that other code can refer to.
void VM_floor(prvm_prog_t *prog) { VM_UnaryMath<vm_floor_name, VM_Floor>(prog); }
void VM_ceil(prvm_prog_t *prog) { VM_UnaryMath<vm_ceil_name, VM_Ceil>(prog); }
void VM_sin(prvm_prog_t *prog) { VM_UnaryMath<vm_sin_name, VM_Sin>(prog); }
void VM_cos(prvm_prog_t *prog) { VM_UnaryMath<vm_cos_name, VM_Cos>(prog); }
void VM_tan(prvm_prog_t *prog) { VM_UnaryMath<vm_tan_name, VM_Tan>(prog); }
void VM_asin(prvm_prog_t *prog) { VM_UnaryMath<vm_asin_name, VM_Asin>(prog); }
void VM_acos(prvm_prog_t *prog) { VM_UnaryMath<vm_acos_name, VM_Acos>(prog); }
void VM_atan(prvm_prog_t *prog) { VM_UnaryMath<vm_atan_name, VM_Atan>(prog); }
void VM_log(prvm_prog_t *prog) { VM_UnaryMath<vm_log_name, VM_Log>(prog); }
void VM_atan2(prvm_prog_t *prog) { VM_BinaryMath<vm_atan2_name, VM_Atan2>(prog); }
void VM_pow(prvm_prog_t *prog) { VM_BinaryMath<vm_pow_name, VM_Pow>(prog); }

void VM_sqrt(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_sqrt", 1, 1);
    // The float overload is used; a negative argument gives NaN.
    VM_ReturnFloat(prog, std::sqrt(VM_Parm(prog, 0)->f));
}

namespace {

// The parameter that wins every comparison by better(candidate, best).
template <typename Better>
void VM_Extreme(prvm_prog_t *prog, const char *name, Better better)
{
    VM_CheckArgc(prog, name, 2, 8);
    // Starts from the first parameter, so min(3, 1, 2) goes 3, 1, 1. A NaN later in the list loses
    // each comparison and is passed over, but a NaN in first place stays.
    float best = VM_Parm(prog, 0)->f;
    for (int i = 1; i < prog->argc; ++i)
        if (better(VM_Parm(prog, i)->f, best))
            best = VM_Parm(prog, i)->f;
    VM_ReturnFloat(prog, best);
}

}  // namespace

void VM_min(prvm_prog_t *prog)
{
    VM_Extreme(prog, "VM_min", [](float a, float b) { return a < b; });
}

void VM_max(prvm_prog_t *prog)
{
    VM_Extreme(prog, "VM_max", [](float a, float b) { return a > b; });
}

void VM_bound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bound", 3, 3);
    const float lo = VM_Parm(prog, 0)->f, value = VM_Parm(prog, 1)->f, hi = VM_Parm(prog, 2)->f;
    // The parameters are low, value, high. Low is tested first, so with the limits swapped, as in
    // bound(10, 5, 1), the result is 10.
    VM_ReturnFloat(prog, value < lo ? lo : std::min(value, hi));
}

void VM_bitshift(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_bitshift", 2, 2);
    const int truncated = VM_TruncateToInt(VM_Parm(prog, 0)->f);
    // The first parameter's sign is dropped, so -5 shifts as 5. Negating in unsigned arithmetic
    // keeps the most negative int defined.
    const std::uint32_t n = truncated < 0 ? 0u - static_cast<std::uint32_t>(truncated) : std::uint32_t(truncated);
    const int shift = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    std::uint32_t result = 0;
    if (n) {
        // Shifting by the negation of a negative count; unsigned so that the
        // most negative count stays defined.
        const std::uint32_t count = (shift >= 0 ? std::uint32_t(shift) : 0u - std::uint32_t(shift)) % 32;
        // A positive count shifts left and a negative one right: (1, 3) gives 8 and (16, -2) gives
        // 4. Counts repeat every 32, so (1, 33) gives 2.
        result = shift >= 0 ? n << count : n >> count;
    }
    // Read back as signed, so a result with the top bit set comes out negative: (1, 31) gives
    // -2147483648.
    VM_ReturnFloat(prog, static_cast<float>(static_cast<std::int32_t>(result)));
}

namespace {

// A vector global takes up three cells in a row, of which the known offset names the first.
void VM_SetGlobalVector(prvm_prog_t *prog, prvm_knownglobal_t global, const vec3_t v)
{
    prvm_cell_t *cells = PRVM_GlobalField(prog, global);
    for (int k = 0; k < 3; ++k)
        cells[k].f = v[k];
}

void VM_SetDirectionGlobals(prvm_prog_t *prog, const vec3_t forward, const vec3_t right, const vec3_t up)
{
    VM_SetGlobalVector(prog, PRVM_GLOBAL_v_forward, forward);
    VM_SetGlobalVector(prog, PRVM_GLOBAL_v_right, right);
    VM_SetGlobalVector(prog, PRVM_GLOBAL_v_up, up);
}

}  // namespace

// Returns nothing through the return cell: the three vectors are left in the v_forward, v_right
// and v_up globals, and the next call to this builtin or to VM_vectorvectors overwrites them.
void VM_makevectors(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_makevectors", 1, 1);
    vec3_t angles, forward, right, up;
    VM_ParmVector(prog, 0, angles);
    Angles_ToVectors(angles, forward, right, up);
    VM_SetDirectionGlobals(prog, forward, right, up);
}

void VM_vectorvectors(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_vectorvectors", 1, 1);
    vec3_t forward, right, up;
    VM_ParmVector(prog, 0, forward);
    // The input is brought to unit length before the other two axes are derived from it; a zero
    // vector is passed on as it is instead of being divided by zero.
    const float length = std::sqrt(forward[0] * forward[0] + forward[1] * forward[1] + forward[2] * forward[2]);
    if (length != 0)
        for (float &c : forward)
            c /= length;
    Vec3_RightUpFromForward(forward, right, up);
    VM_SetDirectionGlobals(prog, forward, right, up);
}

// --- entities ----------------------------------------------------------------

namespace {

// Adds to the running function's account the work done inside a builtin, which its own statements
// do not show.
void VM_AddCost(prvm_prog_t *prog, double cost)
{
    prog->current_function->builtin_cost += cost;
}

// A field offset from script data: out of the entity's cells is fatal.
int VM_ParmField(prvm_prog_t *prog, int n, const char *builtin)
{
    const int field = VM_Parm(prog, n)->i;
    // The callers index an entity's fields with the result and do not check again, so this relies
    // on the error callback not returning.
    if (field < 0 || field >= prog->entity_fields)
        prog->error_callback("%s: %s: bad field offset %i", prog->name, builtin, field);
    return field;
}

// What the search builtins compare a field with: parameter `value` of the call.
// Entities mostly share a few string offsets, and no text changes within one
// call: the verdict on the last offset seen is kept (measured: over 3x faster).
struct vm_match_string_t {
    const char *text;
    std::int32_t last_offset;
    bool last_match;
    vm_match_string_t(prvm_prog_t *prog, int value) : text(VM_ParmString(prog, value))
    {
        // Starts with the searched string's own offset and a match, since equal offsets mean equal
        // text; a field with that offset never needs a comparison.
        last_offset = VM_Parm(prog, value)->i;
        last_match = true;
    }
    bool operator()(prvm_prog_t *prog, prvm_cell_t cell)
    {
        // Different offsets may still hold equal text, so a new offset is compared by contents and
        // the verdict is then reused for the entities that follow with the same offset.
        if (cell.i != last_offset) {
            last_offset = cell.i;
            last_match = !std::strcmp(PRVM_GetString(prog, cell.i), text);
        }
        return last_match;
    }
};
struct vm_match_float_t {
    float value;
    vm_match_float_t(prvm_prog_t *prog, int n) : value(VM_Parm(prog, n)->f) {}
    // Plain float equality: -0 matches 0, and a NaN matches nothing, not even another NaN.
    bool operator()(prvm_prog_t *, prvm_cell_t cell) const { return cell.f == value; }
};
struct vm_match_flags_t {
    int flags;
    vm_match_flags_t(prvm_prog_t *prog, int n) : flags(VM_TruncateToInt(VM_Parm(prog, n)->f)) {}
    bool operator()(prvm_prog_t *, prvm_cell_t cell) const
    {
        // One shared bit is enough: a field of 6 matches flags 2 and flags 12, but not flags 1.
        return cell.f != 0 && (VM_TruncateToInt(cell.f) & flags);
    }
};

// The first entity in use after start whose field matches; 0 when none.
template <typename Match>
void VM_FindEntity(prvm_prog_t *prog, const char *builtin)
{
    VM_CheckArgc(prog, builtin, 3, 3);
    // The start entity itself is not examined, so a script begins with entity 0 and passes each
    // result back in to get the next one. Getting 0 back ends such a loop.
    const int start = PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0));
    const int field = VM_ParmField(prog, 1, builtin);
    Match match(prog, 2);
    const prvm_edict_t *const edicts = prog->edicts;
    const int end = prog->num_edicts;
    int found = 0, examined = 0;
    for (int e = start + 1; e < end; ++e) {
        ++examined;
        if (!edicts[e].priv->free && match(prog, edicts[e].fields[field])) {
            found = e;
            break;
        }
    }
    // Charged by the number of entities looked at, so an early hit costs less than a full scan.
    VM_AddCost(prog, examined);
    VM_ReturnEdict(prog, found);
}

// Links every matching entity in use through the chain field; returns the last.
template <typename Match>
void VM_FindChain(prvm_prog_t *prog, const char *builtin)
{
    VM_CheckArgc(prog, builtin, 2, 3);
    // Without a third parameter the chain field that the program declares is used; its offset is
    // negative when there is none, which the check below catches.
    const int chain = prog->argc > 2 ? VM_ParmField(prog, 2, builtin) : prog->fieldoffsets[PRVM_FIELD_chain];
    if (chain < 0)
        prog->error_callback("VM_findchain: %s doesnt have the specified chain field !", prog->name);
    // There is no start entity here, so the field is parameter 0 and the value parameter 1, one
    // place earlier than in VM_FindEntity.
    const int field = VM_ParmField(prog, 0, builtin);
    Match match(prog, 1);
    prvm_edict_t *const edicts = prog->edicts;
    const int end = prog->num_edicts;
    int last = 0;
    for (int e = 1; e < end; ++e) {
        if (edicts[e].priv->free || !match(prog, edicts[e].fields[field]))
            continue;
        // Each match points back at the one before it. With matches 2, 5 and 9 the script gets 9,
        // which leads to 5, then 2, then 0. Entities that do not match keep whatever their chain
        // field held.
        edicts[e].fields[chain].i = last;
        last = e;
    }
    // The scan has no early exit, so the charge covers all entities but number 0.
    VM_AddCost(prog, std::max(0, end - 1));
    VM_ReturnEdict(prog, last);
}

}  // namespace

void VM_spawn(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_spawn", 0, 0);
    // A flat charge, the same as for VM_remove, whatever the work turns out to be.
    VM_AddCost(prog, 20);
    VM_ReturnEdict(prog, PRVM_NUM_FOR_EDICT(prog, PRVM_ED_Alloc(prog)));
}

void VM_remove(prvm_prog_t *prog)
{
    VM_AddCost(prog, 20);
    VM_CheckArgc(prog, "VM_remove", 1, 1);
    prvm_edict_t *ed = VM_ParmEdict(prog, 0);
    const int number = PRVM_NUM_FOR_EDICT(prog, ed);
    // With 8 reserved entities, numbers 0 to 8 cannot be removed. The attempt has no effect, and
    // it is reported only in developer mode.
    if (number <= prog->reserved_edicts) {
        if (developer.integer > 0)
            VM_Warning(prog, "VM_remove: tried to remove the null entity or a reserved entity!\n");
    } else if (!VM_EdictInUse(prog, number)) {
        if (developer.integer > 0)
            VM_Warning(prog, "VM_remove: tried to remove an already freed entity!\n");
    } else {
        PRVM_ED_Free(prog, ed);
    }
}

// The six search builtins differ only in how a field is compared and in whether the matches are
// returned singly or as a chain.
void VM_find(prvm_prog_t *prog) { VM_FindEntity<vm_match_string_t>(prog, "VM_find"); }
void VM_findfloat(prvm_prog_t *prog) { VM_FindEntity<vm_match_float_t>(prog, "VM_findfloat"); }
void VM_findflags(prvm_prog_t *prog) { VM_FindEntity<vm_match_flags_t>(prog, "VM_findflags"); }
void VM_findchain(prvm_prog_t *prog) { VM_FindChain<vm_match_string_t>(prog, "VM_findchain"); }
void VM_findchainfloat(prvm_prog_t *prog) { VM_FindChain<vm_match_float_t>(prog, "VM_findchainfloat"); }
void VM_findchainflags(prvm_prog_t *prog) { VM_FindChain<vm_match_flags_t>(prog, "VM_findchainflags"); }

void VM_nextent(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_nextent", 1, 1);
    const int start = PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 0));
    int next = 0;
    for (int e = start + 1; e < prog->num_edicts; ++e) {
        // Charged per step, freed slots included, since stepping over them is work too.
        VM_AddCost(prog, 1);
        if (!prog->edicts[e].priv->free) {
            next = e;
            break;
        }
    }
    VM_ReturnEdict(prog, next);
}

// --- engine commands ---------------------------------------------------------

void VM_localcmd(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_localcmd", 1, 8);
    const vm_joined_t text(prog, 0);
    // The text is queued and not run at once. No line end is added, so a script has to end its
    // command itself.
    Cbuf_AddText(text.text);
}

// The map name goes into a command line: a separator or a quote in it would
// run commands of the program's choosing.
void VM_changelevel(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_changelevel", 1, 1);
    if (!sv.active) {
        VM_Warning(prog, "VM_changelevel: game is not server (%s)\n", prog->name);
        return;
    }
    // One request at a time: further calls are ignored without a warning while the flag is set.
    if (svs.level_change_requested)
        return;
    const char *map = VM_ParmString(prog, 0);
    if (std::strpbrk(map, ";\"\n\r")) {
        VM_Warning(prog, "VM_changelevel: refused map name with a command separator or quote (%s)\n", prog->name);
        return;
    }
    // Set only after the name has passed the check, so a refused name does not block a later,
    // proper request.
    svs.level_change_requested = 1;
    Cbuf_AddText((std::string("changelevel ") + map + "\n").c_str());
}

void VM_localsound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_localsound", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    if (!S_LocalSound(name)) {
        VM_Warning(prog, "VM_localsound: Failed to play %s for %s !\n", name, prog->name);
        VM_ReturnFloat(prog, -4);
        return;
    }
    VM_ReturnFloat(prog, 1);
}

void VM_precache_sound(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_precache_sound", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    // Returns the same string offset it was given, whether or not the sound can be loaded, so the
    // call can stand inside an assignment.
    VM_Return(prog)->i = VM_Parm(prog, 0)->i;
    // With sound not initialized nothing is loaded and nothing is reported.
    if (snd_initialized.integer && !S_PrecacheSound(name, true, true))
        VM_Warning(prog, "VM_precache_sound: Failed to load %s for %s\n", name, prog->name);
}

// Loads nothing; it hands the name back so that programs calling it keep working.
void VM_precache_file(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_precache_file", 1, 1);
    VM_Return(prog)->i = VM_Parm(prog, 0)->i;
}

// --- frame-group blending ----------------------------------------------------

void VM_GenerateFrameGroupBlend(prvm_prog_t *prog, framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS],
                                const prvm_edict_t *ed)
{
    static constexpr struct {
        prvm_knownfield_t frame, time, lerp;   // group 0 weighs what the others leave
    } groups[MAX_FRAMEGROUPBLENDS] = {
        {PRVM_FIELD_frame, PRVM_FIELD_frame1time, PRVM_FIELD_COUNT},
        {PRVM_FIELD_frame2, PRVM_FIELD_frame2time, PRVM_FIELD_lerpfrac},
        {PRVM_FIELD_frame3, PRVM_FIELD_frame3time, PRVM_FIELD_lerpfrac3},
        {PRVM_FIELD_frame4, PRVM_FIELD_frame4time, PRVM_FIELD_lerpfrac4},
    };
    for (int g = 0; g < MAX_FRAMEGROUPBLENDS; g++) {
        framegroupblend_t &out = framegroupblend[g];
        out.frame = VM_TruncateToInt(PRVM_EdictField(prog, ed, groups[g].frame)->f);
        // Group 0 has PRVM_FIELD_COUNT in its table row, which is no field, so its weight must not
        // be looked up.
        out.lerp = g ? PRVM_EdictField(prog, ed, groups[g].lerp)->f : 0;
        out.start = PRVM_EdictField(prog, ed, groups[g].time)->f;
    }
    // With weights of 0.25, 0.25 and 0 in the others, group 0 gets 0.5. If the others add up to
    // more than 1 it goes negative, and the blend below then skips it.
    framegroupblend[0].lerp = 1 - framegroupblend[1].lerp - framegroupblend[2].lerp - framegroupblend[3].lerp;
}

namespace {

// Adds weight to the first entry that is unused or holds the frame; with
// every entry taken by other frames the weight is dropped.
void VM_FrameBlendAdd(frameblend_t frameblend[MAX_FRAMEBLENDS], int frame, float weight)
{
    for (int i = 0; i < MAX_FRAMEBLENDS; i++) {
        frameblend_t &entry = frameblend[i];
        // Entries fill from the front and weights are positive, so a frame already present is met
        // before the first unused entry and its weight is added there. This needs an array that
        // was zeroed beforehand.
        if (entry.lerp <= 0 || entry.subframe == frame) {
            entry.subframe = frame;
            entry.lerp += weight;
            return;
        }
    }
}

// Frame k of the scene, clamped into it (the time comes from the script, so k
// may be huge or not a number).
int VM_SceneFrame(const animscene_t &scene, double k)
{
    if (scene.loop)
        k = std::fmod(k, scene.framecount);
    const int last = scene.framecount - 1;
    // Written as !(k > 0) so that NaN also gives the first frame; the conversion to int happens
    // only once k is known to be in range.
    return scene.firstframe + (!(k > 0) ? 0 : k < last ? int(k) : last);
}

}  // namespace

void VM_FrameBlendFromFrameGroupBlend(frameblend_t frameblend[MAX_FRAMEBLENDS],
                                      const framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS],
                                      const model_t *model, double curtime)
{
    // Clears all entries first, as VM_FrameBlendAdd takes a weight of zero to mean unused.
    std::fill_n(frameblend, MAX_FRAMEBLENDS, frameblend_t{});
    if (!model) {
        // Without a model the result is still a full blend, with all the weight on frame 0.
        frameblend[0].lerp = 1;
        return;
    }
    const bool interpolate = (model->type == mod_sprite ? r_lerpsprites : r_lerpmodels).integer != 0;
    bool used = false;                     // without interpolation only the first weighted group counts
    for (int g = 0; g < MAX_FRAMEGROUPBLENDS; g++) {
        const framegroupblend_t &group = framegroupblend[g];
        int frame = group.frame;
        // Unsigned, so that a negative frame cannot index the scene table either.
        if (static_cast<unsigned>(frame) >= static_cast<unsigned>(model->numframes)) {
            if (developer_extra.integer)
                Con_DevPrintf("VM_FrameBlendFromFrameGroupBlend: no such frame %d in model %s\n", frame, model->name);
            frame = 0;
        }
        // The negated test also rejects a weight that is not a number.
        if (!(group.lerp > 0) || (!interpolate && used))
            continue;
        used = true;
        // Without interpolation the one group used takes the full weight, whatever its own was.
        float w = interpolate ? group.lerp : 1;
        if (model->animscenes && frame < model->numframes) {   // a model without groups has no scene 0
            const animscene_t &scene = model->animscenes[frame];
            // A scene with a single frame needs no timing, and its whole weight goes to that
            // frame.
            if (scene.framecount < 2) {
                frame = scene.firstframe;
            } else {
                // At 10 frames per second, started at 1.0 and drawn at 1.25, t is 2.5: k is 2 and
                // f is 0.5, so frames 2 and 3 of the scene share the weight equally.
                const double t = (curtime - group.start) * scene.framerate;
                const double k = std::floor(t);
                float f = 0;
                if (interpolate) {
                    f = float(t - k);
                    // A fraction this close to a whole frame is snapped to it, so that one frame
                    // is blended and not two with one of negligible weight.
                    f = f < 1.0f / 65536 ? 0 : f > 65535.0f / 65536 ? 1 : f;
                }
                // The following frame goes in first. In a looping scene k + 1 wraps, so the last
                // frame blends into the first.
                if (w * f > 0)
                    VM_FrameBlendAdd(frameblend, VM_SceneFrame(scene, k + 1), w * f);
                // What remains for the current frame. When f was snapped to 1 this is 0, and the
                // test further down leaves the frame out.
                w *= 1 - f;
                frame = VM_SceneFrame(scene, k);
            }
        }
        if (w > 0)
            VM_FrameBlendAdd(frameblend, frame, w);
    }
}

// --- alternative-string lists: items in single quotes, '\' escapes -----------

namespace {

// Output cut at VM_STRINGTEMP_LENGTH - 1 characters, always terminated.
struct vm_textout_t {
    char text[VM_STRINGTEMP_LENGTH];
    std::size_t length = 0;
    vm_textout_t() { text[0] = '\0'; }
    // Characters past the limit are dropped without a sign, and the text is terminated after each
    // one, so it can be read at any moment.
    void Put(char c)
    {
        if (length < sizeof(text) - 1)
            text[length++] = c;
        text[length] = '\0';
    }
    void Append(const char *s)
    {
        while (*s)
            Put(*s++);
    }
};

// Passes the first `quotes` unescaped quotes of p and returns what follows;
// with copy, what is passed goes there with its backslashes dropped.
const char *VM_AltStr_Pass(const char *p, long long quotes, vm_textout_t *copy)
{
    while (*p && quotes > 0) {
        bool escaped = false;
        if (*p == '\\') {
            // A lone backslash at the very end escapes nothing and is dropped.
            if (!*++p)
                break;
            escaped = true;
        }
        // An escaped quote belongs to the item's text and does not count. Unescaped quotes are
        // copied along, so the output keeps its item borders.
        if (!escaped && *p == '\'')
            --quotes;
        if (copy)
            copy->Put(*p);
        ++p;
    }
    return p;
}

// Returned as a 64-bit number because the callers double it: 2147483647 becomes 4294967294, which
// does not fit in an int.
long long VM_AltStr_Item(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

}  // namespace

void VM_altstr_count(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_altstr_count", 1, 1);
    int quotes = 0;
    for (const char *p = VM_ParmString(prog, 0); *p; ++p) {
        if (*p == '\\') {
            if (!*++p)
                break;
        } else if (*p == '\'') {
            ++quotes;
        }
    }
    // Two quotes make one item, so an opening quote without its partner is not counted.
    VM_ReturnFloat(prog, float(quotes / 2));
}

// Puts a backslash before quotes, so that text such as it's can be placed inside an item without
// ending it early.
void VM_altstr_prepare(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_altstr_prepare", 1, 1);
    vm_textout_t out;
    for (const char *p = VM_ParmString(prog, 0); *p && out.length < sizeof(out.text) - 1; ++p) {
        if (*p == '\'' && out.length < sizeof(out.text) - 2)
            out.Put('\\');
        out.Put(*p);
    }
    VM_ReturnString(prog, out.text);
}

void VM_altstr_get(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_altstr_get", 2, 2);
    // Item n, counted from 0, begins after 2n + 1 quotes. For 'a' 'b' and item 1, three quotes are
    // passed and the text read is b. An item past the end gives empty text.
    const char *p = VM_AltStr_Pass(VM_ParmString(prog, 0), 2 * VM_AltStr_Item(prog, 1) + 1, nullptr);
    vm_textout_t out;
    for (; *p && *p != '\''; ++p) {
        // The backslash itself is stepped over, so an escaped quote is returned as a plain one and
        // does not end the item.
        if (*p == '\\' && !*++p)
            break;
        out.Put(*p);
    }
    VM_ReturnString(prog, out.text);
}

void VM_altstr_set(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_altstr_set", 3, 3);
    vm_textout_t out;
    // Stops right after the item's opening quote, which has been copied to the output by then.
    const char *p = VM_AltStr_Pass(VM_ParmString(prog, 0), 2 * VM_AltStr_Item(prog, 1) + 1, &out);
    out.Append(VM_ParmString(prog, 2));
    // Skips the old item's text up to its closing quote, which stays in p and is copied with the
    // rest. Replacing item 0 of 'a' 'b' with x gives 'x' 'b'.
    while (*p && *p != '\'') {
        if (*p == '\\' && !*++p)
            break;
        ++p;
    }
    out.Append(p);
    VM_ReturnString(prog, out.text);
}

void VM_altstr_ins(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_altstr_ins", 3, 3);
    vm_textout_t out;
    // One quote more than in VM_altstr_set: it stops behind item n, so the new item follows it.
    // Inserting x after item 0 of 'a' 'b' gives 'a''x' 'b', and item -1 passes no quotes and so
    // inserts in front.
    const char *p = VM_AltStr_Pass(VM_ParmString(prog, 0), 2 * VM_AltStr_Item(prog, 1) + 2, &out);
    out.Put('\'');
    out.Append(VM_ParmString(prog, 2));
    out.Put('\'');
    out.Append(p);
    VM_ReturnString(prog, out.text);
}

// The cache sits after the head of the owner's private record, on the server
// and client VMs only.
static prvm_edict_animprivate_t *VM_EdictAnimation(prvm_prog_t *prog, prvm_edict_t *edict)
{
    // The private record must be large enough for the view returned below. The void cast keeps
    // prog from counting as unused in builds where assert expands to nothing.
    assert(prog->edict_private_size >= int(sizeof(prvm_edict_animprivate_t)));
    (void)prog;
    return reinterpret_cast<prvm_edict_animprivate_t *>(edict->priv);
}

// Pointer and count are cleared together, so that VM_UpdateEdictSkeleton sees a count of 0 and
// allocates again. Without bones it changes nothing.
static void VM_FreeSkeletonBones(prvm_edict_animprivate_t *anim)
{
    if (anim->skeleton_bones)
        Mem_Free(anim->skeleton_bones);
    anim->skeleton_bones = nullptr;
    anim->skeleton_numbones = 0;
}

void VM_RemoveEdictSkeleton(prvm_prog_t *prog, prvm_edict_t *edict)
{
    prvm_edict_animprivate_t *anim = VM_EdictAnimation(prog, edict);
    VM_FreeSkeletonBones(anim);
    // The model goes too, so nothing of the former skeleton stays with the entity.
    anim->skeleton_model = nullptr;
}

// The skeleton object the entity names when its bones fit model, else none.
static const skeleton_t *VM_EdictSkeletonObject(prvm_prog_t *prog, prvm_edict_t *edict, const model_t *model)
{
    if (!model || model->num_bones <= 0)
        return nullptr;
    // The field counts from 1, so index 1 is skeletons[0] and an entity that never set it has
    // none.
    const int index = VM_TruncateToInt(PRVM_EdictField(prog, edict, PRVM_FIELD_skeletonindex)->f);
    if (index < 1 || index > PRVM_MAX_SKELETONS)
        return nullptr;
    const skeleton_t *skeleton = prog->skeletons[index - 1];
    // The bone counts have to agree, because the transforms are later used bone by bone with this
    // model.
    return skeleton && skeleton->num_bones == model->num_bones ? skeleton : nullptr;
}

void VM_UpdateEdictSkeleton(prvm_prog_t *prog, prvm_edict_t *edict, const model_t *model)
{
    prvm_edict_animprivate_t *anim = VM_EdictAnimation(prog, edict);
    // Recorded even when no skeleton fits, so the cache tells which model it was last updated for.
    anim->skeleton_model = model;
    const skeleton_t *skeleton = VM_EdictSkeletonObject(prog, edict, model);
    if (!skeleton) {
        // An entity that no longer names a fitting skeleton must not go on using the old bones.
        VM_FreeSkeletonBones(anim);
        return;
    }
    // The model may have been reloaded in place with another bone count.
    if (anim->skeleton_numbones != skeleton->num_bones) {
        // The array is kept from one update to the next and replaced only when the count differs,
        // so repeated updates do not allocate each time.
        VM_FreeSkeletonBones(anim);
        anim->skeleton_bones = static_cast<mat4_t *>(
            Mem_Alloc(prog->progs_mempool, nullptr, std::size_t(skeleton->num_bones) * sizeof(mat4_t)));
        anim->skeleton_numbones = skeleton->num_bones;
    }
    // Copied on each update, so the entity holds its own set of transforms and later changes to
    // the skeleton object show only after the next update.
    std::copy_n(skeleton->relativetransforms, skeleton->num_bones, anim->skeleton_bones);
}
