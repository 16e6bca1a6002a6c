// prvm_keys.cpp - the key and binding builtins of the client and menu
// programs, over the engine's key names and bind maps.
#include "vm/prvm_keys.h"

#include <cstring>

#include "client/keys.h"
#include "core/common_text.h"
#include "vm/prvm_cmds.h"

namespace {

constexpr int VM_KEYS_MAXBINDMAP = 7;      // of the eight bind maps
constexpr int VM_KEYS_FOUND = 5;           // keys findkeysforcommand lists

// Drops the fraction, so a script passing 65.9 means key 65. No range check happens here; the key
// functions receive the number as it is.
int VM_Keys_Int(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

// The optional bind map of parameter n: 0 without it; -1 (the active pair)
// below -1 or for NaN; at most 7.
int VM_Keys_BindMap(prvm_prog_t *prog, int n)
{
    if (prog->argc <= n)
        return 0;
    const float map = VM_Parm(prog, n)->f;
    // Written as a negation because every comparison with NaN is false, which sends NaN to -1 too.
    // A value such as -0.5 passes and truncates to map 0.
    if (!(map >= -1))
        return -1;
    // The upper bound is tested on the float, so a huge value or infinity is never converted to
    // int.
    return map >= VM_KEYS_MAXBINDMAP ? VM_KEYS_MAXBINDMAP : VM_TruncateToInt(map);
}

} // namespace

void VM_keynumtostring(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_keynumtostring", 1, 1);
    char buffer[8];
    VM_ReturnString(prog, Key_KeynumToString(VM_Keys_Int(prog, 0), buffer, sizeof(buffer)));
}

void VM_stringtokeynum(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_keynumtostring", 1, 1);
    VM_ReturnFloat(prog, float(Key_StringToKeynum(VM_ParmString(prog, 0))));
}

void VM_findkeysforcommand(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_findkeysforcommand", 1, 2);
    const int bindmap = VM_Keys_BindMap(prog, 1);
    const char *command = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, command);
    int keys[VM_KEYS_FOUND];
    // The array starts uninitialised and the loop below prints all five entries, so this relies on
    // the call filling each one, even with fewer matches.
    Key_FindKeysForCommand(command, keys, VM_KEYS_FOUND, bindmap);
    // An entry takes at most 14 characters (a space, two quotes, 11 for -2147483648), so five need
    // 70 plus the terminator and fit in 80.
    char text[VM_KEYS_FOUND * 16] = {};
    std::size_t used = 0;
    for (const int key : keys)
        used += std::size_t(Str_SNPrintf(text + used, sizeof(text) - used, " '%i'", key));
    VM_ReturnString(prog, text);
}

void VM_CL_getkeybind(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getkeybind", 1, 2);
    const char *binding = Key_GetBinding(VM_Keys_Int(prog, 0), VM_Keys_BindMap(prog, 1));
    VM_ReturnString(prog, binding ? binding : "");
}

void VM_CL_setkeybind(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setkeybind", 2, 3);
    VM_ReturnFloat(prog, 0);
    // The script passes key, command, map, while Key_SetBinding takes the map second. With two
    // arguments the map is 0.
    if (Key_SetBinding(VM_Keys_Int(prog, 0), VM_Keys_BindMap(prog, 2), VM_ParmString(prog, 1)))
        VM_ReturnFloat(prog, 1);
}

void VM_CL_getbindmap(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getbindmap", 0, 0);
    int primary, fallback;
    Key_GetBindMap(&primary, &fallback);
    // The third component is 0 because VM_CL_setbindmap accepts no other value there, so a script
    // can hand this vector back.
    const float maps[3] = {float(primary), float(fallback), 0};
    VM_ReturnVector(prog, maps);
}

void VM_CL_setbindmap(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setbindmap", 1, 1);
    // A vector parameter fills three consecutive float cells, read here as maps[0] to maps[2].
    const float *maps = &VM_Parm(prog, 0)->f;
    VM_ReturnFloat(prog, 0);
    // Unlike VM_Keys_BindMap, nothing is clamped here. A nonzero or NaN third component skips the
    // call, and the result stays 0.
    if (maps[2] == 0 && Key_SetBindMap(VM_TruncateToInt(maps[0]), VM_TruncateToInt(maps[1])))
        VM_ReturnFloat(prog, 1);
}
