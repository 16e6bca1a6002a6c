// world.h - collision worlds (the server's and the client's): the area grid
// that finds the entities near a box, and the rigid-body simulation.
#pragma once
#include "world/world_physics.h"

struct prvm_edict_t;
struct prvm_prog_t;

constexpr int AREA_GRID = 128;                     // cells on the x and y axes
constexpr int AREA_GRIDNODES = AREA_GRID * AREA_GRID;
constexpr int AREAGRID_LINKS = 16;                 // cells one entity may occupy

// A node of a circular doubly linked list; a head carries entity number 0.
struct areagrid_link_t {
    int entitynumber = 0;
    areagrid_link_t *prev = nullptr;               // both none: not in a list
    areagrid_link_t *next = nullptr;
};

struct world_t {
    char name[128] = {};
    float mins[3] = {};
    float maxs[3] = {};
    prvm_prog_t *prog = nullptr;
    int stats_calls = 0;                           // box queries since the last print
    int stats_nodes = 0;                           // printed and reset; no query counts into it
    int stats_entities = 0;                        // entities examined since the last print
    areagrid_link_t areagrid_cells[AREA_GRIDNODES];    // cell (x, y) is entry y * AREA_GRID + x
    areagrid_link_t areagrid_outside;
    float areagrid_bias[3] = {};                   // minus the grid's lower corner
    float areagrid_scale[3] = {};                  // cells per unit
    float areagrid_mins[3] = {};
    float areagrid_maxs[3] = {};
    float areagrid_size[3] = {};
    int areagrid_marknumber = 0;                   // number of the current box query
    world_physics_t physics;
};

// Initialises the collision code and the rigid-body bridge.
void World_Init();

// Names the world, sizes its grid around mins..maxs and empties every list;
// no entity may be linked into it.
void World_SetSize(world_t *world, const char *name, const float *mins, const float *maxs, prvm_prog_t *prog);
// Relinks an entity of the world's VM with a new box.
void World_LinkEdict_AreaGrid(world_t *world, prvm_edict_t *ent, const float *absmin, const float *absmax);
void World_UnlinkEdict(prvm_edict_t *ent);
void World_UnlinkAll(world_t *world);
// Lists the entities whose linked boxes touch requestmins..requestmaxs; returns
// how many there are, of which the first maxlist are stored.
int World_EntitiesInBox(world_t *world, const float *requestmins, const float *requestmaxs, int maxlist,
                        prvm_edict_t **list);
// Prints the query statistics under worldname and resets them.
void World_PrintAreaStats(world_t *world, const char *worldname);

void World_ClearLink(areagrid_link_t *l);
void World_RemoveLink(areagrid_link_t *l);
void World_InsertLinkAfter(areagrid_link_t *l, areagrid_link_t *after, int entitynumber);
