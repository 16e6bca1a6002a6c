// prvm_files.h - the builtins over a script VM's own file and search handles
// (its slots in prvm_prog_t), and the reflection over entity fields by number.
#pragma once

#include "vm/progsvm.h"

// The open file of a script handle, or null after a warning through VM_Warning
// ("NAME: invalid file handle %i used in %s\n" outside the slots, "NAME: no
// such file handle %i (or file has been closed) in %s\n" for an empty one).
fsfile_t *VM_FileHandle(prvm_prog_t *prog, const char *name, int handle);
// Opens a script's data file for reading: "data/" + name through the search
// path, else the name itself. Outside "data/" (symbolic links followed) the
// player's config.cfg is refused, and for the client game program also every
// .cfg, .log, .sav and .dmp file and the key files, with a warning under the
// builtin's name.
fsfile_t *VM_OpenDataFile(prvm_prog_t *prog, const char *builtin, const char *name, bool quiet);

// File builtins: handles 0 to 255 of open_files.
void VM_fopen(prvm_prog_t *prog);
void VM_fclose(prvm_prog_t *prog);
void VM_fgets(prvm_prog_t *prog);
void VM_fputs(prvm_prog_t *prog);
void VM_writetofile(prvm_prog_t *prog);

// Search builtins: handles 0 to 127 of open_searches.
void VM_search_begin(prvm_prog_t *prog);
void VM_search_end(prvm_prog_t *prog);
void VM_search_getsize(prvm_prog_t *prog);
void VM_search_getfilename(prvm_prog_t *prog);

// Entity fields by their index among the program's field definitions.
void VM_numentityfields(prvm_prog_t *prog);
void VM_entityfieldname(prvm_prog_t *prog);
void VM_entityfieldtype(prvm_prog_t *prog);
void VM_getentityfieldstring(prvm_prog_t *prog);
void VM_putentityfieldstring(prvm_prog_t *prog);
