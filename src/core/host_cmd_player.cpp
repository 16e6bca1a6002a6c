// host_cmd_player.cpp - the player-info and sign-on commands.
#include "core/host_cmd_player.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/utf8lib.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_clientdata.h"
#include "server/sv_send.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

// Handles player settings and the steps by which a client enters the game. Most setting commands
// work in two directions, chosen by the command's source: from the console they change the local
// variable, from a client they change that client's slot, entity or both. Sign-on moves
// current_client through prespawned, spawned and begun, and each step refuses to run twice.
// Spawning runs the server program's functions first and then writes the resulting state into the
// client's message buffer, so the order of those calls matters. The client handlers rely on
// current_client being the sender.
constexpr int HOST_PLAYERTEXT = 128;       // a name, model or skin with its terminator


static prvm_prog_t *Host_PlayerProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

static bool Host_FromConsole()
{
    return cmd_args.source == CMD_SRC_CONSOLE;
}

// Runs a server program function for current_client's entity at the server's time.
static void Host_RunClientFunction(prvm_prog_t *prog, int function, const char *missing)
{
    // The script function finds its player and the time in these globals, so they are written
    // before each run; arguments such as OFS_PARM0 are the caller's job.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, current_client->edict);
    prog->execute_program(prog, function, missing);
}

// The value of a text command: its one argument, or the whole argument text.
static void Host_PlayerTextArgument(char *text)
{
    // With several words the whole text is the value, so a name with spaces works without quotes.
    // The result is cut to 127 characters; text must have room for HOST_PLAYERTEXT bytes.
    Str_SNPrintf(text, HOST_PLAYERTEXT, "%s", Cmd_Argc() == 2 ? Cmd_Argv(1) : Cmd_Args());
}

static void Host_RemoveLineEnds(char *text)
{
    // Compacts the text in place; out never gets ahead of in, so no unread character is
    // overwritten.
    char *out = text;
    for (const char *in = text; *in; in++)
        if (*in != '\n' && *in != '\r')
            *out++ = *in;
    *out = 0;
}

// Names

// Whether the name's last colour code sets a colour other than the default
// ^7; a doubled caret is a literal one.
static bool Host_EndsInColour(const char *name)
{
    // Each later code replaces the verdict of the one before. "^1Bob" ends coloured, "^1Bob^7"
    // does not, and in "^^1" the pair is skipped whole, so the 1 is plain text.
    bool coloured = false;
    for (std::size_t i = 0; name[i];) {
        if (name[i] != '^') {
            i++;
            continue;
        }
        const char next = name[i + 1];
        if (next == '^') {
            i += 2;
        } else if (std::isdigit(static_cast<unsigned char>(next))) {
            coloured = next != '7';
            // The && chain stops at the first byte that is no hex digit, the terminator included,
            // so a short code such as "^xF" at the end is not read past.
            i += 2;
        } else if (next == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(name[i + 3])) &&
                   std::isxdigit(static_cast<unsigned char>(name[i + 4]))) {
            coloured = true;
            i += 5;
        } else {
            // A caret that starts no known code is passed over alone, so the character after it is
            // still examined.
            i++;
        }
    }
    return coloured;
}

// A name as the server keeps it: no line ends; no leading byte 1, 2 or 3
// (the markers of chat and notices, which a rename could otherwise pose as);
// no unfinished colour code; the default colour restored at its end.
static void Host_NeutraliseName(char *name)
{
    Host_RemoveLineEnds(name);
    if (name[0] >= 1 && name[0] <= 3) {
        // Makes room for two bytes at the front: 125 bytes move to positions 2 to 126 and the last
        // byte becomes the terminator, so a very long name loses its tail. The buffer must hold
        // HOST_PLAYERTEXT bytes. With "^7" in front, the marker byte is no longer first.
        std::memmove(name + 2, name, HOST_PLAYERTEXT - 3);
        name[HOST_PLAYERTEXT - 1] = 0;
        name[0] = '^';
        name[1] = '7';
    }
    bool valid = true;
    UTF8_LengthNoColors(name, 0, &valid);
    std::size_t length = std::strlen(name);
    // A second caret turns a trailing one into a literal: "Bob^" becomes "Bob^^". If the buffer is
    // full, the last byte is dropped instead.
    if (!valid && length < HOST_PLAYERTEXT - 1) {
        name[length++] = '^';
        name[length] = 0;
    } else if (!valid) {
        name[--length] = 0;
    }
    // Two characters and the terminator must fit, so a coloured name longer than 125 characters is
    // left without the reset.
    if (Host_EndsInColour(name) && length < HOST_PLAYERTEXT - 2)
        std::strcat(name, "^7");
}

static void Host_ClientRename(const char *newname)
{
    server_client_t *client = current_client;
    const float wait = std::max(sv_namechangetimer.value, 0.0f);
    // With a timer of 5, a rename at 100 seconds blocks the next until 105. A refused attempt does
    // not extend the wait, and a negative timer counts as 0.
    if (host.realtime < client->name_change_time) {
        Host_ClientPrintf("You can't change name more than once every %.1f seconds!\n", wait);
        return;
    }
    client->name_change_time = float(host.realtime + wait);
    Str_SNPrintf(client->name, sizeof(client->name), "%s", newname);
    // The name is cleaned in the slot before the entity and the other players receive it, so all
    // of them see the same text.
    Host_NeutraliseName(client->name);
    prvm_prog_t *prog = Host_PlayerProg();
    PRVM_EdictField(prog, client->edict, PRVM_FIELD_netname)->i = PRVM_SetEngineString(prog, client->name);
    SV_AnnounceName(client);
}

void Host_Name_f()
{
    if (Cmd_Argc() < 2) {
        if (Host_FromConsole())
            Con_Printf("name: %s\n", cl_name.string);
        return;
    }
    const char *source = Cmd_Argc() == 2 ? Cmd_Argv(1) : Cmd_Args();
    char newname[HOST_PLAYERTEXT];
    Host_PlayerTextArgument(newname);
    if (!Host_FromConsole()) {
        Host_ClientRename(newname);
        return;
    }
    Cvar_SetQuick(&cl_name, newname);
    // The untruncated argument is measured here, because newname has already been cut to fit; 127
    // characters still pass without the notice.
    if (std::strlen(source) >= HOST_PLAYERTEXT) {
        Con_Printf("Your name is longer than %i chars! It has been truncated.\n", HOST_PLAYERTEXT - 1);
        Con_Printf("name: %s\n", cl_name.string);
    }
}

// Colours

void Host_Color(int top, int bottom)
{
    // A negative value means "keep this half". With cl_color 77 (4 and 13), Host_Color(2, -1)
    // takes bottom 77, masks it to 13 and gives 2 * 16 + 13 = 45.
    if (top < 0)
        top = cl_color.integer >> 4;
    if (bottom < 0)
        bottom = cl_color.integer;
    // Keeps each half within four bits, so the sum below fits in one byte; 18 becomes 2.
    top &= 15;
    bottom &= 15;
    const int value = top * 16 + bottom;
    if (Host_FromConsole()) {
        Cvar_SetValueQuick(&cl_color, float(value));
        return;
    }
    server_client_t *client = current_client;
    prvm_prog_t *prog = Host_PlayerProg();
    // A script with its own SV_ChangeTeam decides alone: the slot's colours, the entity's team and
    // the broadcast below are all left to it.
    if (client->edict && prog->funcoffsets[PRVM_FUNCTION_SV_ChangeTeam]) {
        Con_DevPrint("Calling SV_ChangeTeam\n");
        prog->globals[OFS_PARM0].f = float(value);
        Host_RunClientFunction(prog, prog->funcoffsets[PRVM_FUNCTION_SV_ChangeTeam],
                               "ZH function SV_ChangeTeam is missing");
        return;
    }
    if (client->edict) {
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientcolors)->f = float(value);
        // Teams are counted from 1, so bottom colour 4 is team 5.
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_team)->f = float(bottom + 1);
    }
    client->colors = value;
    // Compares with what was last sent to everyone, so repeating the same colour costs no network
    // traffic.
    if (client->colors == client->announced_colors)
        return;
    client->announced_colors = client->colors;
    SZ_WriteByte(&sv.reliable_broadcast, svc_updatecolors);
    SZ_WriteByte(&sv.reliable_broadcast, int(client - svs.clients));
    SZ_WriteByte(&sv.reliable_broadcast, client->colors);
}

void Host_Color_f()
{
    if (Cmd_Argc() == 1) {
        if (Host_FromConsole()) {
            Con_Printf("\"color\" is \"%i %i\"\n", cl_color.integer >> 4, cl_color.integer & 15);
            Con_Print("color <0-15> [0-15]\n");
        }
        return;
    }
    const int top = std::atoi(Cmd_Argv(1));
    // A single number sets both halves: "color 4" gives 4 * 16 + 4 = 68.
    Host_Color(top, Cmd_Argc() == 2 ? top : std::atoi(Cmd_Argv(2)));
}

void Host_TopColor_f()
{
    if (Cmd_Argc() == 1) {
        Con_Printf("\"topcolor\" is \"%i\"\n", (cl_color.integer >> 4) & 15);
        Con_Print("topcolor <0-15>\n");
        return;
    }
    // The -1 keeps the bottom half as cl_color has it.
    Host_Color(std::atoi(Cmd_Argv(1)), -1);
}

void Host_BottomColor_f()
{
    if (Cmd_Argc() == 1) {
        Con_Printf("\"bottomcolor\" is \"%i\"\n", cl_color.integer & 15);
        Con_Print("bottomcolor <0-15>\n");
        return;
    }
    Host_Color(-1, std::atoi(Cmd_Argv(1)));
}

// Rate

constexpr int HOST_MINRATE = 1000;         // bytes per second

void Host_Rate_f()
{
    if (Cmd_Argc() != 2) {
        if (Host_FromConsole()) {
            Con_Printf("\"rate\" is \"%i\"\n", cl_rate.integer);
            Con_Print("rate <bytespersecond>\n");
        }
        return;
    }
    // The floor applies to both sources; a text that is not a number reads as 0 and so becomes
    // 1000.
    const int rate = std::max(std::atoi(Cmd_Argv(1)), HOST_MINRATE);
    if (Host_FromConsole())
        Cvar_SetValueQuick(&cl_rate, float(rate));
    else
        current_client->rate = rate;
}

void Host_Rate_BurstSize_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("\"rate_burstsize\" is \"%i\"\n", cl_rate_burstsize.integer);
        Con_Print("rate_burstsize <bytes>\n");
        return;
    }
    const int burst = std::atoi(Cmd_Argv(1));
    // The variable takes the number as typed; only the value kept in a client's slot is raised to
    // at least 0.
    if (Host_FromConsole())
        Cvar_SetValueQuick(&cl_rate_burstsize, float(burst));
    else
        current_client->rate_burstsize = std::max(burst, 0);
}

// Model and skin

void Host_PModel_f()
{
    if (Cmd_Argc() == 1) {
        if (Host_FromConsole())
            Con_Printf("\"pmodel\" is \"%s\"\n", cl_pmodel.string);
        return;
    }
    const int pmodel = std::atoi(Cmd_Argv(1));
    if (!Host_FromConsole()) {
        if (current_client->edict)
            PRVM_EdictField(Host_PlayerProg(), current_client->edict, PRVM_FIELD_pmodel)->f = float(pmodel);
        return;
    }
    // An unchanged value ends here, so the server hears only of real changes. The forwarded line
    // reaches the client branch above on the server, which sets the entity field.
    if (pmodel == cl_pmodel.integer)
        return;
    Cvar_SetValueQuick(&cl_pmodel, float(pmodel));
    if (cls.state == CA_CONNECTED)
        Cmd_ForwardToServer();
}

using host_slottext_t = char (server_client_t::*)[HOST_PLAYERTEXT];

// Stores a model or skin text: in the console's variable, or in the slot and
// the entity field of the client that sent it.
static void Host_PlayerText(const char *name, cvar_t *var, host_slottext_t text_of, host_slottext_t previous_of,
                            prvm_knownfield_t field)
{
    if (Cmd_Argc() == 1) {
        if (Host_FromConsole())
            Con_Printf("\"%s\" is \"%s\"\n", name, var->string);
        return;
    }
    char text[HOST_PLAYERTEXT];
    Host_PlayerTextArgument(text);
    Host_RemoveLineEnds(text);
    if (Host_FromConsole()) {
        Cvar_SetQuick(var, text);
        return;
    }
    char *slot = current_client->*text_of;
    char *previous = current_client->*previous_of;
    std::memcpy(slot, text, sizeof(text));
    prvm_prog_t *prog = Host_PlayerProg();
    // The entity's string is made from the slot, which outlives this call, and not from the local
    // text.
    if (current_client->edict)
        PRVM_EdictField(prog, current_client->edict, field)->i = PRVM_SetEngineString(prog, slot);
    // Brings the previous text level with the new one, so a later comparison of the two finds no
    // change.
    std::memcpy(previous, slot, HOST_PLAYERTEXT);
}

void Host_Playermodel_f()
{
    Host_PlayerText("playermodel", &cl_playermodel, &server_client_t::playermodel, &server_client_t::playermodel_prev,
                    PRVM_FIELD_playermodel);
}

void Host_Playerskin_f()
{
    Host_PlayerText("playerskin", &cl_playerskin, &server_client_t::playerskin, &server_client_t::playerskin_prev,
                    PRVM_FIELD_playerskin);
}

// Variables the server game asks for

void Host_SendCvar_f()
{
    if (Cmd_Argc() != 2)
        return;
    const char *name = Cmd_Argv(1);
    // The command has two roles: a connected client answers with the variable's value, while a
    // server passes the question on to its clients.
    if (cls.state == CA_CONNECTED) {
        const cvar_t *var = Cvar_FindVar(name);
        char line[1024];
        // An unknown or private variable is answered with its name alone, so a private value never
        // leaves the client.
        if (!var || (var->flags & CVAR_PRIVATE))
            Str_SNPrintf(line, sizeof(line), "sentcvar %s", name);
        else
            Str_SNPrintf(line, sizeof(line), "sentcvar %s \"%s\"", var->name, var->string);
        Cmd_ForwardStringToServer(line);
        return;
    }
    if (!sv.active)
        return;
    // A listen server's slot 0 is the local player, who is not asked.
    server_client_t *const saved = current_client;
    for (int i = cls.state == CA_DEDICATED ? 0 : 1; i < svs.maxclients; i++) {
        // Host_ClientStuffText writes to current_client, so each slot takes that place in turn and
        // the caller's is restored after the loop. Slots without a connection have nobody to ask.
        current_client = svs.clients + i;
        if (current_client->active && current_client->connection)
            Host_ClientStuffText("sendcvar %s\n", name);
    }
    current_client = saved;
}

// Sign-on

void Host_PreSpawn_f()
{
    server_client_t *client = current_client;
    if (client->prespawned) {
        Con_Print("prespawn not valid -- already prespawned\n");
        return;
    }
    client->prespawned = 1;
    if (client->connection) {
        msgbuffer_t *msg = &client->connection->message;
        // The stored sign-on data goes before the stage number, so the client has all of it when
        // it reads that stage 2 is reached.
        SZ_Write(msg, sv.signon.data, sv.signon.cursize);
        SZ_WriteByte(msg, svc_signonnum);
        SZ_WriteByte(msg, 2);
        client->signon_stage = 0;
    }
    // Lifts the rename delay, so a name sent during sign-on is not refused; Host_Spawn_f does the
    // same.
    client->name_change_time = 0;
}

// The script's start of a player: its saved state restored after a loaded
// game, else its spawn parameters and the connect and placement functions.
static void Host_SpawnScript(prvm_prog_t *prog)
{
    server_client_t *client = current_client;
    // Returning here skips the spawn parameters, ClientConnect and PutClientInServer for a
    // restored player. A program without RestoreGame takes the ordinary path even after a load.
    if (sv.from_saved_game && prog->funcoffsets[PRVM_FUNCTION_RestoreGame]) {
        Con_DevPrint("Calling RestoreGame\n");
        Host_RunClientFunction(prog, prog->funcoffsets[PRVM_FUNCTION_RestoreGame], "ZH function RestoreGame is missing");
        return;
    }
    // The parm globals are reached by offset from parm1, so their enumerators must stay
    // consecutive. They are filled before ClientConnect so that the script can read them.
    for (int j = 0; j < SV_MAXSPAWNPARMS; j++)
        PRVM_GlobalField(prog, prvm_knownglobal_t(PRVM_GLOBAL_parm1 + j))->f = client->spawnparms[j];
    // Set before the call, so it already holds while ClientConnect runs.
    client->connect_called = 1;
    Host_RunClientFunction(prog, prog->funcoffsets[PRVM_FUNCTION_ClientConnect], "ZH function ClientConnect is missing");
    if (cls.state == CA_DEDICATED)
        Con_Printf("%s connected\n", client->name);
    Host_RunClientFunction(prog, prog->funcoffsets[PRVM_FUNCTION_PutClientInServer],
                           "ZH function PutClientInServer is missing");
}

static void Host_WriteScoreboard(msgbuffer_t *msg)
{
    for (int i = 0; i < svs.maxclients; i++) {
        // Active slots include the new client's own, so it also learns its own name, score and
        // colours. The slot number i is written with each message to say whose value follows.
        const server_client_t *slot = svs.clients + i;
        if (!slot->active)
            continue;
        SZ_WriteByte(msg, svc_updatename);
        SZ_WriteByte(msg, i);
        SZ_WriteString(msg, slot->name);
        SZ_WriteByte(msg, svc_updatefrags);
        SZ_WriteByte(msg, i);
        SZ_WriteShort(msg, slot->frags);
        SZ_WriteByte(msg, svc_updatecolors);
        SZ_WriteByte(msg, i);
        SZ_WriteByte(msg, slot->colors);
    }
}

static void Host_WriteLevelStats(prvm_prog_t *prog, msgbuffer_t *msg)
{
    static constexpr struct {
        int stat;
        prvm_knownglobal_t global;
    } stats[] = {{STAT_TOTALSECRETS, PRVM_GLOBAL_total_secrets},
                 {STAT_TOTALMONSTERS, PRVM_GLOBAL_total_monsters},
                 {STAT_SECRETS, PRVM_GLOBAL_found_secrets},
                 {STAT_MONSTERS, PRVM_GLOBAL_killed_monsters}};
    for (const auto &s : stats) {
        SZ_WriteByte(msg, svc_updatestat);
        SZ_WriteByte(msg, s.stat);
        // The script keeps these counts as floats; they are sent as whole numbers.
        SZ_WriteLong(msg, int(PRVM_GlobalField(prog, s.global)->f));
    }
}

// What a spawned client is told of the game it enters.
static void Host_WriteSpawnMessages(prvm_prog_t *prog, bool loadedgame)
{
    server_client_t *client = current_client;
    msgbuffer_t *msg = &client->connection->message;
    SZ_WriteByte(msg, svc_time);
    SZ_WriteFloat(msg, float(sv.time));
    Host_WriteScoreboard(msg);
    for (int i = 0; i < MAX_LIGHTSTYLES; i++) {
        if (!sv.lightstyles[i][0])
            continue;
        SZ_WriteByte(msg, svc_lightstyle);
        SZ_WriteByte(msg, i);
        SZ_WriteString(msg, sv.lightstyles[i]);
    }
    Host_WriteLevelStats(prog, msg);
    // A restored player gets back the view direction that was saved; a new one faces the way the
    // entity was placed. Only the first two angles are used, and the third is sent as 0.
    const prvm_cell_t *angles =
        PRVM_EdictField(prog, client->edict, loadedgame ? PRVM_FIELD_v_angle : PRVM_FIELD_angles);
    SZ_WriteByte(msg, svc_setangle);
    SZ_WriteAngle(msg, angles[0].f, sv.protocol);
    SZ_WriteAngle(msg, angles[1].f, sv.protocol);
    SZ_WriteAngle(msg, 0, sv.protocol);
    int stats[SV_MAXSTATS] = {};
    SV_WriteClientdataToMessage(client, client->edict, msg, stats);
    // Stage 3 is written last, after everything the client needs to know about the game it enters.
    SZ_WriteByte(msg, svc_signonnum);
    SZ_WriteByte(msg, 3);
}

void Host_Spawn_f()
{
    server_client_t *client = current_client;
    if (!client->prespawned) {
        Con_Print("Spawn not valid -- not yet prespawned\n");
        return;
    }
    if (client->spawned) {
        Con_Print("Spawn not valid -- already spawned\n");
        return;
    }
    // Marked before the script runs, so a second spawn command is refused from here on.
    client->spawned = 1;
    client->name_change_time = 0;
    prvm_prog_t *prog = Host_PlayerProg();
    // Read before the script runs, so the choice of angles matches the state in which the spawn
    // began.
    const bool loadedgame = sv.from_saved_game != 0;
    Host_SpawnScript(prog);
    // A slot without a connection still runs the script but has no buffer to write to.
    if (client->connection)
        Host_WriteSpawnMessages(prog, loadedgame);
}

void Host_Begin_f()
{
    server_client_t *client = current_client;
    if (!client->spawned) {
        Con_Print("Begin not valid -- not yet spawned\n");
        return;
    }
    if (client->begun) {
        Con_Print("Begin not valid -- already begun\n");
        return;
    }
    client->begun = 1;
    // Outside a loaded game nothing waits for the other players, so the work ends here.
    if (!sv.from_saved_game)
        return;
    // The loaded game stays paused while any active client has not spawned: with three active and
    // two spawned it waits, and the begin that finds all three spawned releases it. Empty slots do
    // not count.
    if (std::any_of(svs.clients, svs.clients + svs.maxclients,
                    [](const server_client_t &c) { return c.active && !c.spawned; }))
        return;
    Con_Print("Loaded game, everyone rejoined - unpausing\n");
    // Clearing this makes later spawns start as new players and keeps the unpausing from happening
    // again.
    sv.from_saved_game = 0;
    sv.paused = 0;
}
