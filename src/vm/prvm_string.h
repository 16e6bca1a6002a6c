// prvm_string.h - the texts a script program reaches through string offsets:
// its constant strings, the temporary strings of a run, and the table of engine
// and script-allocated strings; and the leak report of an unloading program.
#pragma once
#include <cstddef>

#include "vm/progsvm.h"

// The text of an offset; an invalid offset warns and gives "".
const char *PRVM_GetString(prvm_prog_t *prog, int num);

// The offset of a text that the engine keeps alive (not copied): a temporary
// string's own offset, else the lowest table slot holding the pointer, else a
// new slot. Null gives 0.
int PRVM_SetEngineString(prvm_prog_t *prog, const char *s);
// Points an engine-string offset at another text; returns the old text.
const char *PRVM_ChangeEngineString(prvm_prog_t *prog, int num, const char *s);
// Copies the text into the temporary buffer, valid until the current run of the
// program returns. Null gives 0.
int PRVM_SetTempString(prvm_prog_t *prog, const char *s);
// A zero-filled script-owned text of length bytes for the caller to fill
// (*pointer, when given); length 0 gives offset 0 and no text.
int PRVM_AllocString(prvm_prog_t *prog, std::size_t length, char **pointer);
// Releases a script-owned text; anything else is a fatal error of the program.
void PRVM_FreeString(prvm_prog_t *prog, int num);

// Prints the strings, entities and handles that nothing references any more,
// when the program's leak test is active.
void PRVM_LeakTest(prvm_prog_t *prog);
