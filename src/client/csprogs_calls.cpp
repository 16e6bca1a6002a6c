// csprogs_calls.cpp - the engine's entry calls into the client game program:
// input, server messages, sounds and the view. Each writes a few globals,
// calls one named function and reads its result; without a program each does
// nothing or takes its fallback.
#include "client/csprogs.h"

#include <algorithm>
#include <cstring>

#include "net/netconn.h"
#include "client/cl_collision.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_viewvectors.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_misc.h"
#include "vm/prvm_string.h"

namespace {

// The size counts the terminating zero, so at most 16383 characters of joined print text fit.
constexpr int CL_CSZH_PRINTBUFFER = 16384;

// The text of server prints not yet ended by a line end.
char cl_cszh_printbuffer[CL_CSZH_PRINTBUFFER];
// Characters held in the buffer, without the terminating zero. It never exceeds
// CL_CSZH_PRINTBUFFER - 1, which leaves room for that zero.
std::size_t cl_cszh_printlength = 0;

// The two copies of the render view an update keeps: the one the program's
// first scene render starts from and the one restored after the update.
render_view_t cszh_main_view;
render_view_t cszh_engine_view;

// The loaded client VM, or none.
prvm_prog_t *CL_VM_Running()
{
    // Both flags must hold: the client's own cszh_loaded and the VM record's loaded. The entry
    // calls test the null result before they touch a global or a function offset.
    prvm_prog_t *prog = CL_VM_Prog();
    return cl.cszh_loaded && prog->loaded ? prog : nullptr;
}

// Writes three cells in a row, so the global must be declared as a vector; with a float global the
// two cells after it would be overwritten.
void CL_VM_SetVector(prvm_prog_t *prog, prvm_knownglobal_t global, const float v[3])
{
    prvm_cell_t *cell = PRVM_GlobalField(prog, global);
    for (int k = 0; k < 3; k++)
        cell[k].f = v[k];
}

// time and self, as every call that passes the player's entity writes them.
void CL_VM_Preamble(prvm_prog_t *prog)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
    const int player = cl.playerentity;
    // The range test keeps the index inside the map: 32767 is the last number looked up, and 0,
    // negative or larger numbers give self = 0, the same value as an unmapped player. The cell is
    // written as an integer because it holds an entity number, not a float.
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i =
        player > 0 && player < CL_CSZH_ENTITYMAP_SIZE ? cl_cszh_entitymap[player] : 0;
}

// Calls function with the text as its first parameter; the temporary
// strings it made go with the call.
float CL_VM_CallWithText(prvm_prog_t *prog, int function, const char *text, const char *missing)
{
    // Taken before the text is made a temporary string, so that putting it back below releases
    // that string along with those the program made during the call.
    const int tempstrings = prog->tempstringsbuf.cursize;
    CL_VM_Preamble(prog);
    VM_Parm(prog, 0)->i = PRVM_SetTempString(prog, text);
    prog->execute_program(prog, function, missing);
    // The result is copied out before the temporary strings are dropped. It is a plain float; a
    // string returned by the program would not outlive this call.
    const float result = VM_Return(prog)->f;
    prog->tempstringsbuf.cursize = tempstrings;
    return result;
}

// The buffer is emptied only after the call, because its own text is the parameter. The loop in
// CL_VM_Parse_Print relies on the length being 0 again once this returns.
void CL_VM_DeliverPrint(prvm_prog_t *prog)
{
    CL_VM_CallWithText(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_Print], cl_cszh_printbuffer,
                       "ZH function CSZH_Parse_Print is missing");
    CL_VM_ResetEntryCalls();
}

// The caller makes sure that the held length plus the new one is at most CL_CSZH_PRINTBUFFER - 1;
// nothing is checked here. The text is copied by length, so a piece of a longer string can be
// passed, and the zero is written after it each time.
void CL_VM_AppendPrint(const char *text, std::size_t length)
{
    std::memcpy(cl_cszh_printbuffer + cl_cszh_printlength, text, length);
    cl_cszh_printlength += length;
    cl_cszh_printbuffer[cl_cszh_printlength] = 0;
}

// Lets one command line set a read-only variable; the flags come back even
// when the line raises a host error.
class cl_writablecvar_t {
public:
    // The flags are saved before the read-only bit is cleared. The destructor writes the whole
    // saved value back, so other flag changes made in between are lost too.
    explicit cl_writablecvar_t(cvar_t *v) : var(v), flags(v->flags) { var->flags &= ~CVAR_READONLY; }
    ~cl_writablecvar_t() { var->flags = flags; }
    // Not copyable: the end of a copy would make the variable read-only again while the first
    // object still needs it writable.
    cl_writablecvar_t(const cl_writablecvar_t &) = delete;
    cl_writablecvar_t &operator=(const cl_writablecvar_t &) = delete;
private:
    cvar_t *var;
    std::uint32_t flags;
};

// The beginning by which CL_VM_Parse_StuffCmd recognises such a list: the whole first line and the
// start of the second.
constexpr char cl_cszh_demopaks[] = "curl --clear_autodownload\ncurl --pak --forthismap --as ";

// A demo's list of map packs runs line by line at once.
void CL_VM_RunDemoPakLines(const char *text)
{
    char line[16384];
    while (*text) {
        std::size_t n = std::strcspn(text, "\n");
        // A line of more than 16383 characters is cut to fit, and its rest is skipped instead of
        // run as another command, since text moves on by n and not by keep. With 20000 characters,
        // 16383 run and text advances 20000.
        const std::size_t keep = n < sizeof(line) ? n : sizeof(line) - 1;
        std::memcpy(line, text, keep);
        line[keep] = 0;
        Cmd_ExecuteString(line, CMD_SRC_CONSOLE, true);
        text += n;
        // Steps over the line end, but not over the terminating zero when the last line has none.
        if (*text)
            text++;
    }
    Cmd_ExecuteString("curl --clear_autodownload", CMD_SRC_CONSOLE, true);
}

// The engine's view as the program's own view.
void CL_VM_ResetProgramView()
{
    // The origin comes from the camera matrix, the angles from cl.viewangles. The engine copies
    // are taken from the results, so both pairs start the frame equal and the program can move its
    // own pair without losing the engine's.
    Mat4_GetOrigin(&r_refdef.view.camera_matrix, cl_cszh_vieworigin);
    for (int k = 0; k < 3; k++)
        cl_cszh_viewangles[k] = cl.viewangles[k];
    std::copy_n(cl_cszh_vieworigin, 3, cl_cszh_engine_vieworigin);
    std::copy_n(cl_cszh_viewangles, 3, cl_cszh_engine_viewangles);
}

void CL_VM_SetViewGlobals(prvm_prog_t *prog, double frametime)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(cl.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_cltime)->f = float(host.realtime);
    PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = float(frametime);
    PRVM_GlobalField(prog, PRVM_GLOBAL_servercommandframe)->f = float(cls.server_move_sequence);
    const move_command_t &move = cl.movecmd[0];
    PRVM_GlobalField(prog, PRVM_GLOBAL_clientcommandframe)->f = float(move.sequence);
    CL_VM_SetVector(prog, PRVM_GLOBAL_input_angles, cl.viewangles);
    PRVM_GlobalField(prog, PRVM_GLOBAL_input_buttons)->f = float(move.buttons);
    const float movevalues[3] = {move.forwardmove, move.sidemove, move.upmove};
    CL_VM_SetVector(prog, PRVM_GLOBAL_input_movevalues, movevalues);
    // Sets the program's view for this frame, so it must come before CL_VM_SetupViewMatrices,
    // which builds its matrices from that view.
    CL_VM_ResetProgramView();
    // Stays at zero when the view entity is 0 or lies outside the client's entity array.
    float origin[3] = {};
    if (cl.viewentity > 0 && cl.viewentity < cl.num_entities)
        Mat4_GetOrigin(&cl.entities[cl.viewentity].render.model_to_world, origin);
    CL_VM_SetVector(prog, PRVM_GLOBAL_pmove_org, origin);
    CL_VM_SetVector(prog, PRVM_GLOBAL_pmove_vel, cl.movement_velocity);
    // One cell each: a program may declare these two as floats.
    PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_onground)->f = float(cl.onground);
    PRVM_GlobalField(prog, PRVM_GLOBAL_pmove_inwater)->f = float(cl.inwater);
    CL_VM_SetVector(prog, PRVM_GLOBAL_view_angles, cl.viewangles);
    CL_VM_SetVector(prog, PRVM_GLOBAL_view_punchangle, cl.punchangle[2]);
    CL_VM_SetVector(prog, PRVM_GLOBAL_view_punchvector, cl.punchvector[2]);
    PRVM_GlobalField(prog, PRVM_GLOBAL_maxclients)->f = float(cl.maxclients);
    PRVM_GlobalField(prog, PRVM_GLOBAL_player_localentnum)->f = float(cl.viewentity);
}

} // namespace

void CL_VM_ResetEntryCalls()
{
    cl_cszh_printlength = 0;
    // The zero is needed besides the length, so that the buffer also reads as an empty string.
    cl_cszh_printbuffer[0] = 0;
}

void CL_VM_ClearTraceGlobals()
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog)
        return;
    VM_ClearTraceGlobals(prog);
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_networkentity)->f = 0;
}

void CL_VM_UpdateDmgGlobals(int dmg_take, int dmg_save, const float origin[3])
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog)
        return;
    PRVM_GlobalField(prog, PRVM_GLOBAL_dmg_take)->f = float(dmg_take);
    PRVM_GlobalField(prog, PRVM_GLOBAL_dmg_save)->f = float(dmg_save);
    CL_VM_SetVector(prog, PRVM_GLOBAL_dmg_origin, origin);
}

void CL_VM_SetServerTimeGlobals(double newtime, double oldtime)
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog)
        return;
    PRVM_GlobalField(prog, PRVM_GLOBAL_servertime)->f = float(newtime);
    PRVM_GlobalField(prog, PRVM_GLOBAL_serverprevtime)->f = float(oldtime);
    // Subtracted as doubles and only then narrowed. At 100000 seconds floats are 0.0078125 apart,
    // so a step from 100000.0 to 100000.05 would come out as 0.046875 if the two float globals
    // were subtracted; this way it is 0.05.
    PRVM_GlobalField(prog, PRVM_GLOBAL_serverdeltatime)->f = float(newtime - oldtime);
}

bool CL_VM_InputEvent(int type, float a, float b)
{
    prvm_prog_t *prog = CL_VM_Running();
    // Without the function the event counts as not taken, which leaves it to the engine.
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_InputEvent])
        return false;
    CL_VM_Preamble(prog);
    VM_Parm(prog, 0)->f = float(type);
    VM_Parm(prog, 1)->f = a;
    VM_Parm(prog, 2)->f = b;
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_InputEvent],
                          "ZH function CSZH_InputEvent is missing");
    return VM_Return(prog)->f != 0;
}

int CL_VM_UpdateView(double frametime)
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog)
        return 0;
    R_TimeReport("pre-UpdateView");
    // Set before the two copies are made, so that both carry the flag.
    r_refdef.view.main_view = 1;           // the program's first render is the frame's main view
    cszh_main_view = r_refdef.view;
    cszh_engine_view = r_refdef.view;
    CL_VM_Preamble(prog);
    // The order matters: this resets the program's view, the matrices are then built from it, and
    // only then does the program run.
    CL_VM_SetViewGlobals(prog, frametime);
    CL_VM_SetupViewMatrices();
    // The scene is emptied before the program runs, so entities and lights added earlier in the
    // frame do not mix with those it adds.
    r_refdef.scene.entity_count = 0;
    r_refdef.scene.light_count = 0;
    VM_Parm(prog, 0)->f = float(vid.width);
    VM_Parm(prog, 1)->f = float(vid.height);
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_UpdateView],
                          "ZH function CSZH_UpdateView is missing");
    const float zero[3] = {};
    // Clears the damage values after each view call, so the program sees one hit in one update
    // only.
    CL_VM_UpdateDmgGlobals(0, 0, zero);
    // cszh_main_view can be changed during the call through CL_VM_MainView; if nothing changed it,
    // this is the view as it stood before the call. The vectors derived from the view are then
    // recomputed to match.
    r_refdef.view = cszh_main_view;
    R_View_RecalcVectors();
    R_TimeReport("UpdateView");
    return 1;
}

render_view_t &CL_VM_EngineView()
{
    // A reference to the kept copy, so changes made through it last until the next update
    // overwrites it.
    return cszh_engine_view;
}

render_view_t &CL_VM_MainView()
{
    return cszh_main_view;
}

bool CL_VM_ConsoleCommand(const char *text)
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_ConsoleCommand])
        return false;
    return CL_VM_CallWithText(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_ConsoleCommand], text,
                              "ZH function CSZH_ConsoleCommand is missing") != 0;
}

bool CL_VM_Parse_TempEntity()
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_TempEntity])
        return false;
    msgbuffer_t *msg = &cl_netmessage;
    // The program reads from the same message as the engine. If it starts at 120, reads 7 bytes
    // and returns 0, the count goes back from 127 to 120 and the engine's parser meets the same
    // bytes.
    const int readcount = msg->readcount;
    CL_VM_Preamble(prog);
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_TempEntity],
                          "ZH function CSZH_Parse_TempEntity is missing");
    if (VM_Return(prog)->f != 0)
        return true;
    msg->readcount = readcount;
    // The program may have read past the end before declining; a flag left set would make the
    // engine's own parse look failed.
    msg->badread = 0;
    return false;
}

void CL_VM_Parse_StuffCmd(const char *text)
{
    // Tested before the program is looked up, so these lines work while no program runs yet, when
    // the CRC and size are needed to load one.
    if (!std::strncmp(text, "cszh", 4)) {
        // The server sets the read-only program variables this way.
        const cl_writablecvar_t crc(&cszh_progcrc), size(&cszh_progsize);
        Cmd_ExecuteString(text, CMD_SRC_CONSOLE, true);
        return;
    }
    // The size less 1 leaves out the terminating zero, so text that goes on after the prefix still
    // matches.
    if (cls.demoplayback && !std::strncmp(text, cl_cszh_demopaks, sizeof(cl_cszh_demopaks) - 1)) {
        CL_VM_RunDemoPakLines(text);
        return;
    }
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_StuffCmd]) {
        Cbuf_AddText(text);
        return;
    }
    CL_VM_CallWithText(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_StuffCmd], text,
                       "ZH function CSZH_Parse_StuffCmd is missing");
}

void CL_VM_Parse_Print(const char *text)
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_Print]) {
        Con_Print(text);
        return;
    }
    std::size_t length = std::strlen(text);
    // Only the last character decides: "a\nb" stays buffered whole until a later print ends in a
    // line end. Empty text never counts as ended. The loop below always leaves the last character
    // in the remainder, so the answer stays right after text has moved.
    const bool lineend = length && (text[length - 1] == '\n' || text[length - 1] == '\r');
    // A text that does not fit starts the next buffer after the buffered one
    // is delivered; one longer than a buffer goes in buffer-sized pieces.
    constexpr std::size_t room = CL_CSZH_PRINTBUFFER - 1;
    // With 10000 characters held and 8000 new, 18000 exceeds 16383: the 10000 are delivered first
    // and the 8000 then fit. With nothing held, a text of 40000 goes out as 16383 and 16383, and
    // 7234 remain for the append below.
    while (cl_cszh_printlength + length > room) {
        if (cl_cszh_printlength) {
            CL_VM_DeliverPrint(prog);
            continue;
        }
        CL_VM_AppendPrint(text, room);
        CL_VM_DeliverPrint(prog);
        text += room;
        length -= room;
    }
    CL_VM_AppendPrint(text, length);
    if (lineend)
        CL_VM_DeliverPrint(prog);
}

void CL_VM_Parse_CenterPrint(const char *text)
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_CenterPrint]) {
        SCR_CenterPrint(text);
        return;
    }
    CL_VM_CallWithText(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Parse_CenterPrint], text,
                       "ZH function CSZH_Parse_CenterPrint is missing");
}

void CL_VM_SetIntermission(int state)
{
    if (prvm_prog_t *prog = CL_VM_Running())
        PRVM_GlobalField(prog, PRVM_GLOBAL_intermission)->f = float(state);
}

void CL_VM_SetShowScores(int shown)
{
    if (prvm_prog_t *prog = CL_VM_Running())
        PRVM_GlobalField(prog, PRVM_GLOBAL_sb_showscores)->f = float(shown);
}

bool CL_VM_Event_Sound(int sound_num, int channel, int ent, const float origin[3], int flags, float volume,
                       float attenuation, float speed)
{
    prvm_prog_t *prog = CL_VM_Running();
    if (!prog || !prog->funcoffsets[PRVM_FUNCTION_CSZH_Event_Sound])
        return false;
    const int tempstrings = prog->tempstringsbuf.cursize;
    CL_VM_Preamble(prog);
    // Passed as the server's entity number, not translated through cl_cszh_entitymap as self is.
    VM_Parm(prog, 0)->i = ent;
    VM_Parm(prog, 1)->f = float(channel);
    // A number outside the sound table gives the program an empty name instead of an index past
    // the array; the call is still made.
    const bool named = sound_num > 0 && sound_num < MAX_CL_SOUNDS;
    VM_Parm(prog, 2)->i = PRVM_SetTempString(prog, named ? cl.sound_name[sound_num] : "");
    VM_Parm(prog, 3)->f = volume;
    VM_Parm(prog, 4)->f = attenuation;
    prvm_cell_t *parm5 = VM_Parm(prog, 5);
    for (int k = 0; k < 3; k++)
        parm5[k].f = origin[k];
    // Passed as a percentage: a speed of 1 arrives as 100.
    VM_Parm(prog, 6)->f = speed * 100;
    VM_Parm(prog, 7)->f = float(flags);
    prog->execute_program(prog, prog->funcoffsets[PRVM_FUNCTION_CSZH_Event_Sound],
                          "ZH function CSZH_Event_Sound is missing");
    const bool taken = VM_Return(prog)->f != 0;
    prog->tempstringsbuf.cursize = tempstrings;
    return taken;
}

bool CL_VM_GetEntitySoundOrigin(int entnum, float out[3])
{
    prvm_prog_t *prog = CL_VM_Prog();
    // Undoes the offset of CL_VM_GetViewEntitySoundNumber: sound entity 32773 is program entity 5.
    // The running program is not tested here, so the caller must pass a number from 32768 up while
    // one is loaded.
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, entnum - CL_CSZH_SOUNDENTITY_BASE);
    if (ent->priv->free)
        return false;
    // The entity's own origin is the fallback, kept when CL_GetTagMatrix returns a code other than
    // CL_TAG_OK, for example for an entity without a model.
    const prvm_cell_t *origin = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    for (int k = 0; k < 3; k++)
        out[k] = origin[k].f;
    mat4_t matrix;
    if (!CL_GetTagMatrix(prog, &matrix, ent, 0, nullptr))
        Mat4_GetOrigin(&matrix, out);
    const model_t *model = CL_GetModelFromEdict(ent);
    // For brush models the sound is moved to the middle of the model's box, as their origin need
    // not lie inside it. Bounds of -16 and 48 on an axis add 16.
    if (model && (model->type == mod_brushz1 || model->type == mod_brushz2 || model->type == mod_brushz3))
        for (int k = 0; k < 3; k++)
            out[k] += (model->normalmins[k] + model->normalmaxs[k]) * 0.5f;
    return true;
}

int CL_VM_GetViewEntitySoundNumber()
{
    const int view = cl.viewentity;
    // Without a program, or for a view entity that has no program entity, the plain server number
    // is returned. A view entity mapped to program entity 7 gives 32775.
    const int mapped = cl.cszh_loaded && view > 0 && view < CL_CSZH_ENTITYMAP_SIZE ? cl_cszh_entitymap[view] : 0;
    return mapped ? CL_CSZH_SOUNDENTITY_BASE + mapped : view;
}
