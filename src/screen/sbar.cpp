// sbar.cpp - the status bar.
#include "screen/sbar.h"

#include "client/csprogs.h"
#include "core/cmd.h"
#include "render/r_modules.h"

constinit int sb_showscores = 0;

namespace {

void Sbar_ShowScoresDown_f()
{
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
