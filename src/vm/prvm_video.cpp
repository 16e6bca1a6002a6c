// prvm_video.cpp - the menu program's video builtins over video playback.
#include "vm/prvm_video.h"

#include "sound/cl_video.h"
#include "vm/prvm_cmds.h"

namespace {

// Lets the menu program open, close, restart and query videos and set their state. Each builtin
// checks its argument count before it reads a parameter. Opening ties a file to a name, and the
// other calls find the video by that name again, so no handle is kept here.
constexpr int VM_VIDEO_OWNER = 1;          // the key the VM's reset closes its videos by

// The video parameter 0 names, after its name check.
clvideo_t *VM_Video_Named(prvm_prog_t *prog)
{
    const char *name = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, name);
    return CL_GetVideoByName(name);
}

} // namespace

void VM_cin_open(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_cin_open", 2, 2);
    const char *file = VM_ParmString(prog, 0), *name = VM_ParmString(prog, 1);
    VM_CheckEmptyString(prog, file);
    VM_CheckEmptyString(prog, name);
    VM_ReturnFloat(prog, CL_OpenVideo(file, name, VM_VIDEO_OWNER, "") ? 1 : 0);
}

void VM_cin_close(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_cin_close", 1, 1);
    CL_CloseVideo(VM_Video_Named(prog));
}

void VM_cin_netstate(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_cin_netstate", 2, 2);
    clvideo_t *video = VM_Video_Named(prog);
    // The fraction is dropped, so 2.7 asks for state 2. A number outside 1 to CLVIDEO_MAXSTATE, or
    // a name without a video, changes nothing.
    const int state = VM_TruncateToInt(VM_Parm(prog, 1)->f);
    if (video && state >= 1 && state <= CLVIDEO_MAXSTATE)
        CL_SetVideoState(video, state);
}

void VM_cin_getstate(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_cin_getstate", 1, 1);
    const clvideo_t *video = VM_Video_Named(prog);
    VM_ReturnFloat(prog, video ? float(video->state) : 0);
}

void VM_cin_restart(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_cin_restart", 1, 1);
    CL_RestartVideo(VM_Video_Named(prog));
}
