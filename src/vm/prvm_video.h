// prvm_video.h - the menu program's video builtins: videos played into
// textures named "_dynamic/video/...", opened under owner key 1 so that the
// program's unloading closes them.
#pragma once

struct prvm_prog_t;

void VM_cin_open(prvm_prog_t *prog);
void VM_cin_close(prvm_prog_t *prog);
void VM_cin_netstate(prvm_prog_t *prog);
void VM_cin_getstate(prvm_prog_t *prog);
void VM_cin_restart(prvm_prog_t *prog);
