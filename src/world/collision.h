// collision.h - traces and the trace cache.
#pragma once

struct prvm_edict_t;
struct texture_t;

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
