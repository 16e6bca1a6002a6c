// model_skin.h - skin files: per mesh, the material to use instead of the
// model's own, one file per skin number.
#pragma once

struct skinfileitem_t {
    skinfileitem_t *next = nullptr;        // the item of the previous statement
    char name[128] = {};                   // mesh name as written
    char replacement[128] = {};            // material name as written
};

struct skinfile_t {
    skinfile_t *next = nullptr;            // the file of the next skin number
    skinfileitem_t *items = nullptr;       // newest first
};

// Reads loadmodel's skin files NAME_0.skin, NAME_1.skin ... up to the first
// missing one (at most 256) into its pool and sets its skin count; none, and
// the count untouched, without file 0.
skinfile_t *Mod_LoadSkinFiles();
void Mod_FreeSkinFiles(skinfile_t *skinfile);
// Adds the statements of the text of skin file number skin to skinfile, in
// loadmodel's pool; bad lines are reported and skipped.
void Mod_SkinFile_Parse(skinfile_t *skinfile, const char *text, int skin);
