// cl_entities.h - the client's network entity array: the level reset that
// makes it, its growth, the interpolation history and the placing of an
// entity from its states, the entity-frame acknowledgement ring and the
// entity readers' debug variable.
#pragma once
#include <cstdint>

struct cl_entity_t;
struct cvar_t;
struct render_entity_t;

// Effect bits of a network state that the client acts on.
constexpr std::uint32_t EF_BRIGHTFIELD = 0x1;
constexpr std::uint32_t EF_MUZZLEFLASH = 0x2;
constexpr std::uint32_t EF_BRIGHTLIGHT = 0x4;
constexpr std::uint32_t EF_DIMLIGHT = 0x8;
constexpr std::uint32_t EF_NODRAW = 0x10;
constexpr std::uint32_t EF_ADDITIVE = 0x20;
constexpr std::uint32_t EF_BLUE = 0x40;
constexpr std::uint32_t EF_RED = 0x80;
constexpr std::uint32_t EF_NOGUNBOB = 0x100;
constexpr std::uint32_t EF_FULLBRIGHT = 0x200;
constexpr std::uint32_t EF_FLAME = 0x400;
constexpr std::uint32_t EF_STARDUST = 0x800;
constexpr std::uint32_t EF_NOSHADOW = 0x1000;
constexpr std::uint32_t EF_NODEPTHTEST = 0x2000;
constexpr std::uint32_t EF_SELECTABLE = 0x4000;     // under the cursor: drawn twice as bright
constexpr std::uint32_t EF_DOUBLESIDED = 0x8000;
constexpr std::uint32_t EF_NOSELFSHADOW = 0x10000;
constexpr std::uint32_t EF_DYNAMICMODELLIGHT = 0x20000;
constexpr std::uint32_t EF_RESTARTANIM_BIT = 0x100000;
constexpr std::uint32_t EF_TELEPORT_BIT = 0x200000;
constexpr std::uint32_t EF_NOMODELFLAGS = 0x800000;    // this bit or any above: the model's flags stay out
constexpr std::uint32_t EF_ROCKET = 0x01000000;
constexpr std::uint32_t EF_GRENADE = 0x02000000;
constexpr std::uint32_t EF_GIB = 0x04000000;
constexpr std::uint32_t EF_ROTATE = 0x08000000;
constexpr std::uint32_t EF_TRACER = 0x10000000;
constexpr std::uint32_t EF_ZOMGIB = 0x20000000;
constexpr std::uint32_t EF_TRACER2 = 0x40000000;
constexpr std::uint32_t EF_TRACER3 = 0x80000000;

// Light pflags of a network state.
constexpr int PFLAGS_NOSHADOW = 1;         // the entity's light casts no shadow
constexpr int PFLAGS_CORONA = 2;
constexpr int PFLAGS_FULLDYNAMIC = 128;    // the entity carries a light

extern cvar_t developer_networkentities;   // 0-10: how much the entity readers print

void CL_Entities_Init();                   // registers the variable
// The level reset of each server info: empties cls.level_pool, clears cl and
// gives it 256 entity records with the default states (entity 0, the world,
// active, with the identity matrix), the entity marks, the static entities,
// the effects, beams, dynamic lights, light styles, particles and decals,
// and no KJ delta asked for.
void CL_ResetLevelState();
// Makes entity number n addressable: grows cl.entities from cls.level_pool to
// n rounded down to 256 plus 256, new records holding the default states.
void CL_ExpandEntities(int n);
// Makes client-program render entity n addressable, as CL_ExpandEntities
// does; the scene's references into the array follow it.
void CL_ExpandCSZHRenderEntities(int n);
// Records entity number's newly received state into its interpolation
// history, and marks it in cl.entities_active when the state is active; the
// decoders call it after moving the old current state to the previous one.
void CL_UpdateEntityLerpHistory(int number);
// The render entity from the states and the history: depth bounds the walk
// through attachments (callers pass 32); interpolate 0 places the entity at
// its newest state.
void CL_PositionNetworkEntity(cl_entity_t *ent, int depth, int interpolate);
// Remembers entity frame number frame, with the sequence of the move being
// built, in the 32-entry acknowledgement ring.
void CL_RecordEntityFrameAck(int frame);
// After a change of a render entity's matrix, model or frames: its inverse
// matrix, its frame blend at cl.time and its world-space box.
void CL_UpdateRenderEntity(render_entity_t *ent);
