// crypto.h - player-identification keys: the 16 local key slots and their
// files, the texts derived from them, the cache of other hosts' keys, key
// generation with a signing request over HTTP, SHA-256 and detached
// signatures for the script VMs, the module's commands and variables.
#pragma once
#include <cstddef>
#include <span>

#include "net/crypto_packet.h"

struct crypto_handshake_t;
struct evp_cipher_ctx_st;
struct zg_blind_id_t;
struct cvar_t;
struct netaddress_t;

constexpr int CRYPTO_FINGERPRINTSIZE = 45; // 44 characters and the terminator
constexpr int CRYPTO_MAXKEYS = 16;
constexpr int CRYPTO_KEYLISTSIZE = 512;
constexpr int CRYPTO_FINGERPRINTLISTMAX = 1388;   // the fingerprint block's list, bytes
constexpr int CRYPTO_HOSTKEY_BUCKETS = 8192;
constexpr int CRYPTO_HOSTKEY_MAX = 65536;  // a full cache stores no new host and drops no pin
constexpr int CRYPTO_KEYFILEMAX = 8192;    // bytes read of a key file, and of a signing reply

// The crypto session of one peer. All zero: unauthenticated, packets pass unchanged.
struct crypto_t {
    unsigned char dhkey[16] = {};          // the session key
    char client_idfp[CRYPTO_FINGERPRINTSIZE] = {};
    char client_keyfp[CRYPTO_FINGERPRINTSIZE] = {};
    int client_issigned = 0;
    char server_idfp[CRYPTO_FINGERPRINTSIZE] = {};
    char server_keyfp[CRYPTO_FINGERPRINTSIZE] = {};
    int server_issigned = 0;
    int authenticated = 0;                 // the handshake finished and the key is valid
    int use_aes = 0;                       // packets are encrypted, not only authenticated
    crypto_handshake_t *data = nullptr;    // null outside a handshake
    // A connection's AES contexts, keyed once when the session moves into it
    // (Crypto_TakeSession) and freed with it; null elsewhere.
    evp_cipher_ctx_st *encrypt_ctx = nullptr;
    evp_cipher_ctx_st *decrypt_ctx = nullptr;
};

extern cvar_t crypto_developer;
extern cvar_t crypto_aeslevel;
extern cvar_t crypto_servercpupercent;
extern cvar_t crypto_servercpumaxtime;
extern cvar_t crypto_servercpudebug;

extern int crypto_fingerprint_prefix_length;   // leading characters telling every loaded fingerprint apart: 7 to 44
extern int crypto_keygen_slot;             // slot whose signing request runs; -1 when none

// Creates the "crypto" pool and initialises the library; on failure says that
// cryptography is off, and the keys never load.
void Crypto_Init();
void Crypto_InitCommands();
// Frees the slots, the key texts and the library; cached host keys stay.
void Crypto_Shutdown();
// Loads the key slots when they are not loaded.
void Crypto_LoadKeys();
// Empties the key slots; they load again on demand. Cached host keys stay.
void Crypto_UnloadKeys();
bool Crypto_Available();

// The 32-byte SHA-256 of length bytes (the form of an HMAC hash function).
void Crypto_SHA256(unsigned char *out, const unsigned char *data, int length);
// Writes the detached signature of the data made with the private ID of key
// slot keyslot (0 to 15) into out; its length, or 0 when the slot has no
// private ID or it does not fit.
std::size_t Crypto_SignDetached(const void *data, std::size_t length, int keyslot, void *out, std::size_t size);
// 0 for a slot outside 0..15 (outputs untouched); else both texts cleared and
// -1 for an empty slot, or 1 with the key fingerprint, the ID fingerprint
// (when the slot has a private ID) and the signed flag.
int Crypto_GetLocalKeyInfo(int keyslot, char *keyfp, std::size_t keyfpsize, char *idfp, std::size_t idfpsize,
                           int *issigned);

// The library object of a local slot's key (with its private ID when one
// loaded), or null for an empty slot or one outside 0..15.
const zg_blind_id_t *Crypto_LocalKey(int keyslot);

// Host keys. Lookup fills every output given (null: not wanted) and returns 1
// when the address (with port) is cached, else 0.
int Crypto_LookupHostKey(const netaddress_t *peer, int *keyslot, char *keyfp, std::size_t keyfpsize, char *idfp,
                         std::size_t idfpsize, int *aeslevel, int *issigned);
// Records a peer's host key from its key list text; warn prints what a changed host tried.
void Crypto_StoreHostKey(const netaddress_t *peer, const char *keylist, int warn);
// Whether an info or status reply from sender may store its host key: only
// when this client queried that sender, as its connect target (null: none) or
// as one of the browser's queried entries. A forged reply would otherwise pin
// a false key or level.
bool Crypto_HostKeyReplyQueried(const netaddress_t *sender, const netaddress_t *target,
                                std::span<const netaddress_t> queried);
// Frees every cached host key.
void Crypto_ClearHostKeys();

// The key list with its first character set to the current crypto_aeslevel;
// null while no keys are loaded.
const char *Crypto_GetKeyListString();
// Appends the fingerprint block behind *length when *length plus the block is
// below capacity; otherwise leaves both alone.
void Crypto_ServerAppendFingerprints(unsigned char *buffer, std::size_t *length, std::size_t capacity);

// Completion of the signing request of crypto_keygen (a libcurl memory download).
void Crypto_KeygenFinished(int status, std::size_t length, unsigned char *buffer, void *data);
