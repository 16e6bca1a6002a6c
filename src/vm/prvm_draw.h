// prvm_draw.h - the 2D builtins of the client and menu programs: cached
// pictures, pictures, fills, lines and text drawn into the virtual screen,
// text measuring, the clip area and font slots.
#pragma once

struct prvm_prog_t;

// Pictures.
void VM_iscachedpic(prvm_prog_t *prog);
void VM_precache_pic(prvm_prog_t *prog);
void VM_freepic(prvm_prog_t *prog);
void VM_getimagesize(prvm_prog_t *prog);
// Drawing: 1 when drawn, or -1 a null character, -2 a bad draw flag, -3 a zero scale.
void VM_drawcharacter(prvm_prog_t *prog);
void VM_drawstring(prvm_prog_t *prog);
void VM_drawcolorcodedstring(prvm_prog_t *prog);
void VM_drawpic(prvm_prog_t *prog);
void VM_drawrotpic(prvm_prog_t *prog);
void VM_drawsubpic(prvm_prog_t *prog);
void VM_drawfill(prvm_prog_t *prog);
void VM_drawline(prvm_prog_t *prog);
void VM_drawsetcliparea(prvm_prog_t *prog);
void VM_drawresetcliparea(prvm_prog_t *prog);
// Text and fonts.
void VM_stringwidth(prvm_prog_t *prog);
void VM_findfont(prvm_prog_t *prog);
void VM_loadfont(prvm_prog_t *prog);
