// r_worldvis.h - which leaves and surfaces of the world a view sees (the PVS,
// a flow through the map's portals, or a PVS the caller built, then frustum
// culling), and a debug drawing of the portals of the visible leaves.
#pragma once

struct cvar_t;
struct rt_light_t;

constexpr int R_WORLDVIS_MAXSTACK = 8192;  // leaves waiting in the portal flow
constexpr int R_WORLDPORTAL_MAXPOINTS = 258;   // the shared fan tables' polygon limit

extern cvar_t r_lockpvs;
extern cvar_t r_lockvisibility;
extern cvar_t r_useportalculling;
extern cvar_t r_usesurfaceculling;

// Computes the view cache's PVS bytes, leaf and surface marks and no-PVS flag
// for the current view; forceall (the view's clip plane) skips the PVS.
void R_WorldVisibility_Mark(int forceall);
// Queues one transparent draw per portal of each visible world leaf.
void R_DrawWorldPortals();
// The queue's callback: the portal (as the entity) drawn as a tinted fan,
// its colour from the leaf number in surfaces[0].
void R_DrawWorldPortal_Callback(const void *portal, const rt_light_t *light, int count, const int *surfaces);
