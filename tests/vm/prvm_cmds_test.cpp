// Builtin conventions shared by the three script VMs: the numbering of their
// tables, the extension lists and query, the argument-count check, the joined
// parameter text, the name check, the warning path and the per-VM state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmd.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace fsys = std::filesystem;

namespace {

// The numbering that programs are compiled against: slot, then the server,
// client and menu builtin ("" where that table's slot is empty).
struct numbering_row_t {
    // The builtin number a program calls with. Rows run in ascending order and leave gaps: nothing
    // is listed from 100 to 109, and EverySlotHoldsItsPublishedName then requires those slots to
    // be unnamed in all three tables.
    int slot;
    // An empty column must be "" and not null, because the name test reads the first character of
    // each column to decide whether the slot is filled. One row can give a number three unrelated
    // meanings: 2 is a setorigin builtin for server and client but VM_error for the menu.
    const char *server, *client, *menu;
};
// A builtin may stand in several slots: VM_strncasecmp fills both 229 and 230 in all three
// columns, and the menu has VM_itof at 79 and 81. Each slot number may have one row only, since
// the name test collects rows into a map and a later row with the same number would silently
// replace the earlier one.
constexpr numbering_row_t numbering[] = {
    {1, "VM_makevectors", "VM_CL_makevectors", "VM_checkextension"},
    {2, "VM_setorigin", "VM_CL_setorigin", "VM_error"},
    {3, "VM_setmodel", "VM_CL_setmodel", "VM_objerror"},
    {4, "VM_setsize", "VM_CL_setsize", "VM_print"},
    {5, "", "", "VM_bprint"},
    {6, "VM_break", "VM_break", "VM_sprint"},
    {7, "VM_random", "VM_random", "VM_centerprint"},
    {8, "VM_SV_sound", "VM_CL_sound", "VM_normalize"},
    {9, "VM_normalize", "VM_normalize", "VM_vlen"},
    {10, "VM_error", "VM_error", "VM_vectoyaw"},
    {11, "VM_objerror", "VM_objerror", "VM_vectoangles"},
    {12, "VM_vlen", "VM_vlen", "VM_random"},
    {13, "VM_vectoyaw", "VM_vectoyaw", "VM_localcmd"},
    {14, "VM_spawn", "VM_CL_spawn", "VM_cvar"},
    {15, "VM_remove", "VM_remove", "VM_cvar_set"},
    {16, "VM_SV_traceline", "VM_CL_traceline", "VM_dprint"},
    {17, "VM_SV_checkclient", "", "VM_ftos"},
    {18, "VM_find", "VM_find", "VM_fabs"},
    {19, "VM_SV_precache_sound", "VM_precache_sound", "VM_vtos"},
    {20, "VM_SV_precache_model", "VM_CL_precache_model", "VM_etos"},
    {21, "VM_SV_stuffcmd", "", "VM_stof"},
    {22, "VM_SV_findradius", "VM_CL_findradius", "VM_spawn"},
    {23, "VM_bprint", "", "VM_remove"},
    {24, "VM_SV_sprint", "", "VM_find"},
    {25, "VM_dprint", "VM_dprint", "VM_findfloat"},
    {26, "VM_ftos", "VM_ftos", "VM_findchain"},
    {27, "VM_vtos", "VM_vtos", "VM_findchainfloat"},
    {28, "VM_coredump", "VM_coredump", "VM_precache_file"},
    {29, "VM_traceon", "VM_traceon", "VM_precache_sound"},
    {30, "VM_traceoff", "VM_traceoff", "VM_coredump"},
    {31, "VM_eprint", "VM_eprint", "VM_traceon"},
    {32, "VM_SV_walkmove", "VM_CL_walkmove", "VM_traceoff"},
    {33, "", "", "VM_eprint"},
    {34, "VM_SV_droptofloor", "VM_CL_droptofloor", "VM_rint"},
    {35, "VM_SV_lightstyle", "VM_CL_lightstyle", "VM_floor"},
    {36, "VM_rint", "VM_rint", "VM_ceil"},
    {37, "VM_floor", "VM_floor", "VM_nextent"},
    {38, "VM_ceil", "VM_ceil", "VM_sin"},
    {39, "", "", "VM_cos"},
    {40, "VM_SV_checkbottom", "VM_CL_checkbottom", "VM_sqrt"},
    {41, "VM_SV_pointcontents", "VM_CL_pointcontents", "VM_randomvec"},
    {42, "", "", "VM_registercvar"},
    {43, "VM_fabs", "VM_fabs", "VM_min"},
    {44, "VM_SV_aim", "", "VM_max"},
    {45, "VM_cvar", "VM_cvar", "VM_bound"},
    {46, "VM_localcmd", "VM_localcmd", "VM_pow"},
    {47, "VM_nextent", "VM_nextent", "VM_M_copyentity"},
    {48, "VM_SV_particle", "VM_CL_particle", "VM_fopen"},
    {49, "VM_changeyaw", "VM_changeyaw", "VM_fclose"},
    {50, "", "", "VM_fgets"},
    {51, "VM_vectoangles", "VM_vectoangles", "VM_fputs"},
    {52, "VM_SV_WriteByte", "", "VM_strlen"},
    {53, "VM_SV_WriteChar", "", "VM_strcat"},
    {54, "VM_SV_WriteShort", "", "VM_substring"},
    {55, "VM_SV_WriteLong", "", "VM_stov"},
    {56, "VM_SV_WriteCoord", "", "VM_strzone"},
    {57, "VM_SV_WriteAngle", "", "VM_strunzone"},
    {58, "VM_SV_WriteString", "", "VM_tokenize"},
    {59, "VM_SV_WriteEntity", "", "VM_argv"},
    {60, "VM_sin", "VM_sin", "VM_serverstate"},
    {61, "VM_cos", "VM_cos", "VM_clientcount"},
    {62, "VM_sqrt", "VM_sqrt", "VM_clientstate"},
    {63, "VM_changepitch", "VM_changepitch", "VM_clientcommand"},
    {64, "VM_SV_tracetoss", "VM_CL_tracetoss", "VM_changelevel"},
    {65, "VM_etos", "VM_etos", "VM_localsound"},
    {66, "", "", "VM_M_getmousepos"},
    {67, "SV_MoveToGoal", "", "VM_gettime"},
    {68, "VM_precache_file", "VM_precache_file", "VM_loadentsfromfile"},
    {69, "VM_SV_makestatic", "VM_CL_makestatic", "VM_loadfromfile"},
    {70, "VM_changelevel", "", "VM_module"},
    {71, "", "", "VM_cvar_string"},
    {72, "VM_cvar_set", "VM_cvar_set", "VM_crash"},
    {73, "VM_SV_centerprint", "", "VM_stackdump"},
    {74, "VM_SV_ambientsound", "VM_CL_ambientsound", "VM_search_begin"},
    {75, "VM_SV_precache_model", "VM_CL_precache_model", "VM_search_end"},
    {76, "VM_SV_precache_sound", "VM_precache_sound", "VM_search_getsize"},
    {77, "VM_precache_file", "VM_precache_file", "VM_search_getfilename"},
    {78, "VM_SV_setspawnparms", "", "VM_chr"},
    {79, "", "", "VM_itof"},
    {80, "", "", "VM_ftoe"},
    {81, "VM_stof", "VM_stof", "VM_itof"},
    {82, "", "", "VM_altstr_count"},
    {83, "", "", "VM_altstr_prepare"},
    {84, "", "", "VM_altstr_get"},
    {85, "", "", "VM_altstr_set"},
    {86, "", "", "VM_altstr_ins"},
    {87, "", "", "VM_findflags"},
    {88, "", "", "VM_findchainflags"},
    {89, "", "", "VM_cvar_defstring"},
    {90, "VM_SV_tracebox", "VM_CL_tracebox", ""},
    {91, "VM_randomvec", "VM_randomvec", ""},
    {92, "VM_SV_getlight", "VM_CL_getlight", ""},
    {93, "VM_registercvar", "VM_registercvar", ""},
    {94, "VM_min", "VM_min", ""},
    {95, "VM_max", "VM_max", ""},
    {96, "VM_bound", "VM_bound", ""},
    {97, "VM_pow", "VM_pow", ""},
    {98, "VM_findfloat", "VM_findfloat", ""},
    {99, "VM_checkextension", "VM_checkextension", ""},
    {110, "VM_fopen", "VM_fopen", ""},
    {111, "VM_fclose", "VM_fclose", ""},
    {112, "VM_fgets", "VM_fgets", ""},
    {113, "VM_fputs", "VM_fputs", ""},
    {114, "VM_strlen", "VM_strlen", ""},
    {115, "VM_strcat", "VM_strcat", ""},
    {116, "VM_substring", "VM_substring", ""},
    {117, "VM_stov", "VM_stov", ""},
    {118, "VM_strzone", "VM_strzone", ""},
    {119, "VM_strunzone", "VM_strunzone", ""},
    {218, "VM_bitshift", "VM_bitshift", ""},
    {221, "VM_strstrofs", "VM_strstrofs", "VM_strstrofs"},
    {222, "VM_str2chr", "VM_str2chr", "VM_str2chr"},
    {223, "VM_chr2str", "VM_chr2str", "VM_chr2str"},
    {224, "VM_strconv", "VM_strconv", "VM_strconv"},
    {225, "VM_strpad", "VM_strpad", "VM_strpad"},
    {226, "VM_infoadd", "VM_infoadd", "VM_infoadd"},
    {227, "VM_infoget", "VM_infoget", "VM_infoget"},
    {228, "VM_strncmp", "VM_strncmp", "VM_strncmp"},
    {229, "VM_strncasecmp", "VM_strncasecmp", "VM_strncasecmp"},
    {230, "VM_strncasecmp", "VM_strncasecmp", "VM_strncasecmp"},
    {232, "VM_SV_AddStat", "", ""},
    {240, "VM_SV_checkpvs", "VM_CL_checkpvs", ""},
    {263, "VM_SV_skel_create", "VM_CL_skel_create", ""},
    {264, "VM_SV_skel_build", "VM_CL_skel_build", ""},
    {265, "VM_SV_skel_get_numbones", "VM_CL_skel_get_numbones", ""},
    {266, "VM_SV_skel_get_bonename", "VM_CL_skel_get_bonename", ""},
    {267, "VM_SV_skel_get_boneparent", "VM_CL_skel_get_boneparent", ""},
    {268, "VM_SV_skel_find_bone", "VM_CL_skel_find_bone", ""},
    {269, "VM_SV_skel_get_bonerel", "VM_CL_skel_get_bonerel", ""},
    {270, "VM_SV_skel_get_boneabs", "VM_CL_skel_get_boneabs", ""},
    {271, "VM_SV_skel_set_bone", "VM_CL_skel_set_bone", ""},
    {272, "VM_SV_skel_mul_bone", "VM_CL_skel_mul_bone", ""},
    {273, "VM_SV_skel_mul_bones", "VM_CL_skel_mul_bones", ""},
    {274, "VM_SV_skel_copybones", "VM_CL_skel_copybones", ""},
    {275, "VM_SV_skel_delete", "VM_CL_skel_delete", ""},
    {276, "VM_SV_frameforname", "VM_CL_frameforname", ""},
    {277, "VM_SV_frameduration", "VM_CL_frameduration", ""},
    {300, "", "VM_CL_R_ClearScene", ""},
    {301, "", "VM_CL_R_AddEntities", ""},
    {302, "", "VM_CL_R_AddEntity", ""},
    {303, "", "VM_CL_R_SetView", ""},
    {304, "", "VM_CL_R_RenderScene", ""},
    {305, "", "VM_CL_R_AddDynamicLight", ""},
    {306, "", "VM_CL_R_PolygonBegin", ""},
    {307, "", "VM_CL_R_PolygonVertex", ""},
    {308, "", "VM_CL_R_PolygonEnd", ""},
    {309, "", "VM_CL_R_SetView", ""},
    {310, "", "VM_CL_unproject", ""},
    {311, "", "VM_CL_project", ""},
    {315, "", "VM_drawline", ""},
    {316, "", "VM_iscachedpic", ""},
    {317, "", "VM_precache_pic", ""},
    {318, "", "VM_getimagesize", ""},
    {319, "", "VM_freepic", ""},
    {320, "", "VM_drawcharacter", ""},
    {321, "", "VM_drawstring", ""},
    {322, "", "VM_drawpic", ""},
    {323, "", "VM_drawfill", ""},
    {324, "", "VM_drawsetcliparea", ""},
    {325, "", "VM_drawresetcliparea", ""},
    {326, "", "VM_drawcolorcodedstring", ""},
    {327, "", "VM_stringwidth", ""},
    {328, "", "VM_drawsubpic", ""},
    {329, "", "VM_drawrotpic", ""},
    {330, "", "VM_CL_getstatf", ""},
    {331, "", "VM_CL_getstati", ""},
    {332, "", "VM_CL_getstats", ""},
    {333, "VM_SV_setmodelindex", "VM_CL_setmodelindex", ""},
    {334, "VM_SV_modelnameforindex", "VM_CL_modelnameforindex", ""},
    {335, "VM_SV_particleeffectnum", "VM_CL_particleeffectnum", ""},
    {336, "VM_SV_trailparticles", "VM_CL_trailparticles", ""},
    {337, "VM_SV_pointparticles", "VM_CL_pointparticles", ""},
    {338, "", "VM_centerprint", ""},
    {339, "VM_print", "VM_print", ""},
    {340, "", "VM_keynumtostring", "VM_keynumtostring"},
    {341, "", "VM_stringtokeynum", "VM_stringtokeynum"},
    {342, "", "VM_CL_getkeybind", "VM_CL_getkeybind"},
    {343, "", "VM_CL_setcursormode", ""},
    {344, "", "VM_CL_getmousepos", ""},
    {345, "", "VM_CL_getinputstate", ""},
    {346, "", "VM_CL_setsensitivityscale", ""},
    {347, "", "VM_CL_runplayerphysics", ""},
    {348, "", "VM_CL_getplayerkey", ""},
    {349, "", "VM_CL_isdemo", "VM_CL_isdemo"},
    {350, "VM_serverstate", "VM_serverstate", ""},
    {351, "", "VM_CL_setlistener", ""},
    {352, "", "VM_CL_registercmd", ""},
    {353, "VM_wasfreed", "VM_wasfreed", "VM_wasfreed"},
    {354, "VM_SV_serverkey", "VM_CL_serverkey", ""},
    {355, "", "VM_CL_videoplaying", "VM_CL_videoplaying"},
    {356, "", "VM_findfont", "VM_findfont"},
    {357, "", "VM_loadfont", "VM_loadfont"},
    {358, "", "VM_CL_loadcubemap", ""},
    {360, "", "VM_CL_ReadByte", ""},
    {361, "", "VM_CL_ReadChar", ""},
    {362, "", "VM_CL_ReadShort", ""},
    {363, "", "VM_CL_ReadLong", ""},
    {364, "", "VM_CL_ReadCoord", ""},
    {365, "", "VM_CL_ReadAngle", ""},
    {366, "", "VM_CL_ReadString", ""},
    {367, "", "VM_CL_ReadFloat", ""},
    {400, "VM_SV_copyentity", "VM_CL_copyentity", ""},
    {401, "VM_SV_setcolor", "", "VM_M_WriteByte"},
    {402, "VM_findchain", "VM_findchain", "VM_M_WriteChar"},
    {403, "VM_findchainfloat", "VM_findchainfloat", "VM_M_WriteShort"},
    {404, "VM_SV_effect", "VM_CL_effect", "VM_M_WriteLong"},
    {405, "VM_SV_te_blood", "VM_CL_te_blood", "VM_M_WriteAngle"},
    {406, "VM_SV_te_bloodshower", "VM_CL_te_bloodshower", "VM_M_WriteCoord"},
    {407, "VM_SV_te_explosionrgb", "VM_CL_te_explosionrgb", "VM_M_WriteString"},
    {408, "VM_SV_te_particlecube", "VM_CL_te_particlecube", "VM_M_WriteEntity"},
    {409, "VM_SV_te_particlerain", "VM_CL_te_particlerain", ""},
    {410, "VM_SV_te_particlesnow", "VM_CL_te_particlesnow", ""},
    {411, "VM_SV_te_spark", "VM_CL_te_spark", ""},
    {412, "VM_SV_te_gunshotquad", "VM_CL_te_gunshotquad", ""},
    {413, "VM_SV_te_spikequad", "VM_CL_te_spikequad", ""},
    {414, "VM_SV_te_superspikequad", "VM_CL_te_superspikequad", ""},
    {415, "VM_SV_te_explosionquad", "VM_CL_te_explosionquad", ""},
    {416, "VM_SV_te_smallflash", "VM_CL_te_smallflash", ""},
    {417, "VM_SV_te_customflash", "VM_CL_te_customflash", ""},
    {418, "VM_SV_te_gunshot", "VM_CL_te_gunshot", ""},
    {419, "VM_SV_te_spike", "VM_CL_te_spike", ""},
    {420, "VM_SV_te_superspike", "VM_CL_te_superspike", ""},
    {421, "VM_SV_te_explosion", "VM_CL_te_explosion", ""},
    {422, "VM_SV_te_tarexplosion", "VM_CL_te_tarexplosion", ""},
    {423, "VM_SV_te_wizspike", "VM_CL_te_wizspike", ""},
    {424, "VM_SV_te_knightspike", "VM_CL_te_knightspike", ""},
    {425, "VM_SV_te_lavasplash", "VM_CL_te_lavasplash", ""},
    {426, "VM_SV_te_teleport", "VM_CL_te_teleport", ""},
    {427, "VM_SV_te_explosion2", "VM_CL_te_explosion2", ""},
    {428, "VM_SV_te_lightning1", "VM_CL_te_lightning1", ""},
    {429, "VM_SV_te_lightning2", "VM_CL_te_lightning2", ""},
    {430, "VM_SV_te_lightning3", "VM_CL_te_lightning3", ""},
    {431, "VM_SV_te_beam", "VM_CL_te_beam", ""},
    {432, "VM_vectorvectors", "VM_vectorvectors", ""},
    {433, "VM_SV_te_plasmaburn", "VM_CL_te_plasmaburn", ""},
    {434, "VM_getsurfacenumpoints", "VM_getsurfacenumpoints", ""},
    {435, "VM_getsurfacepoint", "VM_getsurfacepoint", ""},
    {436, "VM_getsurfacenormal", "VM_getsurfacenormal", ""},
    {437, "VM_getsurfacetexture", "VM_getsurfacetexture", ""},
    {438, "VM_getsurfacenearpoint", "VM_getsurfacenearpoint", ""},
    {439, "VM_te_getsurfaceclippedpoint", "VM_te_getsurfaceclippedpoint", ""},
    {440, "VM_SV_clientcommand", "", "VM_buf_create"},
    {441, "VM_tokenize", "VM_tokenize", "VM_buf_del"},
    {442, "VM_argv", "VM_argv", "VM_buf_getsize"},
    {443, "VM_SV_setattachment", "VM_CL_setattachment", "VM_buf_copy"},
    {444, "VM_search_begin", "VM_search_begin", "VM_buf_sort"},
    {445, "VM_search_end", "VM_search_end", "VM_buf_implode"},
    {446, "VM_search_getsize", "VM_search_getsize", "VM_bufstr_get"},
    {447, "VM_search_getfilename", "VM_search_getfilename", "VM_bufstr_set"},
    {448, "VM_cvar_string", "VM_cvar_string", "VM_bufstr_add"},
    {449, "VM_findflags", "VM_findflags", "VM_bufstr_free"},
    {450, "VM_findchainflags", "VM_findchainflags", ""},
    {451, "VM_SV_gettagindex", "VM_CL_gettagindex", "VM_iscachedpic"},
    {452, "VM_SV_gettaginfo", "VM_CL_gettaginfo", "VM_precache_pic"},
    {453, "VM_SV_dropclient", "", "VM_freepic"},
    {454, "VM_SV_spawnclient", "", "VM_drawcharacter"},
    {455, "VM_SV_clienttype", "", "VM_drawstring"},
    {456, "VM_SV_WriteUnterminatedString", "", "VM_drawpic"},
    {457, "VM_SV_te_flamejet", "VM_CL_te_flamejet", "VM_drawfill"},
    {458, "", "", "VM_drawsetcliparea"},
    {459, "VM_ftoe", "VM_ftoe", "VM_drawresetcliparea"},
    {460, "VM_buf_create", "VM_buf_create", "VM_getimagesize"},
    {461, "VM_buf_del", "VM_buf_del", "VM_cin_open"},
    {462, "VM_buf_getsize", "VM_buf_getsize", "VM_cin_close"},
    {463, "VM_buf_copy", "VM_buf_copy", "VM_cin_netstate"},
    {464, "VM_buf_sort", "VM_buf_sort", "VM_cin_getstate"},
    {465, "VM_buf_implode", "VM_buf_implode", "VM_cin_restart"},
    {466, "VM_bufstr_get", "VM_bufstr_get", "VM_drawline"},
    {467, "VM_bufstr_set", "VM_bufstr_set", "VM_drawcolorcodedstring"},
    {468, "VM_bufstr_add", "VM_bufstr_add", "VM_stringwidth"},
    {469, "VM_bufstr_free", "VM_bufstr_free", "VM_drawsubpic"},
    {470, "", "", "VM_drawrotpic"},
    {471, "VM_asin", "VM_asin", "VM_asin"},
    {472, "VM_acos", "VM_acos", "VM_acos"},
    {473, "VM_atan", "VM_atan", "VM_atan"},
    {474, "VM_atan2", "VM_atan2", "VM_atan2"},
    {475, "VM_tan", "VM_tan", "VM_tan"},
    {476, "VM_strlennocol", "VM_strlennocol", "VM_strlennocol"},
    {477, "VM_strdecolorize", "VM_strdecolorize", "VM_strdecolorize"},
    {478, "VM_strftime", "VM_strftime", "VM_strftime"},
    {479, "VM_tokenizebyseparator", "VM_tokenizebyseparator", "VM_tokenizebyseparator"},
    {480, "VM_strtolower", "VM_strtolower", "VM_strtolower"},
    {481, "VM_strtoupper", "VM_strtoupper", "VM_strtoupper"},
    {482, "VM_cvar_defstring", "VM_cvar_defstring", ""},
    {483, "VM_SV_pointsound", "VM_CL_pointsound", ""},
    {484, "VM_strreplace", "VM_strreplace", "VM_strreplace"},
    {485, "VM_strireplace", "VM_strireplace", "VM_strireplace"},
    {486, "VM_getsurfacepointattribute", "VM_getsurfacepointattribute", ""},
    {487, "", "VM_stub487", "VM_stub487"},
    {488, "", "VM_stub488", "VM_stub488"},
    {489, "", "VM_stub489", "VM_stub489"},
    {490, "", "VM_stub490", "VM_stub490"},
    {491, "", "VM_stub491", "VM_stub491"},
    {492, "", "VM_stub492", "VM_stub492"},
    {493, "", "VM_stub493", "VM_stub493"},
    {494, "VM_crc16", "VM_crc16", "VM_crc16"},
    {495, "VM_cvar_type", "VM_cvar_type", "VM_cvar_type"},
    {496, "VM_numentityfields", "VM_numentityfields", "VM_numentityfields"},
    {497, "VM_entityfieldname", "VM_entityfieldname", "VM_entityfieldname"},
    {498, "VM_entityfieldtype", "VM_entityfieldtype", "VM_entityfieldtype"},
    {499, "VM_getentityfieldstring", "VM_getentityfieldstring", "VM_getentityfieldstring"},
    {500, "VM_putentityfieldstring", "VM_putentityfieldstring", "VM_putentityfieldstring"},
    {501, "VM_SV_WritePicture", "VM_CL_ReadPicture", ""},
    {502, "", "VM_CL_boxparticles", ""},
    {503, "VM_whichpack", "VM_whichpack", "VM_whichpack"},
    {504, "", "VM_CL_GetEntityVec", ""},
    {510, "VM_uri_escape", "VM_uri_escape", "VM_uri_escape"},
    {511, "VM_uri_unescape", "VM_uri_unescape", "VM_uri_unescape"},
    {512, "VM_etof", "VM_etof", "VM_etof"},
    {513, "VM_uri_get", "VM_uri_get", "VM_uri_get"},
    {514, "VM_tokenize_console", "VM_tokenize_console", "VM_tokenize_console"},
    {515, "VM_argv_start_index", "VM_argv_start_index", "VM_argv_start_index"},
    {516, "VM_argv_end_index", "VM_argv_end_index", "VM_argv_end_index"},
    {517, "VM_buf_cvarlist", "VM_buf_cvarlist", "VM_buf_cvarlist"},
    {518, "VM_cvar_description", "VM_cvar_description", "VM_cvar_description"},
    {519, "VM_gettime", "VM_gettime", ""},
    {520, "", "VM_keynumtostring", ""},
    {521, "", "VM_findkeysforcommand", ""},
    {522, "", "VM_CL_InitParticleSpawner", ""},
    {523, "", "VM_CL_ResetParticle", ""},
    {524, "", "VM_CL_ParticleTheme", ""},
    {525, "", "VM_CL_ParticleThemeSave", ""},
    {526, "", "VM_CL_ParticleThemeFree", ""},
    {527, "", "VM_CL_SpawnParticle", ""},
    {528, "", "VM_CL_SpawnParticle2", ""},
    {529, "VM_loadentsfromfile", "VM_loadentsfromfile", ""},
    {530, "VM_loadfromfile", "VM_loadfromfile", ""},
    {531, "VM_SV_setpause", "VM_CL_setpause", ""},
    {532, "VM_log", "VM_log", "VM_log"},
    {533, "VM_getsoundtime", "VM_getsoundtime", "VM_getsoundtime"},
    {534, "VM_soundlength", "VM_soundlength", "VM_soundlength"},
    {535, "VM_buf_loadfile", "VM_buf_loadfile", "VM_buf_loadfile"},
    {536, "VM_buf_writefile", "VM_buf_writefile", "VM_buf_writefile"},
    {537, "VM_bufstr_find", "VM_bufstr_find", "VM_bufstr_find"},
    {538, "VM_matchpattern", "VM_matchpattern", "VM_matchpattern"},
    {540, "VM_physics_enable", "VM_physics_enable", ""},
    {541, "VM_physics_addforce", "VM_physics_addforce", ""},
    {542, "VM_physics_addtorque", "VM_physics_addtorque", ""},
    {601, "", "", "VM_M_setkeydest"},
    {602, "", "", "VM_M_getkeydest"},
    {603, "", "", "VM_M_setmousetarget"},
    {604, "", "", "VM_M_getmousetarget"},
    {605, "VM_callfunction", "VM_callfunction", "VM_callfunction"},
    {606, "VM_writetofile", "VM_writetofile", "VM_writetofile"},
    {607, "VM_isfunction", "VM_isfunction", "VM_isfunction"},
    {608, "", "", "VM_getresolution"},
    {609, "", "", "VM_keynumtostring"},
    {610, "", "VM_findkeysforcommand", "VM_findkeysforcommand"},
    {611, "", "", "VM_M_getserverliststat"},
    {612, "", "", "VM_M_getserverliststring"},
    {613, "VM_parseentitydata", "VM_parseentitydata", "VM_parseentitydata"},
    {614, "", "", "VM_stringtokeynum"},
    {615, "", "", "VM_M_resetserverlistmasks"},
    {616, "", "", "VM_M_setserverlistmaskstring"},
    {617, "", "", "VM_M_setserverlistmasknumber"},
    {618, "", "", "VM_M_resortserverlist"},
    {619, "", "", "VM_M_setserverlistsort"},
    {620, "", "", "VM_M_refreshserverlist"},
    {621, "", "", "VM_M_getserverlistnumber"},
    {622, "", "", "VM_M_getserverlistindexforkey"},
    {623, "", "", "VM_M_addwantedserverlistkey"},
    {624, "VM_SV_getextresponse", "VM_getextresponse", "VM_getextresponse"},
    {625, "", "", "VM_netaddress_resolve"},
    {626, "", "", "VM_getgamedirinfo"},
    {627, "VM_sprintf", "VM_sprintf", "VM_sprintf"},
    {628, "VM_SV_getsurfacenumtriangles", "VM_SV_getsurfacenumtriangles", ""},
    {629, "VM_SV_getsurfacetriangle", "VM_SV_getsurfacetriangle", ""},
    {630, "", "VM_CL_setkeybind", "VM_CL_setkeybind"},
    {631, "", "VM_CL_getbindmap", "VM_CL_getbindmap"},
    {632, "", "VM_CL_setbindmap", "VM_CL_setbindmap"},
    {633, "", "", "VM_M_crypto_getkeyfp"},
    {634, "", "", "VM_M_crypto_getidfp"},
    {635, "", "", "VM_M_crypto_getencryptlevel"},
    {636, "", "", "VM_M_crypto_getmykeyfp"},
    {637, "", "", "VM_M_crypto_getmyidfp"},
    {638, "", "VM_CL_RotateMoves", ""},
    {639, "VM_digest_hex", "VM_digest_hex", "VM_digest_hex"},
    {640, "", "VM_CL_V_CalcRefdef", ""},
    {641, "", "", "VM_M_crypto_getmyidstatus"},
    {642, "VM_coverage", "VM_coverage", "VM_coverage"},
    {643, "", "", "VM_M_crypto_getidstatus"},
};

// Ties one VM's two forms of its builtin table to the values the tests expect of them. The dense
// form is indexed by builtin number, while the slot list holds one entry per filled number with
// its name.
struct vm_table_t {
    // Doubles as the trace label and as the name the program is loaded under, so it also turns up
    // in the expected "No such builtin" text.
    const char *vm;
    std::span<const prvm_builtin_t> builtins;
    std::span<const prvm_builtin_slot_t> slots;
    // The expected sizes: numbuiltins is the length of the dense table, empty slots included, and
    // filled is the length of the slot list. Adding a builtin changes filled; it changes
    // numbuiltins only when the dense table has to grow.
    std::size_t numbuiltins, filled;
    // A pointer to member that picks this VM's column out of a numbering row, so that one loop can
    // check all three tables: row.*t.column is row.client for the client entry.
    const char *numbering_row_t::*column;
};
// The order matters: ProgramsCallFilledSlotsOnly indexes this array with PRVM_SERVERPROG,
// PRVM_CLIENTPROG and PRVM_MENUPROG. The server and client tables end at slot 643 and the menu's
// at 644, each one past the highest number that has a name in its column.
const vm_table_t tables[] = {
    {"server", svvm_builtins, svvm_builtin_slots, 644, 256, &numbering_row_t::server},
    {"client", clvm_builtins, clvm_builtin_slots, 644, 311, &numbering_row_t::client},
    {"menu", mvm_builtins, mvm_builtin_slots, 645, 228, &numbering_row_t::menu},
};

// Builds the dense table a second time from the slot list and compares it entry by entry, so a
// function that is in one form but missing or misplaced in the other shows up under its slot
// number.
TEST(VMCmdBuiltinTables, SlotCountsFilledCountsAndTheDenseTable)
{
    for (const vm_table_t &t : tables) {
        SCOPED_TRACE(t.vm);
        EXPECT_EQ(t.builtins.size(), t.numbuiltins);
        EXPECT_EQ(t.slots.size(), t.filled);
        // Starting from null makes the comparison cover the gaps too: a number without a list
        // entry must be null in the dense table.
        std::vector<prvm_builtin_t> expected(t.numbuiltins, nullptr);
        // The slot numbers have to lie between 0 and numbuiltins - 1, because the vector is
        // indexed here without a range check.
        for (const prvm_builtin_slot_t &slot : t.slots)
            expected[std::size_t(slot.number)] = slot.function;
        for (std::size_t n = 0; n < t.numbuiltins; ++n)
            EXPECT_EQ(t.builtins[n], expected[n]) << "slot " << n;
    }
}

// Compares names in both directions. The first pass finds published numbers that are empty or hold
// another name, the second finds named slots that no row of the numbering mentions.
TEST(VMCmdBuiltinTables, EverySlotHoldsItsPublishedName)
{
    for (const vm_table_t &t : tables) {
        SCOPED_TRACE(t.vm);
        std::map<int, std::string> named;
        for (const prvm_builtin_slot_t &slot : t.slots)
            named[slot.number] = slot.name;
        std::map<int, std::string> published;
        // Rows whose column is "" are left out, so that a slot which is empty for this VM but used
        // by another does not count as published here.
        for (const numbering_row_t &row : numbering)
            if (*(row.*t.column))
                published[row.slot] = row.*t.column;
        for (const auto &[slot, name] : published) {
            // Looks up with find instead of operator[], which would insert an empty name for each
            // missing slot and so make the second pass report numbers the table does not have.
            const auto it = named.find(slot);
            EXPECT_EQ(it == named.end() ? "(empty)" : it->second, name) << "slot " << slot;
        }
        // Without this pass a builtin could be added to a table under a number that the list above
        // does not know, and the test would still succeed.
        for (const auto &[slot, name] : named)
            EXPECT_TRUE(published.contains(slot)) << "slot " << slot << " " << name << " is not published";
    }
}

// A later builtin fills every slot that names it, or the tables disagree.
TEST(VMCmdBuiltinTables, OneFunctionPerName)
{
    // Shared by all three tables on purpose, since the same name in two VMs must also mean the
    // same function. It keeps the function first seen for each name.
    std::map<std::string, prvm_builtin_t> seen;
    for (const vm_table_t &t : tables)
        for (const prvm_builtin_slot_t &slot : t.slots) {
            // emplace leaves an existing entry alone and returns it with fresh false. For
            // VM_strncasecmp the server's slot 229 inserts the function, and slot 230 and the
            // client's and menu's slots are then compared with it.
            const auto [it, fresh] = seen.emplace(slot.name, slot.function);
            EXPECT_TRUE(fresh || it->second == slot.function) << t.vm << " slot " << slot.number << " " << slot.name;
        }
    // Agreement among the tables alone would not show that a name stands for the right function,
    // so one name is tied to the real function here. at() throws when the name is missing, which
    // also fails the test.
    EXPECT_EQ(seen.at("VM_checkextension"), &VM_checkextension);
    // The same builtin has different numbers in different VMs: 99 for the server and 1 for the
    // menu.
    EXPECT_EQ(svvm_builtins[99], &VM_checkextension);
    EXPECT_EQ(mvm_builtins[1], &VM_checkextension);
}

// Splits each list at single blanks and checks the number of names, the first and last name, and
// that no name is empty or repeated. Adding an extension to a list means changing its count here,
// and also the expected last name if it goes at the end.
TEST(VMCmdExtensions, ListsAreNamesSeparatedBySingleBlanks)
{
    const struct {
        const char *list;
        std::size_t count;
        const char *first, *last;
    } cases[] = {
        {vm_sv_extensions, 218, "YBR_WAL_SUPPORT", "ZT_PAUSE"},
        {vm_m_extensions, 38, "YBR_WAL_SUPPORT", "HXE_STRINGS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        std::vector<std::string> names;
        // A view over the list that shrinks from the front as names are taken off, while the list
        // itself stays untouched.
        std::string_view rest = c.list;
        // Each round takes the text before the next blank and then drops that text and the blank.
        // For "A B" the blank is at 1, "A" is stored and "B" is left, which has no blank and ends
        // the loop.
        for (std::size_t blank; (blank = rest.find(' ')) != rest.npos; rest.remove_prefix(blank + 1))
            names.emplace_back(rest.substr(0, blank));
        // What follows the last blank is stored even when it is empty. A list that ends in a blank
        // therefore yields an empty last name, which the check below catches.
        names.emplace_back(rest);
        // This one stops the test, because after a wrong split the checks below would only add
        // noise to the report.
        ASSERT_EQ(names.size(), c.count);
        EXPECT_EQ(names.front(), c.first);
        EXPECT_EQ(names.back(), c.last);
        for (const std::string &name : names)
            EXPECT_FALSE(name.empty());                        // no doubled, leading or trailing blank
        // A set drops repeats, so its size equals the count only when all names differ. The
        // comparison is case-sensitive, unlike the query of VM_checkextension.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), c.count);
    }
}

// A VM record with a small program loaded, its owner's callbacks the shared
// builtin state's own.
class VMCmdTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The server's record serves the tests that need just one VM. It is an entry of a global
    // array, so its state is not tied to this object, and engine_state above does the resetting
    // between tests.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    // Brings up memory, commands and the VM layer but loads no program. A test that needs globals,
    // strings or edicts must call Load or Install first.
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        // Tests below compare captured console text character by character, so this setting is
        // pinned instead of being left at whatever value it had.
        sys_colortranslation.integer = 0;
    }

    // Loads the program with the owner's settings a test needs.
    static void Install(prvm_prog_t *vm, const char *name, const char *extensions, const progs_assembler_t &p)
    {
        // Turns the assembled description into a program file image, which the next call loads
        // into the given VM record.
        const progs_file_t file = p.build();
        // The edict numbers are small on purpose: with room for 4 entities, number 3 used in
        // ParametersAndResultUseTheirFixedCells is the last one that fits.
        VMFixture_Load(vm, file, {.name = name, .reserved_edicts = 0, .entity_capacity = 4, .limit_edicts = 8},
                       [&](prvm_prog_t *vm) {
            // The extension list belongs to the VM's owner and not to the program, so it is set
            // through this callback. It is the list that VM_checkextension searches in the tests
            // below.
            vm->extensionstring = extensions;
        });
    }

    // A program of one empty function, "main"; returns its number.
    static int Load(prvm_prog_t *vm, const char *name, const char *extensions)
    {
        progs_assembler_t p;
        p.field("health", ev_float);
        // A single value-initialised statement makes up the body. Most callers never run it; they
        // need a loaded program for its globals and strings, or a valid function to point at.
        const int main = p.function("main", {}, {}, {progs_asm_statement_t{}});
        Install(vm, name, extensions, p);
        return main;
    }

    // Puts the texts into the parameter cells as temporary strings and makes
    // them the call's arguments.
    static void Call(prvm_prog_t *vm, std::initializer_list<const char *> texts)
    {
        // Also the number of the next parameter cell, so the texts land in cells 0, 1, 2 and so on
        // in the order given. There may be no more than PRVM_MAX_PARMS of them.
        int n = 0;
        for (const char *text : texts)
            VM_Parm(vm, n++)->i = PRVM_SetTempString(vm, text);
        // Tests that need a different count overwrite argc after this call. The cells keep their
        // texts then, which is how a passed parameter is told apart from a cell that merely holds
        // something.
        vm->argc = n;
    }
};

// Programs reach the tables through the interpreter: a filled slot runs with
// the call's arguments; a named slot whose builtin is not built yet, an
// unnamed one and a number past the table are all "No such builtin".
TEST_F(VMCmdTest, ProgramsCallFilledSlotsOnly)
{
    // The failing numbers cover different kinds of miss. Server slot 5 is a gap inside the table,
    // 643 is the last slot of the server's and client's 644 and is empty, and 644 is the first
    // number past their end. For the menu 644 is still inside its 645 slots, but empty.
    const struct {
        int vm;                            // PRVM_SERVERPROG...: also the row of tables
        int number;
        // When true, the number is that of VM_checkextension in this VM, so the result can be
        // predicted. When false, the call must end in the host error.
        bool runs;
    } cases[] = {
        {PRVM_SERVERPROG, 99, true},
        {PRVM_CLIENTPROG, 99, true},
        {PRVM_MENUPROG, 1, true},
        {PRVM_SERVERPROG, 5, false},
        {PRVM_SERVERPROG, 643, false},
        {PRVM_CLIENTPROG, 643, false},
        {PRVM_SERVERPROG, 644, false},
        {PRVM_CLIENTPROG, 644, false},
        {PRVM_MENUPROG, 644, false},
    };
    for (const auto &c : cases) {
        // The VM number selects both the expected table and, further down, the program record,
        // which works because tables is in the order of the VM numbers.
        const vm_table_t &t = tables[c.vm];
        SCOPED_TRACE(testing::Message() << t.vm << " #" << c.number);
        progs_assembler_t p;
        p.field("health", ev_float);
        // This name is in the server's list and in the menu's, so the query must answer 1
        // whichever list the VM is given.
        p.global_string("text", "VX_ZH_SPRINTF");
        const int result = p.global("result", ev_float);
        // Declares a function without a body that stands for the builtin of this number and takes
        // one parameter. Calling it sends the interpreter to the table.
        p.builtin("called", c.number, 1);
        // Does what a compiled call does: copy the argument to the first parameter cell, call with
        // one argument, then save the return cell in "result" before anything can overwrite it.
        const int main = p.function("main", {}, {}, {
            {OP_STORE_S, "text", OFS_PARM0},
            {OP_CALL1, "called"},
            {OP_STORE_F, OFS_RETURN, "result"},
            {OP_DONE},
        });
        prvm_prog_t *vm = &prvm_prog_list[c.vm];
        Install(vm, t.vm, c.vm == PRVM_MENUPROG ? vm_m_extensions : vm_sv_extensions, p);
        // Set after loading, so that the real table is in place when the program runs, whatever
        // the fixture installed. The size must go with it, since it is what tells 644 to be past
        // the end for the server but not for the menu.
        vm->builtins = t.builtins.data();
        vm->numbuiltins = int(t.numbuiltins);
        // An empty string here means that the program ran to its end without a host error.
        const std::string error = Capture_HostError([&] { SVVM_ExecuteProgram(vm, main, ""); });
        if (c.runs) {
            EXPECT_EQ(error, "");
            // A 1 proves the whole round trip: the argument reached the builtin, and its result
            // came back through the return cell into the program's own global.
            EXPECT_EQ(vm->globals[result].f, 1);
        } else {
            // An empty slot and a number past the table give the same text, so a program cannot
            // tell them apart. The message names the number and the VM.
            EXPECT_EQ(error, "No such builtin #" + std::to_string(c.number) + " in " + t.vm +
                                 "; most likely cause: outdated engine build. Try updating!");
        }
    }
}

// Pins the places in the globals that compiled programs use for calls. Moving a cell would make
// programs and builtins read different memory.
TEST_F(VMCmdTest, ParametersAndResultUseTheirFixedCells)
{
    Load(prog, "server", vm_sv_extensions);
    // Each parameter takes three cells, enough for a vector: parameter 0 is at 4, parameter 1 at 7
    // and parameter 2 at 10. The return value has cells 1 to 3 in front of them.
    for (int n = 0; n < PRVM_MAX_PARMS; ++n)
        EXPECT_EQ(VM_Parm(prog, n) - prog->globals, 4 + 3 * n);
    EXPECT_EQ(VM_Return(prog) - prog->globals, 1);

    // The return cell holds a string number, not a pointer, so the text has to be read back
    // through PRVM_GetString.
    VM_ReturnString(prog, "made");
    EXPECT_STREQ(PRVM_GetString(prog, prog->globals[1].i), "made");

    // An entity parameter is passed as an edict number, and VM_ParmEdict turns it into a pointer
    // into the edict array.
    VM_Parm(prog, 2)->i = 3;
    EXPECT_EQ(VM_ParmEdict(prog, 2), prog->edicts + 3);
    // A bad entity number is reported at the builtin that read it.
    VM_Parm(prog, 2)->i = -1;
    // The message contains the line of the VM_ParmEdict call, which has to be the very next line.
    // Putting anything between the two, even a comment, breaks the expected text.
    const int line = __LINE__ + 1;
    EXPECT_EQ(Capture_HostError([&] { VM_ParmEdict(prog, 2); }),
              "PRVM_EDICT_NUM: server: bad number -1 (called at " + std::string(__FILE__) + ":" + std::to_string(line) +
                  ")");
}

// Checks the limits, which are both inclusive, and the two forms of the message: a single number
// when minimum and maximum are equal, and "1 to 8" when they differ.
TEST_F(VMCmdTest, CountCheckMessageGivesCountAndRange)
{
    // No program is loaded in this test, so the callback that reports errors has to be set by
    // hand. Apart from it the check is given just the argument count.
    prog->error_callback = progs_test_error;
    const struct {
        const char *name;
        int min, max, argc;
        // For a range of 1 to 8 the counts 0 and 9 fail and 1 and 8 pass, so each limit is tried
        // from both sides.
        const char *error;                 // "" when the count passes
    } cases[] = {
        {"VM_random", 0, 0, 0, ""},
        {"VM_random", 0, 0, 1, "VM_random wrong parameter count 1 (0 expected ) !"},
        {"VM_sprint", 1, 8, 0, "VM_sprint wrong parameter count 0 (1 to 8 expected ) !"},
        {"VM_sprint", 1, 8, 1, ""},
        {"VM_sprint", 1, 8, 8, ""},
        {"VM_sprint", 1, 8, 9, "VM_sprint wrong parameter count 9 (1 to 8 expected ) !"},
        {"VM_fopen", 2, 2, 3, "VM_fopen wrong parameter count 3 (2 expected ) !"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.argc);
        // Written directly, as the check looks at the number of arguments and not at what the
        // cells contain.
        prog->argc = c.argc;
        EXPECT_EQ(Capture_HostError([&] { VM_CheckArgc(prog, c.name, c.min, c.max); }), c.error);
    }
}

TEST_F(VMCmdTest, CheckExtensionMatchesWholeListedNamesIgnoringCase)
{
    // Both VMs are loaded at the same time with different lists, so an answer taken from the wrong
    // VM's list would show in the names that only the server offers.
    prvm_prog_t *server = &prvm_prog_list[PRVM_SERVERPROG];
    prvm_prog_t *menu = &prvm_prog_list[PRVM_MENUPROG];
    Load(server, "server", vm_sv_extensions);
    Load(menu, "menu", vm_m_extensions);
    // The player-identification library is built in: its extensions are offered.
    const float crypto = 1;
    // The names sit at the edges of a text search: the first and last of a list, which have a
    // blank on one side only, parts of listed names, names with an extra blank or letter, two
    // names in one query and the empty string. A plain substring search would accept several of
    // those that must give 0.
    const struct {
        const char *name;
        float server, menu;
    } cases[] = {
        {"VX_ZH_SPRINTF", 1, 1},
        {"vx_zh_sprintf", 1, 1},
        {"YBR_WAL_SUPPORT", 1, 1},         // first of both lists
        {"ZT_PAUSE", 1, 0},                // last of the server's
        {"HXE_STRINGS", 1, 1},             // last of the menu's
        {"VX_ZH", 0, 0},                   // a prefix of listed names
        {"ZH_SPRINTF", 0, 0},              // a tail of one
        {"ZT_PAUSEX", 0, 0},               // longer than the last
        {"", 0, 0},
        {"VX_ZH_SPRINTF ", 0, 0},
        {" VX_ZH_SPRINTF", 0, 0},
        {"VX_ZH_SPRINTF VX_ZH_LOG", 0, 0},
        {"VX_PHYSICS_ODE", 1, 0},
        {"VX_PHYSICS_ODEX", 0, 0},
        {"VX_ZH_DIGEST", 1, 1},
        {"VX_CRYPTO", crypto, crypto},
        {"vx_zh_digest_sha256", crypto, crypto},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each name is put to both VMs in turn, paired with the answer expected of that VM.
        for (const auto &[vm, expected] : {std::pair{server, c.server}, std::pair{menu, c.menu}}) {
            Call(vm, {c.name});
            // The builtin answers 0 or 1, so -1 cannot be mistaken for a result. Without it, a
            // query that wrote nothing could pass on the value left by the one before.
            VM_Return(vm)->f = -1;
            VM_checkextension(vm);
            EXPECT_EQ(VM_Return(vm)->f, expected) << vm->name;
        }
    }
}

// Shows that the count is checked before any work is done: the error is raised and the return cell
// stays as it was.
TEST_F(VMCmdTest, CheckExtensionWithAWrongCountEndsTheGameUnrun)
{
    Load(prog, "server", vm_sv_extensions);
    // One too few and one too many, the nearest wrong counts on either side of the single
    // parameter.
    for (int argc : {0, 2}) {
        SCOPED_TRACE(argc);
        // Valid texts go into both cells, so the count set on the next line is the only thing
        // wrong with the call.
        Call(prog, {"VX_ZH_SPRINTF", "VX_ZH_SPRINTF"});
        prog->argc = argc;
        VM_Return(prog)->f = -1;
        EXPECT_EQ(Capture_HostError([&] { VM_checkextension(prog); }),
                  "VM_checkextension wrong parameter count " + std::to_string(argc) + " (1 expected ) !");
        // Still the -1 from above, so no answer was stored before the error ended the call.
        EXPECT_EQ(VM_Return(prog)->f, -1);
    }
}

// A text is bad when it is empty or begins with a blank, tab, line feed or carriage return. Blanks
// further on, as in "a b" or "name ", are accepted.
TEST_F(VMCmdTest, CheckEmptyStringTestsOnlyTheFirstCharacter)
{
    Load(prog, "server", vm_sv_extensions);
    // The \x01 and \v cases have codes below the blank but must pass, so the check cannot be
    // shortened to comparing the first character with ' '.
    const struct {
        const char *text;
        bool bad;
    } cases[] = {
        {"", true}, {" name", true}, {"\tname", true}, {"\nname", true}, {"\rname", true},
        {"name ", false}, {"a b", false}, {"\x01name", false}, {"\vname", false},
    };
    for (const auto &c : cases) {
        // Prints the control characters in escaped form, so that a failing case can be recognised
        // in the trace.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(Capture_HostError([&] { VM_CheckEmptyString(prog, c.text); }), c.bad ? "server: Bad string" : "");
    }
}

// Joins the parameters from first up to argc without a separator, cuts the result to fit the
// buffer and always ends it with a terminator.
TEST_F(VMCmdTest, VarStringJoinsPassedParametersWithinTheBuffer)
{
    Load(prog, "server", vm_sv_extensions);
    const struct {
        // Joining starts at parameter first and stops before argc. When the two are equal, as with
        // 3 and 3, nothing is left to join and the result is empty.
        int first, argc;
        // Counts the terminator. Size 5 keeps "abcd" of "abcdef", size 4 cuts inside the second
        // parameter and keeps "abc", and size 1 has room for the terminator alone.
        std::size_t size;
        const char *joined;
    } cases[] = {
        {0, 3, 64, "abcdef"},
        {1, 3, 64, "cdef"},
        {3, 3, 64, ""},
        {0, 2, 64, "abcd"},                // the fourth cell holds text but was not passed
        {0, 3, 5, "abcd"},
        {0, 3, 4, "abc"},
        {0, 3, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.argc << " " << c.size);
        // The cells are filled again for each case, always with four texts; the next line then
        // lowers the count to the one under test.
        Call(prog, {"ab", "cd", "ef", "gh"});
        prog->argc = c.argc;
        // Eight more bytes than the function is told about. They are filled with X so that a write
        // past the given size can be seen afterwards.
        std::vector<char> out(c.size + 8, 'X');
        VM_VarString(prog, c.first, out.data(), c.size);
        EXPECT_STREQ(out.data(), c.joined);
        // Compares the eight guard bytes. The joined text alone could look right even if the
        // terminator had been written one byte too far.
        EXPECT_EQ(std::string(out.end() - 8, out.end()), "XXXXXXXX");
    }

    // The joining builtins' buffer keeps 16383 of eight 3000-character parameters.
    const std::string part(3000, 'p');
    // Eight times 3000 is 24000 characters, more than the buffer takes. Five whole parameters make
    // 15000, and the sixth gives the remaining 1383.
    Call(prog, {part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(),
                part.c_str()});
    // The real buffer size of the joining builtins, not one chosen for the test. Changing the
    // constant changes what programs get back, and the 16383 below has to follow it, being one
    // less for the terminator.
    char joined[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 0, joined, sizeof(joined));
    EXPECT_EQ(std::string(joined), std::string(16383, 'p'));
}

// Covers the plain case, where the text is formatted like printf and printed as it stands, and a
// text too long for the warning's buffer.
TEST_F(VMCmdTest, WarningPrintsItsTextCutToTheBuffer)
{
    Load(prog, "server", vm_sv_extensions);
    const char *format = "VM_fclose: no such file handle %i (or file has been closed) in %s\n";
    EXPECT_EQ(Capture_Printed([&] { VM_Warning(prog, format, 7, prog->name); }),
              "VM_fclose: no such file handle 7 (or file has been closed) in server\n");
    std::string text;
    // Adds lines of 100 characters, line end included, until there are 20000, which is well over
    // the limit.
    while (text.size() < 20000)
        text += std::string(99, 'w') + "\n";
    // Short lines, so that only the warning's own buffer cuts the text; the
    // console holds the cut last line until a line end follows.
    const std::string printed = Capture_Printed([&] {
        // The long text is passed as an argument to "%s", so the cut happens to the formatted
        // result.
        VM_Warning(prog, "%s", text.c_str());
        Con_Print("\n");
    });
    // 16383 characters are 163 whole lines and 83 characters of the next one. The cut therefore
    // falls inside a line, and the final line end comes from the Con_Print above.
    EXPECT_EQ(printed, text.substr(0, 16383) + "\n");
}

// Printing the backtrace can itself raise a warning. That inner warning must print its text but
// not start another backtrace, or the two would call each other without end.
TEST_F(VMCmdTest, WarningBacktraceIsPrintedOnceEvenWhenItWarns)
{
    const int main = Load(prog, "server", vm_sv_extensions);
    // Nothing is executed in this test. Depth, function and statement are set by hand so that the
    // stack print finds one active call, standing at the first statement of main.
    prog->call_depth = 1;
    prog->current_function = prog->functions + main;
    prog->current_statement = prog->current_function->first_statement;
    // The same state with the setting not yet switched on: the text is printed and no backtrace
    // follows.
    EXPECT_EQ(Capture_Printed([&] { VM_Warning(prog, "quiet\n"); }), "quiet\n");

    // The stack print reads the function's file name, which now warns.
    prog->current_function->s_file = -5;
    prvm_backtraceforwarnings.integer = 1;
    // Two warnings in a row, because whatever holds back the inner backtrace has to be released
    // again. If it stayed in force, the second warning would come without its stack.
    const std::string printed = Capture_Printed([&] {
        VM_Warning(prog, "first\n");
        VM_Warning(prog, "second\n");
    });
    // Counts how often a text occurs, moving on by one character after each match.
    const auto count = [&](const std::string &part) {
        int n = 0;
        for (std::size_t at = printed.find(part); at != printed.npos; at = printed.find(part, at + 1))
            ++n;
        return n;
    };
    // The warning's own text comes before its backtrace. The whole output is attached to each of
    // these checks, since a count alone says little about what went wrong.
    EXPECT_EQ(printed.find("first\n"), 0u) << printed;
    EXPECT_EQ(count("second\n"), 1) << printed;
    // One stack line for each of the two warnings. A third would mean that the invalid file name
    // had started a backtrace of its own.
    EXPECT_EQ(count(" : main : statement 0\n"), 2) << printed;
    // The inner warning is printed once per backtrace and is not swallowed, so the bad offset is
    // still reported.
    EXPECT_EQ(count("PRVM_GetString: Invalid string offset (-5 < 0)\n"), 2) << printed;
}

// A game directory with one file, so that a search finds something.
class VMCmdStateTest : public VMCmdTest {
protected:
    // Holds the probe files directly and the searchable game directory below it, so the probes
    // stay outside the directory that is added to the search path.
    fsys::path root;

    void SetUp() override
    {
        // Must come first, as the pool allocated on the next line needs the memory system that the
        // base class starts.
        VMCmdTest::SetUp();
        // The tests do not start the whole file system, so the pool its files and searches are
        // allocated from is made here.
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The process number keeps test processes that run at the same time out of each other's
        // directories.
        root = fsys::temp_directory_path() / ("tolva_vmcmd_" + std::to_string(getpid()));
        // Clears what an earlier process with the same number may have left behind, for instance
        // after a crash that kept TearDown from running.
        fsys::remove_all(root);
        fsys::create_directories(root / "game");
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the directory is added and searched.
        std::ofstream(root / "game" / "found.txt") << "x";
        FS_AddGameDirectory((root.string() + "/game/").c_str());
    }
    void TearDown() override { fsys::remove_all(root); }

    // A file that disappears from disk when it is closed.
    fsfile_t *OpenProbe(const char *name)
    {
        fsfile_t *file = FS_SysOpenFile((root / name).c_str(), "w", false);
        // Makes closing visible from outside: as long as the file exists on disk it has not been
        // closed. Both tests below rely on this.
        FS_RemoveOnClose(file);
        return file;
    }
};

// Resetting a VM must release what its program left open. The test fills slots, resets the VM and
// then looks at the disk and the allocator instead of at the slots.
TEST_F(VMCmdStateTest, UnloadClosesFilesAndFreesSearches)
{
    Load(prog, "server", vm_sv_extensions);
    fsfile_t *first = OpenProbe("first.txt");
    fsfile_t *last = OpenProbe("last.txt");
    fssearchlist_t *search = FS_Search("*.txt", false, true);
    // Stops the test here, since looking up a null search in the allocator further down would
    // prove nothing.
    ASSERT_NE(search, nullptr);
    // The first and the last slot are used, so a cleanup loop that starts too late or stops too
    // early leaves one of the files on disk.
    prog->open_files[0] = first;
    prog->open_files[PRVM_MAX_OPENFILES - 1] = last;
    prog->open_searches[PRVM_MAX_OPENSEARCHES - 1] = search;

    PRVM_Prog_Reset(prog);
    EXPECT_FALSE(fsys::exists(root / "first.txt"));
    EXPECT_FALSE(fsys::exists(root / "last.txt"));
    // The pointer is stale by now and may only be looked up as an address, not read through.
    EXPECT_FALSE(Mem_IsAllocated(nullptr, search));

    // The next program of the VM starts with every slot empty.
    Load(prog, "server", vm_sv_extensions);
    // Slots that kept old pointers would let the new program reach files and searches that have
    // already been released.
    for (const fsfile_t *file : prog->open_files)
        EXPECT_EQ(file, nullptr);
    for (const fssearchlist_t *slot : prog->open_searches)
        EXPECT_EQ(slot, nullptr);
}

// The opposite of the reset above: VM_Cmd_Init forgets the slots without releasing what they refer
// to. It suits a record whose files and searches are already closed; otherwise their last
// reference is lost.
TEST_F(VMCmdStateTest, InitEmptiesSlotsWithoutClosingAnything)
{
    Load(prog, "server", vm_sv_extensions);
    fsfile_t *file = OpenProbe("kept.txt");
    fssearchlist_t *search = FS_Search("*.txt", false, true);
    ASSERT_NE(search, nullptr);
    prog->open_files[7] = file;
    // Each slot has an origin text beside it, which has to be cleared together with the slot, as
    // checked below.
    prog->open_files_origin[7] = "origin";
    prog->open_searches[3] = search;
    prog->open_searches_origin[3] = "origin";

    VM_Cmd_Init(prog);
    EXPECT_EQ(prog->open_files[7], nullptr);
    EXPECT_EQ(prog->open_files_origin[7], nullptr);
    EXPECT_EQ(prog->open_searches[3], nullptr);
    EXPECT_EQ(prog->open_searches_origin[3], nullptr);
    // The probe would have vanished from disk if the call had closed it.
    EXPECT_TRUE(fsys::exists(root / "kept.txt"));
    EXPECT_TRUE(Mem_IsAllocated(nullptr, search));
    // The slots no longer know the file and the search, so the test has to release both itself
    // through the pointers it kept.
    FS_Close(file);
    FS_FreeSearch(search);
}

} // namespace
