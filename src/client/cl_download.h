// cl_download.h - downloads from the server the client is connected to: the
// record both schemes share, the server-extension transfer (cl_downloadbegin,
// svc_downloaddata, cl_downloadfinished), where a finished file is stored,
// and the uploads to internet-play servers.
#pragma once
#include <cstdint>

constexpr int DOWNLOAD_MAXSIZE = 0x40000000;   // 1 GiB: the most a download may hold
constexpr int KJ_CLC_UPLOAD = 7;               // the internet-play client message of an upload piece
constexpr int UPLOAD_PIECE = 768;              // bytes of one upload piece at most

// Registers the download and upload commands.
void CL_Download_Init();

// Asks the server for the file ("download NAME", with " deflate" when asked)
// and remembers the name: cl_downloadbegin is taken only for it.
void CL_Download_Request(const char *name, bool deflate);
// Grows download_buffer (none: a new one of first bytes) by doubling until it
// holds needed bytes, at most limit bytes; what it held is kept, the rest is
// zero. The caller has checked that needed is within limit.
void CL_Download_Reserve(std::int64_t needed, std::int64_t first, std::int64_t limit);
// Whether a download into memory is under way: a download buffer exists.
bool CL_DownloadInMemory();
// True for a name a server may never make the client write under itself: an
// extension that runs as configuration or a program, or mounts as a pack.
bool CL_Download_IsProtectedName(const char *name);

// svc_downloaddata: a 32-bit start offset, a 16-bit size and that many bytes,
// acknowledged with the next move. A chunk outside the announced size ends
// the game.
void CL_ParseDownload();
// Checks the received bytes against the server's size and CRC-16 and stores
// them (inflated when they came deflated); (0, 0) discards them silently.
// The record is idle afterwards.
void CL_FinishDownload(int size, int crc);

// Sends the block to the server in pieces of UPLOAD_PIECE bytes, one now and
// one each time the server asks ("nextul"). Nothing without a connection.
void CL_StartUpload(const unsigned char *data, int size);
void CL_NextUpload();
void CL_StopUpload();
