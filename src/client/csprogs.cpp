// csprogs.cpp - the client game program's host. No program can be loaded yet,
// so it never sets a listener, has no globals to clear and its entry calls
// take their fallbacks; its entity-growth
// callbacks keep the client world's grid in step with the entity arrays. The
// messages that carry a program inside a demo serve the server's demos too.
#include "client/csprogs.h"

#include <algorithm>
#include <cstring>

#include "client/cl_collision.h"
#include "client/client.h"
#include "core/common.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "models/model_shared.h"
#include "vm/prvm_edict.h"
#include "world/world.h"

constinit int cszh_use_listener = 0;
constinit mat4_t cszh_listener_matrix = {};

void CL_VM_ClearTraceGlobals()
{
}

int CL_GetPitchSign(prvm_prog_t *, prvm_edict_t *ent)
{
    const model_t *model = CL_GetModelFromEdict(ent);
    return model && model->type == mod_alias ? -1 : 1;
}

void CL_VM_BeginIncreaseEdicts(prvm_prog_t *)
{
    World_UnlinkAll(&cl.world);
}

void CL_VM_FreeEdict(prvm_prog_t *, prvm_edict_t *ent)
{
    World_Physics_RemoveFromEntity(&cl.world, ent);
    World_Physics_RemoveJointFromEntity(&cl.world, ent);
}

void CL_VM_EndIncreaseEdicts(prvm_prog_t *prog)
{
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ent = prog->edicts + n;
        const float *absmin = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f;
        const float *absmax = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)->f;
        if (absmin[0] != absmax[0] || absmin[1] != absmax[1] || absmin[2] != absmax[2])
            CL_LinkEdict(ent);
    }
}

bool CL_VM_MakeDemoDownloadMessage(const char *name, const unsigned char *data, std::size_t size, int crc, int n,
                                   msgbuffer_t *buf, protocolversion_t protocol)
{
    if (protocol == PROTOCOL_KJ || n < 0)
        return false;
    const std::size_t chunk = std::size_t(buf->maxsize) - 7;     // the chunk's command, offset and length
    const std::size_t count = (size + chunk - 1) / chunk;
    SZ_Clear(buf);
    char line[256];
    if (n == 0) {
        Str_SNPrintf(line, sizeof(line), "\ncl_downloadbegin %lu %s\n", static_cast<unsigned long>(size), name);
        SZ_WriteByte(buf, svc_stufftext);
        SZ_WriteString(buf, line);
        return true;
    }
    if (std::size_t(n) <= count) {
        const std::size_t start = chunk * std::size_t(n - 1);
        const std::size_t length = std::min(size - start, chunk);
        SZ_WriteByte(buf, svc_downloaddata);
        SZ_WriteLong(buf, int(start));
        SZ_WriteShort(buf, int(length));
        SZ_Write(buf, data + start, int(length));
        return true;
    }
    if (std::size_t(n) == count + 1) {
        Str_SNPrintf(line, sizeof(line), "\ncl_downloadfinished %lu %d\n", static_cast<unsigned long>(size), crc);
        SZ_WriteByte(buf, svc_stufftext);
        SZ_WriteString(buf, line);
        return true;
    }
    return false;
}

namespace {

// Lets one command line set a read-only variable; the flags come back even
// when the line raises a host error.
class cl_writablecvar_t {
public:
    explicit cl_writablecvar_t(cvar_t *v) : var(v), flags(v->flags) { var->flags &= ~CVAR_READONLY; }
    ~cl_writablecvar_t() { var->flags = flags; }
    cl_writablecvar_t(const cl_writablecvar_t &) = delete;
    cl_writablecvar_t &operator=(const cl_writablecvar_t &) = delete;
private:
    cvar_t *var;
    std::uint32_t flags;
};

} // namespace

void CL_VM_Parse_StuffCmd(const char *text)
{
    if (std::strncmp(text, "cszh", 4)) {
        Cbuf_AddText(text);
        return;
    }
    // The server sets the read-only program variables this way.
    const cl_writablecvar_t crc(&cszh_progcrc), size(&cszh_progsize);
    Cmd_ExecuteString(text, CMD_SRC_CONSOLE, true);
}

void CL_VM_Parse_Print(const char *text)
{
    Con_Print(text);
}

void CL_VM_Parse_CenterPrint(const char *text)
{
    SCR_CenterPrint(text);
}

bool CL_VM_Parse_TempEntity()
{
    return false;
}

bool CL_VM_InputEvent(int, float, float)
{
    return false;
}

bool CL_VM_Event_Sound(int, int, int, const float *, int, float, float, float)
{
    return false;
}

void CL_VM_SetIntermission(int)
{
}

void CL_VM_SetServerTimeGlobals(double, double)
{
}

void CSZH_ReadEntities()
{
    Host_Error("CSZH_ReadEntities: CSZH is not loaded");
}

void CL_VM_Init()
{
}

void CL_VM_ShutDown()
{
    cl.cszh_loaded = 0;
}
