// demo_gamedir.cpp - writes the game directory that make run plays: a small
// generated map, maps/start.bsp (the level a dedicated server starts on), and
// a server game program whose player start takes its box, whose frames count
// themselves and which puts a joining player at the player start. Built from
// the same map writer and program assembler as the tests.
//
//     demo_gamedir <game directory>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "fixtures/progs_assembler.h"
#include "fixtures/z1map_fixture.h"

namespace {

// Slots of the server's builtin table the program calls.
constexpr int BI_SETORIGIN = 2;
constexpr int BI_SETSIZE = 4;
constexpr int BI_FIND = 18;

constexpr float DEMO_MOVETYPE_WALK = 3;
constexpr float DEMO_SOLID_SLIDEBOX = 3;
constexpr float DEMO_PLAYER_HEALTH = 100;

// The functions a client's connect, sign-on and frames call that have
// nothing to do in this level.
constexpr const char *demo_empty_functions[] = {
    "SetNewParms", "SetChangeParms", "ClientConnect", "ClientDisconnect",
    "ClientKill",  "PlayerPreThink", "PlayerPostThink",
};

void Demo_StoreField(std::vector<progs_asm_statement_t> &code, const char *field, progs_operand_t value)
{
    code.push_back({OP_ADDRESS, "self", field, "at"});
    code.push_back({OP_STOREP_F, std::move(value), "at"});
}

// The player stands at the info_player_start with a player's box, walks and
// collides as a player does.
std::vector<progs_asm_statement_t> Demo_PutClientInServerCode(progs_assembler_t &p)
{
    std::vector<progs_asm_statement_t> code = {
        {OP_STORE_ENT, "world", OFS_PARM0},
        {OP_STORE_F, "classname", OFS_PARM0 + 3},
        {OP_STORE_S, "s_player_start", OFS_PARM0 + 6},
        {OP_CALL3, "find"},
        {OP_STORE_ENT, OFS_RETURN, "spot"},
        {OP_FIELD_V, "spot", "origin", "place"},
        {OP_STORE_ENT, "self", OFS_PARM0},
        {OP_STORE_V, "place", OFS_PARM0 + 3},
        {OP_CALL2, "setorigin"},
        {OP_STORE_ENT, "self", OFS_PARM0},
        {OP_STORE_V, "player_mins", OFS_PARM0 + 3},
        {OP_STORE_V, "player_maxs", OFS_PARM0 + 6},
        {OP_CALL3, "setsize"},
    };
    Demo_StoreField(code, "movetype", p.constant(DEMO_MOVETYPE_WALK));
    Demo_StoreField(code, "solid", p.constant(DEMO_SOLID_SLIDEBOX));
    Demo_StoreField(code, "health", p.constant(DEMO_PLAYER_HEALTH));
    code.push_back({OP_DONE});
    return code;
}

progs_file_t Demo_Program()
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.global("world", ev_entity);
    p.global("frames", ev_float);
    p.field("origin", ev_vector);
    p.field("classname", ev_string);
    p.field("movetype", ev_float);
    p.field("solid", ev_float);
    p.field("health", ev_float);
    p.builtin("setorigin", BI_SETORIGIN, 2);
    p.builtin("setsize", BI_SETSIZE, 3);
    p.builtin("find", BI_FIND, 3);
    p.global_string("s_player_start", "info_player_start");
    p.global_vector("player_mins", -16, -16, -24);
    p.global_vector("player_maxs", 16, 16, 32);
    p.function("worldspawn", {}, {}, {{OP_DONE}});
    // The player start keeps its place and takes a player's box.
    p.function("info_player_start", {}, {{"at", ev_vector}},
               {
                   {OP_FIELD_V, "self", "origin", "at"},
                   {OP_STORE_ENT, "self", OFS_PARM0},
                   {OP_STORE_V, "at", OFS_PARM0 + 3},
                   {OP_CALL2, "setorigin"},
                   {OP_STORE_ENT, "self", OFS_PARM0},
                   {OP_STORE_V, "player_mins", OFS_PARM0 + 3},
                   {OP_STORE_V, "player_maxs", OFS_PARM0 + 6},
                   {OP_CALL3, "setsize"},
                   {OP_DONE},
               });
    p.function("StartFrame", {}, {}, {{OP_ADD_F, "frames", p.constant(1), "frames"}, {OP_DONE}});
    for (const char *name : demo_empty_functions)
        p.function(name, {}, {}, {{OP_DONE}});
    p.function("PutClientInServer", {}, {{"spot", ev_entity}, {"place", ev_vector}, {"at", ev_pointer}},
               Demo_PutClientInServerCode(p));
    return p.build();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_gamedir <game directory>\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        Z1Map_WriteTree(dir.parent_path().string(), dir.filename().string(), "start",
                        Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29));
        Demo_Program().write((dir / "progs.dat").string());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "demo_gamedir: %s\n", error.what());
        return 1;
    }
    return 0;
}
