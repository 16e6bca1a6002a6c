// luajit_peer.cpp - LuaJIT's interpreter behind dlopen: its header gives the
// types, each call goes through a pointer looked up by name.
#include "luajit_peer.h"

#include <dlfcn.h>

#include <cstdio>

#include <luajit-2.1/lua.hpp>

namespace {

// The library's functions the peer calls.
struct luajit_api_t {
    // decltype takes each pointer type from the header without using the function, so nothing here
    // has to be resolved at link time. The header must be LuaJIT's: in Lua 5.4, lua_pcall and
    // lua_tonumber are macros, not functions.
    decltype(&luaL_newstate) newstate;
    decltype(&luaL_openlibs) openlibs;
    decltype(&luaJIT_setmode) setmode;
    decltype(&luaL_loadstring) loadstring;
    decltype(&lua_pcall) pcall;
    decltype(&lua_pushcclosure) pushcclosure;
    decltype(&lua_setfield) setfield;
    decltype(&lua_getfield) getfield;
    decltype(&lua_createtable) createtable;
    decltype(&lua_pushnumber) pushnumber;
    decltype(&lua_pushinteger) pushinteger;
    decltype(&luaL_checknumber) checknumber;
    decltype(&lua_tonumber) tonumber;
    decltype(&lua_tolstring) tolstring;
    decltype(&luaL_ref) ref;
    decltype(&lua_rawgeti) rawgeti;
    decltype(&lua_settop) settop;
    decltype(&lua_close) close;
};

} // namespace

struct luajit_peer_t {
    // Null until dlopen succeeds, as L is until a state exists; LuaJITPeer_Close goes by both to
    // see how far opening got.
    void *library = nullptr;
    luajit_api_t api = {};
    lua_State *L = nullptr;
    int entity = 0;                        // registry reference of the table run() is given
};

namespace {

// The only instance. LuaJITPeer_Cheap is called from Lua with nothing but the state, so it finds
// the function pointers here.
constinit luajit_peer_t luajit_peer = {};

// Deduces the pointer type from out, so the cast fits the field it fills. A missing name leaves
// out null and is reported.
template <typename function_t>
bool LuaJITPeer_Find(void *library, const char *name, function_t &out)
{
    out = reinterpret_cast<function_t>(dlsym(library, name));
    if (!out)
        std::fprintf(stderr, "LuaJIT peer: %s is missing\n", name);
    return out != nullptr;
}

// The chain stops at the first missing name, so one message is printed and the later pointers stay
// unset.
bool LuaJITPeer_FindAll(void *library, luajit_api_t &api)
{
    return LuaJITPeer_Find(library, "luaL_newstate", api.newstate) &&
           LuaJITPeer_Find(library, "luaL_openlibs", api.openlibs) &&
           LuaJITPeer_Find(library, "luaJIT_setmode", api.setmode) &&
           LuaJITPeer_Find(library, "luaL_loadstring", api.loadstring) &&
           LuaJITPeer_Find(library, "lua_pcall", api.pcall) &&
           LuaJITPeer_Find(library, "lua_pushcclosure", api.pushcclosure) &&
           LuaJITPeer_Find(library, "lua_setfield", api.setfield) &&
           LuaJITPeer_Find(library, "lua_getfield", api.getfield) &&
           LuaJITPeer_Find(library, "lua_createtable", api.createtable) &&
           LuaJITPeer_Find(library, "lua_pushnumber", api.pushnumber) &&
           LuaJITPeer_Find(library, "lua_pushinteger", api.pushinteger) &&
           LuaJITPeer_Find(library, "luaL_checknumber", api.checknumber) &&
           LuaJITPeer_Find(library, "lua_tonumber", api.tonumber) &&
           LuaJITPeer_Find(library, "lua_tolstring", api.tolstring) &&
           LuaJITPeer_Find(library, "luaL_ref", api.ref) &&
           LuaJITPeer_Find(library, "lua_rawgeti", api.rawgeti) &&
           LuaJITPeer_Find(library, "lua_settop", api.settop) &&
           LuaJITPeer_Find(library, "lua_close", api.close);
}

// The function behind the global `cheap`: cheap(41) returns 42. A non-numeric argument makes
// checknumber raise a Lua error, which leaves this function without returning.
int LuaJITPeer_Cheap(lua_State *L)
{
    const luajit_api_t &api = luajit_peer.api;
    api.pushnumber(L, api.checknumber(L, 1) + 1);
    // Tells Lua how many values on the stack are results.
    return 1;
}

// Reports the error on top of the stack; false.
bool LuaJITPeer_Failed(luajit_peer_t &peer)
{
    std::fprintf(stderr, "LuaJIT peer: %s\n", peer.api.tolstring(peer.L, -1, nullptr));
    return false;
}

// Needs every pointer in peer.api. On failure the state stays in peer.L, and LuaJITPeer_Open
// closes it.
bool LuaJITPeer_Start(luajit_peer_t &peer, const char *chunk)
{
    const luajit_api_t &api = peer.api;
    lua_State *L = peer.L = api.newstate();
    if (!L)
        return false;
    api.openlibs(L);
    // Index 0 addresses the whole engine. Done before the chunk is loaded, so that none of it gets
    // compiled; a result of 0 means failure.
    if (!api.setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF))
        return LuaJITPeer_Failed(peer);
    // Registered before the chunk runs, so its top-level code can already use the name.
    api.pushcclosure(L, LuaJITPeer_Cheap, 0);
    api.setfield(L, LUA_GLOBALSINDEX, "cheap");
    // Loading pushes the compiled chunk and pcall takes it off again with no results. If either
    // fails, the message is on top of the stack, where LuaJITPeer_Failed reads it.
    if (api.loadstring(L, chunk) != 0 || api.pcall(L, 0, 0, 0) != 0)
        return LuaJITPeer_Failed(peer);
    // Space for one named field. With the value pushed, the table is at -2; ref then pops the
    // table and keeps it in the registry, which saves it from collection and leaves the stack as
    // it was.
    api.createtable(L, 0, 1);
    api.pushnumber(L, 0);
    api.setfield(L, -2, "health");
    peer.entity = api.ref(L, LUA_REGISTRYINDEX);
    return true;
}

} // namespace

// Hands out the one static peer, so it has to be closed before it is opened again.
luajit_peer_t *LuaJITPeer_Open(const char *chunk)
{
    luajit_peer_t &peer = luajit_peer;
    // DEEPBIND: its calls into itself must not bind to Lua 5.4's same names.
    peer.library = dlopen("libluajit-5.1.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!peer.library) {
        std::fprintf(stderr, "LuaJIT peer: %s\n", dlerror());
        return nullptr;
    }
    // The state is created only after all names are found, so a non-null L implies that api.close
    // is valid when the peer is closed half open.
    if (!LuaJITPeer_FindAll(peer.library, peer.api) || !LuaJITPeer_Start(peer, chunk)) {
        LuaJITPeer_Close(&peer);
        return nullptr;
    }
    return &peer;
}

double LuaJITPeer_Run(luajit_peer_t *peer, int n)
{
    const luajit_api_t &api = peer->api;
    lua_State *L = peer->L;
    api.getfield(L, LUA_GLOBALSINDEX, "run");
    api.pushinteger(L, n);
    api.rawgeti(L, LUA_REGISTRYINDEX, peer->entity);
    // pcall removes the function and both arguments and leaves one value, the result or the error
    // message. settop(-2) drops that value on either path, so repeated calls do not grow the
    // stack.
    if (api.pcall(L, 2, 1, 0) != 0) {
        LuaJITPeer_Failed(*peer);
        api.settop(L, -2);
        // A failed call returns 0 as well, so only the message on standard error tells it from a
        // true 0.
        return 0;
    }
    // Read before the pop; a result that is not a number converts to 0.
    const double result = api.tonumber(L, -1);
    api.settop(L, -2);
    return result;
}

void LuaJITPeer_Close(luajit_peer_t *peer)
{
    // The state goes first, since closing it runs code inside the library. The reset at the end
    // lets the peer be opened again and makes a second close do nothing.
    if (peer->L)
        peer->api.close(peer->L);
    if (peer->library)
        dlclose(peer->library);
    *peer = {};
}
