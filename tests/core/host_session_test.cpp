// The session lock: taken once per run, one lock file per session, and what a
// lock held by another process does under each locksession setting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_session.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

class HostLockSession : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    std::filesystem::path dir;
    std::string lockpath;

    void SetUp() override
    {
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        dir = std::filesystem::temp_directory_path() / ("tolva_session_" + std::to_string(getpid()));
        // Clearing the directory also leaves it absent, so the first test can show that taking the
        // lock creates it.
        std::filesystem::remove_all(dir);
        // The base directory ends in a slash; the expected lock path is that directory plus lock
        // and the session id, here lock.two.
        Str_SNPrintf(fs_basedir, sizeof(fs_basedir), "%s/", dir.c_str());
        fs_userdir[0] = 0;
        Cvar_RegisterVariable(&locksession);
        Cvar_RegisterVariable(&sessionid);
        Cvar_SetQuick(&sessionid, ".two");
        lockpath = dir.string() + "/lock.two";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(HostLockSession, TakesTheLockOnceAndOnlyWhenAsked)
{
    Host_LockSession();                    // locksession 0: no lock
    EXPECT_TRUE(host.sessionlocked);
    EXPECT_EQ(host.lockfile, nullptr);
    EXPECT_FALSE(std::filesystem::exists(lockpath));

    // The first call set this flag although it took no lock, so it has to be cleared for the next
    // call to look at locksession again.
    host.sessionlocked = 0;
    Cvar_SetQuick(&locksession, "1");
    Host_LockSession();                    // the directory is created for the lock
    EXPECT_NE(host.lockfile, nullptr);
    EXPECT_TRUE(std::filesystem::exists(lockpath));
    fsfile_t *first = host.lockfile;
    Host_LockSession();
    EXPECT_EQ(host.lockfile, first);
}

TEST_F(HostLockSession, AHeldLockWarnsOrEndsTheProgram)
{
    std::filesystem::create_directories(dir);
    // A second handle in this process plays the other process: while it holds the lock, opening
    // the same path for a lock fails.
    fsfile_t *other = FS_SysOpenFile(lockpath.c_str(), "wl", false);
    ASSERT_NE(other, nullptr);
    Cvar_SetQuick(&locksession, "2");
    testing::internal::CaptureStdout();
    Host_LockSession();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: session lock " + lockpath
                  + " could not be acquired. Please run with -sessionid and an unique session name. Continuing anyway.\n");
    EXPECT_EQ(host.lockfile, nullptr);

    host.sessionlocked = 0;
    Cvar_SetQuick(&locksession, "1");
    // EXPECT_EXIT runs the call in a child process, so this one survives the exit and must still
    // close its handle. The empty pattern accepts any error output.
    EXPECT_EXIT(Host_LockSession(), testing::ExitedWithCode(1), "");
    FS_Close(other);
}

} // namespace
