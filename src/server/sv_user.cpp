// sv_user.cpp - the server's reading of client messages, the queueing and
// prediction rules of client moves, and the engine's own player movement.
#include "server/sv_user.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "core/source_location.h"
#include "core/zone.h"
#include "net/entityframe.h"
#include "net/entityframe4.h"
#include "net/entityframe5.h"
#include "net/entityframe_cszh.h"
#include "net/netconn.h"
#include "screen/view.h"
#include "server/server.h"
#include "server/sv_demo.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "world/collision.h"

namespace {

constexpr int SV_STRINGCMD_SIZE = 16384;

// The moves of the packet being parsed.
constinit move_command_t sv_movequeue[SV_MAX_QUEUED_MOVES] = {};
// Set to 0 by SV_ReadClientMessage, raised by SV_ReadClientMove and used up by
// SV_ExecuteClientMoves at the end of the same message. The queue is shared by the clients in
// turn, so nothing in it may be kept for a later message.
constinit int sv_movequeue_count = 0;

prvm_prog_t *SV_UserProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

prvm_cell_t *SV_Field(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(SV_UserProg(), ent, field);
}

// A step of the parser that ran past the message: said once per step, the
// loop top then drops the client.
void SV_NoteBadRead(const source_location_t &where = source_location_t::current())
{
    // The default argument is evaluated at the call, so the place printed is that of the step that
    // just read, not this function.
    if (sv_netmessage.badread)
        Con_Printf("SV_ReadClientMessage: badread at %s:%i\n", where.file_name(), int(where.line()));
}

// Wire forms of a move by protocol.
bool SV_MoveHasSequence(protocolversion_t p)
{
    // In the other protocols a move keeps sequence 0, which keeps prediction off in
    // SV_PredictsMoves and clears the ring in SV_NoteMoveReceipt.
    return p == PROTOCOL_VX7 || p == PROTOCOL_KJ;
}

bool SV_MoveHasCursor(protocolversion_t p)
{
    return p == PROTOCOL_VX6 || p == PROTOCOL_VX7 || p == PROTOCOL_KJ;
}

float SV_ReadMoveAngle(protocolversion_t p)
{
    if (SV_ClassicProtocol(p))
        return SZ_ReadAngleByte(&sv_netmessage);
    if (p == PROTOCOL_VX2 || p == PROTOCOL_VX3)
        return SZ_ReadAngleFloat(&sv_netmessage);
    return SZ_ReadAngleShort(&sv_netmessage);
}

// The cursor's entity, 0 when the number names none the client may point at.
int SV_CheckedCursorEntity(int number)
{
    prvm_prog_t *prog = SV_UserProg();
    // The number comes from the wire and can be as high as 65535, so it is held against the
    // capacity before it is used to look up an edict.
    if (number >= prog->entity_capacity) {
        Con_DevPrintf("SV_ReadClientMessage: client send bad cursor_entitynumber\n");
        return 0;
    }
    return PRVM_EDICT_NUM(prog, number)->priv->free ? 0 : number;
}

// Reads the fields in wire order and goes on after a failed read; the caller must test badread
// before it uses the move.
void SV_ReadMovePayload(move_command_t *move)
{
    msgbuffer_t *msg = &sv_netmessage;
    const protocolversion_t p = sv.protocol;
    if (SV_MoveHasSequence(p))
        move->sequence = std::uint32_t(SZ_ReadLong(msg));
    SV_NoteBadRead();
    move->clienttime = SZ_ReadFloat(msg);
    SV_NoteBadRead();
    for (float &angle : move->viewangles)
        angle = SV_ReadMoveAngle(p);
    SV_NoteBadRead();
    move->forwardmove = float(SZ_ReadCoordShort(msg));
    move->sidemove = float(SZ_ReadCoordShort(msg));
    move->upmove = float(SZ_ReadCoordShort(msg));
    SV_NoteBadRead();
    // The protocols with a cursor send 32 button bits, the others 8, so there only the first eight
    // entries of sv_buttonfields can be set.
    move->buttons = SV_MoveHasCursor(p) ? std::uint32_t(SZ_ReadLong(msg)) : std::uint32_t(SZ_ReadByte(msg));
    move->impulse = SZ_ReadByte(msg);
    SV_NoteBadRead();
    if (!SV_MoveHasCursor(p))
        return;
    // Scales the short so that 32767 becomes 1 and -32767 becomes -1. Only two of the three
    // components are sent; the third keeps its 0.
    move->cursor_screen[0] = float(SZ_ReadShort(msg)) * (1.0f / 32767.0f);
    move->cursor_screen[1] = float(SZ_ReadShort(msg)) * (1.0f / 32767.0f);
    for (float &v : move->cursor_start)
        v = SZ_ReadFloat(msg);
    for (float &v : move->cursor_impact)
        v = SZ_ReadFloat(msg);
    // The cast takes back the sign of the short: entity 40000 is read as -25536 and becomes 40000
    // again.
    move->cursor_entitynumber = std::uint16_t(SZ_ReadShort(msg));
    SV_NoteBadRead();
}

// The ring of received move sequences that the loss reports count.
void SV_NoteMoveReceipt(server_client_t *client, std::uint32_t sequence)
{
    // A negative entry marks a lost move, 0 one never noted, and a positive entry counts how often
    // the move came. The slot is the sequence modulo 256.
    std::int8_t *ring = client->move_receipts;
    if (sequence == 0) {
        std::memset(ring, 0, sizeof(client->move_receipts));
        client->highest_move_sequence = 0;
        return;
    }
    if (sequence > client->highest_move_sequence) {
        // The first sequence seen marks nothing as lost, since there is no earlier one to count
        // from.
        if (client->highest_move_sequence) {
            // With 10 as the highest, the arrival of 13 marks 11 and 12 as lost. The arrival of
            // 300 skips 289, more than the ring holds, so the whole ring is marked and then slot
            // 44 is set for 300 itself.
            const std::uint32_t skipped = sequence - client->highest_move_sequence - 1;
            if (skipped >= 256)
                std::memset(ring, -1, sizeof(client->move_receipts));
            else
                for (std::uint32_t s = client->highest_move_sequence + 1; s < sequence; s++)
                    ring[s % 256] = -1;
        }
        ring[sequence % 256] = 1;
        client->highest_move_sequence = sequence;
        return;
    }
    // A repeat; the count saturates rather than wrap into a loss mark.
    std::int8_t &entry = ring[sequence % 256];
    // A move that comes after a newer one already marked it lost keeps that mark.
    if (entry >= 0 && entry < INT8_MAX)
        entry++;
}

void SV_ReadClientMove()
{
    move_command_t move{};
    SV_ReadMovePayload(&move);
    if (sv_netmessage.badread)
        return;
    server_client_t *client = current_client;
    move.receivetime = float(sv.time);
    // The client's clock may run at most one frame ahead of the server's: at server time 10 with a
    // frame of 0.05, a move stamped 12 is taken as 10.05.
    move.time = std::min(move.clienttime, move.receivetime + sv.frametime);
    move.cursor_entitynumber = SV_CheckedCursorEntity(move.cursor_entitynumber);
    // The current move has not reached the entity yet and this one may replace it, so its buttons
    // and impulse are carried over; otherwise a short press between two server frames would be
    // lost. An impulse of the new move wins.
    if (!client->current_move.applied) {
        if (!move.impulse)
            move.impulse = client->current_move.impulse;
        move.buttons |= client->current_move.buttons;
    }
    if (sv_movequeue_count < SV_MAX_QUEUED_MOVES)
        sv_movequeue[sv_movequeue_count++] = move;
    // Noted even when the queue was full, because the ring counts what arrived, not what was run.
    SV_NoteMoveReceipt(client, move.sequence);
}

// Line ends may only end the text; a text that goes on after one is refused.
bool SV_CutStringCommand(char *text)
{
    char *end = std::strpbrk(text, "\r\n");
    if (!end)
        return true;
    // "status\r\n" is cut to "status", while "status\nkill" has text after the line end and is
    // refused whole.
    if (end[std::strspn(end, "\r\n")])
        return false;
    *end = 0;
    return true;
}

bool SV_IsSignonCommand(const char *text)
{
    // Compares beginnings only, in either case, so "Spawn" and "begin 1" both match.
    return !strncasecmp(text, "spawn", 5) || !strncasecmp(text, "begin", 5) || !strncasecmp(text, "prespawn", 8);
}

void SV_RunParseClientCommand(const char *text)
{
    prvm_prog_t *prog = SV_UserProg();
    // The fill is put back after the call, which releases the command text and every other
    // temporary string the program made meanwhile.
    const int tempstrings = prog->tempstringsbuf.cursize;
    VM_Parm(prog, 0)->i = PRVM_SetTempString(prog, text);
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, current_client->edict);
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_SV_ParseClientCommand],
                          "ZH function SV_ParseClientCommand is missing");
    prog->tempstringsbuf.cursize = tempstrings;
}

void SV_ReadStringCommand()
{
    // Done before the text is read, so a command that is cut short or refused below also takes the
    // client out of stage 2.
    if (current_client->signon_stage == 2)
        current_client->signon_stage = 0;
    char text[SV_STRINGCMD_SIZE];
    SZ_ReadString(&sv_netmessage, text, sizeof(text));
    // A text the message cut short is not the command the client sent.
    if (sv_netmessage.badread)
        return;
    if (!SV_CutStringCommand(text)) {
        Con_Printf("Received invalid stringcmd from %s\n", current_client->name);
        if (developer.integer > 0)
            Bytes_HexDumpToConsole(reinterpret_cast<const unsigned char *>(text), int(std::strlen(text)));
        return;
    }
    // Sign-on commands go to the engine even when the program has its own parser. Every other
    // command goes to that parser alone if there is one, and is not run here as well.
    if (!SV_IsSignonCommand(text) && SV_UserProg()->funcoffsets[PRVM_FUNCTION_SV_ParseClientCommand])
        SV_RunParseClientCommand(text);
    else
        Cmd_ExecuteString(text, CMD_SRC_CLIENT, true);
}

void SV_ReadAckFrame()
{
    const int frame = SZ_ReadLong(&sv_netmessage);
    SV_NoteBadRead();
    if (sv_netmessage.badread)
        return;
    if (developer_networkentities.integer >= 10)
        Con_Printf("recv clc_ackframe %i\n", frame);
    // Only a frame newer than the last one acknowledged counts, so repeated and late
    // acknowledgements change nothing.
    if (current_client->begun && current_client->acked_frame < frame)
        SV_AckFrame(current_client, frame);
}

void SV_FinishDownload(server_client_t *client, int size)
{
    FS_Seek(client->download_file, 0, SEEK_SET);
    // One byte more than the file, so that an empty file still asks for a block of one byte.
    auto *block = static_cast<std::byte *>(Mem_Alloc(temp_pool, nullptr, std::size_t(size) + 1));
    const std::int64_t got = FS_Read(client->download_file, std::span<std::byte>(block, std::size_t(size)));
    // A failed read counts as no bytes, so a negative result never becomes a huge length.
    const int crc = CRC16_Block(block, std::size_t(std::max<std::int64_t>(got, 0)));
    Mem_Free(block);
    // Needs the file name, which is therefore cleared only at the end.
    Host_ClientStuffText("\ncl_downloadfinished %i %i %s\n", size, crc, client->download_name);
    Con_DevPrintf("Download of %s by %s has finished\n", client->download_name, client->name);
    FS_Close(client->download_file);
    client->download_file = nullptr;
    client->download_next_ack = 0;
    client->download_started = 0;
    client->download_name[0] = 0;
}

void SV_ReadDownloadAck()
{
    const int start = SZ_ReadLong(&sv_netmessage);
    const int length = SZ_ReadShort(&sv_netmessage);
    SV_NoteBadRead();
    server_client_t *client = current_client;
    if (sv_netmessage.badread || !client->download_file || !client->download_started)
        return;
    // Taken in 64 bits, as is the sum it is compared with, so a start near the top of the int
    // range cannot wrap to a small value and pass.
    const std::int64_t size = FS_FileSize(client->download_file);
    // Only a chunk that lies inside the file moves the acknowledged point on.
    if (start != client->download_next_ack || length < 0 || std::int64_t(start) + length > size) {
        // Goes back to the first byte not yet acknowledged, so that the next read from the file
        // repeats what the client lacks. With 1500 acknowledged, a second report for the chunk at
        // 1000 ends here and leaves the count at 1500.
        FS_Seek(client->download_file, client->download_next_ack, SEEK_SET);
        return;
    }
    client->download_next_ack = start + length;
    // An acknowledgement of length 0 at the end of the file also finishes the download, which is
    // how an empty file can finish.
    if (client->download_next_ack >= size)
        SV_FinishDownload(client, int(size));
}

// Prediction applies a client's own moves as it made them, unless the server
// turned it off or the program wants to move this entity itself.
bool SV_PredictsMoves(const move_command_t &last)
{
    prvm_edict_t *ent = current_client->edict;
    // A value of -1 allows prediction for every movetype, 0 only for a walking entity, and
    // anything else forbids it.
    const float disable = SV_Field(ent, PRVM_FIELD_disableclientprediction)->f;
    const int movetype = int(SV_Field(ent, PRVM_FIELD_movetype)->f);
    return last.sequence && sv_clmovement_enable.integer && sv_clmovement_inputtimeout.value > 0 &&
           host.realtime >= current_client->prediction_blocked_until &&
           (disable == -1 || (movetype == MOVETYPE_WALK && disable == 0));
}

// One client move for step seconds, in halves above 0.05 s.
void SV_RunClientMove(double step)
{
    prvm_prog_t *prog = SV_UserProg();
    // Both frame times are borrowed for the move and put back below, because the rest of the
    // server frame goes on with the old ones.
    const float saved_global = PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f;
    const double saved_frametime = sv.frametime;
    current_client->ping = float(current_client->current_move.receivetime - current_client->current_move.time);
    // A step of 0.08 runs the physics twice with 0.04 each; a step of 0.05 still runs once.
    sv.frametime = step > 0.05 ? step * 0.5 : step;
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = float(sv.frametime);
    if (step > 0.05)
        SV_Physics_ClientEntity_NoThink();
    SV_Physics_ClientEntity_NoThink();
    sv.frametime = saved_frametime;
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = saved_global;
    current_client->input_timeout = sv_clmovement_inputtimeout.value;
}

void SV_ExecutePredictedMoves()
{
    server_client_t *client = current_client;
    for (int i = 0; i < sv_movequeue_count; i++) {
        move_command_t &m = sv_movequeue[i];
        // Skips moves that were run from an earlier packet: after 20, a queue of 19, 20 and 21
        // runs only 21. The last move is let through even when it is old, and the step test below
        // then decides.
        if (client->executed_move_sequence >= m.sequence && i != sv_movequeue_count - 1)
            continue;
        // Holds the time within the last second, not after the server's, and not before the move
        // already run, so time never runs backwards for the client.
        m.time = std::max({std::min(m.time, sv.time), sv.time - 1, client->current_move.time});
        // Bounded to a tenth of a second or the input timeout, whichever is less. From 10.0 to a
        // move at 10.3 the step is 0.1, yet the current time becomes 10.3, so the other 0.2
        // seconds are dropped, not caught up later.
        double step = m.time - client->current_move.time;
        if (step >= 0)
            step = std::min({step, 0.1, double(sv_clmovement_inputtimeout.value)});
        step = float(step);
        // A move that adds less than half a millisecond is not run and does not become the current
        // one. If it is newer than the last one run, it is marked in the ring and counts as
        // movement loss.
        if (step < 0.0005) {
            if (client->executed_move_sequence && m.sequence > client->executed_move_sequence)
                client->move_receipts[m.sequence % 256] = -1;
            continue;
        }
        client->current_move = m;
        client->executed_move_sequence = m.sequence;
        if (step > 0)
            SV_RunClientMove(step);
    }
}

// Without prediction the newest move stands for the packet, carrying the
// buttons and impulse of the newer ones before it.
void SV_TakeLastMove()
{
    server_client_t *client = current_client;
    move_command_t &last = sv_movequeue[sv_movequeue_count - 1];
    for (int i = 0; i < sv_movequeue_count - 1; i++) {
        const move_command_t &m = sv_movequeue[i];
        // Only moves later than the current one add their buttons; an older one repeated in the
        // packet would press them again.
        if (m.time <= client->current_move.time)
            continue;
        last.buttons |= m.buttons;
        if (m.impulse)
            last.impulse = m.impulse;
    }
    client->current_move = last;
    // Raised to at least the server's time, so that earlier moves which come again in later
    // packets fail the test above.
    client->current_move.time = std::max(last.time, sv.time);
    // With 0 here, prediction starts afresh when it comes back: no numbered move counts as already
    // run.
    client->executed_move_sequence = 0;
    client->input_timeout = 0;
}

void SV_ExecuteClientMoves()
{
    server_client_t *client = current_client;
    // Moves that come before the client has begun are dropped, since the next message resets the
    // queue.
    if (!sv_movequeue_count || !client->begun)
        return;
    const move_command_t &last = sv_movequeue[sv_movequeue_count - 1];
    // Prediction is put off while the delay, rounded up to whole milliseconds, is below the
    // minimum: 19.2 ms counts as 20 and blocks it when the minimum is 50. Each such packet starts
    // the waiting time again.
    if (std::ceil(std::max(last.receivetime - last.time, 0.0) * 1000) < sv_clmovement_minping.value)
        client->prediction_blocked_until = host.realtime + sv_clmovement_minping_disabletime.value / 1000;
    if (SV_PredictsMoves(last))
        SV_ExecutePredictedMoves();
    else
        SV_TakeLastMove();
    // Measured from the time the client sent, not the bounded one, and replaces the value
    // SV_RunClientMove set for the physics.
    client->ping = float(client->current_move.receivetime - client->current_move.clienttime);
}

void SV_ReportUnknownMessage(int cmd)
{
    Con_Printf("SV_ReadClientMessage: unknown command char %i (at offset 0x%x)\n", cmd, sv_netmessage.readcount);
    if (developer_networking.integer)
        Bytes_HexDumpToConsole(sv_netmessage.data, sv_netmessage.cursize);
}

} // namespace

void SV_AckFrame(server_client_t *client, int frame)
{
    // The frames skipped since the last acknowledgement, as far as they were
    // written, were lost. One report of the newest of them does for the
    // entity frames what one report per frame would: a frame owes again what
    // it carried and no later frame carried.
    entityframe5_database_t *d = client->entity_db5;
    const std::int64_t first = std::int64_t(client->acked_frame) + 1;
    // Capped at the newest frame written, since the client may name one that never was. From 10
    // acknowledged to 14, frames 11 to 13 are lost; if only 12 were written, 11 and 12 are.
    const std::int64_t last = d ? std::min<std::int64_t>(std::int64_t(frame) - 1, d->latest_frame) : 0;
    if (d && first <= last) {
        EntityFrame5_LostFrame(d, int(last));
        EntityFrameCSZH_LostFrames(client, int(first), int(last));
    }
    // The first database present takes the acknowledgement. The losses are reported before it,
    // while the older frames are still to be found there.
    if (client->entity_db)
        EntityFrame_AckFrame(client->entity_db, frame);
    else if (client->entity_db4)
        EntityFrame4_AckFrame(client->entity_db4, frame);
    else if (client->entity_db5)
        EntityFrame5_AckFrame(client->entity_db5, frame);
    // Raised last, because the range of lost frames starts from the old value.
    client->acked_frame = frame;
}

void SV_ReadClientMessage()
{
    // The packet as it came, marked client-to-server so that players skip it.
    if (sv_autodemo_perclient.integer >= 2)
        SV_WriteDemoBlock(current_client, &sv_netmessage, true);
    sv_movequeue_count = 0;
    for (;;) {
        // Tested on each turn, since a command run in the turn before may have ended this client.
        if (!current_client->active) {
            Host_DropClient(false);
            return;
        }
        // Comes before the test for the end of the message, so that a last command which ran past
        // the end drops the client and is not taken for a normal end. The moves queued so far are
        // then never run.
        if (sv_netmessage.badread) {
            Con_Printf("SV_ReadClientMessage: badread\n");
            Host_DropClient(false);
            return;
        }
        if (sv_netmessage.readcount >= sv_netmessage.cursize) {
            sv_netmessage.badread = 1;
            break;
        }
        const int cmd = SZ_ReadByte(&sv_netmessage);
        switch (cmd) {
        case clc_nop:
            break;
        case clc_disconnect:
            Host_DropClient(false);
            return;
        case clc_move:
            SV_ReadClientMove();
            break;
        case clc_stringcmd:
            SV_ReadStringCommand();
            break;
        case clc_ackframe:
            SV_ReadAckFrame();
            break;
        case clc_ackdownloaddata:
            SV_ReadDownloadAck();
            break;
        default:
            // The length of an unknown command is not known, so nothing after it could be read in
            // step.
            SV_ReportUnknownMessage(cmd);
            Host_DropClient(false);
            return;
        }
    }
    // Run after the whole message, so that its moves are judged together and its string commands
    // have taken effect first.
    SV_ExecuteClientMoves();
}

// Player movement.

namespace {

// What one SV_RunPlayerMove works out in one step and uses in the next.
struct sv_playermove_t {
    move_command_t move;
    float forward[3] = {}, right[3] = {}, up[3] = {};
    // SV_LimitWishSpeed scales wishvel and wishspeed together; wishdir has length 1 and stays
    // right without a change.
    float wishvel[3] = {};
    float wishdir[3] = {};
    float wishspeed = 0;
    bool onground = false;
};

float *SV_Vec(prvm_edict_t *ent, prvm_knownfield_t field)
{
    // The components are reached by indexing from the first cell, which relies on a cell being the
    // size of a float. Writes go straight into the entity.
    return &SV_Field(ent, field)->f;
}

float SV_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void SV_AddScaled(float *v, const float *dir, float scale)
{
    for (int i = 0; i < 3; i++)
        v[i] += dir[i] * scale;
}

// Shortens v by amount, never past zero, keeping its direction.
void SV_DecayVector(float *v, float amount)
{
    const float length = std::sqrt(SV_Dot(v, v));
    if (length <= 0)
        return;
    // A vector (3, 0, 4) has length 5; an amount of 2 leaves 3, so the scale is 0.6. The test
    // above keeps a zero vector from dividing by zero.
    const float scale = std::max(0.0f, length - amount) / length;
    for (int i = 0; i < 3; i++)
        v[i] *= scale;
}

// Wish speed above sv_maxspeed scales the wish velocity down to it.
void SV_LimitWishSpeed(sv_playermove_t *pm)
{
    if (pm->wishspeed <= sv_maxspeed.value)
        return;
    for (float &v : pm->wishvel)
        v *= sv_maxspeed.value / pm->wishspeed;
    // Set after the loop, which still divides by the old speed: 400 against a limit of 320 scales
    // by 0.8.
    pm->wishspeed = sv_maxspeed.value;
}

// Adds up to wishspeed along dir, at most rate x scale x frametime.
void SV_Accelerate(float *velocity, const float *dir, float wishspeed, float rate, float scale)
{
    // Only the speed along dir counts, so motion across it is neither limited nor slowed. With 300
    // of 320 reached, 20 is missing; a rate of 10 with scale 320 over 0.0125 seconds would allow
    // 40, so 20 is added.
    const float add = wishspeed - SV_Dot(velocity, dir);
    if (add <= 0)
        return;
    SV_AddScaled(velocity, dir, std::min(rate * scale * float(sv.frametime), add));
}

float SV_RateOr(const cvar_t &own, const cvar_t &fallback)
{
    // A negative setting means to use the other one; 0 is a value of its own.
    return own.value < 0 ? fallback.value : own.value;
}

// Ground friction, doubled (by edgefriction) where no floor lies ahead.
void SV_UserFriction(prvm_edict_t *ent)
{
    float *velocity = SV_Vec(ent, PRVM_FIELD_velocity);
    const float speed = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1]);
    if (speed == 0)
        return;
    const float *origin = SV_Vec(ent, PRVM_FIELD_origin);
    // The line starts 16 units ahead in the direction of motion, at the height of the feet, and
    // goes 34 units down; a fraction of 1 means it met no floor.
    const float start[3] = {origin[0] + velocity[0] / speed * 16, origin[1] + velocity[1] / speed * 16,
                            origin[2] + SV_Vec(ent, PRVM_FIELD_mins)[2]};
    const float stop[3] = {start[0], start[1], start[2] - 34};
    const trace_t trace = SV_TraceLine(start, stop, MOVE_NOMONSTERS, ent, SV_HitSuperContentsMask(ent), 0, 0,
                                       collision_extendmovelength.value);
    float friction = sv_friction.value;
    if (trace.fraction == 1.0)
        friction *= edgefriction.value;
    // Below the stop speed the loss is that of the stop speed, so a slow player comes to rest and
    // does not creep on. At speed 50, stop speed 100, friction 4 and 0.05 seconds the loss is 20,
    // leaving 30, a factor of 0.6.
    const float control = std::max(speed, sv_stopspeed.value);
    float newspeed = speed - float(sv.frametime) * control * friction;
    newspeed = newspeed < 0 ? 0 : newspeed / speed;
    for (int i = 0; i < 3; i++)
        velocity[i] *= newspeed;
}

void SV_AirAccelerate(prvm_edict_t *ent, const sv_playermove_t &pm)
{
    const float w = std::min(pm.wishspeed, sv_maxairspeed.value);
    float dir[3] = {pm.wishvel[0], pm.wishvel[1], pm.wishvel[2]};
    Vec3_Normalize(dir);
    // The cap bounds the speed to be reached, but without the gameplay fix not how fast it is
    // reached: wishing 320 with a cap of 30 aims at 30 and still accelerates by 320.
    const float scale = sv_gameplayfix_z2airaccelerate.integer ? w : pm.wishspeed;
    SV_Accelerate(SV_Vec(ent, PRVM_FIELD_velocity), dir, w, SV_RateOr(sv_airaccelerate, sv_accelerate), scale);
}

void SV_WaterJump(prvm_edict_t *ent)
{
    float &teleport_time = SV_Field(ent, PRVM_FIELD_teleport_time)->f;
    // Ends when the time is over or the entity has left the water. The horizontal velocity is
    // still set below in that last frame; the vertical one is left alone.
    if (sv.time > teleport_time || SV_Field(ent, PRVM_FIELD_waterlevel)->f == 0) {
        float &flags = SV_Field(ent, PRVM_FIELD_flags)->f;
        flags = float(int(flags) & ~FL_WATERJUMP);
        teleport_time = 0;
    }
    float *velocity = SV_Vec(ent, PRVM_FIELD_velocity);
    const float *movedir = SV_Vec(ent, PRVM_FIELD_movedir);
    velocity[0] = movedir[0];
    velocity[1] = movedir[1];
}

void SV_AirMove(prvm_edict_t *ent, sv_playermove_t *pm)
{
    // Only the yaw is used, so looking up or down does not shorten the forward motion.
    const float yaw[3] = {0, SV_Vec(ent, PRVM_FIELD_angles)[1], 0};
    Angles_ToVectors(yaw, pm->forward, pm->right, pm->up);
    float fmove = pm->move.forwardmove;
    const float smove = pm->move.sidemove;
    // Until teleport_time has passed, backward motion is ignored while sideways motion still
    // counts.
    if (SV_Field(ent, PRVM_FIELD_teleport_time)->f > sv.time && fmove < 0)
        fmove = 0;
    const int movetype = int(SV_Field(ent, PRVM_FIELD_movetype)->f);
    for (int i = 0; i < 3; i++)
        pm->wishvel[i] = pm->forward[i] * fmove + pm->right[i] * smove;
    if (movetype != MOVETYPE_WALK)
        pm->wishvel[2] += pm->move.upmove;
    std::copy(pm->wishvel, pm->wishvel + 3, pm->wishdir);
    pm->wishspeed = Vec3_Normalize(pm->wishdir);
    SV_LimitWishSpeed(pm);
    float *velocity = SV_Vec(ent, PRVM_FIELD_velocity);
    if (movetype == MOVETYPE_NOCLIP) {
        // Takes the limited wish velocity as it is, without friction or acceleration, so the
        // entity stops as soon as the keys are let go.
        std::copy(pm->wishvel, pm->wishvel + 3, velocity);
    } else if (pm->onground) {
        // Friction comes first, because the acceleration fills up what is missing from the speed
        // that friction left.
        SV_UserFriction(ent);
        SV_Accelerate(velocity, pm->wishdir, pm->wishspeed, sv_accelerate.value, pm->wishspeed);
    } else {
        SV_AirAccelerate(ent, *pm);
    }
}

// The view and body angles: roll from the sideways speed, and unless the
// program fixed them, a body pitch a third of the view's.
void SV_SetPlayerAngles(prvm_edict_t *ent)
{
    const float *v_angle = SV_Vec(ent, PRVM_FIELD_v_angle);
    const float *punch = SV_Vec(ent, PRVM_FIELD_punchangle);
    float *angles = SV_Vec(ent, PRVM_FIELD_angles);
    const float pitch = v_angle[0] + punch[0], yaw = v_angle[1] + punch[1];
    // Worked out before pitch and yaw are set below, so the roll uses the body's angles of the
    // frame before.
    angles[2] = 4 * V_CalcRoll(angles, SV_Vec(ent, PRVM_FIELD_velocity));
    if (SV_Field(ent, PRVM_FIELD_fixangle)->f == 0) {
        angles[0] = -pitch / 3;
        angles[1] = yaw;
    }
}

// Lost entries of a ring of n marks.
template <typename T, typename F>
int SV_CountLost(const T *ring, int n, F lost)
{
    return int(std::count_if(ring, ring + n, lost));
}

// The place in the list is the button's bit in the move: bit 1 is button2, bit 8 buttonuse and bit
// 10 cursor_active. Entries must therefore not be moved.
constexpr prvm_knownfield_t sv_buttonfields[] = {
    PRVM_FIELD_button0, PRVM_FIELD_button2, PRVM_FIELD_button3, PRVM_FIELD_button4, PRVM_FIELD_button5,
    PRVM_FIELD_button6, PRVM_FIELD_button7, PRVM_FIELD_button8, PRVM_FIELD_buttonuse, PRVM_FIELD_buttonchat,
    PRVM_FIELD_cursor_active, PRVM_FIELD_button9, PRVM_FIELD_button10, PRVM_FIELD_button11, PRVM_FIELD_button12,
    PRVM_FIELD_button13, PRVM_FIELD_button14, PRVM_FIELD_button15, PRVM_FIELD_button16,
};

} // namespace

void SV_CopyMoveToEntity()
{
    server_client_t *client = current_client;
    move_command_t &move = client->current_move;
    // A receive time of 0 means that no move has come yet, and the entity's fields are left as
    // they are.
    if (move.receivetime == 0)
        return;
    prvm_edict_t *ent = client->edict;
    // Tells SV_ReadClientMove that these buttons and this impulse were delivered and need not be
    // merged into the next move.
    move.applied = 1;
    for (std::size_t bit = 0; bit < std::size(sv_buttonfields); bit++)
        SV_Field(ent, sv_buttonfields[bit])->f = float((move.buttons >> bit) & 1);
    if (move.impulse)
        SV_Field(ent, PRVM_FIELD_impulse)->f = float(move.impulse);
    // The same move may serve several frames, so its impulse is cleared to be given only once; an
    // impulse of 0 does not overwrite one still waiting in the entity.
    move.impulse = 0;
    int packetloss = 0, movementloss = 0;
    // A client without a connection reports no loss.
    if (client->connection) {
        packetloss = SV_CountLost(client->connection->incoming_netgraph, NETGRAPH_PACKETS,
                                  [](const netconn_packetlog_t &p) { return p.unreliablebytes == NETGRAPH_LOSTPACKET; });
        movementloss = SV_CountLost(client->move_receipts, 256, [](std::int8_t r) { return r < 0; });
    }
    std::copy(move.viewangles, move.viewangles + 3, SV_Vec(ent, PRVM_FIELD_v_angle));
    float *movement = SV_Vec(ent, PRVM_FIELD_movement);
    movement[0] = move.forwardmove;
    movement[1] = move.sidemove;
    movement[2] = move.upmove;
    std::copy(move.cursor_screen, move.cursor_screen + 3, SV_Vec(ent, PRVM_FIELD_cursor_screen));
    std::copy(move.cursor_start, move.cursor_start + 3, SV_Vec(ent, PRVM_FIELD_cursor_trace_start));
    std::copy(move.cursor_impact, move.cursor_impact + 3, SV_Vec(ent, PRVM_FIELD_cursor_trace_endpos));
    SV_Field(ent, PRVM_FIELD_cursor_trace_ent)->i = move.cursor_entitynumber;
    // From seconds to milliseconds: 0.05 becomes 50. The losses are fractions, so 64 lost moves in
    // the ring give 0.25.
    SV_Field(ent, PRVM_FIELD_ping)->f = client->ping * 1000;
    SV_Field(ent, PRVM_FIELD_ping_packetloss)->f = float(packetloss) / 256;
    SV_Field(ent, PRVM_FIELD_ping_movementloss)->f = float(movementloss) / 256;
}

void SV_PlayerSwim()
{
    prvm_edict_t *ent = current_client->edict;
    const move_command_t &move = current_client->current_move;
    float forward[3], right[3], up[3];
    // Takes the full view angle, pitch included, so that swimming forward while looking down leads
    // down, unlike in SV_AirMove.
    Angles_ToVectors(SV_Vec(ent, PRVM_FIELD_v_angle), forward, right, up);
    sv_playermove_t pm;
    for (int i = 0; i < 3; i++)
        pm.wishvel[i] = forward[i] * move.forwardmove + right[i] * move.sidemove;
    if (!move.forwardmove && !move.sidemove && !move.upmove)
        pm.wishvel[2] -= 60;               // sinking
    else
        pm.wishvel[2] += move.upmove;
    pm.wishspeed = std::sqrt(SV_Dot(pm.wishvel, pm.wishvel));
    SV_LimitWishSpeed(&pm);
    // Swimming reaches seven tenths of the limited speed: 320 becomes 224.
    const float wishspeed = pm.wishspeed * 0.7f;
    float *velocity = SV_Vec(ent, PRVM_FIELD_velocity);
    const float speed = std::sqrt(SV_Dot(velocity, velocity));
    float newspeed = 0;
    if (speed) {
        const float friction = SV_RateOr(sv_waterfriction, sv_friction);
        newspeed = std::max(0.0f, speed - float(sv.frametime) * speed * friction);
        for (int i = 0; i < 3; i++)
            velocity[i] *= newspeed / speed;
    }
    if (!wishspeed)
        return;
    // Measured against the whole speed left after friction, in whatever direction, while
    // SV_Accelerate looks only along the wish. At 200 of 224 at most 24 is added.
    const float add = wishspeed - newspeed;
    if (add <= 0)
        return;
    const float accel = std::min(SV_RateOr(sv_wateraccelerate, sv_accelerate) * wishspeed * float(sv.frametime), add);
    Vec3_Normalize(pm.wishvel);
    SV_AddScaled(velocity, pm.wishvel, accel);
}

void SV_RunPlayerMove()
{
    prvm_prog_t *prog = SV_UserProg();
    prvm_edict_t *ent = current_client->edict;
    // Comes first, so that the program's physics and the engine's both find the new input in the
    // entity's fields.
    SV_CopyMoveToEntity();
    SV_SanitizeVelocity(ent);
    // The program's own physics takes the place of everything below, the decay of the punch angles
    // included.
    if (prog->funcoffsets[PRVM_FUNCTION_SV_PlayerPhysics] && sv_playerphysicszh.integer) {
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, ent);
        prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_SV_PlayerPhysics],
                              "ZH function SV_PlayerPhysics is missing");
        SV_SanitizeVelocity(ent);
        return;
    }
    const int movetype = int(SV_Field(ent, PRVM_FIELD_movetype)->f);
    if (movetype == MOVETYPE_NONE)
        return;
    sv_playermove_t pm;
    pm.onground = int(SV_Field(ent, PRVM_FIELD_flags)->f) & FL_ONGROUND;
    SV_DecayVector(SV_Vec(ent, PRVM_FIELD_punchangle), 10 * float(sv.frametime));
    SV_DecayVector(SV_Vec(ent, PRVM_FIELD_punchvector), 20 * float(sv.frametime));
    // Tested after the decay, so a dead player's view still settles while the input no longer
    // moves it.
    if (SV_Field(ent, PRVM_FIELD_health)->f <= 0)
        return;
    pm.move = current_client->current_move;
    SV_SetPlayerAngles(ent);
    // A water jump goes before swimming, or the swimming code would brake it; a noclip entity
    // moves by SV_AirMove even under water.
    if (int(SV_Field(ent, PRVM_FIELD_flags)->f) & FL_WATERJUMP)
        SV_WaterJump(ent);
    else if (SV_Field(ent, PRVM_FIELD_waterlevel)->f >= 2 && movetype != MOVETYPE_NOCLIP)
        SV_PlayerSwim();
    else
        SV_AirMove(ent, &pm);
    SV_SanitizeVelocity(ent);
}

void SV_UpdateIdealPitch()
{
    prvm_edict_t *ent = current_client->edict;
    if (!(int(SV_Field(ent, PRVM_FIELD_flags)->f) & FL_ONGROUND))
        return;
    const float yaw = SV_Vec(ent, PRVM_FIELD_angles)[1] * float(M_PI / 180);
    const float *origin = SV_Vec(ent, PRVM_FIELD_origin);
    float z[6];
    // Samples the floor at 36, 48, 60, 72, 84 and 96 units ahead, each from eye height down 160
    // units.
    for (int i = 0; i < 6; i++) {
        const float top[3] = {origin[0] + std::cos(yaw) * float(i + 3) * 12,
                              origin[1] + std::sin(yaw) * float(i + 3) * 12,
                              origin[2] + SV_Vec(ent, PRVM_FIELD_view_ofs)[2]};
        const float bottom[3] = {top[0], top[1], top[2] - 160};
        const trace_t trace = SV_TraceLine(top, bottom, MOVE_NOMONSTERS, ent, SUPERCONTENTS_SOLID, 0, 0,
                                           collision_extendmovelength.value);
        // A wall or a drop at one of the points gives up and leaves the old ideal pitch standing.
        if (trace.startsolid || trace.fraction == 1.0)
            return;
        z[i] = top[2] + float(trace.fraction) * (bottom[2] - top[2]);
    }
    float dir = 0;
    int steps = 0;
    for (int j = 1; j < 6; j++) {
        const float step = z[j] - z[j - 1];
        if (std::fabs(step) < 0.1f)
            continue;
        // Rises that differ by more than 0.1 are no even slope, so the old pitch stays. Level
        // stretches were passed over above and do not count as a difference.
        if (dir && std::fabs(step - dir) > 0.1f)
            return;
        steps++;
        dir = step;
    }
    float &idealpitch = SV_Field(ent, PRVM_FIELD_idealpitch)->f;
    // Flat ground levels the view and a single step changes nothing. Stairs that rise 8 between
    // the points give -6.4 at a scale of 0.8.
    if (!dir)
        idealpitch = 0;
    else if (steps >= 2)
        idealpitch = -dir * sv_idealpitchscale.value;
}
