// libcurl.cpp - HTTP downloads: libcurl bound at run time, the download queue
// and its per-frame pump with the shared speed limit, files fetched into
// "dlcache/" (packs mounted, pictures and skin frames decoded), the
// map-download accounting, the curl command and the lines a
// server sends to make its clients fetch the packs they need.
#include "net/libcurl.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <strings.h>

// The numeric protocol masks work with every libcurl from 7.19.4 on; newer
// headers only mark them deprecated.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "client/cl_disconnect.h"
#include "gfx/draw.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "gfx/png.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "render/r_skinframe.h"
#include "server/server.h"

constinit cvar_t cl_curl_enabled = {CVAR_SAVE, "cl_curl_enabled", "1", "whether client's download support is enabled"};
constinit cvar_t cl_curl_maxdownloads = {CVAR_SAVE, "cl_curl_maxdownloads", "1",
                                         "maximum number of concurrent HTTP/FTP downloads"};
constinit cvar_t cl_curl_maxspeed = {CVAR_SAVE, "cl_curl_maxspeed", "300", "maximum download speed (KiB/s)"};
constinit cvar_t sv_curl_defaulturl = {CVAR_SAVE, "sv_curl_defaulturl", "", "default autodownload source URL"};
constinit cvar_t sv_curl_serverpackages = {CVAR_SAVE, "sv_curl_serverpackages", "",
                                           "list of required files for the clients, separated by spaces"};
constinit cvar_t sv_curl_maxspeed = {
    CVAR_SAVE, "sv_curl_maxspeed", "0",
    "maximum download speed for clients downloading from sv_curl_defaulturl (KiB/s)"};
constinit cvar_t cl_curl_useragent = {0, "cl_curl_useragent", "1",
                                      "send the User-Agent string (note: turning this off may break stuff)"};
constinit cvar_t cl_curl_useragent_append = {
    0, "cl_curl_useragent_append", "",
    "a string to append to the User-Agent string (useful for name and version number of your mod)"};

namespace {

// The library's entry points, filled by Curl_Init.
struct curl_api_t {
    decltype(&curl_global_init) global_init;
    decltype(&curl_global_cleanup) global_cleanup;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_strerror) multi_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

constexpr std::size_t CURL_NAME_SIZE = 1024;
constexpr std::size_t CURL_REQUIREDFILES_TEXT = 4096;   // the clients' command text; one byte less is an overflow
constexpr long CURL_MAX_REDIRECTS = 10;    // a server redirecting to itself draws no more requests than this

// One queued or running download; the queue is newest first.
struct curl_download_t {
    char name[CURL_NAME_SIZE];             // the local file under the write directory, or for memory the display name
    char url[CURL_NAME_SIZE];
    char referer[256];
    fsfile_t *stream;                      // open while a file download runs
    std::size_t startpos;                  // bytes already in the file when the transfer started
    CURL *curle;                           // present once started
    int started;
    int tofile;                            // a file download: stream, no buffer
    int loadtype;                          // curl_loadtype_t
    std::size_t bytes_received;            // every byte the server sent, kept or not
    double bytes_received_curl;            // the transfer's own counters at the last frame,
    double bytes_sent_curl;                // for the speed limit
    curl_download_t *next, *prev;
    int forthismap;                        // required for the current map
    double maxspeed;                       // KiB/s; 0 none
    curl_slist *slist;
    unsigned char *buffer;
    std::size_t buffersize;
    curl_callback_t callback;
    void *callback_data;
    const unsigned char *postbuf;          // kept by the caller
    std::size_t postbufsize;
    const char *post_content_type;         // null: a get
    const char *extraheaders;              // kept by the caller; lines separated by newlines
};

// How a transfer ended, before it becomes a status.
enum curl_end_t { CURL_END_OK, CURL_END_FAILED, CURL_END_ABORTED, CURL_END_SERVERERROR };

// Frees a download that is already out of the queue, also while a host error
// raised by its completion unwinds.
struct curl_downloadfree_t {
    void operator()(curl_download_t *download) const { Mem_Free(download); }
};

constinit curl_api_t curl_api = {};
constinit void *curl_library = nullptr;
constinit bool curl_bound = false;
constinit thread_mutex_t *curl_mutex = nullptr;
constinit CURLM *curl_multi = nullptr;
constinit curl_download_t *curl_downloads = nullptr;
constinit int curl_numstarted = 0;
constinit double curl_bytes_moved = 0;     // since the last limiter step
constinit double curl_nexttime = 0;        // host realtime before which no transfer work is done
constinit double curl_laststep = 0;        // host realtime of the last limiter step
constinit double curl_lastmoved = 0;       // the bytes that step paced
constinit bool curl_cancelling = false;    // Curl_CancelAll runs: completions queue nothing
constinit unsigned long curl_mainthread = 0;   // the thread of Curl_Init and Curl_Frame

// Map-download accounting: the command runs once every map download ended.
constinit int curl_mapdl_added = 0;
constinit int curl_mapdl_succeeded = 0;
constinit int curl_mapdl_failed = 0;
constinit char curl_command_success[256] = {};
constinit char curl_command_failure[256] = {};
constinit bool curl_keepstate = false;     // the disconnect of a reconnect keeps the accounting

// One file clients must have for the current map, in the zone pool.
struct curl_requiredfile_t {
    curl_requiredfile_t *next;
    char filename[1024];
};
constinit curl_requiredfile_t *curl_requiredfiles = nullptr;   // newest first

// The URL without the credentials that may stand between "://" and an '@'
// before the next '/'.
void Curl_CleanURL(const char *url, char *out, std::size_t size)
{
    const char *host = std::strstr(url, "://");
    if (host) {
        host += 3;
        const char *at = std::strchr(host, '@');
        const char *slash = std::strchr(host, '/');
        if (at && (!slash || at < slash)) {
            Str_SNPrintf(out, size, "%.*s%s", int(host - url), url, at + 1);
            return;
        }
    }
    Str_SNPrintf(out, size, "%s", url);
}

// What a request takes from the client state: the address of the server the
// client connects to (its "*ip"), for a URL without host, and the connected
// server's, for the referer; empty when there is none.
struct curl_clientplace_t {
    char ip[128];
    char server[128];
};

constinit curl_clientplace_t curl_clientplace = {};   // the main thread's copy, under curl_mutex

curl_clientplace_t Curl_ReadClientPlace()
{
    curl_clientplace_t place = {};
    InfoString_GetValue(cls.userinfo, "*ip", place.ip, sizeof place.ip);
    if (cls.netcon)
        Str_SNPrintf(place.server, sizeof place.server, "%s", cls.netcon->address);
    return place;
}

// A request from another thread (a threaded server's program) gets the copy
// the main thread made at its last frame: a disconnect there may free the
// connection and rewrite the user info meanwhile.
curl_clientplace_t Curl_ClientPlace()
{
    if (Thread_CurrentId() == curl_mainthread)
        return Curl_ReadClientPlace();
    return curl_clientplace;
}

// A URL with no host (":///" or "://:" at its first ':') fetches from the host
// of the server the client connects to, when it knows one. False when the
// result does not fit out.
bool Curl_ResolveURL(const char *url, const char *ip, char *out, std::size_t size)
{
    const char *colon = std::strchr(url, ':');
    if (colon && (!std::strncmp(colon, ":///", 4) || !std::strncmp(colon, "://:", 4)) && *ip) {
        // The address without its port; a bracketed IPv6 address keeps its brackets.
        const char *end = ip[0] == '[' ? std::strchr(ip, ']') : std::strchr(ip, ':');
        const int hostlength = !end ? int(std::strlen(ip)) : int(end - ip) + (ip[0] == '[');
        return Str_SNPrintf(out, size, "%.*s://%.*s%s", int(colon - url), url, hostlength, ip, colon + 3) >= 0;
    }
    return Str_SNPrintf(out, size, "%s", url) >= 0;
}

void Curl_DefaultReport(int status, std::size_t, unsigned char *, void *data)
{
    const char *name = static_cast<const curl_download_t *>(data)->name;
    switch (status) {
    case CURL_STATUS_OK: Con_DevPrintf("Download of %s: OK\n", name); break;
    case CURL_STATUS_FAILED: Con_DevPrintf("Download of %s: FAILED\n", name); break;
    case CURL_STATUS_ABORTED: Con_DevPrintf("Download of %s: ABORTED\n", name); break;
    case CURL_STATUS_SERVERERROR: Con_DevPrintf("Download of %s: (unknown server error)\n", name); break;
    case -4: Con_DevPrintf("Download of %s: (unknown client error)\n", name); break;
    default: Con_DevPrintf("Download of %s: %d\n", name, status); break;
    }
}

// libcurl's write callback: a file download writes the bytes to its file; a
// memory download keeps them when they fit the buffer, else tells libcurl to
// abort, which fails the transfer.
std::size_t Curl_WriteData(char *data, std::size_t size, std::size_t count, void *userdata) noexcept
{
    curl_download_t *const download = static_cast<curl_download_t *>(userdata);
    const std::size_t n = size * count;
    const std::size_t received = download->bytes_received;
    download->bytes_received += n;
    if (download->stream)
        return std::size_t(FS_Write(download->stream, std::as_bytes(std::span(data, n))));
    if (received > download->buffersize || n > download->buffersize - received)
        return 0;
    std::memcpy(download->buffer + received, data, n);
    return n;
}

// Empties a file under the write directory.
void Curl_EmptyFile(const char *name)
{
    if (fsfile_t *file = FS_OpenRealFile(name, "wb", false))
        FS_Close(file);
}

// The finished file as B, G, R, A pixels (a new block of the temporary pool,
// the size in image_width and image_height), or none. The reply's content
// type picks the reader; without one the first bytes do. A JPEG header of a
// few bytes can claim gigabytes of pixels, so the claim is read first.
constexpr int CURL_MAX_PICTURE = 4096;     // per side of a fetched picture or skin

unsigned char *Curl_DecodeImage(const curl_download_t *download, const char *content_type)
{
    static constexpr unsigned char pngsignature[7] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A};
    std::int64_t size = 0;
    unsigned char *file = FS_LoadVirtualFile(download->name, temp_pool, true, &size);
    if (!file)
        size = 0;
    using loader_t = unsigned char *(*)(const unsigned char *, std::size_t, int *);
    loader_t loader = nullptr;
    if (!std::strcmp(content_type, "image/jpeg"))
        loader = JPEG_LoadImage;
    else if (!std::strcmp(content_type, "image/png"))
        loader = PNG_LoadImage;
    else if (size >= 7 && file[0] == 0xFF && file[1] == 0xD8)
        loader = JPEG_LoadImage;
    else if (size >= 7 && !std::memcmp(file, pngsignature, sizeof(pngsignature)))
        loader = PNG_LoadImage;
    else
        Con_Printf("Did not detect content type: %s\n", content_type);
    int width = 0, height = 0;
    if (loader && !(Image_HeaderSize(file, std::size_t(size), &width, &height) && width <= CURL_MAX_PICTURE &&
                    height <= CURL_MAX_PICTURE))
        loader = nullptr;                  // past the budget of a fetched picture: as if it did not decode
    unsigned char *pixels = loader ? loader(file, std::size_t(size), nullptr) : nullptr;
    if (file)
        Mem_Free(file);
    return pixels;
}

// A cached picture or skin frame of the download's name from its file; a
// file that does not decode is emptied.
void Curl_InstallImage(const curl_download_t *download, const char *content_type)
{
    constexpr int skinframeflags = int(0x80000003u);
    unsigned char *pixels = Curl_DecodeImage(download, content_type);
    if (!pixels) {
        Curl_EmptyFile(download->name);
        return;
    }
    if (download->loadtype == LOADTYPE_CACHEPIC)
        Draw_NewPic(download->name, image_width, image_height, true, pixels);
    else
        R_SkinFrame_LoadBGRA(download->name, skinframeflags, pixels, image_width, image_height, false);
    Mem_Free(pixels);
}

// What a finished file download becomes; false when a pack would not join
// the search path (the file is then emptied). A picture or skin counts as
// loaded whether it decoded or not.
bool Curl_LoadFinished(const curl_download_t *download, const char *content_type)
{
    if (download->loadtype == LOADTYPE_CACHEPIC || download->loadtype == LOADTYPE_SKINFRAME)
        Curl_InstallImage(download, content_type);
    if (download->loadtype != LOADTYPE_PAK)
        return true;
    if (FS_AddPack(download->name, nullptr, true))
        return true;
    Curl_EmptyFile(download->name);
    return false;
}

// Ends one download exactly once: the transfer leaves libcurl and the queue
// and its file is closed before the completion runs, so that a host error
// raised inside it leaves nothing behind. A server error empties the file.
// content_type is the reply's (null when none), kept only up to 63 characters.
void Curl_EndDownload(curl_download_t *download, curl_end_t how, long code, const char *content_type = nullptr)
{
    char contenttype[64];
    Str_SNPrintf(contenttype, sizeof(contenttype), "%s", content_type ? content_type : "");
    if (download->curle) {
        curl_api.multi_remove_handle(curl_multi, download->curle);
        curl_api.easy_cleanup(download->curle);
        download->curle = nullptr;
    }
    if (download->slist) {
        curl_api.slist_free_all(download->slist);
        download->slist = nullptr;
    }
    if (download->prev)
        download->prev->next = download->next;
    else
        curl_downloads = download->next;
    if (download->next)
        download->next->prev = download->prev;
    if (download->started)
        --curl_numstarted;
    if (download->stream) {
        FS_Close(download->stream);
        download->stream = nullptr;
        if (how == CURL_END_SERVERERROR)
            Curl_EmptyFile(download->name);
    }

    const std::unique_ptr<curl_download_t, curl_downloadfree_t> owner(download);
    int status = CURL_STATUS_OK;
    switch (how) {
    case CURL_END_OK: status = CURL_STATUS_OK; break;
    case CURL_END_FAILED: status = CURL_STATUS_FAILED; break;
    case CURL_END_ABORTED: status = CURL_STATUS_ABORTED; break;
    case CURL_END_SERVERERROR: status = code ? int(code) : CURL_STATUS_SERVERERROR; break;
    }
    download->callback(status, download->bytes_received, download->buffer, download->callback_data);
    const bool loaded = how == CURL_END_OK && Curl_LoadFinished(download, contenttype);
    if (download->forthismap)
        ++(loaded ? curl_mapdl_succeeded : curl_mapdl_failed);
}

// Every download, running or queued, ends as aborted. The caller holds the lock.
void Curl_AbortAll()
{
    while (curl_downloads)
        Curl_EndDownload(curl_downloads, CURL_END_ABORTED, 0);
}

// The user agent: the version text, then the mod's addition after a blank.
std::string Curl_UserAgent()
{
    if (!cl_curl_useragent.integer)
        return "";
    std::string agent = host.versionstring;
    const char *append = cl_curl_useragent_append.string ? cl_curl_useragent_append.string : "";
    if (*append) {
        if (!agent.empty() && agent.back() != ' ')
            agent += ' ';
        agent += append;
    }
    return agent;
}

// Gives the download its transfer handle and hands it to the multi handle.
// False when libcurl cannot make a handle, or when the content type holds a
// line end, which would add header lines or a whole request of the caller's.
bool Curl_StartDownload(curl_download_t *download)
{
    char clean[CURL_NAME_SIZE];
    Curl_CleanURL(download->url, clean, sizeof clean);
    if (download->post_content_type && std::strpbrk(download->post_content_type, "\r\n")) {
        Con_Printf("Curl_StartDownload(\"%s\"): content type with a line end rejected\n", clean);
        return false;
    }
    if (!download->tofile)
        Con_DevPrintf("Downloading %s -> memory\n", clean);

    CURL *const curle = curl_api.easy_init();
    if (!curle)
        return false;
    download->curle = curle;
    const std::string agent = Curl_UserAgent();
    constexpr long protocols = CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FTP;
    curl_api.easy_setopt(curle, CURLOPT_URL, download->url);
    curl_api.easy_setopt(curle, CURLOPT_USERAGENT, agent.c_str());
    curl_api.easy_setopt(curle, CURLOPT_REFERER, download->referer);
    curl_api.easy_setopt(curle, CURLOPT_RESUME_FROM_LARGE, curl_off_t(download->startpos));
    curl_api.easy_setopt(curle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_api.easy_setopt(curle, CURLOPT_MAXREDIRS, CURL_MAX_REDIRECTS);
    curl_api.easy_setopt(curle, CURLOPT_WRITEFUNCTION, Curl_WriteData);
    curl_api.easy_setopt(curle, CURLOPT_WRITEDATA, static_cast<void *>(download));
    curl_api.easy_setopt(curle, CURLOPT_LOW_SPEED_LIMIT, 256L);
    curl_api.easy_setopt(curle, CURLOPT_LOW_SPEED_TIME, 45L);
    curl_api.easy_setopt(curle, CURLOPT_PRIVATE, static_cast<void *>(download));
    curl_api.easy_setopt(curle, CURLOPT_PROTOCOLS, protocols);
    if (curl_api.easy_setopt(curle, CURLOPT_REDIR_PROTOCOLS, Curl_RedirectProtocols(download->url)) != CURLE_OK)
        Con_Printf("^1WARNING:^7 for security reasons, please upgrade to libcurl 7.19.4 or above. In a later "
                   "version of Glimmerfen, HTTP redirect support will be disabled for this libcurl version.\n");
    if (download->post_content_type) {
        // Without post fields libcurl would read the body from standard input.
        static const unsigned char empty[1] = {};
        curl_api.easy_setopt(curle, CURLOPT_POST, 1L);
        curl_api.easy_setopt(curle, CURLOPT_POSTFIELDS, download->postbuf ? download->postbuf : empty);
        curl_api.easy_setopt(curle, CURLOPT_POSTFIELDSIZE, long(download->postbufsize));
        const std::string header = std::string("Content-Type: ") + download->post_content_type;
        download->slist = curl_api.slist_append(download->slist, header.c_str());
    }
    for (const char *line = download->extraheaders; line && *line;) {
        const char *end = std::strchr(line, '\n');
        const std::string header = end ? std::string(line, end) : std::string(line);
        if (!header.empty())
            download->slist = curl_api.slist_append(download->slist, header.c_str());
        line = end ? end + 1 : nullptr;
    }
    curl_api.easy_setopt(curle, CURLOPT_HTTPHEADER, download->slist);
    curl_api.multi_add_handle(curl_multi, curle);
    download->started = 1;
    ++curl_numstarted;
    return true;
}

// Moves the running transfers on and counts the bytes they moved since the
// last frame for the speed limit.
void Curl_Perform()
{
    int running = 0;
    while (curl_api.multi_perform(curl_multi, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
    for (curl_download_t *download = curl_downloads; download; download = download->next) {
        if (!download->started)
            continue;
        curl_off_t received = 0, sent = 0;
        curl_api.easy_getinfo(download->curle, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_api.easy_getinfo(download->curle, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_bytes_moved += double(received) - download->bytes_received_curl;
        curl_bytes_moved += double(sent) - download->bytes_sent_curl;
        download->bytes_received_curl = double(received);
        download->bytes_sent_curl = double(sent);
    }
}

// Ends every transfer that libcurl reports finished: a transfer error fails
// it, an HTTP code from 400 to 599 is a server error, anything else succeeded.
void Curl_FinishTransfers()
{
    int remaining = 0;
    while (CURLMsg *msg = curl_api.multi_info_read(curl_multi, &remaining)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        char *priv = nullptr;
        curl_api.easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        curl_download_t *const download = reinterpret_cast<curl_download_t *>(priv);
        const CURLcode result = msg->data.result;
        if (result != CURLE_OK) {
            Curl_EndDownload(download, CURL_END_FAILED, result);
            continue;
        }
        long code = 0;
        const char *content_type = nullptr;
        curl_api.easy_getinfo(download->curle, CURLINFO_RESPONSE_CODE, &code);
        curl_api.easy_getinfo(download->curle, CURLINFO_CONTENT_TYPE, &content_type);
        Curl_EndDownload(download, code >= 400 && code <= 599 ? CURL_END_SERVERERROR : CURL_END_OK, code,
                         content_type);
    }
}

// Opens a file download's file for appending; what it holds already is
// resumed. False, with a message, when it cannot be opened.
bool Curl_OpenOutput(curl_download_t *download, const char *clean)
{
    Con_Printf("Downloading %s -> %s", clean, download->name);
    download->stream = FS_OpenRealFile(download->name, "ab", false);
    if (!download->stream) {
        Con_Printf("\nFAILED: Could not open output file %s\n", download->name);
        return false;
    }
    download->startpos = std::size_t(FS_FileSize(download->stream));
    if (download->startpos > 0)
        Con_Printf(", resuming from position %ld", long(download->startpos));
    Con_Print("...\n");
    return true;
}

// Starts queued downloads, newest first, while fewer than the maximum run; a
// file that will not open stops the starting for this frame.
void Curl_StartQueued()
{
    curl_download_t *download = curl_downloads;
    while (download && curl_numstarted < cl_curl_maxdownloads.integer) {
        curl_download_t *const next = download->next;
        if (!download->started && download->tofile) {
            char clean[CURL_NAME_SIZE];
            Curl_CleanURL(download->url, clean, sizeof clean);
            if (!Curl_OpenOutput(download, clean)) {
                Curl_EndDownload(download, CURL_END_FAILED, 0);
                return;
            }
        }
        if (!download->started && !Curl_StartDownload(download))
            Curl_EndDownload(download, CURL_END_FAILED, 0);
        download = next;
    }
}

// The shared limit in KiB/s: the smallest one above 0 of cl_curl_maxspeed and
// every queued download's own; 0 when none.
double Curl_SharedLimit()
{
    double limit = cl_curl_maxspeed.value > 0 ? cl_curl_maxspeed.value : 0;
    for (const curl_download_t *download = curl_downloads; download; download = download->next)
        if (download->maxspeed > 0 && (limit <= 0 || download->maxspeed < limit))
            limit = download->maxspeed;
    return limit;
}

// Transfer work waits until the bytes of the last step fit the shared limit
// of the downloads queued now.
void Curl_Pace()
{
    const double limit = Curl_SharedLimit();
    curl_nexttime = limit > 0 ? curl_laststep + curl_lastmoved / (limit * 1024) : curl_laststep;
}

void Curl_StepLimiter()
{
    curl_laststep = host.realtime;
    curl_lastmoved = 0;
    if (Curl_SharedLimit() > 0) {
        curl_lastmoved = curl_bytes_moved;
        curl_bytes_moved = 0;
    }
    Curl_Pace();
}

// The local name of a file download: "dlcache/" and the given name, else the
// URL's last path component up to a '?'. False, with a message, for a name
// the file API would refuse, so that nothing outside "dlcache/" is touched.
bool Curl_LocalName(const char *url, const char *clean, const char *name, char *out, std::size_t size)
{
    bool fits;
    if (name && *name) {
        fits = Str_SNPrintf(out, size, "dlcache/%s", name) >= 0;
    } else {
        const char *slash = std::strrchr(url, '/');
        const char *last = slash ? slash + 1 : url;
        fits = Str_SNPrintf(out, size, "dlcache/%.*s", int(std::strcspn(last, "?")), last) >= 0;
    }
    if (!fits || !out[8] || FS_CheckNastyPath(out, false)) {
        Con_Printf("Curl_Begin(\"%s\"): nasty file name \"%s\" rejected\n", clean, out);
        return false;
    }
    return true;
}

// A queued download of that local name refuses the new one; a map request
// makes it one of the map's. True when refused.
bool Curl_RefuseDuplicate(const char *name, bool forthismap)
{
    for (curl_download_t *download = curl_downloads; download; download = download->next) {
        if (strcasecmp(download->name, name))
            continue;
        char clean[CURL_NAME_SIZE];
        Curl_CleanURL(download->url, clean, sizeof clean);
        Con_Printf("Can't download %s, already getting it from %s!\n", name, clean);
        if (forthismap && !download->forthismap) {
            download->forthismap = 1;
            ++curl_mapdl_added;
        }
        return true;
    }
    return false;
}

// Whether the first bytes of the file are those of a ZIP local header or a PAK.
bool Curl_LooksLikePack(const char *name)
{
    unsigned char magic[4] = {};
    if (fsfile_t *file = FS_OpenRealFile(name, "rb", true)) {
        FS_Read(file, std::as_writable_bytes(std::span(magic)));
        FS_Close(file);
    }
    return !std::memcmp(magic, "PK\x03\x04", 4) || !std::memcmp(magic, "PACK", 4);
}

// A file of that name already on the search path: a pack that loads is not
// fetched again (true: refused); one that does not is resumed when it starts
// like a pack, else emptied, as is any other kind of file.
bool Curl_RefuseExisting(const char *name, int loadtype, bool forthismap)
{
    if (!FS_FileExists(name))
        return false;
    if (loadtype != LOADTYPE_PAK) {
        Curl_EmptyFile(name);
        return false;
    }
    bool already = false;
    if (FS_AddPack(name, &already, true)) {
        Con_DevPrintf("%s already exists, not downloading!\n", name);
        if (already) {
            Con_DevPrintf("(pak was already loaded)\n");
        } else if (forthismap) {
            ++curl_mapdl_added;
            ++curl_mapdl_succeeded;
        }
        return true;
    }
    if (!Curl_LooksLikePack(name)) {
        Con_DevPrintf("Detected non-PAK %s, clearing and NOT resuming.\n", name);
        Curl_EmptyFile(name);
    }
    return false;
}

// The request as a queue entry; the caller fills the rest.
struct curl_request_t {
    const char *url;
    const char *extraheaders;
    const char *name;                      // local name or display name; null or "" for the URL's
    int loadtype;
    bool forthismap;
    const char *post_contenttype;
    double maxspeed;
    const unsigned char *postdata;
    std::size_t postsize;
    unsigned char *buffer;
    std::size_t buffersize;
    curl_callback_t callback;
    void *data;
    bool tofile;
};

// Queues a download; the callback runs once when it ends.
bool Curl_Begin(const curl_request_t &request)
{
    if (request.loadtype != LOADTYPE_NONE && request.buffer)
        Host_Error("Curl_Begin: loadtype and buffer are both set");
    if (!curl_bound || !cl_curl_enabled.integer)
        return false;
    thread_lockguard_t guard(curl_mutex);
    const curl_clientplace_t place = Curl_ClientPlace();
    char resolved[CURL_NAME_SIZE];
    // A cut URL would fetch something else.
    if (!Curl_ResolveURL(request.url, place.ip, resolved, sizeof resolved)) {
        Con_Printf("Curl_Begin: URL of %zu characters is too long\n", std::strlen(request.url));
        return false;
    }
    if (curl_cancelling)
        return false;
    char clean[CURL_NAME_SIZE];
    Curl_CleanURL(resolved, clean, sizeof clean);
    char name[CURL_NAME_SIZE];
    if (!request.tofile)
        Str_SNPrintf(name, sizeof name, "%s", request.name && *request.name ? request.name : clean);
    else if (!Curl_LocalName(resolved, clean, request.name, name, sizeof name) ||
             Curl_RefuseDuplicate(name, request.forthismap) ||
             Curl_RefuseExisting(name, request.loadtype, request.forthismap))
        return false;
    if (strncasecmp(resolved, "http://", 7) && strncasecmp(resolved, "ftp://", 6) &&
        strncasecmp(resolved, "https://", 8)) {
        // Shown without its credentials, which are not for the console or the log.
        Con_Printf("Curl_Begin(\"%s\"): nasty URL scheme rejected\n", clean);
        return false;
    }
    if (request.forthismap)
        ++curl_mapdl_added;
    curl_download_t *const download = static_cast<curl_download_t *>(Mem_Alloc(zone_pool, nullptr, sizeof *download));
    Str_SNPrintf(download->name, sizeof download->name, "%s", name);
    Str_SNPrintf(download->url, sizeof download->url, "%s", resolved);
    Str_SNPrintf(download->referer, sizeof download->referer, "vx://%s/",
                 place.server[0] ? place.server : "offline.invalid");
    download->tofile = request.tofile;
    download->loadtype = request.loadtype;
    download->forthismap = request.forthismap;
    download->maxspeed = request.maxspeed;
    download->buffer = request.buffer;
    download->buffersize = request.buffersize;
    download->callback = request.callback ? request.callback : Curl_DefaultReport;
    download->callback_data = request.callback ? request.data : download;
    if (request.post_contenttype) {
        download->post_content_type = request.post_contenttype;
        download->postbuf = request.postdata;
        download->postbufsize = request.postsize;
    }
    download->extraheaders = request.extraheaders;
    download->next = curl_downloads;
    if (curl_downloads)
        curl_downloads->prev = download;
    curl_downloads = download;
    return true;
}

// The progress of a started download, 0 to 1, and its speed in bytes per second.
void Curl_Progress(const curl_download_t *download, double *progress, double *speed)
{
    curl_off_t length = -1, bytespersecond = 0;
    curl_api.easy_getinfo(download->curle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_api.easy_getinfo(download->curle, CURLINFO_SPEED_DOWNLOAD_T, &bytespersecond);
    *progress = length > 0 ? double(download->startpos + download->bytes_received) /
                                 (double(length) + double(download->startpos))
                           : 0;
    *speed = double(bytespersecond);
}

// The "curl" command's --info: every download with its progress.
void Curl_PrintInfo()
{
    thread_lockguard_t guard(curl_mutex);
    if (!curl_downloads) {
        Con_Print("No downloads running.\n");
        return;
    }
    Con_Print("Currently running downloads:\n");
    for (const curl_download_t *download = curl_downloads; download; download = download->next) {
        char clean[CURL_NAME_SIZE];
        Curl_CleanURL(download->url, clean, sizeof clean);
        Con_Printf("  %s -> %s ", clean, download->name);
        if (!download->started) {
            Con_Print("(queued)\n");
            continue;
        }
        double progress, speed;
        Curl_Progress(download, &progress, &speed);
        Con_Printf("(%.1f%% @ %.1f KiB/s)\n", progress * 100, speed / 1024);
    }
}

// The "curl" command's --cancel: everything, or the download of that name.
void Curl_Cancel(bool all, const char *name)
{
    if (all) {
        Curl_CancelAll();
        return;
    }
    thread_lockguard_t guard(curl_mutex);
    for (curl_download_t *download = curl_downloads; download; download = download->next) {
        if (!strcasecmp(download->name, name)) {
            Curl_EndDownload(download, CURL_END_ABORTED, 0);
            Curl_Pace();                   // its own limit no longer holds the others back
            return;
        }
    }
    Con_Print("download not found\n");
}

// The "curl" command's --finish_autodownload: continue connecting when the
// map's downloads are done, or reconnect when map loading already began.
void Curl_FinishAutodownload()
{
    if (!Curl_HaveMapDownloads() || !cls.netcon)
        return;
    if (!cl.loading_begun) {
        Curl_SetBeginDownloadsCommand();
        return;
    }
    thread_lockguard_t guard(curl_mutex);
    Str_SNPrintf(curl_command_success, sizeof curl_command_success, "connect %s", cls.netcon->address);
    // Kept over the disconnect only: when the downloads are already done, the
    // check below reconnects once and resets, so no later frame runs it again.
    curl_keepstate = true;
    CL_Disconnect();
    curl_keepstate = false;
    Curl_CheckMapDownloadsDone();
}

// Whether every file named after "--for" up to the last argument is on the
// search path.
bool Curl_HaveAllFiles(int first, int last)
{
    for (int i = first; i < last; ++i)
        if (!FS_FileExists(Cmd_Argv(i)))
            return false;
    return true;
}

void Curl_Curl_f()
{
    if (!curl_bound) {
        Con_Print("libcurl DLL not found, this command is inactive.\n");
        return;
    }
    if (!cl_curl_enabled.integer) {
        Con_Print("curl support not enabled. Set cl_curl_enabled to 1 to enable.\n");
        return;
    }
    const int argc = Cmd_Argc();
    if (argc < 2) {
        Con_Print("usage:\ncurl --info, curl --cancel [filename], curl url\n");
        return;
    }
    const int last = argc - 1;
    const char *const url = Cmd_Argv(last);
    const char *name = nullptr;
    int loadtype = LOADTYPE_NONE;
    bool forthismap = false;
    double maxspeed = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = Cmd_Argv(i);
        if (!std::strcmp(a, "--info")) {
            Curl_PrintInfo();
            return;
        } else if (!std::strcmp(a, "--cancel")) {
            Curl_Cancel(i == last, url);
            return;
        } else if (!std::strcmp(a, "--pak")) {
            loadtype = LOADTYPE_PAK;
        } else if (!std::strcmp(a, "--cachepic")) {
            loadtype = LOADTYPE_CACHEPIC;
        } else if (!std::strcmp(a, "--skinframe")) {
            loadtype = LOADTYPE_SKINFRAME;
        } else if (!std::strcmp(a, "--for")) {
            if (Curl_HaveAllFiles(i + 1, last))
                return;
            break;
        } else if (!std::strcmp(a, "--forthismap")) {
            forthismap = true;
        } else if (!std::strcmp(a, "--as")) {
            if (i < last - 1)
                name = Cmd_Argv(++i);
        } else if (!std::strcmp(a, "--clear_autodownload")) {
            Curl_ResetMapDownloadState();
            return;
        } else if (!std::strcmp(a, "--finish_autodownload")) {
            Curl_FinishAutodownload();
            return;
        } else if (!std::strncmp(a, "--maxspeed=", 11)) {
            maxspeed = std::atof(a + 11);
        } else if (*a == '-') {
            Con_Printf("curl: invalid option %s\n", a);
        }
    }
    Curl_BeginToFile(url, name, loadtype, forthismap, maxspeed);
}

// The URL base for a pack from curl_urls.txt, else sv_curl_defaulturl.
std::string Curl_FindURLBase(const char *packname)
{
    const std::string_view fallback = sv_curl_defaulturl.string ? sv_curl_defaulturl.string : "";
    std::int64_t length = 0;
    unsigned char *const text = FS_LoadVirtualFile("curl_urls.txt", temp_pool, true, &length);
    if (!text)
        return std::string(fallback);
    const std::string base =
        Curl_URLBaseFromText(std::string_view(reinterpret_cast<const char *>(text), std::size_t(length)), packname,
                             fallback);
    Mem_Free(text);
    return base;
}

// Appends the line that fetches the pack holding the file; true when one was
// added. The first line added clears the client's map downloads.
bool Curl_AppendRequiredFileLine(const char *filename, bool added, std::string &text)
{
    const char *const pack = FS_WhichPack(filename);
    if (!pack || !*pack)
        return false;
    const char *const packname = FS_FileWithoutPath(pack);
    const std::string base = Curl_FindURLBase(packname);
    if (base.empty() || base == "-")
        return false;
    if (!added)
        text += "curl --clear_autodownload\n";
    text += "curl --pak --forthismap --as ";
    text += packname;
    if (sv_curl_maxspeed.value > 0) {
        char speed[64];
        Str_SNPrintf(speed, sizeof speed, " --maxspeed=%.1f", sv_curl_maxspeed.value);
        text += speed;
    }
    text += std::string(" --for ") + filename + " " + base + packname + "\n";
    return true;
}

} // namespace

std::string Curl_URLBaseFromText(std::string_view all, const char *packname, std::string_view fallback)
{
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = std::min(all.find_first_of("\r\n", start), all.size());
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        const std::size_t p0 = line.find_first_not_of(" \t");
        if (p0 == std::string_view::npos)
            continue;
        const std::size_t p1 = std::min(line.find_first_of(" \t", p0), line.size());
        const std::size_t b0 = std::min(line.find_first_not_of(" \t", p1), line.size());
        const std::size_t b1 = std::min(line.find_first_of(" \t", b0), line.size());
        const std::string pattern(line.substr(p0, p1 - p0));
        if (b0 < b1 && Pattern_Match(packname, pattern.c_str(), true))
            return std::string(line.substr(b0, b1 - b0));
    }
    return std::string(fallback);
}

void Curl_InitCommands()
{
    for (cvar_t *var : {&cl_curl_enabled, &cl_curl_maxdownloads, &cl_curl_maxspeed, &sv_curl_defaulturl,
                        &sv_curl_serverpackages, &sv_curl_maxspeed, &cl_curl_useragent, &cl_curl_useragent_append})
        Cvar_RegisterVariable(var);
    Cmd_AddCommand("curl", Curl_Curl_f, Curl_Curl_f, "download data from an URL and add to search path");
}

void Curl_Init()
{
    if (curl_bound)
        return;
    static const char *const names[] = {"libcurl.so.4", "libcurl.so.3", "libcurl.so", nullptr};
    const system_libraryfunction_t functions[] = {
        {"curl_global_init", reinterpret_cast<void **>(&curl_api.global_init)},
        {"curl_global_cleanup", reinterpret_cast<void **>(&curl_api.global_cleanup)},
        {"curl_easy_init", reinterpret_cast<void **>(&curl_api.easy_init)},
        {"curl_easy_cleanup", reinterpret_cast<void **>(&curl_api.easy_cleanup)},
        {"curl_easy_setopt", reinterpret_cast<void **>(&curl_api.easy_setopt)},
        {"curl_easy_strerror", reinterpret_cast<void **>(&curl_api.easy_strerror)},
        {"curl_easy_getinfo", reinterpret_cast<void **>(&curl_api.easy_getinfo)},
        {"curl_multi_init", reinterpret_cast<void **>(&curl_api.multi_init)},
        {"curl_multi_perform", reinterpret_cast<void **>(&curl_api.multi_perform)},
        {"curl_multi_add_handle", reinterpret_cast<void **>(&curl_api.multi_add_handle)},
        {"curl_multi_remove_handle", reinterpret_cast<void **>(&curl_api.multi_remove_handle)},
        {"curl_multi_info_read", reinterpret_cast<void **>(&curl_api.multi_info_read)},
        {"curl_multi_cleanup", reinterpret_cast<void **>(&curl_api.multi_cleanup)},
        {"curl_multi_strerror", reinterpret_cast<void **>(&curl_api.multi_strerror)},
        {"curl_slist_append", reinterpret_cast<void **>(&curl_api.slist_append)},
        {"curl_slist_free_all", reinterpret_cast<void **>(&curl_api.slist_free_all)},
        {nullptr, nullptr},
    };
    if (!System_LoadLibrary(names, &curl_library, functions)) {
        Con_Printf("Curl_Init: libcurl not found, HTTP downloads are disabled\n");
        return;
    }
    curl_mutex = Thread_CreateMutex();
    curl_mainthread = Thread_CurrentId();
    curl_api.global_init(CURL_GLOBAL_SSL);
    curl_multi = curl_api.multi_init();
    curl_bound = true;
}

void Curl_Shutdown()
{
    Curl_FreeRequiredFiles();
    if (!curl_bound)
        return;
    {
        thread_lockguard_t guard(curl_mutex);
        // Refuse requests that the completions of aborted downloads make.
        curl_bound = false;
        Curl_AbortAll();
        curl_api.multi_cleanup(curl_multi);
        curl_multi = nullptr;
        curl_api.global_cleanup();
    }
    Thread_DestroyMutex(curl_mutex);
    curl_mutex = nullptr;
    curl_numstarted = 0;
    curl_bytes_moved = curl_nexttime = curl_laststep = curl_lastmoved = 0;
    curl_clientplace = {};
    curl_mapdl_added = curl_mapdl_succeeded = curl_mapdl_failed = 0;
    curl_command_success[0] = curl_command_failure[0] = 0;
    curl_keepstate = false;
    System_UnloadLibrary(&curl_library);
    curl_api = {};
}

void Curl_Frame()
{
    curl_keepstate = false;
    if (!curl_bound || !cl_curl_enabled.integer)
        return;
    thread_lockguard_t guard(curl_mutex);
    curl_clientplace = Curl_ReadClientPlace();
    Curl_CheckMapDownloadsDone();
    if (!curl_downloads || host.realtime < curl_nexttime)
        return;
    Curl_Perform();
    Curl_FinishTransfers();
    Curl_StartQueued();
    Curl_StepLimiter();
}

bool Curl_BeginToFile(const char *url, const char *name, int loadtype, bool forthismap, double maxspeed)
{
    return Curl_Begin({.url = url, .extraheaders = nullptr, .name = name, .loadtype = loadtype,
                       .forthismap = forthismap, .post_contenttype = nullptr, .maxspeed = maxspeed,
                       .postdata = nullptr, .postsize = 0, .buffer = nullptr, .buffersize = 0,
                       .callback = nullptr, .data = nullptr, .tofile = true});
}

bool Curl_BeginToMemory(const char *url, unsigned char *buffer, std::size_t size, curl_callback_t callback,
                        void *data, double maxspeed)
{
    return Curl_Begin({.url = url, .extraheaders = nullptr, .name = nullptr, .loadtype = LOADTYPE_NONE,
                       .forthismap = false, .post_contenttype = nullptr, .maxspeed = maxspeed,
                       .postdata = nullptr, .postsize = 0, .buffer = buffer, .buffersize = size,
                       .callback = callback, .data = data, .tofile = false});
}

bool Curl_BeginPostToMemory(const char *url, const char *extraheaders, const char *post_contenttype,
                            const unsigned char *postdata, std::size_t postsize, unsigned char *buffer,
                            std::size_t size, curl_callback_t callback, void *data)
{
    return Curl_Begin({.url = url, .extraheaders = extraheaders, .name = nullptr, .loadtype = LOADTYPE_NONE,
                       .forthismap = false, .post_contenttype = post_contenttype, .maxspeed = 0,
                       .postdata = postdata, .postsize = postsize, .buffer = buffer, .buffersize = size,
                       .callback = callback, .data = data, .tofile = false});
}

curl_downloadinfo_t *Curl_GetDownloadInfo(int *count, const char **additional_info, char *addinfo,
                                          std::size_t addinfolength)
{
    *count = 0;
    if (additional_info)
        *additional_info = nullptr;
    if (!curl_bound)
        return nullptr;
    thread_lockguard_t guard(curl_mutex);
    const bool shown_memory = developer.integer > 0;
    int rows = 0;
    for (const curl_download_t *download = curl_downloads; download; download = download->next)
        rows += download->tofile || shown_memory;
    auto *const info = static_cast<curl_downloadinfo_t *>(
        Mem_Alloc(zone_pool, nullptr, sizeof(curl_downloadinfo_t) * std::size_t(std::max(rows, 1))));
    for (const curl_download_t *download = curl_downloads; download; download = download->next) {
        if (!download->tofile && !shown_memory)
            continue;
        curl_downloadinfo_t &row = info[(*count)++];
        Str_SNPrintf(row.filename, sizeof row.filename, "%s", download->name);
        row.queued = !download->started;
        row.progress = row.speed = 0;
        if (download->started)
            Curl_Progress(download, &row.progress, &row.speed);
    }
    if (additional_info && *curl_command_success && !curl_mapdl_failed && curl_mapdl_added) {
        if (!std::strncmp(curl_command_success, "connect ", 8))
            Str_SNPrintf(addinfo, addinfolength, "(will join %s when done)", curl_command_success + 8);
        else if (!std::strcmp(curl_command_success, "cl_begindownloads"))
            Str_SNPrintf(addinfo, addinfolength, "(will enter the game when done)");
        else
            Str_SNPrintf(addinfo, addinfolength, "(will do '%s' when done)", curl_command_success);
        *additional_info = addinfo;
    }
    return info;
}

bool Curl_HaveMapDownloads()
{
    if (!curl_bound)
        return false;
    thread_lockguard_t guard(curl_mutex);
    return curl_mapdl_added > 0;
}

void Curl_ResetMapDownloadState()
{
    if (!curl_bound)
        return;
    thread_lockguard_t guard(curl_mutex);
    if (curl_keepstate)
        return;
    for (curl_download_t *download = curl_downloads; download; download = download->next)
        download->forthismap = 0;
    curl_command_success[0] = curl_command_failure[0] = 0;
    curl_mapdl_added = curl_mapdl_succeeded = curl_mapdl_failed = 0;
}

void Curl_SetBeginDownloadsCommand()
{
    if (!curl_bound)
        return;
    thread_lockguard_t guard(curl_mutex);
    Str_SNPrintf(curl_command_success, sizeof curl_command_success, "%s", "cl_begindownloads");
    Str_SNPrintf(curl_command_failure, sizeof curl_command_failure, "%s", "cl_begindownloads");
}

void Curl_CheckMapDownloadsDone()
{
    if (!curl_bound)
        return;
    thread_lockguard_t guard(curl_mutex);
    if (!curl_mapdl_added || curl_mapdl_succeeded + curl_mapdl_failed != curl_mapdl_added)
        return;
    const char *const command = curl_mapdl_failed ? curl_command_failure : curl_command_success;
    if (curl_mapdl_failed)
        Con_DevPrintf("cURL downloads FAILED, executing %s\n", command);
    else
        Con_DevPrintf("cURL downloads occurred, executing %s\n", command);
    char line[sizeof curl_command_success + 2];
    Str_SNPrintf(line, sizeof line, "\n%s\n", command);
    Cbuf_AddText(line);
    Curl_ResetMapDownloadState();
}

void Curl_CancelAll()
{
    if (!curl_bound)
        return;
    thread_lockguard_t guard(curl_mutex);
    // What the completions would queue is refused, so the loop ends with the
    // downloads queued when it began; cleared also when a completion raises a
    // host error.
    struct curl_cancelling_t {
        curl_cancelling_t() { curl_cancelling = true; }
        ~curl_cancelling_t() { curl_cancelling = false; }
        curl_cancelling_t(const curl_cancelling_t &) = delete;
        curl_cancelling_t &operator=(const curl_cancelling_t &) = delete;
    } cancelling;
    Curl_AbortAll();
    Curl_Pace();
}

void Curl_AddRequiredFile(const char *filename)
{
    auto *file = static_cast<curl_requiredfile_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(curl_requiredfile_t)));
    Str_SNPrintf(file->filename, sizeof(file->filename), "%s", filename);
    file->next = curl_requiredfiles;
    curl_requiredfiles = file;
}

void Curl_FreeRequiredFiles()
{
    while (curl_requiredfile_t *file = curl_requiredfiles) {
        curl_requiredfiles = file->next;
        Mem_Free(file);
    }
}

void Curl_SendRequiredFiles()
{
    std::string text;
    bool added = false;
    for (const curl_requiredfile_t *file = curl_requiredfiles; file; file = file->next)
        added |= Curl_AppendRequiredFileLine(file->filename, added, text);
    const char *const packages = sv_curl_serverpackages.string ? sv_curl_serverpackages.string : "";
    for (const char *p = packages; *p;) {
        const std::size_t skip = std::strspn(p, " ");
        const std::size_t word = std::strcspn(p + skip, " ");
        if (word)
            added |= Curl_AppendRequiredFileLine(std::string(p + skip, word).c_str(), added, text);
        p += skip + word;
    }
    if (added)
        text += "curl --finish_autodownload\n";
    if (text.size() >= CURL_REQUIREDFILES_TEXT - 1) {
        Con_Print("Could not initiate autodownload due to URL buffer overflow\n");
        return;
    }
    // Least form: the lines join the client's reliable message; the send path
    // that frames them for the client comes with the server's message set.
    if (current_client && current_client->connection) {
        SZ_WriteByte(&current_client->connection->message, svc_stufftext);
        SZ_WriteString(&current_client->connection->message, text.c_str());
    }
}

long Curl_RedirectProtocols(const char *url)
{
    if (!strncasecmp(url, "https://", 8))
        return CURLPROTO_HTTPS;
    return CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FTP;
}
