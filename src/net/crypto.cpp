// crypto.cpp - the local key slots, their files and texts, the host-key cache,
// key generation and the crypto commands.
#include "net/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_session.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "net/crypto_handshake.h"
#include "net/crypto_library.h"
#include "net/libcurl.h"
#include "net/netsock.h"
#include "server/server.h"

// Loads the local keys from files into fixed slots, derives from them a key list, a fingerprint
// block and a display prefix length, remembers which key each server address has shown, and runs
// the exchange that gets a new ID signed. Crypto_Init must come first, since key loading does
// nothing until the library is ready; Crypto_LoadKeys then fills the slots and builds the derived
// data. Console commands and lookups read this one shared state. Key generation spans two steps: a
// command sends the request and claims crypto_keygen_slot, and the transfer's callback later takes
// the reply and releases it, both under the server lock.
cvar_t crypto_developer = {CVAR_SAVE, "crypto_developer", "0", "print extra info about crypto handshake"};
// The value also becomes the first character of the key list, see Crypto_GetKeyListString.
cvar_t crypto_aeslevel = {CVAR_SAVE, "crypto_aeslevel", "1",
                          "whether to support AES encryption in authenticated connections (0 = no, 1 = supported, "
                          "2 = requested, 3 = required)"};
cvar_t crypto_servercpupercent = {CVAR_SAVE, "crypto_servercpupercent", "10",
                                  "allowed crypto CPU load in percent for server operation (0 = no limit, faster)"};
cvar_t crypto_servercpumaxtime = {CVAR_SAVE, "crypto_servercpumaxtime", "0.01",
                                  "maximum allowed crypto CPU time per frame (0 = no limit)"};
cvar_t crypto_servercpudebug = {CVAR_SAVE, "crypto_servercpudebug", "0", "print statistics about time usage by crypto"};

// How many fingerprint characters crypto_hostkeys prints; Crypto_LoadKeys recomputes it for the
// loaded keys.
constinit int crypto_fingerprint_prefix_length = 7;
// The slot whose signing request awaits a reply, or -1 when none does.
constinit int crypto_keygen_slot = -1;

namespace {

constexpr int CRYPTO_FP = ZG_BLIND_ID_FINGERPRINT_LENGTH;
constexpr int CRYPTO_PREFIX_MIN = 7;
constexpr int CRYPTO_HOSTKEY_PORT = 26000;
constexpr int CRYPTO_PATHSIZE = 2048;   // a directory of the file system and a key file name

// A slot is empty while id is null, holds just a public key while has_id is 0, and holds a private
// ID too once has_id is 1. keyfp means something only with id set, and issigned only with has_id
// set.
struct crypto_storedkey_t {
    zg_blind_id_t *id = nullptr;           // present when the public key loaded
    char keyfp[CRYPTO_FINGERPRINTSIZE] = {};
    int has_id = 0;
    char idfp[CRYPTO_FINGERPRINTSIZE] = {};
    int issigned = 0;
};

// One remembered server, linked into the chain of its address hash. keyid is an index into the
// slots, not a copy of the key, so reloading the keys can change what it refers to.
struct crypto_hostkey_t {
    crypto_hostkey_t *next;
    netaddress_t addy;
    int keyid;                             // the local slot whose key signed the host's ID
    char idfp[CRYPTO_FINGERPRINTSIZE];
    int aeslevel;                          // 0 to 3: the highest level seen
    int issigned;
};

// keylist is either null or points at keylist_text, so it doubles as the loaded flag.
// idstring_length is 0 while there is no fingerprint block to send. keygen_reply lives here
// because the transfer may write to it after the sending function has returned.
struct crypto_state_t {
    mempool_t *pool = nullptr;
    bool ready = false;                    // the library initialised
    crypto_storedkey_t keys[CRYPTO_MAXKEYS] = {};
    char keylist_text[CRYPTO_KEYLISTSIZE] = {};
    char *keylist = nullptr;               // null: no keys loaded, load on demand
    unsigned char idstring[12 + CRYPTO_FINGERPRINTLISTMAX] = {};   // the fingerprint block
    std::size_t idstring_length = 0;
    crypto_hostkey_t *hostkeys[CRYPTO_HOSTKEY_BUCKETS] = {};
    int hostkey_count = 0;
    unsigned char keygen_reply[CRYPTO_KEYFILEMAX] = {};
};
constinit crypto_state_t crypto;

// Library callbacks.
void *Crypto_LibAlloc(std::size_t size)
{
    // The library's memory comes from crypto.pool, so the pool has to exist before the library's
    // first allocation and outlive its last object.
    return Mem_Alloc(crypto.pool, nullptr, size, 16);
}

void Crypto_LibFree(void *block)
{
    Mem_Free(block);
}

void *Crypto_LibCreateMutex()
{
    return Thread_CreateMutex();
}

void Crypto_LibDestroyMutex(void *mutex)
{
    Thread_DestroyMutex(static_cast<thread_mutex_t *>(mutex));
}

void Crypto_LibLockMutex(void *mutex)
{
    Thread_LockMutex(static_cast<thread_mutex_t *>(mutex));
}

void Crypto_LibUnlockMutex(void *mutex)
{
    Thread_UnlockMutex(static_cast<thread_mutex_t *>(mutex));
}

// Packs: a four-character tag, then lumps, each a u32 little-endian length
// and its bytes. True when every lump lies within the bytes; trailing bytes
// are ignored.
bool Crypto_ParsePack(std::span<const unsigned char> in, const char *tag, std::span<const unsigned char> *lumps,
                      int count)
{
    if (in.size() < 4 || std::memcmp(in.data(), tag, 4) != 0)
        return false;
    // The position is 64 bits wide, so adding lengths to it cannot wrap. For lumps of 3 and 2
    // bytes it goes 4, 8, 11, 15, 17; in a 20-byte input the last 3 bytes are the ignored tail.
    std::uint64_t pos = 4;
    for (int i = 0; i < count; ++i) {
        if (pos + 4 > in.size())
            return false;
        // The cast to unsigned turns a length with its top bit set into a large number, which the
        // check below rejects, instead of a negative one.
        const std::uint64_t n = std::uint32_t(Bytes_GetLittleLong(in.data() + pos));
        pos += 4;
        if (n > in.size() - pos)
            return false;
        // The lumps are views into the input, so the caller's buffer must outlive them. A failure
        // at a later lump leaves the earlier ones already set.
        lumps[i] = in.subspan(std::size_t(pos), std::size_t(n));
        pos += n;
    }
    return true;
}

// The pack of one lump into out; its length, or 0 when it does not fit.
std::size_t Crypto_UnParsePack(const char *tag, std::span<const unsigned char> lump, unsigned char *out,
                               std::size_t size)
{
    // Testing size first keeps size - 8 from wrapping. An empty lump still gives 8, so 0 can only
    // mean that it did not fit.
    if (size < 8 || lump.size() > size - 8)
        return 0;
    std::memcpy(out, tag, 4);
    Bytes_PutLittleLong(out + 4, int(lump.size()));
    if (!lump.empty())
        std::memcpy(out + 8, lump.data(), lump.size());
    return lump.size() + 8;
}

// Closes the descriptor at the end of the scope, on early returns as well; a failed open leaves
// -1, which is skipped. Copying one would close the same descriptor twice.
struct crypto_fdclose_t {
    int fd;
    ~crypto_fdclose_t()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Up to size bytes of a file; the count read, 0 when it is missing.
std::size_t Crypto_ReadFile(const char *path, unsigned char *out, std::size_t size)
{
    const crypto_fdclose_t file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return 0;
    std::size_t total = 0;
    // One read may return fewer bytes than asked, so it repeats until end of file, an error or a
    // full buffer. An error midway returns what was read so far; a pack cut short within its lumps
    // then fails in Crypto_ParsePack.
    while (total < size) {
        const ssize_t n = read(file.fd, out + total, size - total);
        if (n <= 0)
            break;
        total += std::size_t(n);
    }
    return total;
}

// Private files go to the user directory when one is set, else to the base directory. The callers
// append the file name without a separator, so the directory text has to end in one.
const char *Crypto_PrivateDirectory()
{
    return fs_userdir[0] ? fs_userdir : fs_basedir;
}

// The session ID is part of the name, so sessions with different IDs use different private files
// for the same slot.
void Crypto_PrivateIdPath(char *path, std::size_t size, int slot)
{
    Str_SNPrintf(path, size, "%skey_%d.zgsi%s", Crypto_PrivateDirectory(), slot, sessionid.string);
}

// The slot's public-ID text file; it names the secret file but never holds it.
void Crypto_SavePubKeyTextFile(int slot)
{
    char path[CRYPTO_PATHSIZE];
    Str_SNPrintf(path, sizeof path, "%skey_%d-public-fp%s.txt", Crypto_PrivateDirectory(), slot, sessionid.string);
    FS_CreatePath(path);
    std::FILE *file = std::fopen(path, "w");
    // The text file is a convenience: failing to write it is silent and does not undo the saved or
    // loaded ID.
    if (!file)
        return;
    const crypto_storedkey_t &key = crypto.keys[slot];
    std::fprintf(file,
                 "ID-Fingerprint: %s\nID-Is-Signed: %s\nID-Is-For-Key: %s\n\n"
                 "This is a PUBLIC ID file for Glimmerfen.\nYou are free to share this file or its contents.\n\n"
                 "This file will be automatically generated again if deleted.\n\n"
                 "However, NEVER share the accompanying SECRET ID file called\n"
                 "key_%d.zgsi%s, as doing so would compromise security!\n",
                 key.idfp, key.issigned ? "yes" : "no", key.keyfp, slot, sessionid.string);
    std::fclose(file);
}

// Writes the slot's private ID file, readable by its owner alone. False after a message.
bool Crypto_SavePrivateId(int slot)
{
    unsigned char data[CRYPTO_KEYFILEMAX];
    unsigned char pack[CRYPTO_KEYFILEMAX];
    std::size_t n = sizeof data;
    if (!zg_blind_id_write_private_id(crypto.keys[slot].id, data, &n)) {
        Con_Printf("zg_blind_id_write_private_id failed\n");
        return false;
    }
    const std::size_t packed = Crypto_UnParsePack("zgsi", {data, n}, pack, sizeof pack);
    // The plain private key is wiped before the result is tested, so that the failure path does
    // not leave it on the stack either.
    OPENSSL_cleanse(data, sizeof data);
    if (!packed) {
        Con_Printf("Crypto_UnParsePack failed\n");
        return false;
    }
    char path[CRYPTO_PATHSIZE];
    Crypto_PrivateIdPath(path, sizeof path, slot);
    FS_CreatePath(path);
    // The mode 0600 applies only when open creates the file. The order of the tests below matters:
    // the mode is narrowed before the first secret byte is written, and a short write counts as
    // failure.
    const crypto_fdclose_t file{open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    // An older file keeps its mode through O_CREAT: narrow it too.
    const bool ok = file.fd >= 0 && fchmod(file.fd, 0600) == 0 && write(file.fd, pack, packed) == ssize_t(packed);
    OPENSSL_cleanse(pack, sizeof pack);
    if (!ok) {
        Con_Printf("Cannot open key_%d.zgsi%s\n", slot, sessionid.string);
        return false;
    }
    Crypto_SavePubKeyTextFile(slot);
    return true;
}

// Resets the flags and fingerprints together with the freed ID, so that no has_id or issigned
// outlives the object it describes.
void Crypto_ClearSlot(crypto_storedkey_t &key)
{
    zg_blind_id_free(key.id);
    key = {};
}

// Builds "<level> <idfp>@<keyfp> ..." with a "~" before keyfp when the ID is unsigned. With
// 44-character fingerprints a signed entry adds 90 characters and an unsigned one 91, the leading
// space included. A slot without a private ID gives " @~<keyfp>", which is too short for
// Crypto_ParseHostKeyEntry to accept.
void Crypto_BuildKeyList()
{
    char *const text = crypto.keylist_text;
    int used = Str_SNPrintf(text, sizeof crypto.keylist_text, "%d", crypto_aeslevel.integer);
    for (const crypto_storedkey_t &key : crypto.keys) {
        if (!key.id)
            continue;
        char entry[2 * CRYPTO_FINGERPRINTSIZE + 4];
        const int n = Str_SNPrintf(entry, sizeof entry, " %s@%s%s", key.idfp, key.issigned ? "" : "~", key.keyfp);
        // An entry is added whole or left out, and >= keeps a byte for the terminating zero. Later
        // slots are still tried, as a shorter entry may fit.
        if (used + n >= int(sizeof crypto.keylist_text))
            continue;
        std::memcpy(text + used, entry, std::size_t(n) + 1);
        used += n;
    }
    crypto.keylist = text;
}

// Builds a 12-byte header ("vlen", the list length, "zgpk") and then zero-terminated key
// fingerprints: first the keys that have a private ID, then an empty string as divider, then those
// without. One key of each kind with 44-character fingerprints makes 45 + 1 + 45 = 91 list bytes
// and 103 in all.
void Crypto_BuildIdString()
{
    std::size_t used = 0;
    unsigned char *const list = crypto.idstring + 12;
    // Copies the terminating zero too, since it is what separates the entries. A text that would
    // overrun the list is dropped; used therefore stays within the maximum and the subtraction
    // cannot wrap.
    const auto append = [&](const char *text) {
        const std::size_t n = std::strlen(text) + 1;
        if (n > CRYPTO_FINGERPRINTLISTMAX - used)
            return;
        std::memcpy(list + used, text, n);
        used += n;
    };
    for (const crypto_storedkey_t &key : crypto.keys)
        if (key.id && key.has_id)
            append(key.keyfp);
    append("");
    for (const crypto_storedkey_t &key : crypto.keys)
        if (key.id && !key.has_id)
            append(key.keyfp);
    std::memcpy(crypto.idstring, "vlen", 4);
    Bytes_PutLittleLong(crypto.idstring + 4, int(used));
    std::memcpy(crypto.idstring + 8, "zgpk", 4);
    crypto.idstring_length = 12 + used;
}

// The fewest leading characters (at least 7) that tell the loaded
// fingerprints apart.
int Crypto_ShortestPrefix()
{
    const char *fps[2 * CRYPTO_MAXKEYS];
    bool unique[2 * CRYPTO_MAXKEYS] = {};
    int count = 0;
    for (const crypto_storedkey_t &key : crypto.keys) {
        if (!key.id)
            continue;
        fps[count++] = key.keyfp;
        if (key.has_id)
            fps[count++] = key.idfp;
    }
    // Works column by column. A fingerprint is settled at the first column where no other
    // unsettled one has the same character, and settled ones no longer count in later columns.
    // With "abc..." and "abd..." the first two columns tie and the third settles both, so the
    // result is 3 raised to the minimum of 7. With no keys loaded the first pass ends at once,
    // also with 7.
    for (int n = 0;; ++n) {
        int seen[256] = {};
        for (int i = 0; i < count; ++i)
            if (!unique[i])
                ++seen[static_cast<unsigned char>(fps[i][n])];
        bool all = true;
        for (int i = 0; i < count; ++i) {
            if (!unique[i] && seen[static_cast<unsigned char>(fps[i][n])] <= 1)
                unique[i] = true;
            all = all && unique[i];
        }
        if (all)
            return std::max(n + 1, CRYPTO_PREFIX_MIN);
        // Equal fingerprints, such as one key file in two slots, tie in each column and would loop
        // past the end of the text without this stop.
        if (n + 1 >= CRYPTO_FP)
            return CRYPTO_FP;
    }
}

bool Crypto_IdFingerprint(const zg_blind_id_t *id, char (&out)[CRYPTO_FINGERPRINTSIZE])
{
    std::size_t n = CRYPTO_FP;
    // The length goes in as the room available, which is the array without its last byte; that
    // byte is kept for the terminating zero set below.
    if (!zg_blind_id_fingerprint64_public_id(id, out, &n))
        return false;
    out[CRYPTO_FP] = 0;
    return true;
}

// The slot's public key file; false leaves the slot empty.
bool Crypto_LoadPublicKey(int slot)
{
    crypto_storedkey_t &key = crypto.keys[slot];
    char path[CRYPTO_PATHSIZE];
    // Public keys are read from the base directory alone, while private IDs may live in the user
    // directory.
    Str_SNPrintf(path, sizeof path, "%skey_%d.zgpk", fs_basedir, slot);
    unsigned char file[CRYPTO_KEYFILEMAX];
    const std::size_t n = Crypto_ReadFile(path, file, sizeof file);
    std::span<const unsigned char> lumps[2];
    // The pack holds two lumps, the public key and then the private ID modulus; both are needed
    // for the slot to load.
    if (n < 8 || !Crypto_ParsePack({file, n}, "zgpk", lumps, 2))
        return false;
    key.id = zg_blind_id_new();
    std::size_t fplength = CRYPTO_FP;
    // The key must be read before its fingerprint can be taken. Any failure clears the slot, so a
    // non-null id outside this function means that all three steps succeeded.
    if (!key.id || !zg_blind_id_read_public_key(key.id, lumps[0].data(), lumps[0].size()) ||
        !zg_blind_id_read_private_id_modulus(key.id, lumps[1].data(), lumps[1].size()) ||
        !zg_blind_id_fingerprint64_public_key(key.id, key.keyfp, &fplength)) {
        Crypto_ClearSlot(key);
        return false;
    }
    key.keyfp[CRYPTO_FP] = 0;
    Con_Printf("Loaded public key key_%d.zgpk (fingerprint: %s)\n", slot, key.keyfp);
    return true;
}

// The slot's private ID file, when there is a sound one.
void Crypto_LoadPrivateId(int slot)
{
    // Needs the public key loaded into the slot already, as the private ID is read into the same
    // library object.
    crypto_storedkey_t &key = crypto.keys[slot];
    char path[CRYPTO_PATHSIZE];
    Crypto_PrivateIdPath(path, sizeof path, slot);
    unsigned char file[CRYPTO_KEYFILEMAX];
    const std::size_t n = Crypto_ReadFile(path, file, sizeof file);
    std::span<const unsigned char> lump;
    // A missing or unreadable file leaves the slot usable with its public key alone. A file that
    // reads but fails a later check costs the slot its public key as well.
    const bool read = n >= 8 && Crypto_ParsePack({file, n}, "zgsi", &lump, 1) &&
                      zg_blind_id_read_private_id(key.id, lump.data(), lump.size());
    // The raw file bytes hold the secret, so they are wiped here, ahead of the return, on success
    // and failure alike.
    OPENSSL_cleanse(file, sizeof file);
    if (!read)
        return;
    if (!Crypto_IdFingerprint(key.id, key.idfp)) {
        Con_Printf("zg_blind_id_fingerprint64_public_id failed\n");
        Crypto_ClearSlot(key);
        return;
    }
    Con_Printf("Loaded private ID key_%d.zgsi%s for key_%d.zgpk (public key fingerprint: %s)\n", slot,
               sessionid.string, slot, key.idfp);
    int issigned = 0;
    if (!zg_blind_id_verify_private_id(key.id) || !zg_blind_id_verify_public_id(key.id, &issigned)) {
        Con_Printf("zg_blind_id_verify_private_id failed, this is not a valid key!\n");
        Crypto_ClearSlot(key);
        return;
    }
    // Set only after both verifications passed, because Crypto_SignDetached and the fingerprint
    // block take has_id as proof of a usable private ID.
    key.has_id = 1;
    key.issigned = issigned;
    if (!issigned)
        Con_Printf("NOTE: this ID has not yet been signed!\n");
    Crypto_SavePubKeyTextFile(slot);
}


// Hashes the printed form of the address, so addresses that compare equal must print alike or a
// lookup would search the wrong chain. The mask picks a bucket evenly only while the bucket count
// is a power of two.
crypto_hostkey_t **Crypto_HostKeyBucket(const netaddress_t *peer)
{
    char text[128];
    NetSock_AddressToString(peer, text, sizeof text, 1);
    return &crypto.hostkeys[CRC16_Block(text, std::strlen(text)) & (CRYPTO_HOSTKEY_BUCKETS - 1)];
}

// The link that points at the peer's entry, or at the chain's end.
crypto_hostkey_t **Crypto_FindHostKeyLink(const netaddress_t *peer)
{
    // Returning the link and not the entry lets a caller unlink the entry with one assignment,
    // whether it is first in its chain or not.
    crypto_hostkey_t **link = Crypto_HostKeyBucket(peer);
    while (*link && NetSock_AddressCompare(&(*link)->addy, peer) != 0)
        link = &(*link)->next;
    return link;
}

// A null buffer or a size of 0 is skipped, which is what makes the text outputs of the lookup
// functions optional.
void Crypto_CopyText(char *out, std::size_t size, const char *text)
{
    if (out && size)
        Str_SNPrintf(out, size, "%s", text);
}

// The level digit of a peer's key list.
int Crypto_KeyListLevel(char c)
{
    // Out-of-range characters are clamped: '7' gives 3, and '-' gives 0 as it sorts before '0'.
    return c < '0' ? 0 : c > '3' ? 3 : c - '0';
}

// An entry "<44 idfp>@[~]<44 keyfp>" of exactly that form.
bool Crypto_ParseHostKeyEntry(const char *entry, std::size_t length, char (&idfp)[CRYPTO_FINGERPRINTSIZE],
                              char (&keyfp)[CRYPTO_FINGERPRINTSIZE], int *issigned)
{
    // With 44-character fingerprints the entry is 89 characters long when signed and 90 when
    // unsigned, and only the longer form may have "~" after the "@". The length is tested first,
    // so the fixed positions are read only when they lie within the entry.
    const bool unsigned_id = length == 2 * CRYPTO_FP + 2 && entry[CRYPTO_FP + 1] == '~';
    if ((length != 2 * CRYPTO_FP + 1 && !unsigned_id) || entry[CRYPTO_FP] != '@')
        return false;
    std::memcpy(idfp, entry, CRYPTO_FP);
    idfp[CRYPTO_FP] = 0;
    // Counting back from the end finds keyfp in both forms, with or without the "~".
    std::memcpy(keyfp, entry + length - CRYPTO_FP, CRYPTO_FP);
    keyfp[CRYPTO_FP] = 0;
    *issigned = unsigned_id ? 0 : 1;
    return true;
}

// The local slot holding keyfp, searched from 15 down; -1 when none.
int Crypto_LocalSlotForKey(const char *keyfp)
{
    // If two slots hold the same key, the higher slot wins. The comparison covers the terminating
    // zero too, so both texts must be terminated.
    for (int slot = CRYPTO_MAXKEYS - 1; slot >= 0; --slot)
        if (crypto.keys[slot].id && CRYPTO_memcmp(crypto.keys[slot].keyfp, keyfp, CRYPTO_FINGERPRINTSIZE) == 0)
            return slot;
    return -1;
}

// Compares the cached entry with what the server now offers and only reports. The three tests are
// independent, so one offer can print several messages; a rise in level or signature status prints
// none.
void Crypto_WarnHostKeyChange(const crypto_hostkey_t *hk, int keyid, const char *idfp, int level, int issigned)
{
    char text[128];
    NetSock_AddressToString(&hk->addy, text, sizeof text, 1);
    if (hk->keyid != keyid || CRYPTO_memcmp(hk->idfp, idfp, CRYPTO_FINGERPRINTSIZE) != 0)
        Con_Printf("Server %s tried to change the host key to a value not in the host cache. Connecting to it will "
                   "fail. To accept the new host key, do crypto_hostkey_clear %s\n", text, text);
    if (hk->aeslevel > level)
        Con_Printf("Server %s tried to reduce encryption status, not accepted. Connecting to it will fail. To "
                   "accept, do crypto_hostkey_clear %s\n", text, text);
    if (hk->issigned > issigned)
        Con_Printf("Server %s tried to reduce signature status, not accepted. Connecting to it will fail. To "
                   "accept, do crypto_hostkey_clear %s\n", text, text);
}

// Key generation, after the checks of the command: a new ID when the slot has
// none, then the signing request. False after a message.
bool Crypto_MakeId(int slot)
{
    crypto_storedkey_t &key = crypto.keys[slot];
    if (!zg_blind_id_generate_private_id_start(key.id)) {
        Con_Printf("zg_blind_id_start failed\n");
        return false;
    }
    if (!zg_blind_id_verify_private_id(key.id)) {
        Con_Printf("zg_blind_id_verify_private_id failed\n");
        return false;
    }
    if (Crypto_IdFingerprint(key.id, key.idfp)) {
        Con_Printf("Generated private ID key_%d.zgpk (public key fingerprint: %s)\n", slot, key.idfp);
        key.has_id = 1;
        char entry[2 * CRYPTO_FINGERPRINTSIZE + 4];
        const std::size_t used = std::strlen(crypto.keylist_text);
        const int n = Str_SNPrintf(entry, sizeof entry, " %s@%s", key.idfp, key.keyfp);
        if (used + std::size_t(n) < sizeof crypto.keylist_text)
            std::memcpy(crypto.keylist_text + used, entry, std::size_t(n) + 1);
        // The slot now has a private ID, so its key moves from the second group of the fingerprint
        // block to the first.
        Crypto_BuildIdString();
    }
    if (!Crypto_SavePrivateId(slot))
        return false;
    Con_Printf("Saved unsigned key to key_%d.zgsi%s\n", slot, sessionid.string);
    return true;
}

bool Crypto_SendSigningRequest(int slot, const char *url)
{
    unsigned char data[CRYPTO_KEYFILEMAX];
    std::size_t n = sizeof data;
    if (!zg_blind_id_generate_private_id_request(crypto.keys[slot].id, data, &n)) {
        Con_Printf("zg_blind_id_generate_private_id_request failed\n");
        return false;
    }
    char request[CRYPTO_KEYFILEMAX];
    const std::size_t urllength = std::strlen(url);
    // One byte is held back for the terminating zero of the request.
    const std::size_t room = sizeof request - 1;
    auto *const block = reinterpret_cast<unsigned char *>(request + urllength);
    // The binary pack is built directly behind the space for the URL and then encoded in place.
    // The test guards room - urllength, which would wrap for a URL that is too long. For example,
    // a 100-byte request makes a 108-byte pack and 144 characters of base64, all of which must fit
    // in the remaining room.
    const std::size_t packed = urllength < room ? Crypto_UnParsePack("zgiq", {data, n}, block, room - urllength) : 0;
    if (!packed) {
        Con_Printf("Crypto_UnParsePack failed\n");
        return false;
    }
    const std::size_t encoded = Str_Base64EncodeInPlace(block, packed, room - urllength);
    if (!encoded) {
        Con_Printf("base64_encode failed\n");
        return false;
    }
    std::memcpy(request, url, urllength);
    request[urllength + encoded] = 0;
    // The reply goes to the buffer in the shared state because the locals of this function are
    // gone by the time a transfer finishes later.
    if (!Curl_BeginToMemory(request, crypto.keygen_reply, sizeof crypto.keygen_reply, Crypto_KeygenFinished, nullptr,
                            0)) {
        Con_Printf("curl failed\n");
        return false;
    }
    Con_Printf("Signature generation in progress...\n");
    return true;
}

void Crypto_Keygen(const char *command, int argc, const char *slottext, const char *url)
{
    if (argc != 3) {
        Con_Printf("usage:\n%s id url\n", command);
        return;
    }
    // Keys load on demand, so without this call the slot test below could find all slots empty in
    // a session that has not used them yet.
    Crypto_LoadKeys();
    // Text that is not a number becomes 0 and so selects slot 0.
    const int slot = std::atoi(slottext);
    if (slot < 0 || slot >= CRYPTO_MAXKEYS || !crypto.keys[slot].id) {
        Con_Printf("there is no public key %d\n", slot);
        return;
    }
    if (crypto_keygen_slot >= 0) {
        Con_Printf("there is already a keygen run on the way\n");
        return;
    }
    // Claimed before the request is sent, since the reply handler looks here for the slot it
    // belongs to. Each failure below releases it again, or later runs would be refused.
    crypto_keygen_slot = slot;
    const crypto_storedkey_t &key = crypto.keys[slot];
    bool ok;
    if (key.has_id && key.issigned) {
        Con_Printf("there is already a signed private key for %d\n", slot);
        ok = false;
    } else if (key.has_id) {
        Con_Printf("Only need a signature for an existing key...\n");
        ok = Crypto_SendSigningRequest(slot, url);
    } else {
        ok = Crypto_MakeId(slot) && Crypto_SendSigningRequest(slot, url);
    }
    if (!ok)
        crypto_keygen_slot = -1;
}

void Crypto_Keygen_f()
{
    // Runs under the same lock as the reply handler, so the two cannot change the slots and
    // crypto_keygen_slot at the same time.
    SV_RunLocked([] { Crypto_Keygen(Cmd_Argv(0), Cmd_Argc(), Cmd_Argv(1), Cmd_Argv(2)); });
}

void Crypto_Reload_f()
{
    // Cached host keys refer to slots by number, and a reload may put other keys there, so the
    // cache goes first. The unload is needed too: Crypto_LoadKeys returns at once while a key list
    // exists.
    Crypto_ClearHostKeys();
    Crypto_UnloadKeys();
    Crypto_LoadKeys();
}

void Crypto_Keys_f()
{
    for (int slot = 0; slot < CRYPTO_MAXKEYS; ++slot) {
        const crypto_storedkey_t &key = crypto.keys[slot];
        if (!key.id)
            continue;
        Con_Printf("%2d: public key key_%d.zgpk (fingerprint: %s)\n", slot, slot, key.keyfp);
        if (!key.has_id)
            continue;
        Con_Printf("    private ID key_%d.zgsi%s (public key fingerprint: %s)\n", slot, sessionid.string, key.idfp);
        if (!key.issigned)
            Con_Printf("    NOTE: this ID has not yet been signed!\n");
    }
}

void Crypto_HostKeys_f()
{
    for (const crypto_hostkey_t *chain : crypto.hostkeys) {
        for (const crypto_hostkey_t *hk = chain; hk; hk = hk->next) {
            char text[128];
            NetSock_AddressToString(&hk->addy, text, sizeof text, 1);
            // An entry can outlast the key in its slot, because unloading keys leaves the cache
            // alone; the fingerprint is then printed empty.
            const crypto_storedkey_t &key = crypto.keys[hk->keyid];
            Con_Printf("%d %s@%.*s %s\n", hk->aeslevel, hk->idfp, crypto_fingerprint_prefix_length,
                       key.id ? key.keyfp : "", text);
        }
    }
}

void Crypto_HostKeyClear_f()
{
    for (int i = 1; i < Cmd_Argc(); ++i) {
        netaddress_t peer;
        if (!NetSock_AddressFromString(&peer, Cmd_Argv(i), CRYPTO_HOSTKEY_PORT))
            continue;
        crypto_hostkey_t **link = Crypto_FindHostKeyLink(&peer);
        // A copy of the link's target is kept, since the chain must be joined around the entry
        // before it is freed.
        if (crypto_hostkey_t *hk = *link) {
            *link = hk->next;
            Mem_Free(hk);
            --crypto.hostkey_count;
            Con_Printf("cleared host key for %s\n", Cmd_Argv(i));
        }
    }
}

// The signing reply, under the server lock.
void Crypto_TakeSigningReply(std::size_t length, const unsigned char *reply)
{
    // Limits the reply to the size of the receive buffer for both parsing and printing.
    const int shown = int(std::min<std::size_t>(length, CRYPTO_KEYFILEMAX));
    // No run is waiting, for instance because the keys were reloaded while the request was under
    // way. The reply is shown and dropped, so it cannot be applied to a different key.
    if (crypto_keygen_slot < 0) {
        Con_Printf("Unexpected response from keygen server:\n");
        Bytes_HexDumpToConsole(reply, shown);
        return;
    }
    const int slot = crypto_keygen_slot;
    // Released before the reply is examined, so a bad reply does not block a new run.
    crypto_keygen_slot = -1;
    if (slot >= CRYPTO_MAXKEYS || !crypto.keys[slot].id) {
        Con_Printf("overflow of keygen_i\n");
        return;
    }
    crypto_storedkey_t &key = crypto.keys[slot];
    const std::span<const unsigned char> bytes(reply, std::size_t(shown));
    std::span<const unsigned char> signature;
    if (bytes.size() >= 8 && Crypto_ParsePack(bytes, "zgir", &signature, 1)) {
        int issigned = 0;
        if (!zg_blind_id_finish_private_id_request(key.id, signature.data(), signature.size())) {
            Con_Printf("zg_blind_id_finish_private_id_request failed\n");
            return;
        }
        // Finishing the request is not enough: the ID must also verify and come out as signed
        // before the slot is marked and saved.
        if (!zg_blind_id_verify_public_id(key.id, &issigned) || !issigned) {
            Con_Printf("zg_blind_id_verify_public_id failed\n");
            return;
        }
        Con_Printf("Received signature for private ID key_%d.zgpk (public key fingerprint: %s)\n", slot, key.idfp);
        key.issigned = 1;
        if (!Crypto_SavePrivateId(slot))
            return;
        Con_Printf("Saved to key_%d.zgsi%s\n", slot, sessionid.string);
        // Rebuilt to drop the "~" from this entry. The fingerprint block needs no rebuild, as it
        // depends on has_id and not on the signature.
        Crypto_BuildKeyList();
        return;
    }
    if (bytes.size() >= 5 && std::memcmp(bytes.data(), "zger", 4) == 0) {
        // The text starts after the four-character tag and one more byte, so a 25-byte reply
        // prints at most 20 characters. The explicit length is needed because the reply need not
        // end in a zero, and the size test above keeps it from going negative.
        Con_Printf("Error response from keygen server: %.*s\n", shown - 5, reinterpret_cast<const char *>(reply) + 5);
        return;
    }
    Con_Printf("Invalid response from keygen server:\n");
    Bytes_HexDumpToConsole(reply, shown);
}

} // namespace

void Crypto_InitCommands()
{
    Cmd_AddConsoleCommand("crypto_reload", Crypto_Reload_f, "reloads cryptographic keys");
    Cmd_AddConsoleCommand("crypto_keygen", Crypto_Keygen_f, "generates and saves a cryptographic key");
    Cmd_AddConsoleCommand("crypto_keys", Crypto_Keys_f, "lists the loaded keys");
    Cmd_AddConsoleCommand("crypto_hostkeys", Crypto_HostKeys_f, "lists the cached host keys");
    Cmd_AddConsoleCommand("crypto_hostkey_clear", Crypto_HostKeyClear_f, "clears a cached host key");
    for (cvar_t *var : {&crypto_developer, &crypto_aeslevel, &crypto_servercpupercent, &crypto_servercpumaxtime,
                        &crypto_servercpudebug})
        Cvar_RegisterVariable(var);
}

void Crypto_Init()
{
    // The pool and the callbacks have to be in place before the library starts, because its
    // allocations and locks go through them.
    crypto.pool = Mem_AllocPool("crypto", 0, nullptr);
    zg_blind_id_setmallocfuncs(Crypto_LibAlloc, Crypto_LibFree);
    if (Thread_HasThreads())
        zg_blind_id_setmutexfuncs(Crypto_LibCreateMutex, Crypto_LibDestroyMutex, Crypto_LibLockMutex,
                                  Crypto_LibUnlockMutex);
    // On failure ready stays false, which turns Crypto_LoadKeys into a no-op and leaves the slots
    // empty.
    crypto.ready = zg_blind_id_INITIALIZE() != 0;
    if (!crypto.ready) {
        Con_Printf("libzg_blind_id initialization FAILED, cryptography support has been disabled\n");
        return;
    }
    std::fill(std::begin(crypto.hostkeys), std::end(crypto.hostkeys), nullptr);
    crypto.hostkey_count = 0;
}

void Crypto_Shutdown()
{
    // The order runs from users to provider: handshakes, then keys, then the library, and last the
    // pool that its objects were allocated from. The pool is freed even when the library failed to
    // start.
    if (crypto.ready) {
        Crypto_ShutdownHandshakes();
        Crypto_UnloadKeys();
        zg_blind_id_SHUTDOWN();
        crypto.ready = false;
    }
    if (crypto.pool)
        Mem_FreePool(&crypto.pool);
}

void Crypto_LoadKeys()
{
    // Cheap to call repeatedly: once a key list exists it returns at once, even if the files have
    // changed. Crypto_UnloadKeys must come first to force a new read.
    if (!crypto.ready || crypto.keylist)
        return;
    Host_LockSession();
    for (int slot = 0; slot < CRYPTO_MAXKEYS; ++slot) {
        // A plain reset that frees nothing, so it relies on the slots being empty here, as they
        // are at start and after Crypto_UnloadKeys.
        crypto.keys[slot] = {};
        if (Crypto_LoadPublicKey(slot))
            Crypto_LoadPrivateId(slot);
    }
    crypto_keygen_slot = -1;
    // These three read all the slots, so they follow the loop. Setting the key list also marks the
    // keys as loaded.
    Crypto_BuildKeyList();
    Crypto_BuildIdString();
    crypto_fingerprint_prefix_length = Crypto_ShortestPrefix();
}

void Crypto_UnloadKeys()
{
    crypto_keygen_slot = -1;
    for (crypto_storedkey_t &key : crypto.keys)
        Crypto_ClearSlot(key);
    crypto.idstring_length = 0;
    // The null marks the keys as not loaded, so the next Crypto_LoadKeys reads the files again.
    crypto.keylist = nullptr;
}

bool Crypto_Available()
{
    return true;
}

void Crypto_SHA256(unsigned char *out, const unsigned char *data, int length)
{
    zg_blind_id_util_sha256(out, data, std::size_t(length));
}

std::size_t Crypto_SignDetached(const void *data, std::size_t length, int keyslot, void *out, std::size_t size)
{
    if (keyslot < 0 || keyslot >= CRYPTO_MAXKEYS || !crypto.keys[keyslot].has_id)
        return 0;
    // Goes in as the room in out and comes back as the signature's length. The conditional reads
    // it only after the call has finished; a refused signature returns 0, like a slot without a
    // private ID.
    std::size_t n = size;
    return zg_blind_id_sign_with_private_id_sign_detached(crypto.keys[keyslot].id, 1, 0,
                                                          static_cast<const unsigned char *>(data), length,
                                                          static_cast<unsigned char *>(out), &n)
               ? n
               : 0;
}

int Crypto_GetLocalKeyInfo(int keyslot, char *keyfp, std::size_t keyfpsize, char *idfp, std::size_t idfpsize,
                           int *issigned)
{
    // Returns 0 for a slot number out of range, with the outputs untouched; -1 for an empty slot,
    // with the texts emptied but issigned untouched; and 1 for a loaded key. The text buffers may
    // be null, issigned may not.
    if (keyslot < 0 || keyslot >= CRYPTO_MAXKEYS)
        return 0;
    Crypto_CopyText(keyfp, keyfpsize, "");
    Crypto_CopyText(idfp, idfpsize, "");
    const crypto_storedkey_t &key = crypto.keys[keyslot];
    if (!key.id)
        return -1;
    Crypto_CopyText(keyfp, keyfpsize, key.keyfp);
    if (key.has_id)
        Crypto_CopyText(idfp, idfpsize, key.idfp);
    *issigned = key.issigned;
    return 1;
}

const zg_blind_id_t *Crypto_LocalKey(int keyslot)
{
    return keyslot >= 0 && keyslot < CRYPTO_MAXKEYS ? crypto.keys[keyslot].id : nullptr;
}

int Crypto_LookupHostKey(const netaddress_t *peer, int *keyslot, char *keyfp, std::size_t keyfpsize, char *idfp,
                         std::size_t idfpsize, int *aeslevel, int *issigned)
{
    const crypto_hostkey_t *hk = *Crypto_FindHostKeyLink(peer);
    if (!hk)
        return 0;
    if (keyslot)
        *keyslot = hk->keyid;
    // The key fingerprint comes from the slot as it is now, while the ID fingerprint was stored
    // with the entry. After an unload the first is empty and the second is still there.
    Crypto_CopyText(keyfp, keyfpsize, crypto.keys[hk->keyid].keyfp);
    Crypto_CopyText(idfp, idfpsize, hk->idfp);
    if (aeslevel)
        *aeslevel = hk->aeslevel;
    if (issigned)
        *issigned = hk->issigned;
    return 1;
}

// Takes a key list as built by Crypto_BuildKeyList and remembers the first entry whose key is held
// locally. Given "2 A@K1 B@~K2" with only K2 loaded, it stores K2's slot, ID B, level 2 and
// unsigned. Lists without a usable entry are ignored.
void Crypto_StoreHostKey(const netaddress_t *peer, const char *keylist, int warn)
{
    if (!keylist[0])
        return;
    const int level = Crypto_KeyListLevel(keylist[0]);
    const char *p = std::strchr(keylist, ' ');
    int keyid = -1, issigned = 0;
    char idfp[CRYPTO_FINGERPRINTSIZE], keyfp[CRYPTO_FINGERPRINTSIZE];
    // Stops at the first match, so idfp and issigned still hold the values of the entry that set
    // keyid.
    while (p && keyid < 0) {
        const char *entry = p + 1;
        p = std::strchr(entry, ' ');
        const std::size_t length = p ? std::size_t(p - entry) : std::strlen(entry);
        if (Crypto_ParseHostKeyEntry(entry, length, idfp, keyfp, &issigned))
            keyid = Crypto_LocalSlotForKey(keyfp);
    }
    if (keyid < 0)
        return;
    crypto_hostkey_t **link = Crypto_FindHostKeyLink(peer);
    if (crypto_hostkey_t *hk = *link) {
        if (warn)
            Crypto_WarnHostKeyChange(hk, keyid, idfp, level, issigned);
        // A known server keeps its stored slot and ID fingerprint; only the level and signature
        // status may change, and only upwards. A stored level of 1 becomes 2 on an offer of 2 and
        // stays 1 on an offer of 0.
        hk->aeslevel = std::max(hk->aeslevel, level);
        hk->issigned = std::max(hk->issigned, issigned);
        return;
    }
    // A full cache turns new servers away and evicts nothing; known ones are still updated above.
    if (crypto.hostkey_count >= CRYPTO_HOSTKEY_MAX)
        return;
    crypto_hostkey_t **bucket = Crypto_HostKeyBucket(peer);
    auto *hk = static_cast<crypto_hostkey_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(crypto_hostkey_t)));
    *hk = {*bucket, *peer, keyid, {}, level, issigned};
    std::memcpy(hk->idfp, idfp, sizeof idfp);
    *bucket = hk;
    ++crypto.hostkey_count;
}

// Accepts a sender that is the current target or is among the queried addresses. target may be
// null, in which case only the list counts.
bool Crypto_HostKeyReplyQueried(const netaddress_t *sender, const netaddress_t *target,
                                std::span<const netaddress_t> queried)
{
    if (target && NetSock_AddressCompare(sender, target) == 0)
        return true;
    return std::any_of(queried.begin(), queried.end(),
                       [&](const netaddress_t &entry) { return NetSock_AddressCompare(sender, &entry) == 0; });
}

void Crypto_ClearHostKeys()
{
    // The loop variable refers to the bucket itself, so each bucket ends up null and not pointing
    // at freed entries.
    for (crypto_hostkey_t *&chain : crypto.hostkeys) {
        while (crypto_hostkey_t *hk = chain) {
            chain = hk->next;
            Mem_Free(hk);
        }
    }
    crypto.hostkey_count = 0;
}

const char *Crypto_GetKeyListString()
{
    if (!crypto.keylist)
        return nullptr;
    // Refreshes the level on each call, so a change of crypto_aeslevel shows without rebuilding
    // the list. The result points into shared state and is null while no keys are loaded.
    crypto.keylist[0] = char('0' + crypto_aeslevel.integer);
    return crypto.keylist;
}

void Crypto_ServerAppendFingerprints(unsigned char *buffer, std::size_t *length, std::size_t capacity)
{
    // Appends the whole block or nothing. The second test keeps the subtraction from wrapping, and
    // the strict limit leaves at least one byte free: with a capacity of 1400 and a 103-byte
    // block, a length of 1296 is accepted and 1297 is not.
    if (!crypto.idstring_length || *length >= capacity || crypto.idstring_length >= capacity - *length)
        return;
    std::memcpy(buffer + *length, crypto.idstring, crypto.idstring_length);
    *length += crypto.idstring_length;
}

void Crypto_KeygenFinished(int, std::size_t length, unsigned char *buffer, void *)
{
    // The transfer's completion callback. It takes the server lock before touching the slots; the
    // first argument is ignored, so the outcome is judged from the reply bytes alone.
    SV_RunLocked([&] { Crypto_TakeSigningReply(length, buffer); });
}
