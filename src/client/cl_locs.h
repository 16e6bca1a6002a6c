// cl_locs.h - named locations of the map: points and boxes from the map's
// location file and the location commands, which chat text names.
#pragma once
#include <cstddef>

constexpr std::size_t CL_LOCNAME_MAX = 16383;   // characters of a location's name

struct cvar_t;
extern cvar_t locs_show;                   // the renderer marks every location and the nearest

// One location, allocated in cls.level_pool with its name right after it.
struct cl_locnode_t {
    cl_locnode_t *next = nullptr;
    char *name = nullptr;
    float mins[3] = {};                    // equal to maxs for a point
    float maxs[3] = {};
};

// The location nearest to position (the first closer than 1 unit wins), or
// null when there are none.
cl_locnode_t *CL_Locs_FindNearest(const float position[3]);
// The nearest location's name, or "LOC=x:y:z" without locations; cut to size.
void CL_Locs_FindLocationName(char *buffer, std::size_t size, const float position[3]);
// Unlinks and frees one location; a node not in the list is said and kept.
void CL_Locs_FreeNode(cl_locnode_t *node);
// Appends the entries of a location file's text (size bytes, not necessarily
// terminated); lines that are neither a point nor a box are passed over.
void CL_Locs_ParseText(const char *text, std::size_t size);

void CL_Locs_Add_f();
void CL_Locs_RemoveNearest_f();
void CL_Locs_Clear_f();
void CL_Locs_Reload_f();
void CL_Locs_Save_f();
