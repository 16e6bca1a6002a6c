// cl_entities.h - the client's network entity array: its growth, the
// interpolation history hook and the entity readers' debug variable.
#pragma once

struct cvar_t;

extern cvar_t developer_networkentities;   // 0-10: how much the entity readers print

void CL_Entities_Init();                   // registers the variable
// Makes entity number n addressable: grows cl.entities from cls.level_pool to
// n rounded down to 256 plus 256, new records holding the default states.
void CL_ExpandEntities(int n);
// Records that an entity's current state changed; today only counts, as the
// interpolation history is not kept yet.
void CL_UpdateEntityLerpHistory(int number);
