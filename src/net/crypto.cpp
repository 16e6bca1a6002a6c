// crypto.cpp - player-identification keys and packet protection, without their library yet.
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

const void *Crypto_EncryptPacket(crypto_t *, const void *data, std::size_t length, void *, std::size_t *outlength,
                                 std::size_t)
{
    *outlength = length;
    return data;
}

const void *Crypto_DecryptPacket(crypto_t *, const void *data, std::size_t length, void *, std::size_t *outlength,
                                 std::size_t)
{
    *outlength = length;
    return data;
}
