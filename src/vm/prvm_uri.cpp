// prvm_uri.cpp - HTTP requests made by programs, answered through their
// URI_Get_Callback once the download pump ends the transfer.
#include "vm/prvm_uri.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/common_text.h"
#include "core/zone.h"
#include "net/crypto.h"
#include "net/libcurl.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

namespace {

constexpr std::size_t VM_URI_REPLY_SIZE = 16384;
constexpr std::size_t VM_URI_HEADER_SIZE = 8192;
constexpr int VM_URI_MAX_PENDING = 256;    // per VM: each request holds more than 16 KB until it ends

// Requests of each VM that started and have not ended, whatever program made them.
constinit std::atomic<int> vm_uri_pending[PRVM_PROG_MAX] = {};
// The client program's load that was last told it may not sign.
constinit std::uint64_t vm_uri_unsignedload = 0;

// One request, from the call until its completion. It lives in the zone pool,
// not the VM's, because it may outlive the program that made it.
struct vm_urirequest_t {
    prvm_prog_t *prog;
    std::uint64_t loadnumber;              // the program's load at the call
    float id;                              // handed back to the callback unchanged
    char *postdata;                        // the data, a zero byte, the query part; or null
    std::size_t postlen;                   // bytes of the data alone
    char *sigdata;                         // the signature header text, or null
    char posttype[128];
    unsigned char buffer[VM_URI_REPLY_SIZE];
};

struct vm_urirequestfree_t {
    void operator()(vm_urirequest_t *request) const
    {
        Mem_Free(request->postdata);
        Mem_Free(request->sigdata);
        Mem_Free(request);
    }
};
using vm_urirequest_ptr = std::unique_ptr<vm_urirequest_t, vm_urirequestfree_t>;

// Sends the detached signature of the data made with the key slot as a header;
// no header when signing or encoding fails.
void VM_URI_Sign(vm_urirequest_t *request, const void *data, std::size_t length, int keyslot)
{
    static constexpr char prefix[] = "X-ZG-Blind-ID-Detached-Signature: ";
    constexpr std::size_t prefixlength = sizeof prefix - 1;
    constexpr std::size_t room = VM_URI_HEADER_SIZE - prefixlength - 1;
    void *const block = Mem_Alloc(zone_pool, nullptr, VM_URI_HEADER_SIZE);
    char *const header = static_cast<char *>(block);
    unsigned char *const signature = static_cast<unsigned char *>(block) + prefixlength;
    std::memcpy(header, prefix, prefixlength);
    std::size_t n = Crypto_SignDetached(data, length, keyslot, signature, room);
    if (n)
        n = Str_Base64EncodeInPlace(signature, n, room);
    if (!n) {
        Mem_Free(block);
        return;
    }
    signature[n] = 0;
    request->sigdata = header;
}

// The post data from a string buffer: its slots in order, the separator
// between every two; null after the warning for an unknown buffer.
char *VM_URI_JoinBuffer(prvm_prog_t *prog, int number, const char *separator, std::size_t extra,
                        std::size_t *length)
{
    const auto *stringbuffer = static_cast<const vm_stringbuffer_t *>(
        Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, std::size_t(number)));
    if (!stringbuffer) {
        VM_Warning(prog, "uri_get: invalid buffer %i used in %s\n", number, prog->name);
        return nullptr;
    }
    const std::size_t separatorlength = std::strlen(separator);
    std::size_t total = 0;
    for (int i = 0; i < stringbuffer->num_strings; ++i)
        total += (i ? separatorlength : 0) + (stringbuffer->strings[i] ? std::strlen(stringbuffer->strings[i]) : 0);
    char *const data = static_cast<char *>(Mem_Alloc(zone_pool, nullptr, total + extra));
    std::size_t used = 0;
    const auto append = [&](const char *text) {
        const std::size_t n = std::min(std::strlen(text), total - used);
        std::memcpy(data + used, text, n);
        used += n;
    };
    for (int i = 0; i < stringbuffer->num_strings; ++i) {
        if (i)
            append(separator);
        append(stringbuffer->strings[i] ? stringbuffer->strings[i] : "");
    }
    if (used != total) {
        Mem_Free(data);
        prog->error_callback("%s: string buffer content size mismatch, possible overrun", prog->name);
    }
    *length = total;
    return data;
}

// Run by the download pump when the transfer ends. A program that was unloaded
// or reloaded since the call never hears of it.
void VM_URI_Complete(int status, std::size_t length, unsigned char *, void *data)
{
    const vm_urirequest_ptr request(static_cast<vm_urirequest_t *>(data));
    prvm_prog_t *const prog = request->prog;
    --vm_uri_pending[prog - prvm_prog_list];
    if (!prog->loaded || prog->loadnumber != request->loadnumber)
        return;
    const int callback = prog->funcoffsets[PRVM_FUNCTION_URI_Get_Callback];
    if (!callback)
        return;
    // length counts bytes that did not fit the buffer too.
    request->buffer[std::min(length, VM_URI_REPLY_SIZE - 1)] = 0;
    const int tempstrings = prog->tempstringsbuf.cursize;
    VM_Parm(prog, 0)->f = request->id;
    VM_Parm(prog, 1)->f = float(status);
    VM_Parm(prog, 2)->i = PRVM_SetTempString(prog, reinterpret_cast<const char *>(request->buffer));
    prog->execute_program(prog, callback, "ZH function URI_Get_Callback is missing");
    prog->tempstringsbuf.cursize = tempstrings;
}

// The key slot a request signs with, -1 for none. The client program comes
// from the server, so it never signs with the player's key: its requests go
// out unsigned, with one warning per program.
int VM_URI_SigningSlot(prvm_prog_t *prog, int keyslot)
{
    if (keyslot < 0 || prog != &prvm_prog_list[PRVM_CLIENTPROG])
        return keyslot;
    if (vm_uri_unsignedload != prog->loadnumber) {
        vm_uri_unsignedload = prog->loadnumber;
        VM_Warning(prog, "uri_get: %s may not sign with the player's key; the request goes unsigned\n", prog->name);
    }
    return -1;
}

} // namespace

void VM_uri_get(prvm_prog_t *prog)
{
    if (!prog->funcoffsets[PRVM_FUNCTION_URI_Get_Callback])
        prog->error_callback("uri_get called by %s without URI_Get_Callback defined", prog->name);
    VM_CheckArgc(prog, "VM_uri_get", 2, 6);
    const char *const url = VM_ParmString(prog, 0);
    const char *const posttype = prog->argc >= 3 ? VM_ParmString(prog, 2) : "";
    const char *const postseparator = prog->argc >= 4 ? VM_ParmString(prog, 3) : nullptr;
    const int buffer = prog->argc >= 5 ? VM_TruncateToInt(VM_Parm(prog, 4)->f) : -1;
    const int keyslot = VM_URI_SigningSlot(prog, prog->argc >= 6 ? VM_TruncateToInt(VM_Parm(prog, 5)->f) : -1);
    const char *query = std::strchr(url, '?');
    query = query ? query + 1 : "";
    const std::size_t querylength = std::strlen(query);
    std::atomic<int> &pending = vm_uri_pending[prog - prvm_prog_list];
    if (pending >= VM_URI_MAX_PENDING) {
        VM_Warning(prog, "uri_get: too many pending requests (%i) in %s\n", VM_URI_MAX_PENDING, prog->name);
        VM_ReturnFloat(prog, 0);
        return;
    }

    vm_urirequest_ptr request(static_cast<vm_urirequest_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(vm_urirequest_t))));
    request->prog = prog;
    request->loadnumber = prog->loadnumber;
    request->id = VM_Parm(prog, 1)->f;
    const bool post = postseparator && *posttype;
    if (post) {
        // Room for the zero byte, the query part and a terminator after the data.
        const std::size_t extra = 1 + querylength + 1;
        std::size_t length = 0;
        if (buffer >= 0) {
            request->postdata = VM_URI_JoinBuffer(prog, buffer, postseparator, extra, &length);
            if (!request->postdata)
                return;
        } else {
            length = std::strlen(postseparator);
            request->postdata = static_cast<char *>(Mem_Alloc(zone_pool, nullptr, length + extra));
            std::memcpy(request->postdata, postseparator, length);
        }
        std::memcpy(request->postdata + length + 1, query, querylength);
        request->postlen = length;
        if (keyslot >= 0)
            VM_URI_Sign(request.get(), request->postdata, length + 1 + querylength, keyslot);
        Str_SNPrintf(request->posttype, sizeof request->posttype, "%s", posttype);
    } else if (keyslot >= 0 && querylength) {
        VM_URI_Sign(request.get(), query, querylength, keyslot);
    }

    // Counted first: the completion may run on the pump's thread at once.
    ++pending;
    const bool started = Curl_BeginPostToMemory(
        url, request->sigdata, post ? request->posttype : nullptr,
        reinterpret_cast<const unsigned char *>(request->postdata), request->postlen, request->buffer,
        sizeof request->buffer, VM_URI_Complete, request.get());
    if (started)
        request.release();
    else
        --pending;
    VM_ReturnFloat(prog, started ? 1 : 0);
}
