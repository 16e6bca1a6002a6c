// cl_download.h - downloads from the server the client is connected to, and
// the IP log. No server-extension download can be begun yet, and the log is
// not kept.
#pragma once

// svc_downloaddata: a 32-bit start offset, a 16-bit size and that many bytes.
// With no download active the chunk is dropped with a message.
void CL_ParseDownload();
// Adds a player's address and name to the IP log; today nothing is kept.
void CL_IPLog_Add(const char *address, const char *name, bool checkexisting, bool addtofile);
