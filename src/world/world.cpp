// world.cpp - collision worlds: the area grid of each world; the rigid-body
// simulation of a world is the bridge's (world_physics).
#include "world/world.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "server/sv_main.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"

void World_Init()
{
    Collision_Init();
    World_Physics_Init();
}

// A node linked to itself is an empty list. Lists are circular around their head, so inserting and
// removing never have to check for null neighbours.
void World_ClearLink(areagrid_link_t *l)
{
    l->entitynumber = 0;
    l->prev = l->next = l;
}

// Leaves the removed link's own pointers stale. World_UnlinkEdict nulls them afterwards, since a
// null prev is what marks a link as unused.
void World_RemoveLink(areagrid_link_t *l)
{
    l->next->prev = l->prev;
    l->prev->next = l->next;
}

// The link's own pointers are set first, because after->next still has to be read before it is
// overwritten. Passing a head's prev as after appends to the end of that list.
void World_InsertLinkAfter(areagrid_link_t *l, areagrid_link_t *after, int entitynumber)
{
    l->entitynumber = entitynumber;
    l->next = after->next;
    l->prev = after;
    l->next->prev = l;
    l->prev->next = l;
}

// Relies on the block behind priv being laid out as a prvm_edict_animprivate_t.
static prvm_edict_animprivate_t *World_EdictPrivate(prvm_edict_t *ent)
{
    return reinterpret_cast<prvm_edict_animprivate_t *>(ent->priv);
}

// The cell column or row of a coordinate, clamped to -1..AREA_GRID before the
// conversion so that a huge or infinite box stays defined; a NaN gives ifnan.
static int World_GridCell(float coord, float bias, float scale, int ifnan)
{
    // Floor, not truncation, keeps coordinates just below the grid out of cell 0: with bias 1024
    // and scale 1/64, -1000 gives 0.375 and cell 0, while -1030 gives about -0.09 and cell -1.
    const float cell = std::floor((coord + bias) * scale);
    if (std::isnan(cell))
        return ifnan;
    if (cell < -1)
        return -1;
    if (cell > AREA_GRID)
        return AREA_GRID;
    return int(cell);
}

// Resets the list heads but not the links held by entities, so entities still linked in this world
// must be unlinked first, while prog still points at their program.
void World_SetSize(world_t *world, const char *name, const float *mins, const float *maxs, prvm_prog_t *prog)
{
    std::snprintf(world->name, sizeof(world->name), "%s", name);
    for (int i = 0; i < 3; i++) {
        world->mins[i] = mins[i];
        world->maxs[i] = maxs[i];
    }
    world->prog = prog;
    // Not restarted for a world already in use, so marks left in entities by earlier queries do
    // not match a coming one.
    if (world->areagrid_marknumber <= 0)
        world->areagrid_marknumber = 1;
    const float mingrid = sv_areagrid_mingridsize.value * AREA_GRID;
    for (int i = 0; i < 3; i++) {
        // A small world gets a grid enlarged evenly about its centre: bounds 0..100 with a minimum
        // of 300 become -100..200.
        world->areagrid_size[i] = std::fmax(maxs[i] - mins[i], mingrid);
        world->areagrid_mins[i] = (mins[i] + maxs[i] - world->areagrid_size[i]) / 2;
        world->areagrid_maxs[i] = (mins[i] + maxs[i] + world->areagrid_size[i]) / 2;
        world->areagrid_bias[i] = -world->areagrid_mins[i];
        // Cells per unit, so finding a cell takes an add and a multiply. The z values are computed
        // too, but cells are chosen by x and y only.
        world->areagrid_scale[i] = float(AREA_GRID) / world->areagrid_size[i];
    }
    World_ClearLink(&world->areagrid_outside);
    for (areagrid_link_t &cell : world->areagrid_cells)
        World_ClearLink(&cell);
    if (developer_extra.integer)
        Con_Printf("areagrid settings: divisions %ix%ix1 : box %f %f %f : %f %f %f size %f %f %f grid %f %f %f "
                   "(mingrid %f)\n",
                   AREA_GRID, AREA_GRID, world->areagrid_mins[0], world->areagrid_mins[1], world->areagrid_mins[2],
                   world->areagrid_maxs[0], world->areagrid_maxs[1], world->areagrid_maxs[2],
                   world->areagrid_size[0], world->areagrid_size[1], world->areagrid_size[2],
                   1.0f / world->areagrid_scale[0], 1.0f / world->areagrid_scale[1],
                   1.0f / world->areagrid_scale[2], sv_areagrid_mingridsize.value);
}

// Clears whichever links are in use and skips the rest, so calling it on an entity that is not
// linked does nothing.
void World_UnlinkEdict(prvm_edict_t *ent)
{
    for (areagrid_link_t &link : World_EdictPrivate(ent)->areagrid) {
        if (!link.prev)
            continue;
        World_RemoveLink(&link);
        link.prev = link.next = nullptr;
    }
}

void World_LinkEdict_AreaGrid(world_t *world, prvm_edict_t *ent, const float *absmin, const float *absmax)
{
    prvm_prog_t *prog = world->prog;
    prvm_edict_animprivate_t *priv = World_EdictPrivate(ent);
    // Testing the first link is enough, because both ways of linking below fill slot 0 first.
    if (priv->areagrid[0].prev)
        World_UnlinkEdict(ent);
    // The world entity and free entities are never listed. The check comes after the unlinking, so
    // an entity freed since its last link also leaves the grid.
    if (ent == prog->edicts || priv->head.free)
        return;
    // Queries test against this stored box; the cells only narrow down the candidates.
    for (int i = 0; i < 3; i++) {
        priv->absmin[i] = absmin[i];
        priv->absmax[i] = absmax[i];
    }
    const int number = PRVM_NUM_FOR_EDICT(prog, ent);
    // Lists store entity numbers, not pointers, so the number must lead back to this very entity.
    if (number <= 0 || number >= prog->entity_capacity || ent != prog->edicts + number) {
        Con_Printf("World_LinkEdict_AreaGrid: invalid edict %p (edicts is %p, edict compared to prog->edicts is "
                   "%i)\n",
                   static_cast<void *>(ent), static_cast<void *>(prog->edicts), number);
        return;
    }
    // A NaN gives a range past the grid, so the entity goes to the outside list.
    const int lowx = World_GridCell(absmin[0], world->areagrid_bias[0], world->areagrid_scale[0], -1);
    const int lowy = World_GridCell(absmin[1], world->areagrid_bias[1], world->areagrid_scale[1], -1);
    const int highx = World_GridCell(absmax[0], world->areagrid_bias[0], world->areagrid_scale[0], AREA_GRID);
    const int highy = World_GridCell(absmax[1], world->areagrid_bias[1], world->areagrid_scale[1], AREA_GRID);
    // Cell lists take only boxes wholly inside the grid that need no more than AREAGRID_LINKS
    // cells; a box over 3 by 2 cells takes 6 links. Others go to the outside list, which every
    // query walks, so they are still found.
    if (lowx < 0 || lowy < 0 || highx >= AREA_GRID || highy >= AREA_GRID ||
        (highx - lowx + 1) * (highy - lowy + 1) > AREAGRID_LINKS) {
        World_InsertLinkAfter(&priv->areagrid[0], world->areagrid_outside.prev, number);
        return;
    }
    areagrid_link_t *link = priv->areagrid;
    for (int y = lowy; y <= highy; y++) {
        for (int x = lowx; x <= highx; x++) {
            areagrid_link_t *cell = &world->areagrid_cells[y * AREA_GRID + x];
            World_InsertLinkAfter(link++, cell->prev, number);
        }
    }
}

// Unlinks the entity of every link in the list, front first, until it is empty.
static void World_UnlinkList(prvm_prog_t *prog, areagrid_link_t *head)
{
    // Reads the head again on each pass, because unlinking an entity removes all its links and
    // could invalidate a saved next pointer.
    while (head->next != head)
        World_UnlinkEdict(PRVM_EDICT_NUM(prog, head->next->entitynumber));
}

// Without a program the entity numbers in the lists cannot be turned into entities.
void World_UnlinkAll(world_t *world)
{
    if (!world->prog)
        return;
    World_UnlinkList(world->prog, &world->areagrid_outside);
    for (areagrid_link_t &cell : world->areagrid_cells)
        World_UnlinkList(world->prog, &cell);
}

namespace {

// State shared by the list walks of one query. count includes matches that did not fit, so it can
// exceed maxlist.
struct world_boxquery_t {
    const float *mins, *maxs;
    int maxlist;
    prvm_edict_t **list;
    int count = 0;
};

} // namespace

// Examines the entities of one list once per query and reports those whose
// linked box touches the request box, bounds included.
static void World_QueryList(world_t *world, const areagrid_link_t *head, world_boxquery_t &query)
{
    prvm_prog_t *prog = world->prog;
    for (const areagrid_link_t *l = head->next; l != head; l = l->next) {
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, l->entitynumber);
        prvm_edict_animprivate_t *priv = World_EdictPrivate(ent);
        // An entity can be linked in several cells; its mark shows that this query has already
        // looked at it, so it is not reported twice.
        if (priv->areagrid_marknumber == world->areagrid_marknumber)
            continue;
        priv->areagrid_marknumber = world->areagrid_marknumber;
        world->stats_entities++;
        if (priv->head.free)
            continue;
        bool touches = true;
        for (int i = 0; i < 3; i++)
            touches = touches && query.mins[i] <= priv->absmax[i] && priv->absmin[i] <= query.maxs[i];
        if (!touches)
            continue;
        if (query.count < query.maxlist)
            query.list[query.count] = ent;
        query.count++;
    }
}

// Returns the number of matches, of which at most maxlist are written, so a caller must limit its
// loop over the list to maxlist.
int World_EntitiesInBox(world_t *world, const float *requestmins, const float *requestmaxs, int maxlist,
                        prvm_edict_t **list)
{
    world->stats_calls++;
    // A new number makes every older mark stale at once, without visiting the entities.
    world->areagrid_marknumber++;
    // A NaN gives an empty cell range, so only the outside list is walked.
    const int lowx = World_GridCell(requestmins[0], world->areagrid_bias[0], world->areagrid_scale[0], AREA_GRID);
    const int lowy = World_GridCell(requestmins[1], world->areagrid_bias[1], world->areagrid_scale[1], AREA_GRID);
    const int highx = World_GridCell(requestmaxs[0], world->areagrid_bias[0], world->areagrid_scale[0], -1);
    const int highy = World_GridCell(requestmaxs[1], world->areagrid_bias[1], world->areagrid_scale[1], -1);
    world_boxquery_t query{requestmins, requestmaxs, maxlist, list};
    World_QueryList(world, &world->areagrid_outside, query);
    // Limits the range to real cells. A request entirely below the grid has a high cell of -1 and
    // one entirely above has a low cell of AREA_GRID, so neither visits a cell.
    for (int y = lowy < 0 ? 0 : lowy; y <= (highy < AREA_GRID ? highy : AREA_GRID - 1); y++)
        for (int x = lowx < 0 ? 0 : lowx; x <= (highx < AREA_GRID ? highx : AREA_GRID - 1); x++)
            World_QueryList(world, &world->areagrid_cells[y * AREA_GRID + x], query);
    return query.count;
}

void World_PrintAreaStats(world_t *world, const char *worldname)
{
    Con_Printf("%s areagrid check stats: %d calls %d nodes (%f per call) %d entities (%f per call)\n", worldname,
               world->stats_calls, world->stats_nodes, double(world->stats_nodes) / world->stats_calls,
               world->stats_entities, double(world->stats_entities) / world->stats_calls);
    // Starting over here makes each printout cover only the time since the previous one.
    world->stats_calls = 0;
    world->stats_nodes = 0;
    world->stats_entities = 0;
}
