// sv_entitystate.h - the network states of the server's entities, built once
// per frame for all clients, and the per-client decision which of them a
// client sees: its own visibility fields, attachment to a visible parent, the
// visible set of the client's eyes and line-of-sight tests that forgive a
// short loss of sight.
#pragma once
#include <cstdint>

#include "net/entityframe5.h"

struct entity_state_t;
struct prvm_edict_t;

constexpr int SV_MAXTAGLINKS = 256;        // tag-parent links followed; a longer chain is not visible
constexpr int SV_MAXTRACESAMPLES = 64;     // points one line-of-sight test tries

// Fills out from entity number's fields and returns 1 when the entity is to
// be networked, else 0 with out untouched. Also keeps the entity's cull box
// and its cluster list, and passes client-program changes to every client.
int SV_BuildEntityState(prvm_edict_t *ent, entity_state_t *out, int number);
// Builds the states of every entity that is not free into sv.send_states,
// indexed by number in sv.send_state_index; once per frame for all clients.
void SV_BuildEntityStates();
// The version of the content s was built with this frame: the same number
// in every frame the entity's state comes out the same, byte for byte, and
// never given to another content of it. 0 for a state the customize function
// rebuilds for each client, and for one with a NaN coordinate.
entityframe5_version_t SV_StateVersion(const entity_state_t *s);
// Whether the passes over this frame's states may run game code (camera and
// customize functions, client-script entities). When they may not, the
// passes look for no cameras, until SV_BuildEntityStates runs again.
bool SV_FindPassGameCode();
// Sets sv.visible_mark[number] = sv.mark_pass when the client being served
// (sv.client_entity_number) sees the state; decides each entity once per
// pass, its attachment parents first.
void SV_MarkEntityForClient(entity_state_t *s);
// For the client in slot: its eyes (the player's eye, the predicted eye and
// the cameras seen from them), the visible set of all of them, and one
// marking pass over sv.send_states. False when a game function it ran
// dropped the client: the pass stopped there.
bool SV_MarkEntitiesForClient(int slot);
// 1 when a line from a random point within jitter of eye reaches any of
// min(samples, 64) points of the box (its centre, then random points), the
// box first grown by enlarge times its size on every side; brush entities
// block the view when sv_cullentities_trace_entityocclusion is set.
int SV_BoxVisibleFromEye(int samples, const float *eye, const float *boxmins, const float *boxmaxs, float eyejitter,
                         float enlarge);
