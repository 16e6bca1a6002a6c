// sv_user.h - the server's reading of client messages. Today no client message
// set is parsed: a message that arrives is only reported.
#pragma once

// Parses sv_netmessage for current_client; today it reports its size under
// developer and consumes it.
void SV_ReadClientMessage();
