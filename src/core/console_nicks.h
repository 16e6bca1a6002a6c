// console_nicks.h - Tab completion of player names, in the console input line
// and in the chat line.
#pragma once
#include <cstddef>
#include <string_view>

#include "client/client.h"

// The players that matched the last nick completion, filled anew by every
// Nicks_CompleteCountPossible and read right after it.
struct nicks_state_t {
    char list[MAX_SCOREBOARD][MAX_SCOREBOARDNAME];     // names as they are
    char sanlist[MAX_SCOREBOARD][MAX_SCOREBOARDNAME];  // colour-stripped ASCII names
    int offset[MAX_SCOREBOARD];            // characters of sanlist typed before the completed word
    int matchpos;                          // where the first match starts in the line
};
extern nicks_state_t nicks;

// Counts the players whose names the text typed before pos begins; word is the
// word being completed, ending at pos. The match may start at an earlier word,
// so a typed name may contain blanks; isconsole keeps the prompt out of it.
int Nicks_CompleteCountPossible(const char *line, int pos, std::string_view word, bool isconsole);

// Cuts nicks.sanlist[0] to what all count matches share.
void Nicks_CutMatches(int count);

// After a completed name ending at pos: the closing quote and the colour in
// force before the match start, as con_nickcompletion_flags asks. Writes
// nothing unless all of it and a terminator fit in size; gives the new end.
int Nicks_AddLastColor(char *buffer, std::size_t size, int pos);

// Tab in the chat line: completes the player name before pos, or lists the
// names that match. Gives the new cursor position.
int Con_CompleteNickInMessage(char *buffer, std::size_t size, int pos);
