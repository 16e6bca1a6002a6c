// collision.h - traces and the trace cache.
#pragma once

struct prvm_edict_t;
struct texture_t;

// What a point, brush, triangle, texture or entity box is made of.
constexpr int SUPERCONTENTS_SOLID = 0x1;
constexpr int SUPERCONTENTS_WATER = 0x2;
constexpr int SUPERCONTENTS_SLIME = 0x4;
constexpr int SUPERCONTENTS_LAVA = 0x8;
constexpr int SUPERCONTENTS_SKY = 0x10;
constexpr int SUPERCONTENTS_BODY = 0x20;             // box of a solid entity that is not a corpse
constexpr int SUPERCONTENTS_CORPSE = 0x40;
constexpr int SUPERCONTENTS_NODROP = 0x80;
constexpr int SUPERCONTENTS_PLAYERCLIP = 0x100;
constexpr int SUPERCONTENTS_MONSTERCLIP = 0x200;
constexpr int SUPERCONTENTS_DONOTENTER = 0x400;
constexpr int SUPERCONTENTS_BOTCLIP = 0x800;
constexpr int SUPERCONTENTS_OPAQUE = 0x1000;         // blocks sight
constexpr int SUPERCONTENTS_LIQUIDSMASK = SUPERCONTENTS_WATER | SUPERCONTENTS_SLIME | SUPERCONTENTS_LAVA;

// The result of a trace: what the script VMs copy into their trace globals.
struct trace_t {
    int allsolid = 0;                      // the whole move lay in solid
    int startsolid = 0;                    // the start point lay in solid
    int inopen = 0;                        // some of the move lay in empty space
    int inwater = 0;                       // some of the move lay in liquid
    double fraction = 0;                   // part of the move made before the hit
    double endpos[3] = {};
    float plane_normal[3] = {};            // the plane that was hit
    float plane_dist = 0;
    prvm_edict_t *ent = nullptr;           // the entity hit, or none
    int startsupercontents = 0;
    int hitsupercontents = 0;
    int hitq3surfaceflags = 0;
    const texture_t *hittexture = nullptr; // the surface hit, or none
};

// Ages the trace cache once per client frame; today there is no cache.
void Collision_Cache_NewFrame();
