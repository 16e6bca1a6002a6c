// crypto.h - player-identification keys.
#pragma once

// Loads the local player-identification key pairs if they are not loaded;
// failures only print. No key store exists yet, so there is nothing to load.
void Crypto_LoadKeys();
// Whether the player-identification library is bound; this build has none yet.
bool Crypto_Available();
