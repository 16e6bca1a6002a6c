// cl_moves.cpp - the move messages of every protocol and the
// acknowledgements sent with them.
#include "client/cl_moves.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "client/cl_entities.h"
#include "client/cl_input.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "net/netconn.h"
#include "server/sv_user.h"

namespace {

// Turns the current move and the move history into the bytes of an outgoing message, in the layout
// the connection's protocol calls for. CL_WriteMoves picks one of three forms: the current move
// alone, up to three moves out of the history, or the KJ block of three chained deltas. The
// history cl.movecmd runs from newest to oldest, so its loops count down to send the oldest first.
// CL_WriteRepeatedMoves and CL_WriteFrameAcks both size themselves by CL_MovesPerPacket, which
// keeps the acknowledgements in step with the moves sent beside them.
constexpr int KJ_DELTA_PITCH = 1;
constexpr int KJ_DELTA_ROLL = 2;
constexpr int KJ_DELTA_FORWARD = 4;
constexpr int KJ_DELTA_SIDE = 8;
constexpr int KJ_DELTA_UP = 16;
constexpr int KJ_DELTA_BUTTONS = 32;
constexpr int KJ_DELTA_IMPULSE = 64;
constexpr int KJ_DELTA_YAW = 128;
constexpr int KJ_VALID_SEQUENCE_SPAN = 63;   // older delta bases have left the server's backup

bool CL_IsClassicMoveProtocol(protocolversion_t p)
{
    return p == PROTOCOL_TOLVA || p == PROTOCOL_TOLVAVX || p == PROTOCOL_VANDRELMOVIE ||
           p == PROTOCOL_VANDRELBJP || p == PROTOCOL_VANDRELBJP2 || p == PROTOCOL_VANDRELBJP3;
}

bool CL_RepeatsMoves(protocolversion_t p)
{
    return p == PROTOCOL_VX6 || p == PROTOCOL_VX7;
}

// The width of an angle depends on the connection: floats for VX2 and VX3, one byte for the
// classic group, 16 bits for the rest. A classic server whose classic_servermodkind is 1 gets the
// 16-bit form too.
void CL_WriteMoveAngles(msgbuffer_t *buf, const move_command_t &m)
{
    for (float a : m.viewangles) {
        if (cls.protocol == PROTOCOL_VX2 || cls.protocol == PROTOCOL_VX3)
            SZ_WriteFloat(buf, a);
        else if (CL_IsClassicMoveProtocol(cls.protocol) && cls.classic_servermodkind != 1)
            SZ_WriteAngleByte(buf, a);
        else
            SZ_WriteAngleShort(buf, a);
    }
}

// clc_move in the layout of the connection's protocol.
void CL_WriteMove(msgbuffer_t *buf, const move_command_t &m)
{
    // The protocols that repeat moves also have the longer layout: 32 button bits instead of 8,
    // and the cursor fields at the end.
    const bool cursor = CL_RepeatsMoves(cls.protocol);
    SZ_WriteByte(buf, clc_move);
    if (cls.protocol == PROTOCOL_VX7)
        SZ_WriteLong(buf, m.predicted ? int(m.sequence) : 0);
    SZ_WriteFloat(buf, float(m.time));
    CL_WriteMoveAngles(buf, m);
    SZ_WriteCoordShort(buf, m.forwardmove);
    SZ_WriteCoordShort(buf, m.sidemove);
    SZ_WriteCoordShort(buf, m.upmove);
    if (cursor)
        SZ_WriteLong(buf, int(m.buttons));
    else
        SZ_WriteByte(buf, int(m.buttons & 255));
    SZ_WriteByte(buf, m.impulse & 255);
    if (!cursor)
        return;
    // Scales to a signed 16-bit value, so 1 becomes 32767 and 0.5 becomes 16383; the input has to
    // stay within -1 to 1 to fit.
    SZ_WriteShort(buf, int(m.cursor_screen[0] * 32767.0f));
    SZ_WriteShort(buf, int(m.cursor_screen[1] * 32767.0f));
    for (float v : m.cursor_start)
        SZ_WriteFloat(buf, v);
    for (float v : m.cursor_impact)
        SZ_WriteFloat(buf, v);
    SZ_WriteShort(buf, m.cursor_entitynumber);
}

// Oldest first; a move the server has already executed is not sent again.
void CL_WriteRepeatedMoves(msgbuffer_t *buf)
{
    for (int i = CL_MovesPerPacket() - 1; i >= 0; i--) {
        const move_command_t &m = cl.movecmd[i];
        // Sequence 0 passes this test, so a move without a number is written whatever the server
        // has reported.
        if (m.sequence && m.sequence < unsigned(cls.server_move_sequence))
            continue;
        CL_WriteMove(buf, m);
    }
}

// Percent of the last 256 incoming packets that were lost.
int CL_KJPacketLoss()
{
    int lost = 0;
    for (const netconn_packetlog_t &entry : cls.netcon->incoming_netgraph)
        lost += entry.unreliablebytes == NETGRAPH_LOSTPACKET;
    // Integer division rounds down: 64 lost packets of 256 give 25, and 3 give 1.
    return lost * 100 / NETGRAPH_PACKETS;
}

// Notes for this outgoing packet which server frame it asked to be the delta base, or -1 when it
// asked for none.
void CL_WriteKJDeltaRequest(msgbuffer_t *buf)
{
    const std::uint32_t sequence = cls.netcon->outgoing_unreliable_sequence;
    // The unsigned difference stays right when the counter wraps. At sequence 100 a base of 38 is
    // 62 behind and kept, while 37 is 63 behind and dropped; 0 stands for no base.
    if (sequence - cl.kj_valid_sequence >= KJ_VALID_SEQUENCE_SPAN)
        cl.kj_valid_sequence = 0;
    int &entry = cl.kj_delta_sequence[sequence % KJ_UPDATE_BACKUP];
    if (cl.kj_valid_sequence && !cl_nodelta.integer && cls.state == CA_CONNECTED && !cls.demorecording) {
        entry = int(cl.kj_valid_sequence);
        SZ_WriteByte(buf, kj_clc_delta);
        // The low byte is enough to name the base, because the span check above keeps it less than
        // 63 packets back.
        SZ_WriteByte(buf, int(cl.kj_valid_sequence & 255));
        return;
    }
    entry = -1;
}

void CL_WriteKJMove(msgbuffer_t *buf)
{
    SZ_WriteByte(buf, kj_clc_move);
    const int checkbyte = buf->cursize;
    // A placeholder: the check byte covers the bytes behind it, so it can only be filled in once
    // they are written.
    SZ_WriteByte(buf, 0);
    SZ_WriteByte(buf, CL_KJPacketLoss());
    // The first delta is taken against an all-zero move and each later one against the move before
    // it, so the block can be decoded without any earlier packet.
    const move_command_t zero{};
    CL_WriteKJDeltaMove(buf, &zero, &cl.movecmd[2]);
    CL_WriteKJDeltaMove(buf, &cl.movecmd[2], &cl.movecmd[1]);
    CL_WriteKJDeltaMove(buf, &cl.movecmd[1], &cl.cmd);
    if (!buf->overflowed)
        buf->data[checkbyte] = Bytes_SequenceCheckByte(buf->data + checkbyte + 1, buf->cursize - checkbyte - 1,
                                                       int(cls.netcon->outgoing_unreliable_sequence));
    // Comes after the check byte is computed, so the request is not part of the checked range.
    CL_WriteKJDeltaRequest(buf);
}

int CL_KJDeltaBits(const move_command_t &from, const move_command_t &to)
{
    int bits = 0;
    bits |= from.viewangles[0] != to.viewangles[0] ? KJ_DELTA_PITCH : 0;
    bits |= from.viewangles[1] != to.viewangles[1] ? KJ_DELTA_YAW : 0;
    bits |= from.viewangles[2] != to.viewangles[2] ? KJ_DELTA_ROLL : 0;
    bits |= from.forwardmove != to.forwardmove ? KJ_DELTA_FORWARD : 0;
    bits |= from.sidemove != to.sidemove ? KJ_DELTA_SIDE : 0;
    bits |= from.upmove != to.upmove ? KJ_DELTA_UP : 0;
    bits |= from.buttons != to.buttons ? KJ_DELTA_BUTTONS : 0;
    bits |= from.impulse != to.impulse ? KJ_DELTA_IMPULSE : 0;
    return bits;
}

} // namespace

int CL_MovesPerPacket()
{
    if (!CL_RepeatsMoves(cls.protocol) || !cl.cmd.predicted)
        return 1;
    // The variable counts the extra copies: 0 sends one move, 2 sends three, and larger or
    // negative values are held to 1 to 3.
    return std::clamp(cl_netrepeatinput.integer + 1, 1, 3);
}

bool CL_WriteMoves(msgbuffer_t *buf)
{
    const protocolversion_t p = cls.protocol;
    const int before = buf->cursize;
    if (CL_IsClassicMoveProtocol(p) || p == PROTOCOL_VX1 || p == PROTOCOL_VX2 || p == PROTOCOL_VX3 ||
        p == PROTOCOL_VX4 || p == PROTOCOL_VX5)
        CL_WriteMove(buf, cl.cmd);
    else if (CL_RepeatsMoves(p))
        CL_WriteRepeatedMoves(buf);
    else if (p == PROTOCOL_KJ)
        CL_WriteKJMove(buf);
    return buf->cursize > before;
}

void CL_WriteFrameAcks(msgbuffer_t *buf)
{
    const unsigned n = unsigned(CL_MovesPerPacket());
    // Sequence 10 with three moves gives 7. The comparison keeps the unsigned subtraction from
    // wrapping for the first moves, and the floor of 1 skips ring slots whose move sequence is 0.
    const unsigned oldest = cl.cmd.sequence > n ? cl.cmd.sequence - n : 1;
    const entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
    for (int i = 0; i < CL_ENTITYFRAME_ACKS; i++) {
        const int at = (ring.next + i) % CL_ENTITYFRAME_ACKS;
        if (unsigned(ring.move_sequences[at]) < oldest)
            continue;
        if (developer_networkentities.integer >= 10)
            Con_Printf("send clc_ackframe %i\n", ring.frames[at]);
        SZ_WriteByte(buf, clc_ackframe);
        SZ_WriteLong(buf, ring.frames[at]);
    }
}

void CL_WriteDownloadAcks(msgbuffer_t *buf)
{
    for (download_ack_t &ack : cls.download_acks) {
        // The first empty entry ends the list, so waiting chunks have to sit at the front without
        // gaps. A chunk at start 0 still counts as long as it has a size.
        if (!ack.start && !ack.size)
            return;
        SZ_WriteByte(buf, clc_ackdownloaddata);
        SZ_WriteLong(buf, ack.start);
        SZ_WriteShort(buf, ack.size);
        ack = {};
    }
}

// The fields follow in a fixed order that is not the order of the bits: yaw has the highest bit
// but is written second.
void CL_WriteKJDeltaMove(msgbuffer_t *buf, const move_command_t *from, const move_command_t *to)
{
    const int bits = CL_KJDeltaBits(*from, *to);
    SZ_WriteByte(buf, bits);
    if (bits & KJ_DELTA_PITCH)
        SZ_WriteAngleShort(buf, to->viewangles[0]);
    if (bits & KJ_DELTA_YAW)
        SZ_WriteAngleShort(buf, to->viewangles[1]);
    if (bits & KJ_DELTA_ROLL)
        SZ_WriteAngleShort(buf, to->viewangles[2]);
    if (bits & KJ_DELTA_FORWARD)
        SZ_WriteShort(buf, int(to->forwardmove));
    if (bits & KJ_DELTA_SIDE)
        SZ_WriteShort(buf, int(to->sidemove));
    if (bits & KJ_DELTA_UP)
        SZ_WriteShort(buf, int(to->upmove));
    if (bits & KJ_DELTA_BUTTONS)
        SZ_WriteByte(buf, int(to->buttons & 255));
    if (bits & KJ_DELTA_IMPULSE)
        SZ_WriteByte(buf, to->impulse & 255);
    SZ_WriteByte(buf, to->msec);
}

// Unused history entries have sequence 0 and are skipped together with the executed moves. Forward
// and up are both turned, since forward alone would lose the roll.
void CL_RotateMoves(const mat4_t *m)
{
    for (move_command_t &move : cl.movecmd) {
        if (move.sequence <= unsigned(cls.server_move_sequence))
            continue;
        vec3_t forward, right, up, turnedforward, turnedup;
        Angles_ToVectors(move.viewangles, forward, right, up);
        Mat4_TransformPoint(m, forward, turnedforward);
        Mat4_TransformPoint(m, up, turnedup);
        Angles_FromVectors(move.viewangles, turnedforward, turnedup, 0);
    }
}
