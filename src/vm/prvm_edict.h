// prvm_edict.h - loading a compiled program into its VM record, the record's
// life, and the engine-known field, global and function names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/source_location.h"
#include "vm/progsvm.h"

// A field or global that engine code requires of a program.
struct prvm_required_field_t {
    std::int32_t type;                     // etype_t
    const char *name;
};

// Record life. PRVM_Prog_Init resets the record and takes leaktest_active from
// prvm_leaktest; the owner then fills name, pool, limits, builtins and callbacks.
void PRVM_Prog_Init(prvm_prog_t *prog);
// Unloads a loaded program (leak test, reset_cmd, the pool freed), then zeroes
// the record.
void PRVM_Prog_Reset(prvm_prog_t *prog);

// "server", "client" and "menu" name the records; another text gives null.
prvm_prog_t *PRVM_ProgFromName(const char *name);
// As PRVM_ProgFromName, and null with a console message for an unknown name or
// a record without a loaded program.
prvm_prog_t *PRVM_LoadedProgFromName(const char *name);

// Loads a program file: from data (size bytes, kept by the caller) when given,
// else from the file system (past the downloaded packs with
// load_outside_downloads). Every fault is fatal through error_callback; the
// file is untrusted and checked whole before anything runs.
void PRVM_LoadProgs(prvm_prog_t *prog, const char *filename, const unsigned char *data, std::size_t size,
                    int numrequiredfunc, const char *const *required_func,
                    int numrequiredfields, const prvm_required_field_t *required_field,
                    int numrequiredglobals, const prvm_required_field_t *required_global);

// Reads a line-number file's bytes into statement_linenums (and
// statement_columnnums when present); a file that does not match the loaded
// program is ignored.
void PRVM_LoadLineNumbers(prvm_prog_t *prog, const unsigned char *data, std::size_t size);

// Late loading steps (prvm_po.cpp): translating string globals (when
// prvm_language is set; the files are named after filename) and binding
// autocvar_ globals to console variables.
void PRVM_PO_Load(prvm_prog_t *prog, const char *filename);
void PRVM_BindAutocvars(prvm_prog_t *prog);

// Engine-known names. The lists are alphabetical within each group of users.
#define PRVM_KNOWN_FIELDS(X) \
    /* server */ \
    X(ammo_cells) X(ammo_cells1) X(ammo_lava_nails) X(ammo_multi_rockets) X(ammo_nails) X(ammo_nails1) \
    X(ammo_plasma) X(ammo_rockets) X(ammo_rockets1) X(ammo_shells) X(ammo_shells1) X(armortype) X(armorvalue) \
    X(button0) X(button1) X(button2) X(button3) X(button4) X(button5) X(button6) X(button7) X(button8) \
    X(button9) X(button10) X(button11) X(button12) X(button13) X(button14) X(button15) X(button16) \
    X(buttonchat) X(buttonuse) X(clientcamera) X(clientcolors) X(clientstatus) X(color) X(contentstransition) \
    X(crypto_encryptmethod) X(crypto_idfp) X(crypto_idfp_signed) X(crypto_keyfp) X(crypto_mykeyfp) \
    X(crypto_signmethod) X(currentammo) X(cursor_active) X(cursor_screen) X(cursor_trace_endpos) \
    X(cursor_trace_ent) X(cursor_trace_start) X(customizeentityforclient) X(deadflag) \
    X(disableclientprediction) X(discardabledemo) X(dmg_inflictor) X(dmg_save) X(dmg_take) \
    X(drawonlytoclient) X(exteriormodeltoclient) X(fixangle) X(frags) X(fullbright) X(glow_color) \
    X(glow_size) X(glow_trail) X(goalentity) X(health) X(impulse) X(items) X(items2) X(light_lev) X(ltime) \
    X(max_health) X(modelflags) X(movement) X(movetypesteplandevent) X(netaddress) X(nodrawtoclient) X(noise) \
    X(noise1) X(noise2) X(noise3) X(pflags) X(ping) X(ping_movementloss) X(ping_packetloss) X(playermodel) \
    X(playerskin) X(pmodel) X(punchangle) X(punchvector) X(renderamt) X(sendcomplexanimation) X(SendEntity) \
    X(SendFlags) X(sounds) X(spawnflags) X(style) X(takedamage) X(target) X(targetname) X(team) \
    X(teleport_time) X(traileffectnum) X(v_angle) X(Version) X(viewzoom) X(waterlevel) X(watertype) X(weapon) \
    X(weaponframe) X(weaponmodel) \
    /* client */ \
    X(drawmask) X(entnum) X(modellight_ambient) X(modellight_diffuse) X(modellight_dir) X(pmove_flags) \
    X(predraw) X(renderflags) X(shadertime) X(userwavefunc_param0) X(userwavefunc_param1) \
    X(userwavefunc_param2) X(userwavefunc_param3) \
    /* server and client */ \
    X(absmax) X(absmin) X(aiment) X(alpha) X(angles) X(avelocity) X(blocked) X(bouncefactor) X(bouncestop) \
    X(camera_transform) X(chain) X(colormap) X(colormod) X(effects) X(enemy) X(erp) X(flags) X(forcetype) \
    X(frame) X(frame1time) X(frame2) X(frame2time) X(frame3) X(frame3time) X(frame4) X(frame4time) \
    X(friction) X(geomtype) X(glowmod) X(gravity) X(groundentity) X(ideal_yaw) X(idealpitch) X(jointtype) \
    X(lerpfrac) X(lerpfrac3) X(lerpfrac4) X(mass) X(massofs) X(maxcontacts) X(maxs) X(message) X(mins) \
    X(model) X(modelindex) X(modelscale_vec) X(movedir) X(movetype) X(netname) X(nextthink) X(oldorigin) \
    X(origin) X(owner) X(pitch_speed) X(scale) X(size) X(skeletonindex) X(skin) X(solid) X(tag_entity) \
    X(tag_index) X(think) X(touch) X(use) X(velocity) X(view_ofs) X(viewmodelforclient) X(vxhitcontentsmask) \
    X(yaw_speed) \
    /* every program */ \
    X(classname)

#define PRVM_KNOWN_GLOBALS(X) \
    /* server */ \
    X(force_retouch) X(found_secrets) X(killed_monsters) X(msg_entity) X(parm1) X(parm2) X(parm3) X(parm4) \
    X(parm5) X(parm6) X(parm7) X(parm8) X(parm9) X(parm10) X(parm11) X(parm12) X(parm13) X(parm14) X(parm15) \
    X(parm16) X(serverflags) X(SV_InitCmd) X(teamplay) X(total_monsters) X(total_secrets) X(worldstatus) \
    /* client */ \
    X(clientcommandframe) X(cltime) X(dmg_origin) X(dmg_save) X(dmg_take) X(getlight_ambient) \
    X(getlight_diffuse) X(getlight_dir) X(input_angles) X(input_buttons) X(input_movevalues) \
    X(input_timelength) X(intermission) X(maxclients) X(movevar_accelerate) X(movevar_airaccelerate) \
    X(movevar_entgravity) X(movevar_friction) X(movevar_gravity) X(movevar_maxspeed) \
    X(movevar_spectatormaxspeed) X(movevar_stopspeed) X(movevar_wateraccelerate) X(movevar_waterfriction) \
    X(particle_airfriction) X(particle_alpha) X(particle_alphafade) X(particle_angle) X(particle_blendmode) \
    X(particle_bounce) X(particle_color1) X(particle_color2) X(particle_delaycollision) \
    X(particle_delayspawn) X(particle_gravity) X(particle_liquidfriction) X(particle_orientation) \
    X(particle_originjitter) X(particle_qualityreduction) X(particle_size) X(particle_sizeincrease) \
    X(particle_spin) X(particle_stainalpha) X(particle_staincolor1) X(particle_staincolor2) \
    X(particle_stainsize) X(particle_staintex) X(particle_stretch) X(particle_tex) X(particle_time) \
    X(particle_type) X(particle_velocityjitter) X(particles_alphamax) X(particles_alphamin) \
    X(particles_colormax) X(particles_colormin) X(particles_fade) X(player_localentnum) X(player_localnum) \
    X(pmove_inwater) X(pmove_jump_held) X(pmove_maxs) X(pmove_mins) X(pmove_onground) X(pmove_org) \
    X(pmove_vel) X(pmove_waterjumptime) X(sb_showscores) X(servercommandframe) X(serverdeltatime) \
    X(serverprevtime) X(servertime) X(sound_starttime) X(trace_networkentity) X(transparent_offset) \
    X(view_angles) X(view_punchangle) X(view_punchvector) \
    /* server and client */ \
    X(coop) X(deathmatch) X(frametime) X(gettaginfo_forward) X(gettaginfo_name) X(gettaginfo_offset) \
    X(gettaginfo_parent) X(gettaginfo_right) X(gettaginfo_up) X(mapname) X(other) X(time) X(trace_allsolid) \
    X(trace_endpos) X(trace_ent) X(trace_fraction) X(trace_inopen) X(trace_inwater) X(trace_plane_dist) \
    X(trace_plane_normal) X(trace_startsolid) X(trace_vxhitcontents) X(trace_vxhittexturename) \
    X(trace_vxhitz3surfaceflags) X(trace_vxstartcontents) X(v_forward) X(v_right) X(v_up) X(world) \
    /* client and menu */ \
    X(drawfont) X(drawfontscale) \
    /* every program */ \
    X(require_spawnfunc_prefix) X(self)

#define PRVM_KNOWN_FUNCTIONS(X) \
    /* server */ \
    X(ClientConnect) X(ClientDisconnect) X(ClientKill) X(EndFrame) X(PlayerPostThink) X(PlayerPreThink) \
    X(PutClientInServer) X(RestoreGame) X(SetChangeParms) X(SetNewParms) X(StartFrame) X(SV_ChangeTeam) \
    X(SV_ParseClientCommand) X(SV_PausedTic) X(SV_PlayerPhysics) X(SV_Shutdown) \
    /* client */ \
    X(CSZH_ConsoleCommand) X(CSZH_Ent_Remove) X(CSZH_Ent_Spawn) X(CSZH_Ent_Update) X(CSZH_Event_Sound) \
    X(CSZH_Init) X(CSZH_InputEvent) X(CSZH_Parse_CenterPrint) X(CSZH_Parse_Print) X(CSZH_Parse_StuffCmd) \
    X(CSZH_Parse_TempEntity) X(CSZH_Shutdown) X(CSZH_UpdateView) \
    /* menu */ \
    X(m_draw) X(m_gethostcachecategory) X(m_init) X(m_keydown) X(m_keyup) X(m_newmap) X(m_shutdown) \
    X(m_toggle) \
    /* shared code */ \
    X(GameCommand) X(SV_OnEntityNoSpawnFunction) X(SV_OnEntityPostSpawnFunction) \
    X(SV_OnEntityPreSpawnFunction) X(URI_Get_Callback) \
    /* looked up, never called */ \
    X(CSZH_Event) X(main)
#define PRVM_KNOWN_ENUM_FIELD(n) PRVM_FIELD_##n,
#define PRVM_KNOWN_ENUM_GLOBAL(n) PRVM_GLOBAL_##n,
#define PRVM_KNOWN_ENUM_FUNCTION(n) PRVM_FUNCTION_##n,
enum prvm_knownfield_t : int { PRVM_KNOWN_FIELDS(PRVM_KNOWN_ENUM_FIELD) PRVM_FIELD_COUNT };
enum prvm_knownglobal_t : int { PRVM_KNOWN_GLOBALS(PRVM_KNOWN_ENUM_GLOBAL) PRVM_GLOBAL_COUNT };
enum prvm_knownfunction_t : int { PRVM_KNOWN_FUNCTIONS(PRVM_KNOWN_ENUM_FUNCTION) PRVM_FUNCTION_COUNT };
#undef PRVM_KNOWN_ENUM_FIELD
#undef PRVM_KNOWN_ENUM_GLOBAL
#undef PRVM_KNOWN_ENUM_FUNCTION
static_assert(PRVM_FIELD_COUNT == PRVM_NUM_FIELDOFFSETS);
static_assert(PRVM_GLOBAL_COUNT == PRVM_NUM_GLOBALOFFSETS);
static_assert(PRVM_FUNCTION_COUNT == PRVM_NUM_FUNCOFFSETS);

extern const char *const prvm_knownfield_names[PRVM_FIELD_COUNT];
extern const char *const prvm_knownglobal_names[PRVM_GLOBAL_COUNT];
extern const char *const prvm_knownfunction_names[PRVM_FUNCTION_COUNT];

// Fills fieldoffsets and globaloffsets (-1 when absent or of another type than
// the engine's) and funcoffsets (0 when absent); the loader calls it once the
// program is marked loaded.
void PRVM_FindOffsets(prvm_prog_t *prog);

// A missing field or global: prints "Invalid fieldoffset at FILE:LINE" and
// gives the shared three-cell scratch value.
[[gnu::cold, gnu::noinline]] prvm_cell_t *PRVM_InvalidOffset(const source_location_t &where);

// Guarded access to an engine-known field of an entity or to a global: the
// program's cells (three valid for a vector), or the scratch value when the
// program lacks the name. Read .f for floats, .i for integers, entity numbers,
// string offsets and function numbers, [0..2].f for vectors.
inline prvm_cell_t *PRVM_EdictField(const prvm_prog_t *prog, const prvm_edict_t *edict, prvm_knownfield_t field,
                                    const source_location_t &where = source_location_t::current())
{
    const std::int32_t ofs = prog->fieldoffsets[field];
    return ofs < 0 ? PRVM_InvalidOffset(where) : edict->fields + ofs;
}

inline prvm_cell_t *PRVM_GlobalField(const prvm_prog_t *prog, prvm_knownglobal_t global,
                                     const source_location_t &where = source_location_t::current())
{
    const std::int32_t ofs = prog->globaloffsets[global];
    return ofs < 0 ? PRVM_InvalidOffset(where) : prog->globals + ofs;
}
