// svvm_cmds.h - the server's own builtins.
#pragma once

struct prvm_prog_t;

// #2 setorigin(e, v): moves the entity and relinks it; triggers are not touched.
void VM_setorigin(prvm_prog_t *prog);
// #3 setmodel(e, s): precaches the model when needed and gives the entity its box.
void VM_setmodel(prvm_prog_t *prog);
// #4 setsize(e, v mins, v maxs)
void VM_setsize(prvm_prog_t *prog);
// #333 setmodelindex(e, f index): setmodel with a precached model's index.
void VM_SV_setmodelindex(prvm_prog_t *prog);
// #334 modelnameforindex(f index): the precached name, or the null string.
void VM_SV_modelnameforindex(prvm_prog_t *prog);
// #19, #76 precache_sound(s): the sound's index, 0 when it could not be precached.
void VM_SV_precache_sound(prvm_prog_t *prog);
// #20, #75 precache_model(s): returns its argument.
void VM_SV_precache_model(prvm_prog_t *prog);
// #400 copyentity(e from, e to): every field, then a relink when the box was linked.
void VM_SV_copyentity(prvm_prog_t *prog);

// #8 sound(e, f channel, s sample, f volume, [f attenuation], [f pitch], [f flags])
void VM_SV_sound(prvm_prog_t *prog);
// #35 lightstyle(f style, s value): stored, and sent to the clients once the level runs.
void VM_SV_lightstyle(prvm_prog_t *prog);

// #16 traceline(v start, v end, f type, e ignore), #90 tracebox(v start, v
// mins, v maxs, v end, f type, e ignore): the trace globals; non-finite
// vectors end the game.
void VM_SV_traceline(prvm_prog_t *prog);
void VM_SV_tracebox(prvm_prog_t *prog);
// #64 tracetoss(e, e ignore): where the tossed entity would land, in the trace
// globals; the entity itself is left as it was.
void VM_SV_tracetoss(prvm_prog_t *prog);
// #41 pointcontents(v): the classic contents value at the point.
void VM_SV_pointcontents(prvm_prog_t *prog);
// #92 getlight(v): the world's light at the point, '0 0 0' without light data.
void VM_SV_getlight(prvm_prog_t *prog);
// #240 checkpvs(v viewpos, e): 1 visible, 0 not, 2 the point sees nothing, 3 no
// visibility data, 4 a free entity.
void VM_SV_checkpvs(prvm_prog_t *prog);
// #17 checkclient(): the client monsters may notice this tenth of a second,
// or the world when self cannot see it.
void VM_SV_checkclient(prvm_prog_t *prog);
// #22 findradius(v origin, f radius, [chain field]): the entities within the
// radius linked through the chain field; returns the head.
void VM_SV_findradius(prvm_prog_t *prog);

// #44 aim(e, f speed): the direction of autoaim, v_forward when none applies.
void VM_SV_aim(prvm_prog_t *prog);
// #32 walkmove(f yaw, f dist): one monster step of self; 1 when it moved.
void VM_SV_walkmove(prvm_prog_t *prog);
// #34 droptofloor(): puts self on the floor within 256 units below; 1 when it did.
void VM_SV_droptofloor(prvm_prog_t *prog);
// #40 checkbottom(e): 1 when the entity has ground under it.
void VM_SV_checkbottom(prvm_prog_t *prog);

// Client slots: a client entity is entity 1 to maxclients of an active slot.
// #21 stuffcmd, #24 sprint, #73 centerprint (e client, s ...): text to the client.
void VM_SV_stuffcmd(prvm_prog_t *prog);
void VM_SV_sprint(prvm_prog_t *prog);
void VM_SV_centerprint(prvm_prog_t *prog);
// #78 setspawnparms(e client): parm1 to parm16 from the slot's spawn parameters.
void VM_SV_setspawnparms(prvm_prog_t *prog);
// #401 setcolor(e client, f colours): announced once per change.
void VM_SV_setcolor(prvm_prog_t *prog);
// #440 clientcommand(e client, s command): runs the line as if the client sent it.
void VM_SV_clientcommand(prvm_prog_t *prog);
// #453 dropclient(e client)
void VM_SV_dropclient(prvm_prog_t *prog);
// #454 spawnclient(): a bot in the first free slot, or the world when none is free.
void VM_SV_spawnclient(prvm_prog_t *prog);
// #455 clienttype(e): 0 free slot, 1 player, 2 bot, 3 not a client number.
void VM_SV_clienttype(prvm_prog_t *prog);

// #232 AddStat(f stat, f type, field): a field sent to each client as stat 32..255.
void VM_SV_AddStat(prvm_prog_t *prog);
// #354 serverkey(s key): its value in the server info, "" when absent.
void VM_SV_serverkey(prvm_prog_t *prog);
// #531 setpause(f): pauses or resumes and tells every client.
void VM_SV_setpause(prvm_prog_t *prog);
