// clvm_cmds.cpp - client VM builtins: registering console commands and reading
// the network message the program is asked to parse.
#include "client/clvm_cmds.h"

#include <cstring>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "vm/prvm_cmds.h"

namespace {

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
    VM_CheckArgc(prog, name, 0, 0);
    VM_ReturnFloat(prog, read(&cl_netmessage));
}

float VM_CL_ReadByteValue(msgbuffer_t *m) { return float(SZ_ReadByte(m)); }
float VM_CL_ReadCharValue(msgbuffer_t *m) { return float(SZ_ReadChar(m)); }
float VM_CL_ReadShortValue(msgbuffer_t *m) { return float(SZ_ReadShort(m)); }
float VM_CL_ReadLongValue(msgbuffer_t *m) { return float(SZ_ReadLong(m)); }
float VM_CL_ReadFloatValue(msgbuffer_t *m) { return SZ_ReadFloat(m); }
float VM_CL_ReadCoordValue(msgbuffer_t *m) { return SZ_ReadCoord(m, cls.protocol); }
float VM_CL_ReadAngleValue(msgbuffer_t *m) { return SZ_ReadAngle(m, cls.protocol); }

} // namespace

void VM_CL_registercmd(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_registercmd", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    if (VM_CL_Unmarkable(name)) {
        VM_Warning(prog, "VM_CL_registercmd: %s stays the engine's\n", name);
        return;
    }
    if (!Cmd_Exists(name)) {
        // The command keeps the name after the VM's string is gone.
        const std::size_t length = std::strlen(name) + 1;
        char *copy = static_cast<char *>(Mem_Alloc(zone_pool, nullptr, length));
        std::memcpy(copy, name, length);
        name = copy;
    }
    Cmd_AddConsoleCommand(name, nullptr, "console command created by TolvaC");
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
    static char text[16384];
    VM_ReturnString(prog, SZ_ReadString(&cl_netmessage, text, sizeof(text)));
}
