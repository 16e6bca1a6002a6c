// menu.cpp - the menu router. Neither the built-in menu nor the menu program is
// built yet, so the commands that would reach a menu say that there is none.
#include "menu/menu.h"

#include <initializer_list>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"

// Registers the menu variables and two console commands, and gives the router's callers fixed
// answers: empty handlers, false, or category 0. The return reason is the only text a call here
// stores.
void (*MR_Shutdown)() = nullptr;

constinit cvar_t forcezmenu = {0, "forcezmenu", "0", "enables the tolva menu instead of the tolvac menu.dat (if present)"};
constinit cvar_t menu_options_colorcontrol_correctionvalue = {0, "menu_options_colorcontrol_correctionvalue", "0.5",
    "intensity value that matches up to white/black dither pattern, should be 0.5 for linear color"};
constinit cvar_t menu_progs = {0, "menu_progs", "menu.dat", "name of tolvac menu.dat file"};

static void Menu_NoMenu()
{
    // Argument 0 is the command as typed, so one function serves both commands, as in "togglemenu:
    // no menu is built".
    Con_Printf("%s: no menu is built\n", Cmd_Argv(0));
}

static void Menu_Toggle_f()
{
    // Unlike menu_restart, toggling asks for video first, and only then prints the message.
    Host_StartVideo();
    Menu_NoMenu();
}

void Menu_RegisterCommands()
{
    for (cvar_t *var : {&forcezmenu, &menu_options_colorcontrol_correctionvalue, &menu_progs})
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("menu_restart", Menu_NoMenu, "restart menu system (reloads menu.dat)");
    Cmd_AddConsoleCommand("togglemenu", Menu_Toggle_f, "opens or closes menu");
}

void MR_ToggleMenu(int)
{
}

void MR_NewMap()
{
}

void MR_KeyEvent(int, int, int)
{
}

constinit char m_return_reason[128] = {};

void M_SetReturnReason(const char *reason)
{
    // Passing reason through "%s" keeps percent signs in it from being read as conversions; the
    // buffer size bounds the copy.
    Str_SNPrintf(m_return_reason, sizeof(m_return_reason), "%s", reason);
}

bool M_ShowingServerList()
{
    return false;
}

int MR_GetServerListEntryCategory(const serverlist_entry_t *)
{
    return 0;
}

void M_BuildVideoModeList()
{
}
