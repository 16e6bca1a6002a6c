// libcurl.cpp - HTTP downloads: libcurl bound at run time, the download queue
// and its per-frame pump with the shared speed limit.
#include "net/libcurl.h"

#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

// The numeric protocol masks work with every libcurl from 7.19.4 on; newer
// headers only mark them deprecated.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "net/netconn.h"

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
constexpr long CURL_MAX_REDIRECTS = 10;    // a server redirecting to itself draws no more requests than this

// One queued or running download; the queue is newest first.
struct curl_download_t {
    char name[CURL_NAME_SIZE];             // shown in reports: the URL without credentials
    char url[CURL_NAME_SIZE];
    char referer[256];
    CURL *curle;                           // present once started
    int started;
    std::size_t bytes_received;            // every byte the server sent, kept or not
    double bytes_received_curl;            // the transfer's own counters at the last frame,
    double bytes_sent_curl;                // for the speed limit
    curl_download_t *next, *prev;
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
constinit bool curl_cancelling = false;    // Curl_CancelAll runs: completions queue nothing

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

// A URL with no host (":///" or "://:" at its first ':') fetches from the host
// of the server the client connects to, when it knows one. False when the
// result does not fit out.
bool Curl_ResolveURL(const char *url, char *out, std::size_t size)
{
    const char *colon = std::strchr(url, ':');
    char ip[128];
    if (colon && (!std::strncmp(colon, ":///", 4) || !std::strncmp(colon, "://:", 4)) &&
        InfoString_GetValue(cls.userinfo, "*ip", ip, sizeof ip)) {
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

// libcurl's write callback: keeps the bytes when they fit the buffer, else
// tells libcurl to abort, which fails the transfer.
std::size_t Curl_WriteData(char *data, std::size_t size, std::size_t count, void *userdata) noexcept
{
    curl_download_t *const download = static_cast<curl_download_t *>(userdata);
    const std::size_t n = size * count;
    const std::size_t received = download->bytes_received;
    download->bytes_received += n;
    if (received > download->buffersize || n > download->buffersize - received)
        return 0;
    std::memcpy(download->buffer + received, data, n);
    return n;
}

// Ends one download exactly once: the transfer leaves libcurl and the queue
// before the completion runs, so that a host error raised inside it leaves
// nothing behind.
void Curl_EndDownload(curl_download_t *download, curl_end_t how, long code)
{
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

    const std::unique_ptr<curl_download_t, curl_downloadfree_t> owner(download);
    int status = CURL_STATUS_OK;
    switch (how) {
    case CURL_END_OK: status = CURL_STATUS_OK; break;
    case CURL_END_FAILED: status = CURL_STATUS_FAILED; break;
    case CURL_END_ABORTED: status = CURL_STATUS_ABORTED; break;
    case CURL_END_SERVERERROR: status = code ? int(code) : CURL_STATUS_SERVERERROR; break;
    }
    download->callback(status, download->bytes_received, download->buffer, download->callback_data);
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
    curl_api.easy_setopt(curle, CURLOPT_RESUME_FROM, 0L);
    curl_api.easy_setopt(curle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_api.easy_setopt(curle, CURLOPT_MAXREDIRS, CURL_MAX_REDIRECTS);
    curl_api.easy_setopt(curle, CURLOPT_WRITEFUNCTION, Curl_WriteData);
    curl_api.easy_setopt(curle, CURLOPT_WRITEDATA, static_cast<void *>(download));
    curl_api.easy_setopt(curle, CURLOPT_LOW_SPEED_LIMIT, 256L);
    curl_api.easy_setopt(curle, CURLOPT_LOW_SPEED_TIME, 45L);
    curl_api.easy_setopt(curle, CURLOPT_PRIVATE, static_cast<void *>(download));
    curl_api.easy_setopt(curle, CURLOPT_PROTOCOLS, protocols);
    if (curl_api.easy_setopt(curle, CURLOPT_REDIR_PROTOCOLS, protocols) != CURLE_OK)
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
        curl_api.easy_getinfo(download->curle, CURLINFO_RESPONSE_CODE, &code);
        Curl_EndDownload(download, code >= 400 && code <= 599 ? CURL_END_SERVERERROR : CURL_END_OK, code);
    }
}

// Starts queued downloads, newest first, while fewer than the maximum run.
void Curl_StartQueued()
{
    curl_download_t *download = curl_downloads;
    while (download && curl_numstarted < cl_curl_maxdownloads.integer) {
        curl_download_t *const next = download->next;
        if (!download->started && !Curl_StartDownload(download))
            Curl_EndDownload(download, CURL_END_FAILED, 0);
        download = next;
    }
}

// The shared limit is the smallest one above 0 of cl_curl_maxspeed and every
// download's own; transfer work then waits until the bytes moved fit it.
void Curl_StepLimiter()
{
    double limit = cl_curl_maxspeed.value > 0 ? cl_curl_maxspeed.value : 0;
    for (const curl_download_t *download = curl_downloads; download; download = download->next)
        if (download->maxspeed > 0 && (limit <= 0 || download->maxspeed < limit))
            limit = download->maxspeed;
    if (limit > 0) {
        curl_nexttime = host.realtime + curl_bytes_moved / (limit * 1024);
        curl_bytes_moved = 0;
    } else {
        curl_nexttime = host.realtime;
    }
}

// Queues a transfer into memory; the callback runs once when it ends.
bool Curl_Begin(const char *url, const char *extraheaders, const char *post_contenttype, double maxspeed,
                const unsigned char *postdata, std::size_t postsize, unsigned char *buffer, std::size_t buffersize,
                curl_callback_t callback, void *data)
{
    if (!curl_bound || !cl_curl_enabled.integer)
        return false;
    char resolved[CURL_NAME_SIZE];
    // A cut URL would fetch something else.
    if (!Curl_ResolveURL(url, resolved, sizeof resolved)) {
        Con_Printf("Curl_Begin: URL of %zu characters is too long\n", std::strlen(url));
        return false;
    }
    thread_lockguard_t guard(curl_mutex);
    if (curl_cancelling)
        return false;
    char clean[CURL_NAME_SIZE];
    Curl_CleanURL(resolved, clean, sizeof clean);
    if (strncasecmp(resolved, "http://", 7) && strncasecmp(resolved, "ftp://", 6) &&
        strncasecmp(resolved, "https://", 8)) {
        // Shown without its credentials, which are not for the console or the log.
        Con_Printf("Curl_Begin(\"%s\"): nasty URL scheme rejected\n", clean);
        return false;
    }
    curl_download_t *const download = static_cast<curl_download_t *>(Mem_Alloc(zone_pool, nullptr, sizeof *download));
    Str_SNPrintf(download->name, sizeof download->name, "%s", clean);
    Str_SNPrintf(download->url, sizeof download->url, "%s", resolved);
    Str_SNPrintf(download->referer, sizeof download->referer, "vx://%s/",
                 cls.netcon ? cls.netcon->address : "offline.invalid");
    download->maxspeed = maxspeed;
    download->buffer = buffer;
    download->buffersize = buffersize;
    download->callback = callback ? callback : Curl_DefaultReport;
    download->callback_data = callback ? data : download;
    if (post_contenttype) {
        download->post_content_type = post_contenttype;
        download->postbuf = postdata;
        download->postbufsize = postsize;
    }
    download->extraheaders = extraheaders;
    download->next = curl_downloads;
    if (curl_downloads)
        curl_downloads->prev = download;
    curl_downloads = download;
    return true;
}

} // namespace

void Curl_InitCommands()
{
    for (cvar_t *var : {&cl_curl_enabled, &cl_curl_maxdownloads, &cl_curl_maxspeed, &sv_curl_defaulturl,
                        &sv_curl_serverpackages, &sv_curl_maxspeed, &cl_curl_useragent, &cl_curl_useragent_append})
        Cvar_RegisterVariable(var);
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
    curl_api.global_init(CURL_GLOBAL_SSL);
    curl_multi = curl_api.multi_init();
    curl_bound = true;
}

void Curl_Shutdown()
{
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
    curl_bytes_moved = curl_nexttime = 0;
    System_UnloadLibrary(&curl_library);
    curl_api = {};
}

void Curl_Frame()
{
    if (!curl_bound || !cl_curl_enabled.integer)
        return;
    thread_lockguard_t guard(curl_mutex);
    if (!curl_downloads || host.realtime < curl_nexttime)
        return;
    Curl_Perform();
    Curl_FinishTransfers();
    Curl_StartQueued();
    Curl_StepLimiter();
}

bool Curl_BeginToMemory(const char *url, unsigned char *buffer, std::size_t size, curl_callback_t callback,
                        void *data, double maxspeed)
{
    return Curl_Begin(url, nullptr, nullptr, maxspeed, nullptr, 0, buffer, size, callback, data);
}

bool Curl_BeginPostToMemory(const char *url, const char *extraheaders, const char *post_contenttype,
                            const unsigned char *postdata, std::size_t postsize, unsigned char *buffer,
                            std::size_t size, curl_callback_t callback, void *data)
{
    return Curl_Begin(url, extraheaders, post_contenttype, 0, postdata, postsize, buffer, size, callback, data);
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
}
