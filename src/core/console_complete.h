// console_complete.h - Tab completion of the console input line and the map
// list with each map's format and title.
#pragma once
#include <cstddef>

// Completes the word before the cursor of key_line: map names for the map
// commands, file names for commands with a "con_completion_<command>" pattern,
// else command, variable, alias and player names. Lists the candidates when
// there are several; leaves the line as it was when nothing matches.
void Con_CompleteCommandLine();

// Prints the maps whose names begin with prefix, each with its format label
// and title. 1 when the names share a prefix longer than the given one, which
// then goes to completion (cut to size - 1; completion may be null with size 0).
int Con_GetMapList(const char *prefix, char *completion, std::size_t size);

// Prints the names (null-terminated list) in columns as wide as the longest
// name plus one, within con_linewidth - 4.
void Con_DisplayList(const char **list);
