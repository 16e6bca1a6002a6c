// crypto.cpp - player-identification keys, without their library yet.
#include "net/crypto.h"

#include "core/console.h"
#include "core/zone.h"

static constinit mempool_t *crypto_mempool = nullptr;

void Crypto_Init()
{
    crypto_mempool = Mem_AllocPool("crypto", 0, nullptr);
    Con_DevPrintf("Crypto_Init: no player-identification library in this build; connections are not signed\n");
}

void Crypto_InitCommands()
{
}

void Crypto_Shutdown()
{
    if (crypto_mempool)
        Mem_FreePool(&crypto_mempool);
}

void Crypto_LoadKeys()
{
}

bool Crypto_Available()
{
    return false;
}

std::size_t Crypto_SignDetached(const void *, std::size_t, int, void *, std::size_t)
{
    return 0;
}
