// prvm_entitytext.h - entity text: brace blocks of quoted key and value pairs
// that hold one entity's fields or a program's saveable globals, the
// conversion of one value text into typed cells, and the spawning of a whole
// entity text through the program's spawn functions.
#pragma once

#include "vm/progsvm.h"

// Writers: they never fail.
void PRVM_ED_Write(prvm_prog_t *prog, fsfile_t *file, prvm_edict_t *edict);
// The globals marked DEF_SAVEGLOBAL of type string, float or entity.
void PRVM_ED_WriteGlobals(prvm_prog_t *prog, fsfile_t *file);

// Readers of one block whose "{" the caller has consumed; every fault is fatal
// through error_callback, keys that name nothing are skipped.
void PRVM_ED_ParseGlobals(prvm_prog_t *prog, const char *text);
// Returns the text position after the block's "}". A block without pairs
// leaves the entity free.
const char *PRVM_ED_ParseEdict(prvm_prog_t *prog, const char *text, prvm_edict_t *edict);

// Converts a value text into the field of the entity (or, with no entity, the
// global) that the definition names; false, after a print, when the type is
// unknown or a field or function value names nothing.
bool PRVM_ED_ParseEpair(prvm_prog_t *prog, prvm_edict_t *edict, const progs_def_t *key, const char *value,
                        bool parsebackslash);

// Spawns every block of an entity text, running the program's spawn functions
// and its pre-, no- and post-spawn hooks.
void PRVM_ED_LoadFromFile(prvm_prog_t *prog, const char *text);
