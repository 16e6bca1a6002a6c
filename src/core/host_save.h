// host_save.h - writes a VM's state as a saved-game text file; the server's
// program makes a loadable game, any other VM a crash dump.
#pragma once

struct prvm_prog_t;

// Writes prog's state to name under the write directory, reporting progress
// on the console; nothing is written when the file cannot be opened.
void Host_SaveGameToFile(prvm_prog_t *prog, const char *name);
