// cl_input.cpp - input and move sending. No input device is read yet, so the
// moves sent are empty: they carry the time and keep the reliable stream
// (the sign-on's string commands) flowing at cl_netfps.
#include "client/cl_input.h"

#include <algorithm>
#include <cmath>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "net/netconn.h"

constinit cvar_t cl_netfps = {CVAR_SAVE, "cl_netfps", "72", "how many input packets to send to server each second"};

namespace {

constexpr int CL_MOVE_BUFFER = 1024;

// Milliseconds the move covers, from the server times of this move and the
// last one sent: below 1 is 0, a long pause counts as 100.
int CL_MoveMilliseconds()
{
    const double ms = std::floor(cl.mtime[0] * 1000) - std::floor(cl.movecmd[1].time * 1000);
    if (ms < 1)
        return 0;
    return ms >= 251 ? 100 : int(ms);
}

bool CL_MovePacketDue(double interval)
{
    if (cl.cmd.msec == 0 && cl.mtime[0] > cl.mtime[1] && (cls.protocol == PROTOCOL_KJ || cls.signon == SIGNONS))
        return false;                      // no server time passed since the last move
    return host.realtime >= cl.last_packet_time + interval && NetConn_CanSendPacket(cls.netcon);
}

} // namespace

void CL_Input()
{
}

void CL_SendMove()
{
    if (!cls.netcon)
        return;
    cl.cmd.time = cl.mtime[0];
    cl.cmd.sequence = cls.netcon->outgoing_unreliable_sequence;
    std::copy_n(cl.viewangles, 3, cl.cmd.viewangles);
    cl.cmd.msec = CL_MoveMilliseconds();
    cl.cmd.frametime = cl.cmd.msec * 0.001;
    const double interval = 1.0 / std::clamp(double(cl_netfps.value), 1.0, 1000.0);
    if (!CL_MovePacketDue(interval))
        return;
    cl.last_packet_time = std::floor(host.realtime / interval) * interval;
    unsigned char bytes[CL_MOVE_BUFFER];
    msgbuffer_t buffer = {.data = bytes, .maxsize = sizeof(bytes)};
    if (buffer.cursize || cls.netcon->message.cursize || cls.netcon->sendMessageLength)
        NetConn_SendUnreliableMessage(cls.netcon, &buffer, cls.protocol,
                                      std::max(cl_rate.integer, 20 * buffer.cursize + 800),
                                      cl_rate_burstsize.integer, 0);
}

void CL_InitInput()
{
    Cvar_RegisterVariable(&cl_netfps);
}
