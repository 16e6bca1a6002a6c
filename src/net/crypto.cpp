// crypto.cpp - player-identification keys.
#include "net/crypto.h"

void Crypto_LoadKeys()
{
}

bool Crypto_Available()
{
    return false;
}
