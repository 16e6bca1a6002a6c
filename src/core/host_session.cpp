// host_session.cpp - the session lock.
#include "core/host_session.h"

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"

// Lets the first call of a run settle the session lock: it opens a file named from the session id
// and keeps the handle in host.lockfile.
void Host_LockSession()
{
    if (host.sessionlocked)
        return;
    // Set before the checks, so a skipped or failed lock is not tried again by a later call.
    host.sessionlocked = 1;
    if (!locksession.integer || Args_FindSwitch("-readonly"))
        return;
    char path[1024];
    Str_SNPrintf(path, sizeof(path), "%slock%s", fs_userdir[0] ? fs_userdir : fs_basedir, sessionid.string);
    FS_CreatePath(path);
    host.lockfile = FS_SysOpenFile(path, "wl", false);
    if (host.lockfile)
        return;
    if (locksession.integer == 2)
        Con_Printf("WARNING: session lock %s could not be acquired. Please run with -sessionid and an unique session name. Continuing anyway.\n", path);
    else
        System_Error("session lock %s could not be acquired. Please run with -sessionid and an unique session name.\n", path);
}
