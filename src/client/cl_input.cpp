// cl_input.cpp - input and move sending: each frame's move is completed,
// kept in the history for prediction and sent at cl_netfps, or at once when
// the buttons change or an impulse is used.
#include "client/cl_input.h"

#include <algorithm>
#include <cmath>

#include "client/cl_movement.h"
#include "client/cl_moves.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "net/netconn.h"

constinit cvar_t cl_netfps = {CVAR_SAVE, "cl_netfps", "72", "how many input packets to send to server each second"};
constinit cvar_t cl_movement = {
    CVAR_SAVE, "cl_movement", "0",
    "enables clientside prediction of your player movement on VX servers (use cl_nopred for KJSV servers)"};
constinit cvar_t cl_nopred = {
    CVAR_SAVE, "cl_nopred", "0",
    "(KJSV only) disables player movement prediction when playing on KJSV servers (this setting is separate "
    "from cl_movement because player expectations are different when playing on VX vs KJ servers)"};
constinit cvar_t cl_movement_nettimeout = {
    CVAR_SAVE, "cl_movement_nettimeout", "0.3",
    "stops predicting moves when server is lagging badly (avoids major performance problems), timeout in seconds"};

namespace {

constexpr int CL_MOVE_BUFFER = 1024;
constexpr int CL_BUTTON_JUMP = 2;
constexpr int CL_BUTTON_CROUCH = 16;

// Milliseconds the move covers, from the server times of this move and the
// last one sent: below 1 is 0, a long pause counts as 100.
int CL_MoveMilliseconds()
{
    const double ms = std::floor(cl.mtime[0] * 1000) - std::floor(cl.movecmd[1].time * 1000);
    if (ms < 1)
        return 0;
    return ms >= 251 ? 100 : int(ms);
}

bool CL_MovePredicted()
{
    if (cls.protocol == PROTOCOL_VX6 || cls.protocol == PROTOCOL_VX7)
        return cl_movement.integer != 0;
    return cls.protocol == PROTOCOL_KJ && !cl_nopred.integer;
}

void CL_CompleteMove()
{
    move_command_t &cmd = cl.cmd;
    cmd.time = cl.mtime[0];
    cmd.sequence = cls.netcon->outgoing_unreliable_sequence;
    std::copy_n(cl.viewangles, 3, cmd.viewangles);
    cmd.msec = CL_MoveMilliseconds();
    cmd.frametime = cmd.msec * 0.001;
    cmd.predicted = CL_MovePredicted();
    if (cmd.sequence <= 2) {               // the first packets of a connection carry no input
        cmd.buttons = 0;
        cmd.impulse = 0;
        cmd.forwardmove = cmd.sidemove = cmd.upmove = 0;
    }
    cmd.jump = (cmd.buttons & CL_BUTTON_JUMP) != 0;
    const bool crouchable = cls.protocol == PROTOCOL_VX6 || cls.protocol == PROTOCOL_VX7;
    cmd.crouch = crouchable && (cmd.buttons & CL_BUTTON_CROUCH) != 0;
}

// Seconds between move packets: cl_netfps, and at least one a server tick.
double CL_PacketInterval()
{
    double interval = 1.0 / std::clamp(double(cl_netfps.value), 1.0, 1000.0);
    if (cl.movevars_timescale != 0 && cl.movevars_ticrate != 0)
        interval = std::min(interval, double(cl.movevars_ticrate / cl.movevars_timescale));
    return interval;
}

bool CL_MovePacketDue(double interval)
{
    if (cl.cmd.msec == 0 && cl.mtime[0] > cl.mtime[1] && (cls.protocol == PROTOCOL_KJ || cls.signon == SIGNONS))
        return false;                      // no server time passed since the last move
    const bool urgent = cl.cmd.impulse || (cl_netimmediatebuttons.integer && cl.cmd.buttons != cl.movecmd[1].buttons);
    if (urgent) {
        NetConn_CanSendPacket(cls.netcon);   // sent regardless; the packet log still advances
        return true;
    }
    return host.realtime >= cl.last_packet_time + interval && NetConn_CanSendPacket(cls.netcon);
}

void CL_WriteMoveMessage(msgbuffer_t *buf)
{
    if (cls.protocol != PROTOCOL_KJ && cls.signon != SIGNONS)
        return;
    if (!CL_WriteMoves(buf))
        return;
    if (cls.protocol != PROTOCOL_KJ)
        CL_WriteFrameAcks(buf);
    CL_WriteDownloadAcks(buf);
}

void CL_ShiftMoveHistory()
{
    std::copy_backward(cl.movecmd, cl.movecmd + CL_MAX_MOVECMDS - 1, cl.movecmd + CL_MAX_MOVECMDS);
    cl.movecmd[0].msec = 0;
    cl.movecmd[0].frametime = 0;
}

} // namespace

void CL_Input()
{
}

void CL_SendMove()
{
    if (!cls.netcon)
        return;
    CL_CompleteMove();
    const bool current = host.realtime - cl.last_message_time < cl_movement_nettimeout.value;
    if (current)
        cl.movecmd[0] = cl.cmd;
    if (host.realtime >= cl.last_packet_time + 0.005)
        cl.movement_replay = 1;
    const double interval = CL_PacketInterval();
    if (!CL_MovePacketDue(interval))
        return;
    cl.last_packet_time = interval > 0 ? std::floor(host.realtime / interval) * interval : host.realtime;
    unsigned char bytes[CL_MOVE_BUFFER];
    msgbuffer_t buffer = {.data = bytes, .maxsize = sizeof(bytes)};
    CL_WriteMoveMessage(&buffer);
    if (buffer.cursize || cls.netcon->message.cursize || cls.netcon->sendMessageLength)
        NetConn_SendUnreliableMessage(cls.netcon, &buffer, cls.protocol,
                                      std::max(cl_rate.integer, 20 * buffer.cursize + 800),
                                      cl_rate_burstsize.integer, 0);
    if (current)
        CL_ShiftMoveHistory();
}

void CL_InitInput()
{
    Cvar_RegisterVariable(&cl_netfps);
    for (cvar_t *v : {&cl_netrepeatinput, &cl_netimmediatebuttons, &cl_nodelta, &cl_movement, &cl_nopred, &cl_movement_nettimeout, &cl_movement_replay, &cl_movement_minping,
                      &cl_movement_track_canjump, &cl_movement_maxspeed, &cl_movement_maxairspeed,
                      &cl_movement_stopspeed, &cl_movement_friction, &cl_movement_wallfriction,
                      &cl_movement_waterfriction, &cl_movement_edgefriction, &cl_movement_stepheight,
                      &cl_movement_accelerate, &cl_movement_airaccelerate, &cl_movement_wateraccelerate,
                      &cl_movement_jumpvelocity, &cl_movement_airaccel_kj, &cl_movement_airaccel_sideways_friction})
        Cvar_RegisterVariable(v);
}
