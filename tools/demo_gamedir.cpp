// demo_gamedir.cpp - writes the game directory that make run plays: a small
// generated map, maps/start.bsp (the level a dedicated server starts on), and
// a server game program whose player start takes its box and whose frames
// count themselves. Built from the same map writer and program assembler as
// the tests.
//
//     demo_gamedir <game directory>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "fixtures/progs_assembler.h"
#include "fixtures/z1map_fixture.h"

namespace {

// Slots of the server's builtin table the program calls.
constexpr int BI_SETORIGIN = 2;
constexpr int BI_SETSIZE = 4;

progs_file_t Demo_Program()
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.global("frames", ev_float);
    p.field("origin", ev_vector);
    p.builtin("setorigin", BI_SETORIGIN, 2);
    p.builtin("setsize", BI_SETSIZE, 3);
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
