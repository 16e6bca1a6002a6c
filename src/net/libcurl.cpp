// libcurl.cpp - HTTP downloads. The transfer library is not bound yet, so no
// download is ever queued.
#include "net/libcurl.h"

void Curl_InitCommands()
{
}

void Curl_Init()
{
}

void Curl_Frame()
{
}

void Curl_Shutdown()
{
}
