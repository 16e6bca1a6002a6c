// r_editlights.h - the in-game light editor: the cursor and selection, the
// overlay, the light sprites and the r_editlights_ commands.
#pragma once

struct rt_light_t;
struct world_light_t;

extern int r_editlights_lockcursor;        // the selection does not follow the view
extern float r_editlights_cursorlocation[3];

// Places the cursor where the view looks and selects the world light nearest
// the line of sight; once per rendered view.
void R_EditLights_UpdateCursor();
// Mirrors the selected light into the r_editlights_current_ variables and
// draws the overlay.
void R_EditLights_DrawHUD();

// A light sprite's colour and picture name.
void R_EditLights_LightSpriteLook(const world_light_t *light, float color[3], const char **picture);
// The camera-facing square of half-size 8 every editor sprite is drawn as.
void R_EditLights_SpriteSquare(const float origin[3], float vertex3f[12]);
// Transparent-queue callbacks: a world light's sprite, and the cursor's.
void R_EditLights_DrawLightSprite(const void *entity, const rt_light_t *light, int count, const int *surfaces);
void R_EditLights_DrawCursorSprite(const void *entity, const rt_light_t *light, int count, const int *surfaces);

// The console commands.
void R_EditLights_Help_f();
void R_EditLights_Clear_f();
void R_EditLights_Save_f();
void R_EditLights_Spawn_f();
void R_EditLights_Edit_f();
void R_EditLights_EditAll_f();
void R_EditLights_Remove_f();
void R_EditLights_ToggleShadow_f();
void R_EditLights_ToggleCorona_f();
void R_EditLights_ImportLightEntitiesFromMap_f();
void R_EditLights_ImportLightsFile_f();
void R_EditLights_CopyInfo_f();
void R_EditLights_PasteInfo_f();
void R_EditLights_Lock_f();
// Forgets the lock, the cursor and the copied properties.
void R_EditLights_ResetState();
