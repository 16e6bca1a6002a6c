// luajit_peer.h - LuaJIT 2.1's interpreter, JIT off, as a benchmark peer. It
// exports the same C names as the Lua 5.4 the benchmarks link, so it is
// opened at run time with its names kept local to it.
#pragma once

struct luajit_peer_t;

// Opens LuaJIT, turns its JIT off, sets the global `cheap` (x + 1) and runs
// chunk; null, with a message on standard error, when any of that fails.
luajit_peer_t *LuaJITPeer_Open(const char *chunk);
// Calls the chunk's global `run` with (n, a table whose `health` is 0, kept
// across calls) and returns its number result.
double LuaJITPeer_Run(luajit_peer_t *peer, int n);
void LuaJITPeer_Close(luajit_peer_t *peer);
