// console_display.h - showing the console text: the drop-down console, the
// notify and chat areas, the chat input line; the console's own commands.
#pragma once
#include "core/console.h"

struct draw_font_t;

// What the word wrapper hands to the console's callbacks for one area.
struct con_text_info_t {
    const draw_font_t *font = nullptr;
    float alignment = 0;                   // 0 left to 1 right
    float fontsize = 0;
    float x = 0;
    float y = 0;                           // of the next row
    float width = 0;
    float ymin = 0;                        // rows outside ymin..ymax are counted, not drawn
    float ymax = 0;
    const char *continuationString = "";   // drawn before every wrapped row after the first
    int colorindex = -1;                   // carried from row to row; -1 none
};

extern int con_vislines;                   // height of the console drawn this frame

// Registers the console's commands (called by Con_Init).
void Con_InitDisplayCommands();

void Con_CheckResize();
void Con_ClearNotify();
void Con_DrawConsole(int lines);
void Con_DrawNotify();

// The word wrapper's callbacks.
float Con_WordWidthFunc(void *passthrough, const char *w, int *length, float maxWidth);
int Con_CountLineFunc(void *passthrough, const char *line, int length, float width, bool isContinuation);
int Con_DisplayLineFunc(void *passthrough, const char *line, int length, float width, bool isContinuation);

void Con_ToggleConsole();
void Con_MessageMode_f();
void Con_MessageMode2_f();
void Con_CommandMode_f();
void Con_Clear_f();
void Con_Maps_f();
void Con_ConDump_f();
