// model_jbsp.h - the loader of "JBSP" map files: it sends each version to the
// loader of its format.
#pragma once

struct model_t;

// Reads the version at byte 4 and hands the whole file to its loader; a file
// too short to hold it, or an unknown version, ends the load.
void Mod_JBSP_Load(model_t *mod, void *buffer, void *bufferend);
