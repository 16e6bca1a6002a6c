// libcurl.h - HTTP downloads over the transfer library, bound at run time.
// Today the library is not bound, so nothing is downloaded.
#pragma once

// Registers the download variables and the curl command.
void Curl_InitCommands();
void Curl_Init();
// The per-frame download pump.
void Curl_Frame();
void Curl_Shutdown();
