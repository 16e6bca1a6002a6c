// main.cpp - the program's entry point: prepares the process, then runs the host loop.
#include <csignal>

#include "core/common_text.h"
#include "core/host.h"
#include "core/sys_sdl.h"

int main(int argc, char **argv)
{
    std::signal(SIGFPE, SIG_IGN);
    program_args = {argc, argv};
    System_Init();
    Host_Mingled();
}
