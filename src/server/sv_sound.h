// sv_sound.h - sounds, particles and effects the server sends its clients.
#pragma once
#include "net/protocol.h"           // the svc_sound mask bits

struct prvm_edict_t;

// Sends every client in the game the sound on the entity's channel, from the
// centre of its box: volume 0..255, attenuation 0..4, reliable for a message
// no client may miss, speed the playback rate (1 normal). Bad levels print
// and send nothing; so does a broadcast already too full for it.
void SV_StartSound(prvm_edict_t *entity, int channel, const char *sample, int volume, float attenuation,
                   bool reliable, float speed);
// The same sound from a point of the world, on entity 0, channel 0.
void SV_StartPointSound(const float origin[3], const char *sample, int volume, float attenuation, float speed);
// Particles from origin along direction; colour and count are palette bytes.
void SV_BroadcastParticle(const float origin[3], const float direction[3], int color, int count);
// A sprite animation of a precached model at origin.
void SV_BroadcastEffect(const float origin[3], int modelindex, int startframe, int framecount, int framerate);

// The index of a particle effect name, 0 when the level knows no such effect.
// The first call of a level loads the built-in names, "effectinfo.txt" and the
// map's own "<map>_effectinfo.txt".
int SV_EffectIndex(const char *name);
// Adds the effects that the "effect <name>" lines of an effect file define
// to the level's names; filename labels its messages.
void SV_ParseEffectInfo(const char *filename, const char *text);
