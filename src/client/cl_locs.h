// cl_locs.h - named locations of the map. No location file is read yet:
// the commands do nothing.
#pragma once

void CL_Locs_Add_f();
void CL_Locs_RemoveNearest_f();
void CL_Locs_Clear_f();
void CL_Locs_Reload_f();
void CL_Locs_Save_f();
