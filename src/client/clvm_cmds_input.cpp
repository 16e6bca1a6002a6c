// clvm_cmds_input.cpp - client VM builtins of the player: mouse, steering,
// move history, player movement and the score list.
#include "client/clvm_cmds_input.h"

#include <cmath>
#include <cstdio>
#include <strings.h>

#include "client/cl_movement.h"
#include "client/client.h"
#include "client/keys.h"
#include "core/common.h"
#include "gfx/vid.h"
#include "gfx/vid_sdl.h"
#include "screen/cl_screen.h"
#include "screen/sbar.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

namespace {

// Gives the client program the mouse, its past move commands, one step of player movement and the
// score list. Arguments and results use the VM's parameter and return slots, while larger data
// goes through named globals. getinputstate fills the input globals from cl.movecmd and
// runplayerphysics reads the same globals as the command to simulate, so a replay calls the two in
// turn for each sequence. Player state comes from an entity's fields or from the pmove globals,
// and one read and write pair serves both.
constexpr int CLVM_BUTTON_JUMP = 2;
constexpr int CLVM_BUTTON_CROUCH = 16;
// Bits of an entity's pmove_flags. The ground bit is output only: VM_CL_WriteMoveState sets it,
// but VM_CL_ReadMoveState does not look at it.
constexpr int CLVM_PMOVE_JUMPHELD = 1;
constexpr int CLVM_PMOVE_CROUCHED = 4;
constexpr int CLVM_PMOVE_ONGROUND = 8;

void VM_CL_ReadVector(const prvm_cell_t *cells, float out[3])
{
    for (int k = 0; k < 3; k++)
        out[k] = cells[k].f;
}

void VM_CL_WriteVector(prvm_cell_t *cells, const float in[3])
{
    for (int k = 0; k < 3; k++)
        cells[k].f = in[k];
}

// The move command the input globals describe.
void VM_CL_InputMove(prvm_prog_t *prog, move_command_t *cmd)
{
    // Fills only what the input globals carry; canjump is left as it was, because it belongs to
    // the movement state.
    VM_CL_ReadVector(PRVM_GlobalField(prog, PRVM_GLOBAL_input_angles), cmd->viewangles);
    const prvm_cell_t *move = PRVM_GlobalField(prog, PRVM_GLOBAL_input_movevalues);
    cmd->forwardmove = move[0].f;
    cmd->sidemove = move[1].f;
    cmd->upmove = move[2].f;
    // Buttons are a float in the VM and need a whole number before bit tests. A value of 18 is 16
    // + 2, so both crouch and jump come out set.
    const int buttons = VM_TruncateToInt(PRVM_GlobalField(prog, PRVM_GLOBAL_input_buttons)->f);
    cmd->buttons = std::uint32_t(buttons);
    cmd->frametime = PRVM_GlobalField(prog, PRVM_GLOBAL_input_timelength)->f;
    cmd->jump = (buttons & CLVM_BUTTON_JUMP) != 0;
    cmd->crouch = (buttons & CLVM_BUTTON_CROUCH) != 0;
}

// The movement state of an entity (its fields and pmove_flags) or, for null,
// of the pmove globals.
void VM_CL_ReadMoveState(prvm_prog_t *prog, prvm_edict_t *ent, movement_state_t *s)
{
    if (ent) {
        VM_CL_ReadVector(PRVM_EdictField(prog, ent, PRVM_FIELD_origin), s->origin);
        VM_CL_ReadVector(PRVM_EdictField(prog, ent, PRVM_FIELD_velocity), s->velocity);
        VM_CL_ReadVector(PRVM_EdictField(prog, ent, PRVM_FIELD_mins), s->mins);
        VM_CL_ReadVector(PRVM_EdictField(prog, ent, PRVM_FIELD_maxs), s->maxs);
        const int flags = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_pmove_flags)->f);
        s->crouched = (flags & CLVM_PMOVE_CROUCHED) != 0;
        // The flag says the jump key is still held, the state says a new jump is allowed, so the
        // sense flips. Flags of 5 (4 + 1) give a crouched player who can't jump yet.
        s->cmd.canjump = !(flags & CLVM_PMOVE_JUMPHELD);
        s->self = ent;
        return;
    }
    VM_CL_ReadVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_org), s->origin);
    VM_CL_ReadVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_vel), s->velocity);
    VM_CL_ReadVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_mins), s->mins);
    VM_CL_ReadVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_maxs), s->maxs);
    s->waterjumptime = PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_waterjumptime)->f;
    // Same inversion as the entity's flag: any nonzero jump_held blocks a new jump.
    s->cmd.canjump = PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_jump_held)->f == 0;
}

// Writes the state back where it came from; the globals keep no ground state.
void VM_CL_WriteMoveState(prvm_prog_t *prog, prvm_edict_t *ent, const movement_state_t &s)
{
    if (ent) {
        VM_CL_WriteVector(PRVM_EdictField(prog, ent, PRVM_FIELD_origin), s.origin);
        VM_CL_WriteVector(PRVM_EdictField(prog, ent, PRVM_FIELD_velocity), s.velocity);
        // The flags are rebuilt from zero, so bits other than these three do not survive a step. A
        // crouched player on the ground with jump released gets 4 + 0 + 8 = 12. The box (mins and
        // maxs) is not written back in either branch.
        const int flags = (s.crouched ? CLVM_PMOVE_CROUCHED : 0) + (s.cmd.canjump ? 0 : CLVM_PMOVE_JUMPHELD) +
                          (s.onground ? CLVM_PMOVE_ONGROUND : 0);
        PRVM_EdictField(prog, ent, PRVM_FIELD_pmove_flags)->f = float(flags);
        return;
    }
    VM_CL_WriteVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_org), s.origin);
    VM_CL_WriteVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_vel), s.velocity);
    PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_jump_held)->f = s.cmd.canjump ? 0.0f : 1.0f;
    PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_waterjumptime)->f = s.waterjumptime;
}

// The score keys and how each formats its value from the player's record.
struct clvm_playerkey_t {
    const char *key;
    // Takes the player's index as well as the record, since viewentity is computed from the index
    // alone.
    void (*format)(const player_record_t &p, int player, char *out, std::size_t size);
};

// Both colour keys return their nibble in the high four bits: colors 77 (0x4d) gives topcolor 64
// (0x40) and bottomcolor 208 (0xd0). viewentity is one above the player index, so player 0 is
// entity 1. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
constexpr clvm_playerkey_t clvm_playerkeys[] = {
    {"name", [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%s", p.name); }},
    {"frags", [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", p.frags); }},
    {"ping", [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", p.ping); }},
    {"pl", [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", p.packetloss); }},
    {"movementloss",
     [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", p.movementloss); }},
    {"entertime",
     [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%f", double(p.entertime)); }},
    {"colors", [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", p.colors); }},
    {"topcolor",
     [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", p.colors & 0xf0); }},
    {"bottomcolor",
     [](const player_record_t &p, int, char *o, std::size_t n) { std::snprintf(o, n, "%i", (p.colors << 4) & 0xff); }},
    {"viewentity",
     [](const player_record_t &, int player, char *o, std::size_t n) { std::snprintf(o, n, "%i", player + 1); }},
};

} // namespace

// The mode chosen here decides whether VM_CL_getmousepos reports a window position or a movement
// delta.
void VM_CL_setcursormode(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setcursormode", 1, 1);
    cl.cszh_wants_mouse_position = VM_Parm(prog, 0)->f != 0;
    vid_ignore_mouse_moves = 2;
}

void VM_CL_getmousepos(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getmousepos", 0, 0);
    float pos[3] = {};
    // The vector stays zero while the console or another key destination has the input. The size
    // tests also protect the divisions below from a zero width or height.
    if (!key_consoleactive && key_dest == key_game && vid.width > 0 && vid.height > 0) {
        // Converts window pixels to console units: a 640 wide console in a 1280 wide window gives
        // 0.5, so 100 pixels become 50.
        const float sx = float(vid_conwidth.integer) / float(vid.width);
        const float sy = float(vid_conheight.integer) / float(vid.height);
        const bool position = cl.cszh_wants_mouse_position != 0;
        pos[0] = (position ? vid_window_mouse_x : vid_mouse_dx) * sx;
        pos[1] = (position ? vid_window_mouse_y : vid_mouse_dy) * sy;
    }
    VM_ReturnVector(prog, pos);
}

void VM_CL_getinputstate(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getinputstate", 1, 1);
    const auto sequence = std::uint32_t(VM_TruncateToInt(VM_Parm(prog, 0)->f));
    // Zero is the answer for a sequence that is not in the history; the input globals then keep
    // their old values.
    VM_ReturnFloat(prog, 0);
    // The scan does not stop at a match, so if two entries had the same sequence the later one in
    // the array would win.
    for (const move_command_t &move : cl.movecmd) {
        if (move.sequence != sequence)
            continue;
        VM_CL_WriteVector(PRVM_GlobalField(prog, PRVM_GLOBAL_input_angles), move.viewangles);
        PRVM_GlobalField(prog, PRVM_GLOBAL_input_buttons)->f = float(move.buttons);
        const float values[3] = {move.forwardmove, move.sidemove, move.upmove};
        VM_CL_WriteVector(PRVM_GlobalField(prog, PRVM_GLOBAL_input_movevalues), values);
        PRVM_GlobalField(prog, PRVM_GLOBAL_input_timelength)->f = float(move.frametime);
        // The box follows the crouch state of that move, ready for a runplayerphysics call that
        // uses the globals. Origin and velocity are not touched and remain the program's to set.
        VM_CL_WriteVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_mins),
                          move.crouch ? cl.player_crouch_mins : cl.player_stand_mins);
        VM_CL_WriteVector(PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_maxs),
                          move.crouch ? cl.player_crouch_maxs : cl.player_stand_maxs);
        VM_ReturnFloat(prog, 1);
    }
}

void VM_CL_setsensitivityscale(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_setsensitivityscale", 1, 1);
    cl.sensitivity_scale = VM_Parm(prog, 0)->f;
}

void VM_CL_runplayerphysics(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_runplayerphysics", 0, 1);
    prvm_edict_t *ent = prog->argc ? VM_ParmEdict(prog, 0) : nullptr;
    // The first edict counts as no entity, so passing it works like passing no argument: the pmove
    // globals hold the state.
    if (ent == prog->edicts)
        ent = nullptr;
    movement_state_t s;
    VM_CL_ReadMoveState(prog, ent, &s);
    // The jump permission read with the state is held across the command fill, so it can't be
    // replaced by anything taken from the input.
    const int canjump = s.cmd.canjump;
    VM_CL_InputMove(prog, &s.cmd);
    s.cmd.canjump = canjump;
    CL_PredictPlayerMoveStep(&s);
    VM_CL_WriteMoveState(prog, ent, s);
}

void VM_CL_getplayerkey(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_CL_getplayerkey", 2, 2);
    // Set before any check, so each early return below and an unknown key give string index 0.
    VM_Return(prog)->i = 0;
    // Negative player numbers are ranks, so the order must be brought up to date before
    // Sbar_GetSortedPlayerIndex uses it.
    Sbar_SortFrags();
    const float argument = VM_Parm(prog, 0)->f;
    // NaN has no integer value and would pass unnoticed through the comparisons below, so it is
    // turned away before the conversion.
    if (std::isnan(argument))
        return;
    int player = VM_TruncateToInt(argument);
    // Maps -1 to rank 0, -2 to rank 1 and so on. Adding one before negating keeps even the lowest
    // int within range.
    if (player < 0)
        player = Sbar_GetSortedPlayerIndex(-(player + 1));
    // Checked after the rank lookup, so an index that comes from the sorted list is held to the
    // same limits as one given directly.
    if (player < 0 || player >= cl.maxclients || !cl.scores)
        return;
    const char *key = VM_ParmString(prog, 1);
    for (const clvm_playerkey_t &k : clvm_playerkeys) {
        if (strcasecmp(key, k.key))
            continue;
        char value[128];
        k.format(cl.scores[player], player, value, sizeof(value));
        // An empty value, such as a player without a name, leaves the string index 0 set at the
        // top.
        if (value[0])
            VM_ReturnString(prog, value);
        return;
    }
}
