// crypto.cpp - player-identification keys.
#include "net/crypto.h"

void Crypto_LoadKeys()
{
}
