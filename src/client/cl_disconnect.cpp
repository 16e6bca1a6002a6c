// cl_disconnect.cpp - leaving the server or a demo. No connection or demo can
// be made yet (client.h), so leaving is the change of state.
#include "client/cl_disconnect.h"

#include "client/client.h"
#include "net/libcurl.h"

void CL_Disconnect()
{
    if (cls.state == CA_CONNECTED)
        cls.state = CA_DISCONNECTED;
    cls.demoplayback = 0;
    cls.timedemo = 0;
    Curl_ResetMapDownloadState();          // kept by the reconnect that ends an autodownload
}
