// cl_disconnect.h - leaving the server.
#pragma once

// Leaves the server or the demo being played; safe when not connected.
void CL_Disconnect();
