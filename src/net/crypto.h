// crypto.h - player-identification keys. The library itself is not built yet:
// its pool exists, no key loads and no signature is made.
#pragma once
#include <cstddef>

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
