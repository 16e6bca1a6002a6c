// csprogs.h - the host of the client game program: loading and checking it,
// the engine's entry calls into it, its entities as render entities and their
// attachments, and the polygons its builtins build.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "net/protocol.h"
#include "vm/progsvm.h"

struct msgbuffer_t;
struct render_entity_t;
struct render_view_t;

constexpr int CL_CSZH_INITIAL_EDICTS = 512;
constexpr int CL_CSZH_MAX_EDICTS = 32768;
constexpr int CL_CSZH_ENTITYMAP_SIZE = 32768;         // server entity numbers the map covers
constexpr int CL_CSZH_SOUNDENTITY_BASE = 32768;       // sound entity numbers of program entities start here

// Results of CL_GetTagMatrix besides the tag lookup's own codes.
constexpr int CL_TAG_OK = 0;
constexpr int CL_TAG_WORLD = 1;
constexpr int CL_TAG_FREE = 2;
constexpr int CL_TAG_NOMODEL = 3;
constexpr int CL_TAG_RUNAWAY = 5;
constexpr int CL_MAX_ATTACHMENT_LINKS = 256;

// The engine-private part of each program entity: the parts every animated
// entity shares, then its animation between calls.
struct cl_cszh_edict_private_t {
    prvm_edict_animprivate_t anim;
    framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS] = {};
    frameblend_t frameblend[MAX_FRAMEBLENDS] = {};
    skeleton_t skeleton = {};              // the bone cache as the model operations take it
};

// The listener the client game program set for this frame; the sound update
// uses it once, then clears the flag.
extern int cszh_use_listener;
extern mat4_t cszh_listener_matrix;
// The program's own view, which its view builtins move; reset to the
// engine's view before each CSZH_UpdateView.
extern float cl_cszh_vieworigin[3];
extern float cl_cszh_viewangles[3];
// The engine's own camera of this frame, which clearing the scene restores.
extern float cl_cszh_engine_vieworigin[3];
extern float cl_cszh_engine_viewangles[3];
// Server entity number to program entity number, 0 none.
extern std::uint16_t cl_cszh_entitymap[CL_CSZH_ENTITYMAP_SIZE];

// The client VM's record; loaded only while a client program runs.
prvm_prog_t *CL_VM_Prog();
cl_cszh_edict_private_t *CL_VM_EdictPrivate(prvm_edict_t *ent);

// Loading (csprogs.cpp).
// Starts the program the server announced through cszh_progcrc and
// cszh_progsize, once per level after the precaches; a missing file or one of
// another CRC or size disconnects (in a demo a wrong version only warns).
void CL_VM_Init();
// Ends the program: CSZH_Shutdown when the program is sound, then the VM is
// reset whenever it holds a program, a host error's remains included.
void CL_VM_Shutdown();
// Builds into buf the n-th message that carries the client game program
// inside a demo: 0 the begin line, then the file in chunks of the buffer's
// size less 7, then the finish line with its CRC. False past the last, and
// always on the KJ protocol.
bool CL_VM_MakeDemoDownloadMessage(const char *name, const unsigned char *data, std::size_t size, int crc, int n,
                                   msgbuffer_t *buf, protocolversion_t protocol);
// -1 when the entity's model is a mesh model (its pitch is drawn reversed), else 1.
int CL_GetPitchSign(prvm_prog_t *prog, prvm_edict_t *ent);
// The client VM's entity-growth callbacks: the client world's grid is emptied
// before the entity arrays move and every entity with a box is relinked after.
void CL_VM_BeginIncreaseEdicts(prvm_prog_t *prog);
void CL_VM_EndIncreaseEdicts(prvm_prog_t *prog);
// The client VM's free callback: the render entity, the grid, the fields, the
// bone cache and the rigid-body state all let go of the entity.
void CL_VM_FreeEdict(prvm_prog_t *prog, prvm_edict_t *ent);

// Entry calls (csprogs_calls.cpp). Each does nothing, or takes its fallback,
// while no program runs.
// Forgets what the calls kept for the program (the print line being joined).
void CL_VM_ResetEntryCalls();
void CL_VM_ClearTraceGlobals();
void CL_VM_UpdateDmgGlobals(int dmg_take, int dmg_save, const float origin[3]);
void CL_VM_SetServerTimeGlobals(double newtime, double oldtime);
// Offers an input event (0 key press, 1 key release, 2 mouse motion, 3 mouse
// position) to the program: true when it took it.
bool CL_VM_InputEvent(int type, float a, float b);
// Hands the view to the program for this frame: 1 when a program drew it.
int CL_VM_UpdateView(double frametime);
// The render view as the engine computed it before the update's program
// call, and the view last rendered as the main view; the scene builtins
// clear their main-view flags.
render_view_t &CL_VM_EngineView();
render_view_t &CL_VM_MainView();
// A console command the program registered: true when the program took it.
bool CL_VM_ConsoleCommand(const char *text);
// True when the program parsed the temporary entity; otherwise the message is
// left as it was for the engine's own parser.
bool CL_VM_Parse_TempEntity();
// Stuffed text: text beginning "cszh" runs at once with cszh_progcrc and
// cszh_progsize writable for it; other text goes to the program, or without
// its function to the command buffer.
void CL_VM_Parse_StuffCmd(const char *text);
// Server prints: joined into lines for the program, else to the console.
void CL_VM_Parse_Print(const char *text);
void CL_VM_Parse_CenterPrint(const char *text);
void CL_VM_SetIntermission(int state);
void CL_VM_SetShowScores(int shown);
// True when the program took the sound (the engine then does not start it).
bool CL_VM_Event_Sound(int sound_num, int channel, int ent, const float origin[3], int flags, float volume,
                       float attenuation, float speed);
// The origin of a program entity's sound (entity numbers from 32768); false
// for a freed entity.
bool CL_VM_GetEntitySoundOrigin(int entnum, float out[3]);
int CL_VM_GetViewEntitySoundNumber();

// Program entities (csprogs_entities.cpp).
// svc_cszhentities: spawns, updates and removes the program's entities.
void CSZH_ReadEntities();
// Builds the render entity of a program entity and adds it to the scene:
// number 0 takes a temporary entity. False without a model or room.
bool CSZH_AddEntityToScene(prvm_edict_t *ed, int number);
void CSZH_Predraw(prvm_edict_t *ed);
void CSZH_Think(prvm_edict_t *ed);
void CL_GetEntityMatrix(prvm_prog_t *prog, prvm_edict_t *ent, mat4_t *out, bool viewmatrix);
// The entity's full attachment matrix; CL_TAG_ codes or the tag lookup's own
// code for the first tag. shadingorigin may be null.
int CL_GetTagMatrix(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex, float shadingorigin[3]);
// The camera hook of the water and portal passes: entity n's camera_transform
// moves the view; false when the entity has none.
bool CL_VM_TransformView(int entnum, mat4_t *viewmatrix, plane_t *clipplane, float visiblefrom[3]);
// The render view matrix and the two view-model matrices from the program's view.
void CL_VM_SetupViewMatrices();
// The entity's frame blend and bone cache at cl.time; its skeleton or none.
const skeleton_t *CL_VM_UpdateAnimation(prvm_prog_t *prog, prvm_edict_t *ent, const model_t *model);
