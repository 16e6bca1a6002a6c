// console.h - the console print path.
#pragma once

void Con_Print(const char *text);
[[gnu::format(printf, 1, 2)]] void Con_Printf(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void Con_DevPrintf(const char *fmt, ...);
