// host_cmd_chat.cpp - the players' chat, cheat and suicide commands, and the
// console's model viewer on a level's viewthing entity.
#include "core/host_cmd_chat.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

// Player commands act on the entity of current_client, through fields of the server program, so a
// handler needs current_client set to the sender before it runs. Cheats pass one permission check
// and then flip a flag, switch the movetype or write a counter. Chat builds one line in a local
// buffer and delivers it by pointing current_client at each receiver in turn, then puts the sender
// back. The viewer commands find one entity in the running server and change its frame field or
// the client's model entry for its model index.
constinit int noclip_movement = 0;

namespace {

// One bit of the flags field (1 << 6), so Host_ToggleFlag can flip it without touching the others.
constexpr int FL_GODMODE = 64;

prvm_prog_t *Host_ChatProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// The returned cell lies in the sender's own entity, so a write through it takes effect at once;
// current_client must have an entity.
prvm_cell_t *Host_PlayerField(prvm_knownfield_t field)
{
    return PRVM_EdictField(Host_ChatProg(), current_client->edict, field);
}

// Cheats count only when allowed at the level's start; else the sender is told.
bool Host_CheatsAllowed()
{
    if (host_allowcheats)
        return true;
    Host_ClientPrint("No cheats allowed, use sv_cheats 1 and restart level to enable.\n");
    return false;
}

void Host_ToggleFlag(int bit, const char *name)
{
    if (!Host_CheatsAllowed())
        return;
    float &flags = Host_PlayerField(PRVM_FIELD_flags)->f;
    // The field holds a float, so the bit is flipped on an int copy and written back. With bit 64,
    // flags 8 become 72 and print ON; the next call turns 72 back into 8 and prints OFF.
    const int value = int(flags) ^ bit;
    flags = float(value);
    Host_ClientPrintf("%s %s\n", name, value & bit ? "ON" : "OFF");
}

// Switches the sender between movetype and walking; true when it is now on.
bool Host_ToggleMovetype(int movetype, const char *name)
{
    float &current = Host_PlayerField(PRVM_FIELD_movetype)->f;
    // Being in some other special movetype counts as off: a flying player who asks for noclip goes
    // straight to noclip, and only a second noclip brings back walking.
    const bool on = current != float(movetype);
    current = float(on ? movetype : MOVETYPE_WALK);
    Host_ClientPrintf("%s %s\n", name, on ? "ON" : "OFF");
    return on;
}

bool Host_FirstMissionPackItems()
{
    return game_edition == GAME_MISSIONPACK1 || game_edition == GAME_LIKEMISSIONPACK1;
}

// The weapon bit a digit gives in this edition; 0 for none.
int Host_GiveWeaponBit(const char *what)
{
    // Digits from 2 up map to consecutive bits: '2' gives 1 << 0 = 1 and '5' gives 1 << 3 = 8.
    // Callers must pass a text that starts with a digit.
    const int digit = what[0] - '0';
    if (!Host_FirstMissionPackItems())
        return digit >= 2 ? 1 << (digit - 2) : 0;
    // "6a" and "6" are different items here; plain 6 gives 16, the same bit as the general rule, 1
    // << (6 - 2).
    if (digit == 6)
        return what[1] == 'a' ? 65536 : 16;
    if (digit == 9)
        return 8388608;
    if (digit == 0)
        return 128;
    return digit >= 2 ? 1 << (digit - 2) : 0;
}

// Ammunition of the second mission pack: its own counter, and the shared one
// when the weapon in hand uses that kind (the pack's own weapons lie above 64).
void Host_GiveSecondPackAmmo(prvm_knownfield_t own, prvm_knownfield_t shared, bool packweapon, float amount)
{
    Host_PlayerField(own)->f = amount;
    // The shared counter changes only when the weapon in hand and the letter are of the same kind.
    // With weapon 128 in hand, 'l' writes both the lava nails and the shared nails, while 'n'
    // writes only ammo_nails1.
    const bool packweaponinhand = Host_PlayerField(PRVM_FIELD_weapon)->f > 64;
    if (packweaponinhand == packweapon)
        Host_PlayerField(shared)->f = amount;
}

void Host_GiveAmmo(char kind, float amount)
{
    const bool secondpack = game_edition == GAME_MISSIONPACK2;
    static constexpr struct {
        char kind;
        prvm_knownfield_t shared;          // the classic counter
        prvm_knownfield_t own;             // the second pack's counter of this letter
        bool packweapon;                   // the letter belongs to the pack's own weapons
    } ammo[] = {
        {'n', PRVM_FIELD_ammo_nails, PRVM_FIELD_ammo_nails1, false},
        {'l', PRVM_FIELD_ammo_nails, PRVM_FIELD_ammo_lava_nails, true},
        {'r', PRVM_FIELD_ammo_rockets, PRVM_FIELD_ammo_rockets1, false},
        {'m', PRVM_FIELD_ammo_rockets, PRVM_FIELD_ammo_multi_rockets, true},
        {'c', PRVM_FIELD_ammo_cells, PRVM_FIELD_ammo_cells1, false},
        {'p', PRVM_FIELD_ammo_cells, PRVM_FIELD_ammo_plasma, true},
    };
    // Each letter has one row, so the search ends at the first match; an unknown letter changes
    // nothing. Outside the second pack the letters l, m and p are also ignored, because their rows
    // are marked as pack weapons.
    for (const auto &a : ammo) {
        if (a.kind != kind)
            continue;
        if (secondpack)
            Host_GiveSecondPackAmmo(a.own, a.shared, a.packweapon, amount);
        else if (!a.packweapon)
            Host_PlayerField(a.shared)->f = amount;
        return;
    }
}

// Where tell's refusals go.
void Host_TellError(bool fromconsole, const char *text)
{
    if (fromconsole)
        Con_Print(text);
    else
        Host_ClientPrint(text);
}

const char *Host_ChatOperatorName()
{
    // The nickname wins when it is set; otherwise the server signs with its host name.
    return sv_adminnick.string[0] ? sv_adminnick.string : hostname.string;
}

// Sends text to every active client, or only to the sender's team.
void Host_SendChat(const char *text, bool teamonly)
{
    server_client_t *const sender = current_client;
    // The sender's team is read before the loop, because Host_PlayerField follows current_client
    // and that changes below. The sender gets a copy of the line too, being on the same team.
    const float team = teamonly ? Host_PlayerField(PRVM_FIELD_team)->f : 0;
    for (int i = 0; i < svs.maxclients; i++) {
        server_client_t *client = svs.clients + i;
        if (!client->active)
            continue;
        if (teamonly && PRVM_EdictField(Host_ChatProg(), client->edict, PRVM_FIELD_team)->f != team)
            continue;
        current_client = client;
        Host_ClientPrint(text);
    }
    // Whatever runs after this must see the real sender again, so the loop has no early return.
    current_client = sender;
}

void Host_Say(bool teamonly)
{
    const bool fromserver = cmd_args.source == CMD_SRC_CONSOLE;
    if (fromserver) {
        // A console that is not a dedicated server's has no player slot set up here, so the line
        // goes to the server and comes back as a client's command.
        if (cls.state != CA_DEDICATED) {
            Cmd_ForwardToServer();
            return;
        }
        teamonly = false;
    }
    if (Cmd_Argc() < 2)
        return;
    // Without teamplay a team message goes to everyone and is formatted like an ordinary one.
    if (!teamplay.integer)
        teamonly = false;
    const char *said = Cmd_Args();
    bool quoted = *said == '"';
    if (quoted)
        said++;
    char text[1024];
    // The text begins with byte 1, the chat marker; the dedicated console prints from text + 1 to
    // leave it out.
    if (fromserver)
        Str_SNPrintf(text, sizeof(text), "\001<%s> %s", Host_ChatOperatorName(), said);
    else
        Str_SNPrintf(text, sizeof(text), teamonly ? "\001(%s): %s" : "\001%s: %s", current_client->name, said);
    std::size_t length = std::strlen(text);
    // Strips trailing line ends and at most one closing quote, since quoted is cleared once a
    // quote has gone. After an opening quote, hello"" loses one quote and keeps the other.
    while (length && (text[length - 1] == '\r' || text[length - 1] == '\n' || (quoted && text[length - 1] == '"'))) {
        if (text[length - 1] == '"')
            quoted = false;
        text[--length] = 0;
    }
    // The newline is added only if a byte remains for the terminator; a text that fills all 1023
    // characters goes out without one.
    if (length < sizeof(text) - 1)
        text[length++] = '\n';
    text[length] = 0;
    Host_SendChat(text, teamonly);
    if (cls.state == CA_DEDICATED)
        Con_Print(text + 1);
}

// The slot tell names at *p: "#n", a quoted name or a word; spaces after it
// are skipped. Null with the refusal sent.
server_client_t *Host_TellTarget(const char **p, bool fromconsole)
{
    const char *s = *p;
    while (*s == ' ')
        s++;
    server_client_t *target = nullptr;
    if (*s == '#') {
        s++;
        while (*s == ' ')
            s++;
        // Slots are numbered from 1 for the user: "#3" is index 2. "#0" gives -1, as does a '#'
        // with no digits, and both fail the range test below.
        long slot = -1;
        if (std::isdigit(static_cast<unsigned char>(*s))) {
            char *digitsend = nullptr;
            slot = std::strtol(s, &digitsend, 10) - 1;
            s = digitsend;
        }
        // The range is tested before the slot is read, so a large number never indexes past the
        // client array.
        if (slot >= 0 && slot < svs.maxclients && svs.clients[slot].active)
            target = svs.clients + slot;
    } else {
        const bool quoted = *s == '"';
        s += quoted;
        const char *end = quoted ? std::strchr(s, '"') : std::strchr(s, ' ');
        if (!end)
            end = s + std::strlen(s);
        const std::size_t length = std::size_t(end - s);
        // The name and its terminator must fit in name[128], so 127 characters is the longest
        // accepted. On this refusal the caller's pointer stays where it was.
        if (length >= 128) {
            Host_TellError(fromconsole, "Host_Tell: too long player name/ID\n");
            return nullptr;
        }
        char name[128];
        std::memcpy(name, s, length);
        name[length] = 0;
        // Steps over the closing quote if there is one, so that "Big Joe" hello leaves only hello
        // as the message.
        s = end + (quoted && *end == '"');
        // Case is ignored, and if two active players share a name the lower slot gets the message.
        for (int i = 0; i < svs.maxclients && !target; i++)
            if (svs.clients[i].active && !strcasecmp(svs.clients[i].name, name))
                target = svs.clients + i;
    }
    while (*s == ' ')
        s++;
    *p = s;
    if (!target)
        Host_TellError(fromconsole, "Host_Tell: invalid player name/ID\n");
    return target;
}

const char *Host_TrimLineEnds(const char *begin, const char *end)
{
    // Only the end pointer moves; the text itself is not written to, and an empty range comes back
    // unchanged.
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r'))
        end--;
    return end;
}

void Host_Tell()
{
    const bool fromconsole = cmd_args.source == CMD_SRC_CONSOLE;
    if (fromconsole && cls.state != CA_DEDICATED) {
        Cmd_ForwardToServer();
        return;
    }
    if (Cmd_Argc() < 2)
        return;
    char text[16384];
    if (fromconsole)
        Str_SNPrintf(text, sizeof(text), "\001<%s tells you> ", Host_ChatOperatorName());
    else
        Str_SNPrintf(text, sizeof(text), "\001%s tells you: ", current_client->name);
    const char *begin = Cmd_Args();
    server_client_t *target = Host_TellTarget(&begin, fromconsole);
    if (!target)
        return;
    // Line ends go first so that a closing quote is the last character when the test below looks
    // for it. They are trimmed again afterwards for any that stood just inside the quotes.
    const char *end = Host_TrimLineEnds(begin, begin + std::strlen(begin));
    if (begin < end && *begin == '"') {
        begin++;
        // The end > begin test keeps a lone quote from being taken for its own partner. A missing
        // end quote is reported, yet the message is still sent if anything is left of it.
        if (end > begin && end[-1] == '"')
            end--;
        else
            Host_TellError(fromconsole, "Host_Tell: missing end quote\n");
    }
    end = Host_TrimLineEnds(begin, end);
    if (begin == end)
        return;
    std::size_t length = std::strlen(text);
    // Stopping three bytes short leaves room for the newline and the terminator; a longer message
    // is cut.
    while (begin < end && length < sizeof(text) - 3)
        text[length++] = *begin++;
    text[length++] = '\n';
    text[length] = 0;
    server_client_t *const sender = current_client;
    current_client = target;
    Host_ClientPrint(text);
    current_client = sender;
}

// The viewthing's model in the client's precache, or null for an index
// outside the table or an empty entry.
model_t *Host_ViewthingModel(prvm_edict_t *viewthing)
{
    const int index = int(PRVM_EdictField(Host_ChatProg(), viewthing, PRVM_FIELD_modelindex)->f);
    return index >= 1 && index < MAX_CL_MODELS ? cl.model_precache[index] : nullptr;
}

void Host_SetViewthingFrame(prvm_edict_t *viewthing, int frame)
{
    PRVM_EdictField(Host_ChatProg(), viewthing, PRVM_FIELD_frame)->f = float(frame);
}

int Host_ViewthingFrame(prvm_edict_t *viewthing)
{
    return int(PRVM_EdictField(Host_ChatProg(), viewthing, PRVM_FIELD_frame)->f);
}

void Host_PrintViewthingFrame(const model_t *model, int frame)
{
    // The name is looked up only for a frame inside the model's scene table; otherwise the number
    // is printed alone.
    if (model->animscenes && frame >= 0 && frame < model->numframes)
        Con_Printf("frame %i: %s\n", frame, model->animscenes[frame].name);
    else
        Con_Printf("frame %i\n", frame);
}

// Steps the viewthing's frame one on (not past the last) or one back (not
// below the first).
void Host_StepViewthingFrame(bool forward)
{
    prvm_edict_t *viewthing = Host_FindViewthing();
    const model_t *model = viewthing ? Host_ViewthingModel(viewthing) : nullptr;
    if (!model)
        return;
    int frame = Host_ViewthingFrame(viewthing) + (forward ? 1 : -1);
    // With 6 frames, a step forward from frame 5 gives 6 and is put back to 5, so repeated calls
    // rest on the last frame.
    if (forward && frame >= model->numframes)
        frame = model->numframes - 1;
    if (!forward && frame < 0)
        frame = 0;
    Host_SetViewthingFrame(viewthing, frame);
    Host_PrintViewthingFrame(model, frame);
}

} // namespace

void Host_God_f()
{
    Host_ToggleFlag(FL_GODMODE, "godmode");
}

void Host_Notarget_f()
{
    Host_ToggleFlag(FL_NOTARGET, "notarget");
}

void Host_Fly_f()
{
    if (Host_CheatsAllowed())
        Host_ToggleMovetype(MOVETYPE_FLY, "flymode");
}

void Host_Noclip_f()
{
    // Records the new state, 1 or 0; a refused cheat leaves it as it was.
    if (Host_CheatsAllowed())
        noclip_movement = Host_ToggleMovetype(MOVETYPE_NOCLIP, "noclip");
}

void Host_Give_f()
{
    if (!Host_CheatsAllowed())
        return;
    const char *what = Cmd_Argv(1);
    const float amount = float(std::atoi(Cmd_Argv(2)));
    // Only the first character selects the item, so "h" and "health" do the same. A digit grants a
    // weapon and ignores the amount.
    if (what[0] >= '0' && what[0] <= '9') {
        float &items = Host_PlayerField(PRVM_FIELD_items)->f;
        // The bit is added to what the player already carries; a digit that maps to 0 leaves the
        // items unchanged.
        items = float(int(items) | Host_GiveWeaponBit(what));
        return;
    }
    switch (what[0]) {
    case 'h':
        Host_PlayerField(PRVM_FIELD_health)->f = amount;
        break;
    case 's':
        Host_PlayerField(PRVM_FIELD_ammo_shells)->f = amount;
        if (game_edition == GAME_MISSIONPACK2)
            Host_PlayerField(PRVM_FIELD_ammo_shells1)->f = amount;
        break;
    default:
        Host_GiveAmmo(what[0], amount);
        break;
    }
}

void Host_Kill_f()
{
    if (Host_PlayerField(PRVM_FIELD_health)->f <= 0) {
        Host_ClientPrint("Can't suicide -- already dead!\n");
        return;
    }
    prvm_prog_t *prog = Host_ChatProg();
    // The script reads the time and the entity it acts for from these globals, so both must be set
    // before the call.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, current_client->edict);
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_ClientKill], "ZH function ClientKill is missing");
}

void Host_Say_f()
{
    Host_Say(false);
}

void Host_SayTeam_f()
{
    Host_Say(true);
}

void Host_Tell_f()
{
    Host_Tell();
}

prvm_edict_t *Host_FindViewthing()
{
    if (!sv.active)
        return nullptr;
    prvm_prog_t *prog = Host_ChatProg();
    for (int i = 0; i < prog->num_edicts; i++) {
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, i);
        // The class name is stored as a string number of the program and has to be resolved before
        // it can be compared.
        if (!std::strcmp(PRVM_GetString(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i), "viewthing"))
            return ent;
    }
    Con_Print("No viewthing on map\n");
    return nullptr;
}

void Host_Viewmodel_f()
{
    prvm_edict_t *viewthing = Host_FindViewthing();
    if (!viewthing)
        return;
    const int index = int(PRVM_EdictField(Host_ChatProg(), viewthing, PRVM_FIELD_modelindex)->f);
    // Host_ViewthingModel is not used here because an empty entry is acceptable: it is about to be
    // filled. Only the index must be valid.
    if (index < 1 || index >= MAX_CL_MODELS)
        return;
    model_t *model = Mod_LoadByName(Cmd_Argv(1), false, true, nullptr);
    if (!model || !model->loaded || !model->Draw) {
        Con_Printf("viewmodel: can't load %s\n", Cmd_Argv(1));
        return;
    }
    // The model is replaced only after it has loaded, so a failure keeps the old one. The frame
    // returns to 0, since the new model may have fewer frames.
    Host_SetViewthingFrame(viewthing, 0);
    cl.model_precache[index] = model;
}

void Host_Viewframe_f()
{
    prvm_edict_t *viewthing = Host_FindViewthing();
    const model_t *model = viewthing ? Host_ViewthingModel(viewthing) : nullptr;
    if (!model)
        return;
    int frame = std::atoi(Cmd_Argv(1));
    // A frame past the end becomes the last one: 9 on a 6-frame model shows frame 5.
    if (frame >= model->numframes)
        frame = model->numframes - 1;
    Host_SetViewthingFrame(viewthing, frame);
}

void Host_Viewnext_f()
{
    Host_StepViewthingFrame(true);
}

void Host_Viewprev_f()
{
    Host_StepViewthingFrame(false);
}
