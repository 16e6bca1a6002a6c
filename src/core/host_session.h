// host_session.h - the session lock: one lock file per session, so that two
// processes of the same session do not share keys and files.
#pragma once

// Takes the session lock once per run (locksession 0 or -readonly: no lock).
// A lock that cannot be taken is fatal with locksession 1 and a warning with 2.
void Host_LockSession();
