// cl_parse_kj.h - the command loop of an internet-play (KJ) server message:
// its table, nails, kicks, the player slots' commands, and a slot's fields
// refreshed from its user info.
#pragma once

// Parses cl_netmessage from its read position to its end with the KJ table.
// False when the server's disconnect cut the message short: the end of
// message steps are not to run.
bool CL_ParseKJMessage();
// Derives a slot's name, colours, spectator flag, team and skin from its user info.
void CL_RefreshPlayerSlot(int slot);
