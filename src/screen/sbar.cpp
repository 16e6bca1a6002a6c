// sbar.cpp - the status bar.
#include "screen/sbar.h"

#include <algorithm>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "render/r_modules.h"

// Keeps the scores-shown flag in step with the client game program and ranks players by frags.
// Sbar_SortFrags fills a list of slots that Sbar_GetSortedPlayerIndex reads, so a rank is only as
// fresh as the last sort.
constinit int sb_showscores = 0;

namespace {

int sb_fragsort[MAX_SCOREBOARD];
int sb_scoreboardlines;

void Sbar_ShowScoresDown_f()
{
    // A repeated press does not notify the program again.
    if (sb_showscores)
        return;
    sb_showscores = 1;
    CL_VM_SetShowScores(1);
}

void Sbar_ShowScoresUp_f()
{
    sb_showscores = 0;
    CL_VM_SetShowScores(0);
}

} // namespace

void Sbar_Init()
{
    Cmd_AddConsoleCommand("+showscores", Sbar_ShowScoresDown_f, "show scoreboard");
    Cmd_AddConsoleCommand("-showscores", Sbar_ShowScoresUp_f, "hide scoreboard");
    // Its pictures arrive with its drawing.
    R_RegisterModule("sbar", nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Sbar_SortFrags()
{
    sb_scoreboardlines = 0;
    // Without a score table there are 0 slots, which empties the earlier ranking.
    const int slots = cl.scores ? std::min(cl.maxclients, MAX_SCOREBOARD) : 0;
    for (int i = 0; i < slots; i++)
        if (cl.scores[i].name[0])
            sb_fragsort[sb_scoreboardlines++] = i;
    std::stable_sort(sb_fragsort, sb_fragsort + sb_scoreboardlines,
                     [](int a, int b) { return cl.scores[a].frags > cl.scores[b].frags; });
}

int Sbar_GetSortedPlayerIndex(int index)
{
    return index >= 0 && index < sb_scoreboardlines ? sb_fragsort[index] : -1;
}
