// cl_parse.h - the reading of server messages: the classic command loop, the
// player data, the server clock and the interception of ping and status
// replies. The internet-play (KJ) loop is cl_parse_kj's.
#pragma once
#include "net/protocol.h"

struct cvar_t;

constexpr int COMMAND_LOG_SIZE = 32;
constexpr int CL_READSTRING_SIZE = 16384;  // strings of a message; longer ones are cut

// The commands read from the current message: a ring of the last 32.
struct command_log_entry_t {
    int command = 0;                       // the command byte
    const char *name = nullptr;            // its table name, "entity" or "<unknown>"
};
struct command_log_t {
    command_log_entry_t entries[COMMAND_LOG_SIZE];
    int count = 0;                         // commands of this message; entry count % 32 is written next
};

extern command_log_t command_log;
extern char cl_readstring[CL_READSTRING_SIZE];  // the strings the parser reads

extern cvar_t qport;                       // identifies the client to KJ servers across port changes
extern cvar_t cl_shownet;
extern cvar_t cl_nolerp;
extern cvar_t cl_lerpexcess;
extern cvar_t cl_nettimesyncfactor;
extern cvar_t cl_nettimesyncboundmode;
extern cvar_t cl_nettimesyncboundtolerance;
extern cvar_t cl_gameplayfix_soundsmovewithentities;
extern cvar_t cl_readpicture_force;

// Registers the parser's variables and those of level loading.
void CL_Parser_Init();
// Parses the server message held in cl_netmessage from its read position to
// its end. A message that breaks the protocol ends the game (Host_Error);
// CL_DumpPacket then prints it.
void CL_ParseServerMessage();
// Records a command of the message being read in command_log.
void CL_LogCommand(int command, const char *name);
// With cl_shownet 2 prints "%3i:%s(%i)\n": position, name, value.
void CL_ShowNet(int position, const char *name, int value);
// Prints "packet dump: " and the commands of this message from the oldest
// kept one, the failing one last, and ends the game: "Illegible server message".
[[noreturn]] void CL_IllegibleMessage();
// Runs the classic table's action of the command (which has one): the KJ
// loop shares the commands whose layout and action are the same.
void CL_ParseClassicCommand(int command);
struct player_record_t;
// Reads a player number; one outside the slots ends the game with
// "CL_ParseServerMessage: COMMAND >= cl.maxclients".
player_record_t &CL_ReadPlayerSlot(const char *command);
// Prints "Packet dump:" and the message being parsed, once.
void CL_DumpPacket();
// Takes the server time t of a new message and moves the client's clock
// towards it by the cl_nettimesync variables.
void CL_SyncServerTime(double t);
// Follows the server's replies to ping and status through a print; true when
// the text is to be shown.
bool CL_InterceptPrint(const char *text);
// The protocol of a wire number, as a server info or svc_version names it:
// in the Vandrel edition a played demo's TOLVAVX is VANDRELMOVIE. 0 unknown.
protocolversion_t CL_ProtocolForNumber(int number);
