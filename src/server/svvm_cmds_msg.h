// svvm_cmds_msg.h - the server's message builtins: raw writers, particles,
// temporary entities, static entities and sounds, sprite effects.
#pragma once

struct msgbuffer_t;
struct prvm_prog_t;

// svc_temp_entity codes.
constexpr int TE_SPIKE = 0;
constexpr int TE_SUPERSPIKE = 1;
constexpr int TE_GUNSHOT = 2;
constexpr int TE_EXPLOSION = 3;
constexpr int TE_TAREXPLOSION = 4;
constexpr int TE_LIGHTNING1 = 5;
constexpr int TE_LIGHTNING2 = 6;
constexpr int TE_WIZSPIKE = 7;
constexpr int TE_KNIGHTSPIKE = 8;
constexpr int TE_LIGHTNING3 = 9;
constexpr int TE_LAVASPLASH = 10;
constexpr int TE_TELEPORT = 11;
constexpr int TE_EXPLOSION2 = 12;
constexpr int TE_BEAM = 13;
constexpr int TE_BLOOD = 50;
constexpr int TE_SPARK = 51;
constexpr int TE_BLOODSHOWER = 52;
constexpr int TE_EXPLOSIONRGB = 53;
constexpr int TE_PARTICLECUBE = 54;
constexpr int TE_PARTICLERAIN = 55;
constexpr int TE_PARTICLESNOW = 56;
constexpr int TE_GUNSHOTQUAD = 57;
constexpr int TE_SPIKEQUAD = 58;
constexpr int TE_SUPERSPIKEQUAD = 59;
constexpr int TE_EXPLOSIONQUAD = 70;
constexpr int TE_SMALLFLASH = 72;
constexpr int TE_CUSTOMFLASH = 73;
constexpr int TE_FLAMEJET = 74;
constexpr int TE_PLASMABURN = 75;

// The message a raw writer's destination (parameter 0) names: 0 broadcast,
// 1 msg_entity's reliable message, 2 reliable broadcast, 3 sign-on, 5 the
// frame datagram being built. A non-client, a bad destination or 5 outside a
// frame warns and gives a scratch buffer that is never sent.
msgbuffer_t *WriteDest(prvm_prog_t *prog);
// #52-#59, #456: one value to WriteDest's message each.
void VM_SV_WriteByte(prvm_prog_t *prog);
void VM_SV_WriteChar(prvm_prog_t *prog);
void VM_SV_WriteShort(prvm_prog_t *prog);
void VM_SV_WriteLong(prvm_prog_t *prog);
void VM_SV_WriteCoord(prvm_prog_t *prog);
void VM_SV_WriteAngle(prvm_prog_t *prog);
void VM_SV_WriteString(prvm_prog_t *prog);
void VM_SV_WriteEntity(prvm_prog_t *prog);
void VM_SV_WriteUnterminatedString(prvm_prog_t *prog);
// #501 WritePicture(dest, name, byte limit): the name and the picture's size and bytes.
void VM_SV_WritePicture(prvm_prog_t *prog);

// #48 particle(v origin, v direction, colour, count)
void VM_SV_particle(prvm_prog_t *prog);
// #69 makestatic([e]): the entity (self by default) into the sign-on, then freed.
void VM_SV_makestatic(prvm_prog_t *prog);
// #74 ambientsound(v origin, s sample, volume 0..1, attenuation)
void VM_SV_ambientsound(prvm_prog_t *prog);
// #335 particleeffectnum(s name): the effect's number, -1 when unknown.
void VM_SV_particleeffectnum(prvm_prog_t *prog);
// #336 trailparticles(e, effect, v start, v end)
void VM_SV_trailparticles(prvm_prog_t *prog);
// #337 pointparticles(effect, v origin, v velocity, count)
void VM_SV_pointparticles(prvm_prog_t *prog);
// #404 effect(v origin, s model, start frame, frame count, frame rate)
void VM_SV_effect(prvm_prog_t *prog);
// #483 pointsound(v origin, s sample, volume 0..1, attenuation[, pitch change in percent])
void VM_SV_pointsound(prvm_prog_t *prog);

// #405-#431, #433, #457: one temporary entity each into the broadcast.
void VM_SV_te_blood(prvm_prog_t *prog);
void VM_SV_te_bloodshower(prvm_prog_t *prog);
void VM_SV_te_explosionrgb(prvm_prog_t *prog);
void VM_SV_te_particlecube(prvm_prog_t *prog);
void VM_SV_te_particlerain(prvm_prog_t *prog);
void VM_SV_te_particlesnow(prvm_prog_t *prog);
void VM_SV_te_spark(prvm_prog_t *prog);
void VM_SV_te_gunshotquad(prvm_prog_t *prog);
void VM_SV_te_spikequad(prvm_prog_t *prog);
void VM_SV_te_superspikequad(prvm_prog_t *prog);
void VM_SV_te_explosionquad(prvm_prog_t *prog);
void VM_SV_te_smallflash(prvm_prog_t *prog);
void VM_SV_te_customflash(prvm_prog_t *prog);
void VM_SV_te_gunshot(prvm_prog_t *prog);
void VM_SV_te_spike(prvm_prog_t *prog);
void VM_SV_te_superspike(prvm_prog_t *prog);
void VM_SV_te_explosion(prvm_prog_t *prog);
void VM_SV_te_tarexplosion(prvm_prog_t *prog);
void VM_SV_te_wizspike(prvm_prog_t *prog);
void VM_SV_te_knightspike(prvm_prog_t *prog);
void VM_SV_te_lavasplash(prvm_prog_t *prog);
void VM_SV_te_teleport(prvm_prog_t *prog);
void VM_SV_te_explosion2(prvm_prog_t *prog);
void VM_SV_te_lightning1(prvm_prog_t *prog);
void VM_SV_te_lightning2(prvm_prog_t *prog);
void VM_SV_te_lightning3(prvm_prog_t *prog);
void VM_SV_te_beam(prvm_prog_t *prog);
void VM_SV_te_plasmaburn(prvm_prog_t *prog);
void VM_SV_te_flamejet(prvm_prog_t *prog);
