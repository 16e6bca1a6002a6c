// main.cpp - the program's entry point: prepares the process, then runs the host loop.
#include <csignal>

#include "core/common_text.h"
#include "core/host.h"
#include "core/sys_sdl.h"
#include "core/sys_shared.h"

int main(int argc, char **argv)
{
    std::signal(SIGFPE, SIG_IGN);
    System_CatchQuitSignals();
    program_args = {argc, argv};
    System_Init();
    Host_Mingled();
}
