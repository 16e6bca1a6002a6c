// cl_main.cpp - the client's start-up, user info and frame stages. No
// connection or demo can be made yet, so the frame stages find nothing to do.
#include "client/cl_main.h"
#include "client/cl_movement.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <strings.h>

#include "client/cl_collision.h"
#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_entities.h"
#include "client/cl_input.h"
#include "client/cl_iplog.h"
#include "client/cl_locs.h"
#include "client/cl_meshentities.h"
#include "client/cl_parse.h"
#include "client/cl_tent.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "menu/menu.h"
#include "net/crypto_handshake.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "render/r_fog.h"
#include "render/r_scene.h"
#include "render/r_view.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "server/sv_user.h"
#include "sound/cl_video.h"
#include "sound/snd_main.h"

// Holds the client's settings and console commands, and brings the client up and down around them.
// Start-up creates two memory pools, registers the tables of variables and commands, and then
// starts the parts of the client that build on these. The user info kept in cls is changed through
// one gate, which also passes changes to a connected server. During a long load the keepalive
// redraws the screen and keeps the connection in use, and a connection attempt is only prepared
// here, by filling the connect fields of cls.
constinit cvar_t cl_upspeed = {CVAR_SAVE, "cl_upspeed", "400", "vertical movement speed (while swimming or flying)"};
constinit cvar_t cl_forwardspeed = {CVAR_SAVE, "cl_forwardspeed", "400", "forward movement speed"};
constinit cvar_t cl_backspeed = {CVAR_SAVE, "cl_backspeed", "400", "backward movement speed"};
constinit cvar_t cl_sidespeed = {CVAR_SAVE, "cl_sidespeed", "350", "strafe movement speed"};
constinit cvar_t cl_movespeedkey = {CVAR_SAVE, "cl_movespeedkey", "2.0",
                                    "how much +speed multiplies keyboard movement speed"};
constinit cvar_t cl_yawspeed = {CVAR_SAVE, "cl_yawspeed", "140", "keyboard yaw turning speed"};
constinit cvar_t cl_pitchspeed = {CVAR_SAVE, "cl_pitchspeed", "150", "keyboard pitch turning speed"};
constinit cvar_t cl_anglespeedkey = {CVAR_SAVE, "cl_anglespeedkey", "1.5",
                                     "how much +speed multiplies keyboard turning speed"};
constinit cvar_t cl_lerpanim_maxdelta_server = {0, "cl_lerpanim_maxdelta_server", "0.1",
    "maximum frame delta for smoothing between server-controlled animation frames (when 0, one network frame)"};
constinit cvar_t cl_lerpanim_maxdelta_framegroups = {0, "cl_lerpanim_maxdelta_framegroups", "0.1",
    "maximum frame delta for smoothing between framegroups (when 0, one network frame)"};
constinit cvar_t cl_deathfade = {CVAR_SAVE, "cl_deathfade", "0",
    "fade screen to dark red when dead, value represents how fast the fade is (higher is faster)"};
constinit cvar_t lookspring = {CVAR_SAVE, "lookspring", "0",
                               "returns pitch to level with the floor when no longer holding a pitch key"};
constinit cvar_t lookstrafe = {CVAR_SAVE, "lookstrafe", "0", "move instead of turning"};
constinit cvar_t sensitivity = {CVAR_SAVE, "sensitivity", "3", "mouse speed multiplier"};
constinit cvar_t freelook = {CVAR_SAVE, "freelook", "1", "mouse controls pitch instead of forward/back"};
constinit cvar_t m_pitch = {CVAR_SAVE, "m_pitch", "0.022", "mouse pitch speed multiplier"};
constinit cvar_t m_yaw = {CVAR_SAVE, "m_yaw", "0.022", "mouse yaw speed multiplier"};
constinit cvar_t m_forward = {CVAR_SAVE, "m_forward", "1", "mouse forward speed multiplier"};
constinit cvar_t m_side = {CVAR_SAVE, "m_side", "0.8", "mouse side speed multiplier"};
constinit cvar_t cl_itembobspeed = {0, "cl_itembobspeed", "0.5", "how frequently items bob up and down"};
constinit cvar_t cl_itembobheight = {0, "cl_itembobheight", "0", "how much items bob up and down (try 8)"};
constinit cvar_t cl_autodemo = {CVAR_SAVE, "cl_autodemo", "0",
    "records every game played, using the date/time and map name to name the demo file"};
constinit cvar_t cl_autodemo_nameformat = {CVAR_SAVE, "cl_autodemo_nameformat", "autodemos/%Y-%m-%d_%H-%M",
    "The format of the cl_autodemo filename, followed by the map name (the date is encoded using strftime "
    "escapes)"};
constinit cvar_t cl_autodemo_delete = {0, "cl_autodemo_delete", "0",
    "Delete demos after recording.  This is a bitmask, bit 1 gives the default, bit 0 the value for the current "
    "demo.  Thus, the values are: 0 = disabled; 1 = delete current demo only; 2 = delete all demos except the "
    "current demo; 3 = delete all demos from now on"};
constinit cvar_t r_draweffects = {0, "r_draweffects", "1", "renders temporary sprite effects"};
constinit cvar_t cl_explosions_alpha_start = {CVAR_SAVE, "cl_explosions_alpha_start", "1.5",
                                              "starting alpha of an explosion shell"};
constinit cvar_t cl_explosions_alpha_end = {CVAR_SAVE, "cl_explosions_alpha_end", "0",
                                            "end alpha of an explosion shell (just before it disappears)"};
constinit cvar_t cl_explosions_size_start = {CVAR_SAVE, "cl_explosions_size_start", "16",
                                             "starting size of an explosion shell"};
constinit cvar_t cl_explosions_size_end = {CVAR_SAVE, "cl_explosions_size_end", "128",
                                           "ending alpha of an explosion shell (just before it disappears)"};
constinit cvar_t cl_explosions_lifetime = {CVAR_SAVE, "cl_explosions_lifetime", "0.5",
                                           "how long an explosion shell lasts"};
constinit cvar_t cl_stainmaps = {CVAR_SAVE, "cl_stainmaps", "0", "stains lightmaps, much faster than decals but blurred"};
constinit cvar_t cl_stainmaps_clearonload = {CVAR_SAVE, "cl_stainmaps_clearonload", "1",
                                             "clear stainmaps on map restart"};
constinit cvar_t cl_beams_polygons = {CVAR_SAVE, "cl_beams_polygons", "1", "use beam polygons instead of models"};
constinit cvar_t cl_beams_tolvapositionhack = {CVAR_SAVE, "cl_beams_tolvapositionhack", "1",
                                               "starts the lightning beam at the player's waist"};
constinit cvar_t cl_beams_instantaimhack = {CVAR_SAVE, "cl_beams_instantaimhack", "0",
                                            "makes your lightning gun aiming update instantly"};
constinit cvar_t cl_beams_lightatend = {CVAR_SAVE, "cl_beams_lightatend", "0", "make a light at the end of the beam"};
constinit cvar_t cl_noplayershadow = {CVAR_SAVE, "cl_noplayershadow", "0", "hide player shadow"};
constinit cvar_t cl_dlights_decayradius = {CVAR_SAVE, "cl_dlights_decayradius", "1",
                                           "reduces size of light flashes over time"};
constinit cvar_t cl_dlights_decaybrightness = {CVAR_SAVE, "cl_dlights_decaybrightness", "1",
                                               "reduces brightness of light flashes over time"};
constinit cvar_t cl_wendalcursor = {0, "cl_wendalcursor", "0",
                                    "shows a mouse pointer that clicks on entities in the world, for point-and-click "
                                    "games"};
constinit cvar_t cl_wendalcursor_notrace = {0, "cl_wendalcursor_notrace", "0",
    "disables traceline used in wendal cursor reporting to the game, saving some cpu time"};
constinit cvar_t cl_deathnoviewmodel = {0, "cl_deathnoviewmodel", "1", "hides gun model when dead"};
constinit cvar_t locs_enable = {CVAR_SAVE, "locs_enable", "1",
    "enables replacement of certain % codes in chat messages: %l (location), %d (last death location), %h (health), "
    "%a (armor), %x (rockets), %c (cells), %r (rocket launcher status), %p (powerup status), %w (weapon status), %t "
    "(current time in level)"};
constinit cvar_t locs_show = {0, "locs_show", "0", "shows defined locations for editing purposes"};

namespace {

// Room for pointers only, unlike the next constant, which counts whole entities.
constexpr int CL_SCENE_ENTITIES = 33536;   // references to the frame's entities
constexpr int CL_SCENE_TEMPENTITIES = 4096;
// One full turn, in steps of 2.8125 degrees.
constexpr int CL_TIMEREFRESH_FRAMES = 128;

// The variables in the order they are registered.
cvar_t *const cl_variables[] = {
    &cl_upspeed, &cl_forwardspeed, &cl_backspeed, &cl_sidespeed, &cl_movespeedkey, &cl_yawspeed, &cl_pitchspeed,
    &cl_anglespeedkey, &cl_shownet, &cl_nolerp, &cl_lerpexcess, &cl_lerpanim_maxdelta_server,
    &cl_lerpanim_maxdelta_framegroups, &cl_deathfade, &lookspring, &lookstrafe, &sensitivity, &freelook, &m_pitch,
    &m_yaw, &m_forward, &m_side, &cl_itembobspeed, &cl_itembobheight, &cl_autodemo, &cl_autodemo_nameformat,
    &cl_autodemo_delete, &r_draweffects, &cl_explosions_alpha_start, &cl_explosions_alpha_end,
    &cl_explosions_size_start, &cl_explosions_size_end, &cl_explosions_lifetime, &cl_stainmaps,
    &cl_stainmaps_clearonload, &cl_beams_polygons, &cl_beams_tolvapositionhack, &cl_beams_instantaimhack,
    &cl_beams_lightatend, &cl_noplayershadow, &cl_dlights_decayradius, &cl_dlights_decaybrightness,
    &cl_wendalcursor, &cl_wendalcursor_notrace, &cl_deathnoviewmodel, &qport, &locs_enable, &locs_show,
};

// Prints a row for each active network entity: number, model, frame, origin, angles, opacity and
// scale. Numbers of inactive entities are left out, so the list can have gaps.
void CL_PrintEntities_f()
{
    for (int i = 0; i < cl.num_entities; i++) {
        const cl_entity_t &ent = cl.entities[i];
        if (!ent.state_current.active)
            continue;
        const render_entity_t &r = ent.render;
        float origin[3];
        Mat4_GetOrigin(&r.model_to_world, origin);
        const float *angles = ent.state_current.angles;
        // Angles are cut to whole degrees before the remainder is taken, and the sign is kept:
        // 450.7 prints as 90, and -90 stays -90.
        Con_Printf("%3i: %-25s:%4i (%5i %5i %5i) [%3i %3i %3i] %4.2f %5.3f\n", i,
                   r.model ? r.model->name : "--no model--", r.animation_inputs[0].frame, int(origin[0]),
                   int(origin[1]), int(origin[2]), int(angles[0]) % 360, int(angles[1]) % 360, int(angles[2]) % 360,
                   double(r.opacity), double(Mat4_GetScale(&r.model_to_world)));
    }
}

// Lists the models the client can reach by index, with a different row for those that are not
// loaded.
void CL_ModelIndexList_f()
{
    Con_Printf("%3s: %-30s %-8s %-8s\n", "ID", "Name", "Type", "Triangles");
    // Negative indices are asked for as well as positive ones; CL_GetModelByIndex gives null where
    // there is no model, and those are skipped.
    for (int i = -MAX_CL_MODELS; i < MAX_CL_MODELS; i++) {
        const model_t *model = CL_GetModelByIndex(i);
        if (!model)
            continue;
        // Index 1, the map, gets the full row whether or not it is marked loaded. A model without
        // a type text shows an empty column, since a null must not reach %s.
        if (i == 1 || model->loaded)
            Con_Printf("%3i: %-30s %-8s %-10i\n", i, model->name,
                       model->modeldatatypestring ? model->modeldatatypestring : "", model->surfmesh.num_triangles);
        else
            Con_Printf("%3i: %-30s %-30s\n", i, model->name, "--no local model found--");
    }
}

// Starts at 1 and stops at the first empty slot, as the precached sounds are expected without
// gaps.
void CL_SoundIndexList_f()
{
    for (int i = 1; i < MAX_CL_SOUNDS && cl.sound_precache[i]; i++)
        Con_Printf("%i : %s\n", i, cl.sound_precache[i]->name);
}

// The fog values in the order of the commands' arguments.
float *CL_FogValue(int i)
{
    // Pointers into r_fog, so the same order serves both printing and setting. There is no range
    // check: i must be from 0 to 8, and a value added here needs CL_FOG_VALUES raised with it.
    float *const values[] = {&r_fog.density, &r_fog.red,  &r_fog.green,  &r_fog.blue,     &r_fog.alpha,
                             &r_fog.start,   &r_fog.end,  &r_fog.height, &r_fog.fadedepth};
    return values[i];
}

constexpr int CL_FOG_VALUES = 9;
// The longest %f of a float has a sign, 39 digits, the point and 6 decimals, 47 characters in all,
// and the blank makes 48. Nine of them and the terminator take 433 bytes.
constexpr int CL_FOG_TEXT = CL_FOG_VALUES * 48 + 1;   // a float's %f and its blank take 48 at most

// The nine values as "%f %f ..." into text of CL_FOG_TEXT bytes.
const char *CL_FogValuesText(char *text)
{
    // Counts the characters written so far, so each value goes over the terminator of the one
    // before. The buffer's size keeps the remaining room above zero, which the unsigned cast
    // needs.
    int length = 0;
    for (int i = 0; i < CL_FOG_VALUES; i++)
        length += std::snprintf(text + length, std::size_t(CL_FOG_TEXT - length), i ? " %f" : "%f",
                                double(*CL_FogValue(i)));
    return text;
}

// Prints the nine values when given no argument, otherwise sets as many as were given.
void CL_Fog_f()
{
    if (Cmd_Argc() == 1) {
        char values[CL_FOG_TEXT];
        Con_Printf("\"fog\" is \"%s\"\n", CL_FogValuesText(values));
        return;
    }
    // Reset first, so values that are not given take their reset state and not what an earlier
    // command left.
    R_Fog_ResetState();
    // "fog 0.05 0.5" has an argument count of 3, so it sets density and red and stops. Arguments
    // past the ninth value are ignored.
    for (int i = 0; i < CL_FOG_VALUES && i + 1 < Cmd_Argc(); i++)
        *CL_FogValue(i) = float(std::atof(Cmd_Argv(i + 1)));
}

// Like the fog command, but with a texture name after the nine values, and with no short form.
void CL_Fog_HeightTexture_f()
{
    // The command, nine values and the name make 11 arguments. Anything less prints the current
    // state and changes nothing, even if some values were given.
    if (Cmd_Argc() < CL_FOG_VALUES + 2) {
        char values[CL_FOG_TEXT];
        Con_Printf("\"fog_heighttexture\" is \"%s %s\"\n", CL_FogValuesText(values), r_fog.heighttexturename);
        return;
    }
    R_Fog_ResetState();
    for (int i = 0; i < CL_FOG_VALUES; i++)
        *CL_FogValue(i) = float(std::atof(Cmd_Argv(i + 1)));
    // Argument 10, right after the nine values. A name longer than the field is cut to fit.
    Str_SNPrintf(r_fog.heighttexturename, sizeof(r_fog.heighttexturename), "%s", Cmd_Argv(CL_FOG_VALUES + 1));
}

// Flips the pause flag on each call; the message tells the state after the change.
void CL_PauseDemo_f()
{
    cls.demopaused = !cls.demopaused;
    Con_Print(cls.demopaused ? "Demo paused\n" : "Demo unpaused\n");
}

// 128 full screen updates, timed, turning the view once around where it stands.
void CL_TimeRefresh_f()
{
    float origin[3];
    // Taken once before the loop, so every frame is drawn from the same spot and only the angle
    // changes.
    R_View_GetOrigin(origin);
    const double start = System_RawTime();
    for (int i = 0; i < CL_TIMEREFRESH_FRAMES; i++) {
        // Runs from 0 up to 357.1875 degrees; the full 360 would repeat the first view.
        R_View_Place(origin, 0, float(i) * 360.0f / CL_TIMEREFRESH_FRAMES, 0);
        SCR_UpdateScreen();
    }
    const double elapsed = System_RawTime() - start;
    Con_Printf("%f seconds (%f fps)\n", elapsed, CL_TIMEREFRESH_FRAMES / elapsed);
}

// One row of the command table. CL_Init hands the three fields to Cmd_AddConsoleCommand as they
// are, so a new command needs only a new row.
struct cl_command_t {
    const char *name;
    xcommand_t function;
    const char *description;
};

// The commands in the order they are registered.
constexpr cl_command_t cl_commands[] = {
    {"entities", CL_PrintEntities_f, "print information on network entities known to client"},
    {"disconnect", CL_Disconnect_f, "disconnect from server (or disconnect all clients if running a server)"},
    {"record", CL_Record_f, "record a demo"},
    {"stop", CL_Stop_f, "stop recording or playing a demo"},
    {"playdemo", CL_PlayDemo_f, "watch a demo file"},
    {"timedemo", CL_TimeDemo_f, "play back a demo as fast as possible and save statistics to benchmark.log"},
    {"cl_modelindexlist", CL_ModelIndexList_f, "list information on all models in the client modelindex"},
    {"cl_soundindexlist", CL_SoundIndexList_f, "list all sounds in the client soundindex"},
    {"fog", CL_Fog_f,
     "set global fog parameters (density red green blue [alpha [mindist [maxdist [top [fadedepth]]]]])"},
    {"fog_heighttexture", CL_Fog_HeightTexture_f,
     "set global fog parameters (density red green blue alpha mindist maxdist top depth "
     "textures/mapname/fogheight.tga)"},
    {"pausedemo", CL_PauseDemo_f,
     "pause demo playback (can also safely pause demo recording if using TOLVA, TOLVAVX or VANDRELMOVIE protocol, "
     "useful for making movies)"},
    {"cl_areastats", CL_AreaStats_f, "prints statistics on entity culling during collision traces"},
    {"timerefresh", CL_TimeRefresh_f, "turn quickly and print rendering statistcs"},
    {"locs_add", CL_Locs_Add_f, "add a point or box location (usage: x y z[ x y z] \"name\", if two sets of xyz "
                                "are supplied it is a box, otherwise point)"},
    {"locs_removenearest", CL_Locs_RemoveNearest_f, "remove the nearest point or box (note: you need to be very "
                                                    "near a box to remove it)"},
    {"locs_clear", CL_Locs_Clear_f, "remove all loc points/boxes"},
    {"locs_reload", CL_Locs_Reload_f, "reload .loc file for this map"},
    {"locs_save", CL_Locs_Save_f, "save .loc file for this map containing currently defined points and boxes"},
};

// The scene's entity references and temporary entities live as long as the client.
void CL_InitScene()
{
    // Clears the whole scene, so the capacities and arrays must be set after this line.
    r_scene = {};
    r_scene.entity_capacity = CL_SCENE_ENTITIES;
    // An array of pointers, allocated from the long-term pool, which therefore has to exist before
    // this is called.
    r_scene.entity_list = static_cast<render_entity_t **>(
        Mem_Alloc(cls.long_term_pool, nullptr, sizeof(render_entity_t *) * CL_SCENE_ENTITIES));
    r_scene.frame_entity_capacity = CL_SCENE_TEMPENTITIES;
    r_scene.frame_entities = static_cast<render_entity_t *>(
        Mem_Alloc(cls.long_term_pool, nullptr, sizeof(render_entity_t) * CL_SCENE_TEMPENTITIES));
    // Mem_Alloc gives plain storage, so each entity is constructed in place to get its default
    // member values.
    for (int i = 0; i < CL_SCENE_TEMPENTITIES; i++)
        new (&r_scene.frame_entities[i]) render_entity_t{};
}

} // namespace

// Order matters here. The pools come first because the scene allocates from them, and the
// variables are registered before a value is set through Cvar_SetValueQuick. The client's other
// parts start after both tables are in place.
void CL_Init()
{
    cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    CL_InitScene();
    CL_InitInput();
    for (cvar_t *v : cl_variables)
        Cvar_RegisterVariable(v);
    for (const cl_command_t &c : cl_commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
    // A random number from 0 to 65535. The difference can be negative, and the mask brings it into
    // range: -1 becomes 65535.
    Cvar_SetValueQuick(&qport, float((std::rand() - std::rand()) & 0xFFFF));
    CL_Entities_Init();
    CL_Parser_Init();
    CL_TempEntities_Init();
    CL_Particles_Init();
    SCR_Init();
    CL_MeshEntities_Setup();
    CL_Video_Init();
    // Lets the command code pass console commands to the client game; CL_Shutdown takes the hook
    // out again.
    cmd_clientgamecommand = CL_VM_ConsoleCommand;
}

// Ends what CL_Init began, along with a running video capture and the IP log.
void CL_Shutdown()
{
    // Unhooked before anything is torn down, so that no console command is passed to the client
    // game during the shutdown.
    cmd_clientgamecommand = nullptr;
    SCR_CaptureVideo_EndVideo();
    CL_Particles_Shutdown();
    CL_IPLog_Shutdown();
    // The pools go last, since the scene's arrays lie in the long-term one until then.
    // Mem_FreePool gets the address of the pool pointer.
    Mem_FreePool(&cls.long_term_pool);
    Mem_FreePool(&cls.level_pool);
}

// Leaves the server or demo first, and then also shuts down a server running in this process.
void CL_Disconnect_f()
{
    CL_Disconnect();
    if (sv.active)
        Host_ShutdownServer();
}

// True for a key that must not be set: one starting with '*' or one of the two model checksum keys
// without the caller's leave, or one containing a tab, line break, blank or quote. Such characters
// would break the quoted command that carries the key.
static bool CL_InfoKeyRefused(const char *key, bool allowstarkey, bool allowmodel)
{
    return (key[0] == '*' && !allowstarkey) ||
           ((!strcasecmp(key, "pmodel") || !strcasecmp(key, "emodel")) && !allowmodel) ||
           std::strpbrk(key, "\t\n\r \"");
}

// The command of a key that servers of the classic protocols keep track of,
// or null; KJ servers take every key through setinfo.
static const char *CL_InfoKeyCommand(const char *key)
{
    // Compared without regard to case, but the table's spelling is returned, so "NAME" is sent as
    // "name".
    for (const char *command : {"name", "playermodel", "playerskin", "rate", "rate_burstsize"})
        if (!strcasecmp(key, command))
            return command;
    return nullptr;
}

// Checks the pair, stores it in cls.userinfo and, if send is set, passes it to a connected server.
// The two allow flags let internal callers set keys that are otherwise refused, and quiet leaves
// out the message about a refusal.
void CL_SetInfo(const char *key, const char *value, bool send, bool allowstarkey, bool allowmodel, bool quiet)
{
    // A value may contain blanks, as it travels between quotes, but a quote or line break inside
    // it would end the command early.
    if (CL_InfoKeyRefused(key, allowstarkey, allowmodel) || std::strpbrk(value, "\n\r\"")) {
        if (!quiet)
            Con_Printf("Can't setinfo \"%s\" \"%s\"\n", key, value);
        return;
    }
    // Stored before the connection is looked at, so a change made while disconnected is kept in
    // the user info.
    InfoString_SetValue(cls.userinfo, sizeof(cls.userinfo), key, value);
    if (!send || cls.state != CA_CONNECTED || !cls.netcon)
        return;
    char command[1024];
    // A KJ server gets any key as "setinfo" with key and value. For other protocols only the keys
    // with a command of their own are sent, and the rest stay local.
    if (cls.protocol == PROTOCOL_KJ)
        Str_SNPrintf(command, sizeof(command), "setinfo \"%s\" \"%s\"", key, value);
    else if (const char *name = CL_InfoKeyCommand(key))
        Str_SNPrintf(command, sizeof(command), "%s \"%s\"", name, value);
    else
        return;
    // Written into the connection's own message buffer, so it goes out with what is already
    // waiting there.
    SZ_WriteByte(&cls.netcon->message, clc_stringcmd);
    SZ_WriteString(&cls.netcon->message, command);
}

namespace {

// The keepalive's state across calls: its re-entry flag, the clock of its
// last call and the seconds until the next keepalive and the next redraw.
struct cl_keepalive_t {
    // True while a keepalive call is on the stack; a nested call sees it and leaves the loading
    // screen alone.
    bool running = false;
    double lasttime = 0;
    // Counts down to zero or below and is set again to 5 when a keepalive is sent.
    double nextmessage = 0;
    // Counts down in the same way and is set to 2 after each redraw.
    double nextredraw = 0;
};
constinit cl_keepalive_t cl_keepalive = {};
constinit unsigned char cl_keepalive_saved[NET_MAXMESSAGE] = {};

// Reads waiting packets in the middle of another message. The parser uses the same cl_netmessage,
// so its bytes and its bookkeeping are both saved first and put back afterwards.
void CL_KeepaliveReadPackets()
{
    const msgbuffer_t saved = cl_netmessage;
    // Only the bytes in use are copied, as cursize tells how much of the buffer holds the message.
    std::memcpy(cl_keepalive_saved, cl_netmessage.data, std::size_t(cl_netmessage.cursize));
    NetConn_ClientParsePacket();
    std::memcpy(cl_netmessage.data, cl_keepalive_saved, std::size_t(saved.cursize));
    // Brings back the read position too, so the interrupted parser goes on exactly where it
    // stopped.
    cl_netmessage = saved;
}

// Sends a message that holds nothing but a no-op, and starts the next wait of 5 seconds.
void CL_KeepaliveSendNop()
{
    cl_keepalive.nextmessage = 5;
    Con_Print("--> client to server keepalive\n");
    unsigned char bytes[4] = {clc_nop};
    // Describes the local array as a message of one byte; the three bytes after it are spare room
    // and are not counted.
    msgbuffer_t message = {.data = bytes, .maxsize = sizeof(bytes), .cursize = 1};
    NetConn_SendUnreliableMessage(cls.netcon, &message, cls.protocol, 10000, 0, 0);
}

} // namespace

// The keepalive reads the time through this pointer, so another clock can be put in its place. It
// starts as System_RawTime.
constinit cl_clock_t cl_keepalive_clock = System_RawTime;

// Meant to be called over and over during long work. Each call takes the time since the last one
// off two countdowns, redraws the loading screen when one runs out, and during the sign-on to a
// remote server reads packets and sends a no-op when the other does.
void CL_KeepaliveMessage(bool readmessages)
{
    // The flag comes back on every way out, a host error in the parser included.
    struct reentry_t {
        // Holds the flag as it was on entry. A nested call thus puts back true, and only the
        // outermost call puts back false.
        bool outer;
        ~reentry_t() { cl_keepalive.running = outer; }
    } reentry{cl_keepalive.running};
    cl_keepalive.running = true;
    const double now = cl_keepalive_clock();
    const double step = now - cl_keepalive.lasttime;
    // Stored even when the step is rejected below, so that the next call measures from now.
    cl_keepalive.lasttime = now;
    // A clock that stood still or went back, or a gap of half an hour or more, is not counted. The
    // first call after a long uptime falls under this too, since lasttime starts at 0.
    if (step <= 0 || step >= 1800)
        return;
    // With a wait of 5 and calls half a second apart, the tenth call brings this to zero and a
    // keepalive is due.
    cl_keepalive.nextmessage -= step;
    cl_keepalive.nextredraw -= step;
    // Only the outermost call redraws, because drawing can itself lead back here. A dedicated
    // server has no screen to update.
    if (!reentry.outer && cls.state != CA_DEDICATED && cl_keepalive.nextredraw <= 0) {
        SCR_UpdateLoadingScreenIfShown();
        cl_keepalive.nextredraw = 2;
    }
    // Nothing to keep alive when the server runs in this process, there is no connection, or the
    // sign-on is complete. KJ connections are left out as well.
    if (sv.active || !cls.netcon || cls.protocol == PROTOCOL_KJ || cls.signon >= SIGNONS)
        return;
    if (readmessages) {
        CL_KeepaliveReadPackets();
        // Reading packets can end the connection, so it is checked again before the no-op is sent
        // through it.
        if (!cls.netcon)
            return;
    }
    if (cl_keepalive.nextmessage <= 0)
        CL_KeepaliveSendNop();
}

// Prepares an attempt to connect: stops a demo that is playing, finds a socket for the address and
// fills the connect fields of cls. No request is sent from here. firstarg tells where the extra
// user info begins in the current command's arguments.
void CL_BeginConnect(const char *address, int firstarg)
{
    // A dedicated server and a benchmark run do not connect anywhere, so everything stays
    // untouched.
    if (cls.state == CA_DEDICATED || Args_FindSwitch("-benchmark"))
        return;
    M_SetReturnReason("");
    // Takes the client out of the demo loop, so no further demo starts over the new connection.
    cls.demonum = -1;
    if (cls.demoplayback)
        CL_FinishDemoPlayback();
    Curl_ResetMapDownloadState();
    NetConn_UpdateSockets();
    netaddress_t target;
    netsocket_t *socket = nullptr;
    // target is only filled when the address could be read. A bad address leaves the socket null
    // and ends in the same message as a missing socket.
    if (NetSock_AddressFromString(&target, address, NET_DEFAULTPORT))
        socket = NetConn_FindClientSocketForAddress(&target);
    // Leaves before any connect field is changed; the demo, however, has already been stopped.
    if (!socket) {
        Con_Printf("Unable to find a suitable network socket to connect to server.\n");
        M_SetReturnReason("No network");
        return;
    }
    Crypto_ClientBeginAttempt();           // a session of an earlier attempt never vouches for this one
    // Address and socket are set together, as the socket was chosen to suit this address.
    cls.connect_address = target;
    cls.connect_socket = socket;
    cls.connect_trying = 1;
    cls.connect_remaining_tries = 3;
    cls.connect_next_send_time = 0;
    // From 0 up, the user info is built anew from the arguments. Exactly -1 keeps what is there,
    // and anything lower only empties it.
    if (firstarg >= 0) {
        cls.connect_userinfo[0] = 0;
        // Takes keys and values in pairs. With firstarg 2 and 6 arguments these are 2 with 3 and 4
        // with 5; with 5 arguments the key at 4 has no value and is left out.
        for (int i = firstarg; i + 1 < Cmd_Argc(); i += 2)
            InfoString_SetValue(cls.connect_userinfo, sizeof(cls.connect_userinfo), Cmd_Argv(i), Cmd_Argv(i + 1));
    } else if (firstarg < -1) {
        cls.connect_userinfo[0] = 0;
    }
    M_SetReturnReason("Trying to connect...");
}
