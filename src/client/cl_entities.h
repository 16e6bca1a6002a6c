// cl_entities.h - the client's network entity array: the level reset that
// makes it, its growth, the interpolation history hook, the entity-frame
// acknowledgement ring and the entity readers' debug variable.
#pragma once

struct cvar_t;
struct render_entity_t;

extern cvar_t developer_networkentities;   // 0-10: how much the entity readers print

void CL_Entities_Init();                   // registers the variable
// The level reset of each server info: empties cls.level_pool, clears cl and
// gives it 256 entity records with the default states (entity 0, the world,
// active, with the identity matrix), the entity marks, the static entities,
// the light styles, and no KJ delta asked for.
void CL_ResetLevelState();
// Makes entity number n addressable: grows cl.entities from cls.level_pool to
// n rounded down to 256 plus 256, new records holding the default states.
void CL_ExpandEntities(int n);
// Makes client-program render entity n addressable, as CL_ExpandEntities
// does; the scene's references into the array follow it.
void CL_ExpandCSZHRenderEntities(int n);
// Records that an entity's current state changed; today only counts, as the
// interpolation history is not kept yet.
void CL_UpdateEntityLerpHistory(int number);
// Remembers entity frame number frame, with the sequence of the move being
// built, in the 32-entry acknowledgement ring.
void CL_RecordEntityFrameAck(int frame);
// After a change of a render entity's matrix, model or frames: its inverse
// matrix, its frame blend at cl.time and its world-space box.
void CL_UpdateRenderEntity(render_entity_t *ent);
