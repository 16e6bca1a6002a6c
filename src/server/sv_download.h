// sv_download.h - the server's file commands: the map's entity text saved for
// editing, and the in-game download a client asks for with "download" and
// receives in chunks of the send path.
#pragma once

struct msgbuffer_t;
struct server_client_t;

constexpr long long SV_DOWNLOAD_MAXSIZE = 1LL << 30;     // bytes: the largest file offered
constexpr int SV_DOWNLOAD_MAXCHUNK = 1400;                // bytes of file data in one chunk

// Console: "sv_saveentfile" writes the running map's entity text to <map>.ent.
void SV_SaveEntFileCommand();
// Client: "sv_startdownload" lets the send path stream the file opened by "download".
void SV_StartDownloadCommand();
// Client: "download <filename> {<extensions>}*" checks the request and opens the file.
void SV_DownloadCommand();

// Stops every download of the client program, which reads the server's copy
// in memory: called before that copy is freed.
void SV_StopProgramDownloads();

// Appends the next chunk of the client's started download to the frame
// datagram, when room = min(2 x maxsize, maxsize2) - its size leaves at least 8
// bytes: svc_downloaddata, the file position, the count, then the bytes.
void SV_WriteDownloadChunk(server_client_t *client, msgbuffer_t *datagram, int maxsize, int maxsize2);
