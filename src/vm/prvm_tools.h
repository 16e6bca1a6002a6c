// prvm_tools.h - the console tools of the script VMs: printing and changing
// entities and globals of a loaded program, and passing a line of text to a
// program's GameCommand function.
#pragma once

// Registers the tools' console commands; once, from PRVM_Init.
void PRVM_InitCommands();
