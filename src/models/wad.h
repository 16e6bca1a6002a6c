// wad.h - texture WADs: the services the file system calls.
#pragma once

// Frees the loaded texture WADs, so they are found again through a new search path.
void W_UnloadAll();
