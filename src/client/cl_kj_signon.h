// cl_kj_signon.h - the sign-on an internet-play (KJ) client drives itself:
// the sound and model lists, the check of every listed file and the players'
// skins, the downloads of the missing ones (one at a time, each piece asked
// for with "nextdl"), and the commands skins and changing.
#pragma once

constexpr int KJ_DOWNLOAD_FIRSTBLOCK = 1 << 20;    // a KJ download buffer's first capacity

// download_type of the list being checked.
constexpr int KJ_DL_NONE = 0;
constexpr int KJ_DL_IDLE = 1;
constexpr int KJ_DL_SKINS = 2;
constexpr int KJ_DL_MODELS = 3;
constexpr int KJ_DL_SOUNDS = 4;

// Registers skins and changing.
void CL_KJSignon_Init();

// kj_svc_soundlist and kj_svc_modellist: a first index, names up to an empty
// one, the next index (0: the list is complete and its files are checked).
void CL_KJ_ParseSoundList();
void CL_KJ_ParseModelList();
// kj_svc_download: a signed 16-bit size (-1 file not found), a percent byte
// and the piece; percent 100 ends the file, which is written under its name.
void CL_KJ_ParseDownload();
// Checks the list of download_type from download_number on; asks for the
// first missing file and stops, or finishes the list's step of the sign-on.
void CL_KJ_RequestNextDownload();
// True when the caller may go on: the file is there, or cannot or may not be
// fetched (names that are unsafe, or would run or mount, are never fetched);
// false when its download was asked for.
bool CL_KJ_CheckOrDownload(const char *name);
