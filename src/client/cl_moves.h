// cl_moves.h - the moves the client sends, in each protocol's form, with the
// acknowledgements that ride in the same message, and the move history's
// rotation for the client program.
#pragma once
#include "net/move_command.h"

struct mat4_t;
struct msgbuffer_t;

// The KJ protocol's own message numbers (its string command is clc_stringcmd).
constexpr int kj_clc_move = 3;
constexpr int kj_clc_delta = 5;

// How many history moves a packet carries: 1, or up to 3 when the protocol
// repeats predicted moves.
int CL_MovesPerPacket();
// The move in the connection's protocol form: the single layouts from
// cl.cmd, the repeating ones from the history, the KJ block with its check
// byte and delta request. False when nothing was written (a protocol
// without moves, or only moves the server has executed).
bool CL_WriteMoves(msgbuffer_t *buf);
// clc_ackframe for each entity frame that arrived while one of the
// packet's moves was built.
void CL_WriteFrameAcks(msgbuffer_t *buf);
// clc_ackdownloaddata for each waiting download chunk, which is cleared.
void CL_WriteDownloadAcks(msgbuffer_t *buf);
// One KJ delta move of to against from: a bit byte, the changed fields, msec.
void CL_WriteKJDeltaMove(msgbuffer_t *buf, const move_command_t *from, const move_command_t *to);
// Turns the view angles of the moves the server has not executed by the
// rotation m (no translation).
void CL_RotateMoves(const mat4_t *m);
