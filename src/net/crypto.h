// crypto.h - player-identification keys and the protection of a connection's
// packets. The library itself is not built yet: its pool exists, no key loads,
// no signature is made, and no session is ever authenticated, so packets pass
// through unchanged.
#pragma once
#include <cstddef>

struct crypto_handshake_t;

constexpr int CRYPTO_FINGERPRINTSIZE = 45; // 44 characters and the terminator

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
};

// Creates the "crypto" pool and says that no player-identification library is bound.
void Crypto_Init();
// The crypto commands and variables come with the library.
void Crypto_InitCommands();
// Frees the "crypto" pool.
void Crypto_Shutdown();
// Loads the local player-identification key pairs if they are not loaded;
// failures only print. No key store exists yet, so there is nothing to load.
void Crypto_LoadKeys();
// Whether the player-identification library is bound; this build has none yet.
bool Crypto_Available();
// Writes the detached signature of the data made with the private identity of
// local key slot keyslot (0 to 15) into out; its length in bytes, or 0 when
// there is no such key or it does not fit. No key store exists yet: always 0.
std::size_t Crypto_SignDetached(const void *data, std::size_t length, int keyslot, void *out, std::size_t size);

// The bytes to send for a packet, with their length in *outlength, or null on
// failure. No session is authenticated yet, so this is always the packet itself.
const void *Crypto_EncryptPacket(crypto_t *crypto, const void *data, std::size_t length, void *out,
                                 std::size_t *outlength, std::size_t capacity);
// The plaintext of a received packet, or null when it is to be ignored; today
// always the packet itself.
const void *Crypto_DecryptPacket(crypto_t *crypto, const void *data, std::size_t length, void *out,
                                 std::size_t *outlength, std::size_t capacity);
