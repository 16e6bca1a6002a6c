// libcurl.h - HTTP, HTTPS and FTP transfers through libcurl, which is bound at
// run time: the download variables, the download queue with its per-frame
// pump, transfers into the caller's memory or into "dlcache/", the
// map-download accounting and the server's required-file lines.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct cvar_t;

// Completion status: 0 success, -1 transfer failed, -2 aborted, -3 server error
// without a code, else the server's HTTP error code (400 to 599).
constexpr int CURL_STATUS_OK = 0;
constexpr int CURL_STATUS_FAILED = -1;
constexpr int CURL_STATUS_ABORTED = -2;
constexpr int CURL_STATUS_SERVERERROR = -3;

// What a finished file download becomes.
enum curl_loadtype_t : int {
    LOADTYPE_NONE = 0,                     // a plain file
    LOADTYPE_PAK = 1,                      // added to the search path
    LOADTYPE_CACHEPIC = 2,                 // a cached picture
    LOADTYPE_SKINFRAME = 3,                // a skin frame
};

// One row of the download snapshot.
struct curl_downloadinfo_t {
    char filename[128];
    double progress;                       // 0 to 1
    double speed;                          // bytes per second
    int queued;                            // not started yet
};

// Called once when a transfer ends, on the thread that runs the pump, with the
// download lock held (it may queue further transfers). length counts every
// byte the server sent, so it exceeds the buffer's size when the reply did not
// fit; only the first min(length, size) bytes of buffer are the reply.
using curl_callback_t = void (*)(int status, std::size_t length, unsigned char *buffer, void *data);

// Registered by Curl_InitCommands, in this order.
extern cvar_t cl_curl_enabled;
extern cvar_t cl_curl_maxdownloads;
extern cvar_t cl_curl_maxspeed;
extern cvar_t sv_curl_defaulturl;
extern cvar_t sv_curl_serverpackages;
extern cvar_t sv_curl_maxspeed;
extern cvar_t cl_curl_useragent;
extern cvar_t cl_curl_useragent_append;

void Curl_InitCommands();
// Binds libcurl; without it every request is refused.
void Curl_Init();
// Ends every download as aborted, then unbinds the library.
void Curl_Shutdown();

// The per-frame pump: drives the running transfers, ends the finished ones and
// starts queued ones up to cl_curl_maxdownloads.
void Curl_Frame();

// Queue a transfer into buffer (at most size bytes). maxspeed is in KiB/s, 0
// for none. False when downloads are disabled or unavailable, the URL is
// refused or Curl_CancelAll runs; then the callback is never called. A post
// request sends postsize bytes of postdata with that content type (both kept
// by the caller until the callback); a content type holding a line end is
// refused when the transfer would start, which then ends as failed, unsent.
// extraheaders holds request header lines separated by newlines.
bool Curl_BeginToMemory(const char *url, unsigned char *buffer, std::size_t size, curl_callback_t callback,
                        void *data, double maxspeed);
bool Curl_BeginPostToMemory(const char *url, const char *extraheaders, const char *post_contenttype,
                            const unsigned char *postdata, std::size_t postsize, unsigned char *buffer,
                            std::size_t size, curl_callback_t callback, void *data);

// Queue a download into "dlcache/" under name, or when name is null or empty
// under the URL's last path component. False when refused: a local name the
// file API would refuse, a name already being fetched, a pack already there.
bool Curl_BeginToFile(const char *url, const char *name, int loadtype, bool forthismap, double maxspeed);

// The snapshot the screen shows: one row per download (memory downloads only
// with developer), *count rows, a new block of the zone pool the caller frees,
// or null. additional_info (may be null) gets what runs when the map's
// downloads are done, written into addinfo, or null.
curl_downloadinfo_t *Curl_GetDownloadInfo(int *count, const char **additional_info, char *addinfo,
                                          std::size_t addinfolength);

// The protocols (libcurl's CURLPROTO_ bits) a transfer may be redirected to:
// one begun on HTTPS stays on HTTPS, so a redirect cannot drop the encryption.
long Curl_RedirectProtocols(const char *url);

// Map-download accounting.
bool Curl_HaveMapDownloads();
// Unless a reconnect keeps it: no download is for the map, no command, no counts.
void Curl_ResetMapDownloadState();
// The map's downloads, succeeded or not, then continue connecting.
void Curl_SetBeginDownloadsCommand();
// Runs the after-downloads command once every map download ended.
void Curl_CheckMapDownloadsDone();

// The server's list of files every client must have for the current map,
// newest first: emptied and filled at each level start.
void Curl_AddRequiredFile(const char *filename);
// The URL base for a pack from the text of curl_urls.txt: the base of the first
// line (a pattern and a base, separated by blanks or tabs) whose pattern
// matches packname, else fallback.
std::string Curl_URLBaseFromText(std::string_view text, const char *packname, std::string_view fallback);
void Curl_FreeRequiredFiles();
// Sends current_client the "curl" lines that fetch the packs holding the
// required files and sv_curl_serverpackages.
void Curl_SendRequiredFiles();

// Ends every download queued or running when it is called as aborted; their
// completions can queue nothing meanwhile.
void Curl_CancelAll();
