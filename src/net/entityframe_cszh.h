// entityframe_cszh.h - entities that the server game writes itself through
// their SendEntity function, for the client game to read: which to send or
// remove per client, which change flags are owed, and the frame logs that
// make a lost packet's flags owed again; and the sending of the client's stats.
#pragma once
#include <cstdint>

struct msgbuffer_t;
struct server_client_t;

constexpr int CSZH_FRAMES = 256;           // logs in a client's ring
constexpr int CSZH_LOGENTRIES = 256;       // entries one log holds
constexpr std::int32_t CSZH_SENDFLAGS_EVERYTHING = 0xffffff;

// cszh_entity_flags bits
constexpr std::uint8_t CSZH_FLAG_REMOVE = 0x1;     // a removal is to be sent
constexpr std::uint8_t CSZH_FLAG_OFFER = 0x2;      // visible: offered to its SendEntity this frame
constexpr std::uint8_t CSZH_FLAG_SENT = 0x4;       // sent at least once
constexpr std::uint8_t CSZH_FLAG_HELD = 0x8;       // the client holds it

// What one frame sent: entity numbers and the flags sent, -1 for a removal.
struct cszh_frame_log_t {
    std::int32_t frame = -1;               // -1: free
    std::int32_t count = 0;
    std::uint16_t entities[CSZH_LOGENTRIES] = {};
    std::int32_t send_flags[CSZH_LOGENTRIES] = {};
};

// A slot's client-script state as a server info leaves it: nothing held,
// everything owed, every log free.
void EntityFrameCSZH_ResetClient(server_client_t *client);
// Writes svc_cszhentities for current_client: removals, and each visible
// entity (numbers ascending) that owes flags through its SendEntity, within
// maxsize; logs them under frame. True when anything was written.
bool EntityFrameCSZH_WriteFrame(msgbuffer_t *msg, int maxsize, int numnumbers, const std::uint16_t *numbers,
                                int frame);
// Frame was lost: what it sent and no later frame resent is owed again.
void EntityFrameCSZH_LostFrame(server_client_t *client, int frame);
// Frames first to last were lost: the same as EntityFrameCSZH_LostFrame for
// each in turn, in work bounded by the logs the ring holds.
void EntityFrameCSZH_LostFrames(server_client_t *client, int first, int last);

// Takes the 256 stat values for current_client, marking those that changed.
void Protocol_UpdateClientStats(const int *stats);
// Sends current_client's changed stats 11, 12, 13, 14, 16 and 21 on its
// reliable message, for the protocols whose entity frames carry no stats.
void Protocol_WriteStatsReliable();
