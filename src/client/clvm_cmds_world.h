// clvm_cmds_world.h - the client program's world and entity builtins: its
// entities' vectors, origins, sizes, models and sounds, traces and radius
// searches, monster steps and ground tests in the client's collision world,
// light styles, contents, particles, static entities, ambient sounds, light
// samples and visibility; and the trace conventions they share.
#pragma once

struct prvm_prog_t;
struct trace_t;

// The network objects a trace type meets: 1 passes network players, 3 meets
// the world alone, any other both.
struct clvm_traceselection_t {
    int brushmodels;
    int players;
};
clvm_traceselection_t CLVM_TraceSelection(int type);
// The trace in the trace globals, and the network entity it hit in trace_networkentity.
void CLVM_SetTraceGlobals(prvm_prog_t *prog, const trace_t &trace, int networkentity);

void VM_CL_makevectors(prvm_prog_t *prog);
void VM_CL_setorigin(prvm_prog_t *prog);
void VM_CL_setmodel(prvm_prog_t *prog);
void VM_CL_setsize(prvm_prog_t *prog);
void VM_CL_sound(prvm_prog_t *prog);
void VM_CL_spawn(prvm_prog_t *prog);
void VM_CL_traceline(prvm_prog_t *prog);
void VM_CL_precache_model(prvm_prog_t *prog);
void VM_CL_findradius(prvm_prog_t *prog);
void VM_CL_walkmove(prvm_prog_t *prog);
void VM_CL_droptofloor(prvm_prog_t *prog);
void VM_CL_lightstyle(prvm_prog_t *prog);
void VM_CL_checkbottom(prvm_prog_t *prog);
void VM_CL_pointcontents(prvm_prog_t *prog);
void VM_CL_particle(prvm_prog_t *prog);
void VM_CL_tracetoss(prvm_prog_t *prog);
void VM_CL_makestatic(prvm_prog_t *prog);
void VM_CL_ambientsound(prvm_prog_t *prog);
void VM_CL_tracebox(prvm_prog_t *prog);
void VM_CL_getlight(prvm_prog_t *prog);
void VM_CL_checkpvs(prvm_prog_t *prog);
