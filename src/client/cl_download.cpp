// cl_download.cpp - the server-extension download chunks and the IP log.
#include "client/cl_download.h"

#include "core/common.h"
#include "core/console.h"
#include "net/netconn.h"

void CL_ParseDownload()
{
    msgbuffer_t *m = &cl_netmessage;
    SZ_ReadLong(m);                        // start offset
    const int size = SZ_ReadShort(m) & 0xFFFF;
    static unsigned char scratch[65536];
    SZ_ReadBytes(m, size, scratch);
    if (size)
        Con_Printf("CL_ParseDownload: received %i bytes with no download active\n", size);
}

void CL_IPLog_Add(const char *, const char *, bool, bool)
{
}
