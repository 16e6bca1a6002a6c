// cvar.h - console variables: named text settings with cached numbers.
#pragma once
#include <cstdint>

constexpr std::uint32_t CVAR_SAVE = 1;
constexpr std::uint32_t CVAR_NOTIFY = 2;
constexpr std::uint32_t CVAR_READONLY = 4;
constexpr std::uint32_t CVAR_USERINFO = 16;
constexpr std::uint32_t CVAR_PRIVATE = 32;
constexpr std::uint32_t CVAR_SIDEEFFECT = 64;
constexpr std::uint32_t CVAR_NORESET = 128;
constexpr std::uint32_t CVAR_DEFAULTLOCKED = 0x40000000;
constexpr std::uint32_t CVAR_ALLOCATED = 0x80000000;

// A static definition fills flags, name, string (its default) and description;
// registration copies the texts into zone blocks.
struct cvar_t {
    std::uint32_t flags = 0;
    const char *name = nullptr;
    const char *string = nullptr;
    const char *description = nullptr;
    int integer = 0;
    float value = 0;
    const char *defstring = nullptr;

    int initstate = 0;                     // 1 once the start-up snapshot was taken
    std::uint32_t initflags = 0;
    const char *initstring = nullptr;
    const char *initdefstring = nullptr;
    int initinteger = 0;
    float initvalue = 0;

    int vmglobal[3] = {-1, -1, -1};        // server, client, menu program
    int vmglobalstring[3] = {};
    cvar_t *next = nullptr;
    cvar_t *nexthash = nullptr;
};
