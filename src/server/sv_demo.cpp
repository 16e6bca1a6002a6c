// sv_demo.cpp - per-client demos: a "-1" track line, then one block per
// message (length, the player's view angles, the bytes), the client's own
// demo format.
#include "server/sv_demo.h"

#include <bit>
#include <cstring>
#include <span>
#include <string_view>

#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "net/protocol.h"
#include "server/server.h"
#include "vm/prvm_edict.h"

// Records what is sent to a client into a file of its own, block by block. Beginning a recording
// opens the file and writes the track line; after that each message passes through
// SV_WriteDemoBlock, including the small ones built here for the player's name and the final
// disconnect. The client's demo_file is the shared state: null means not recording, and every
// public function checks it first. A failed write closes the file and sets it to null, so code
// that writes and then goes on must check it again.
constexpr std::uint32_t SV_DEMO_CLIENTTOSERVER = 0x80000000u;  // players skip these blocks

static prvm_prog_t *SV_DemoProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// The slot's index plus one, so the first slot is reported as # 1.
static int SV_DemoEntityNumber(const server_client_t *client)
{
    return int(client - svs.clients) + 1;
}

// Returns a reference into the entity's field, which lets a new recording clear the mark that the
// stop function later reads.
static float &SV_DemoDiscardable(server_client_t *client)
{
    return PRVM_EdictField(SV_DemoProg(), client->edict, PRVM_FIELD_discardabledemo)->f;
}

// A short write (a full disk) would leave a demo that ends mid-block with no
// word of it: the recording stops there, the file closed, and says so.
static bool SV_DemoWrite(server_client_t *client, std::span<const std::byte> bytes)
{
    if (FS_Write(client->demo_file, bytes) == std::int64_t(bytes.size()))
        return true;
    Con_Printf("ERROR: could not write the demo for # %d (%s), recording stopped.\n", SV_DemoEntityNumber(client),
               client->netaddress);
    FS_Close(client->demo_file);
    client->demo_file = nullptr;
    return false;
}

void SV_BeginDemoRecording(server_client_t *client, const char *filename, int forcetrack)
{
    if (client->demo_file)
        return;
    char name[128];
    Str_SNPrintf(name, sizeof(name), "%s", filename);
    FS_DefaultExtension(name, ".dem", sizeof(name));
    Con_Printf("Recording demo for # %d (%s) to %s\n", SV_DemoEntityNumber(client), client->netaddress, name);
    // Clears a mark left by an earlier recording, so that this demo is kept unless it is marked
    // again.
    SV_DemoDiscardable(client) = 0;
    client->demo_file = FS_OpenRealFile(name, "wb", true);
    if (!client->demo_file) {
        Con_Printf("ERROR: couldn't open.\n");
        return;
    }
    char track[16];
    // A track of -1 gives "-1\n", three bytes. The terminator is not counted and so does not reach
    // the file.
    const int length = Str_SNPrintf(track, sizeof(track), "%i\n", forcetrack);
    SV_DemoWrite(client, std::as_bytes(std::span(track, std::size_t(length))));
}

void SV_WriteDemoBlock(server_client_t *client, const msgbuffer_t *message, bool clienttoserver)
{
    if (!client->demo_file || message->cursize <= 0)
        return;
    // Four bytes of length followed by three four-byte angles, 16 in all.
    unsigned char header[16];
    // A 100-byte message from the client is stored with length 0x80000064, and one from the server
    // with 0x00000064.
    const std::uint32_t length = std::uint32_t(message->cursize) | (clienttoserver ? SV_DEMO_CLIENTTOSERVER : 0);
    Bytes_PutLittleLong(header, int(length));
    const prvm_cell_t *angles = PRVM_EdictField(SV_DemoProg(), client->edict, PRVM_FIELD_v_angle);
    for (int i = 0; i < 3; i++)
        Bytes_PutLittleLong(header + 4 + 4 * i, std::bit_cast<int>(angles[i].f));
    // The bytes are written only if the header was, because a failed header has already closed the
    // file and left demo_file null.
    if (SV_DemoWrite(client, std::as_bytes(std::span(header))))
        SV_DemoWrite(client, std::as_bytes(std::span(message->data, std::size_t(message->cursize))));
}

// Writes a small message built by fill as a server-to-client block.
template <typename fill_t>
static void SV_WriteDemoMessage(server_client_t *client, fill_t fill)
{
    unsigned char data[256];
    msgbuffer_t message{};
    message.data = data;
    message.maxsize = int(sizeof(data));
    fill(&message);
    SV_WriteDemoBlock(client, &message);
}

void SV_WriteDemoNetname(server_client_t *client)
{
    if (!client->demo_file)
        return;
    // The line starts with // so that the client's console ignores it when the demo plays, and the
    // newline before it separates it from earlier command text.
    SV_WriteDemoMessage(client, [client](msgbuffer_t *message) {
        SZ_WriteByte(message, svc_stufftext);
        constexpr std::string_view comment = "\n// this demo contains the point of view of: ";
        SZ_Write(message, comment.data(), int(comment.size()));
        SZ_Write(message, client->name, int(std::strlen(client->name)));
        SZ_WriteString(message, "\n");
    });
}

void SV_StopDemoRecording(server_client_t *client)
{
    if (!client->demo_file)
        return;
    // Players end the demo cleanly at the disconnect.
    SV_WriteDemoMessage(client, [](msgbuffer_t *message) { SZ_WriteByte(message, svc_disconnect); });
    // Writing the disconnect may itself have failed and closed the file, in which case there is
    // nothing left to close.
    if (!client->demo_file)
        return;
    if (sv_autodemo_perclient_discardable.integer && SV_DemoDiscardable(client)) {
        // The removal has to be requested while the file is still open, before FS_Close.
        FS_RemoveOnClose(client->demo_file);
        Con_Printf("Stopped recording discardable demo for # %d (%s)\n", SV_DemoEntityNumber(client),
                   client->netaddress);
    } else {
        Con_Printf("Stopped recording demo for # %d (%s)\n", SV_DemoEntityNumber(client), client->netaddress);
    }
    FS_Close(client->demo_file);
    client->demo_file = nullptr;
}
