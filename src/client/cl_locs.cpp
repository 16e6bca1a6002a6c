// cl_locs.cpp - named locations of the map.
#include "client/cl_locs.h"

void CL_Locs_Add_f()
{
}

void CL_Locs_RemoveNearest_f()
{
}

void CL_Locs_Clear_f()
{
}

void CL_Locs_Reload_f()
{
}

void CL_Locs_Save_f()
{
}
