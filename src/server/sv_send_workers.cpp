// sv_send_workers.cpp - a crew of threads that take the job numbers of a
// stream as the calling thread adds them; at the stream's end the calling
// thread takes what is left, then waits for the others to leave it.
#include "server/sv_send_workers.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/thread_sdl.h"

namespace {

constexpr int SV_MAXSENDWORKERS = 8;       // beyond this the frame's serial part dominates
// Yields a worker makes while waiting for the next job before it sleeps:
// jobs come a few microseconds apart, and each wake costs the adder a call.
constexpr int SV_IDLEYIELDS = 64;
// Jobs nobody took before a sleeping worker is woken: a worker or two keep
// up with the adder, and the stream's end takes what is left.
constexpr int SV_WAKEBACKLOG = 4;

struct sv_sendcrew_t {
    thread_mutex_t *mutex = nullptr;
    thread_cond_t *wake = nullptr;         // a stream began, or the crew is to quit
    thread_cond_t *more = nullptr;         // a job was added, or the stream ended
    thread_cond_t *left = nullptr;         // a thread left its stream
    thread_t *threads[SV_MAXSENDWORKERS - 1] = {};
    int threadcount = 0;
    // Under the mutex. A stream begins only when no thread is in one, so
    // that no thread takes a job number of one stream for another's job.
    unsigned stream = 0;
    int inside = 0;                        // threads in the current stream
    bool quit = false;
    bool open = false;                     // a stream began and has not ended
    bool inline_jobs = false;              // the open stream runs each job as it is added
    void (*job)(int) = nullptr;
    std::atomic<int> added{0};             // the stream's jobs so far
    std::atomic<int> next{0};              // the stream's next job number to take
    std::atomic<bool> closed{false};       // no job is added any more
    std::atomic<int> sleepers{0};          // workers waiting on more
};

constinit int sv_sendworkers_wanted = 0;
constinit sv_sendcrew_t sv_sendcrew;

// Takes an added job nobody took; false when none is there now.
bool SV_TakeOneJob(sv_sendcrew_t &c, void (*job)(int))
{
    int i = c.next.load(std::memory_order_acquire);
    while (i < c.added.load(std::memory_order_acquire)) {
        if (c.next.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel)) {
            job(i);
            return true;
        }
    }
    return false;
}

// True when the stream has ended and every job is taken.
bool SV_StreamDone(const sv_sendcrew_t &c)
{
    return c.closed.load(std::memory_order_acquire) &&
           c.next.load(std::memory_order_acquire) >= c.added.load(std::memory_order_acquire);
}

// Sleeps until jobs wait or the stream ends. The count of sleepers and the
// adder's count are both sequentially consistent: either the sleeper sees
// the waiting jobs, or the adder sees the sleeper and signals it under the
// mutex, which the sleeper holds until it waits.
void SV_SleepForJob(sv_sendcrew_t &c)
{
    thread_lockguard_t guard(c.mutex);
    c.sleepers.fetch_add(1);
    while (c.added.load() - c.next.load() < SV_WAKEBACKLOG && !c.closed.load())
        Thread_CondWait(c.more, c.mutex);
    c.sleepers.fetch_sub(1);
}

void SV_TakeStreamJobs(sv_sendcrew_t &c, void (*job)(int))
{
    for (;;) {
        if (SV_TakeOneJob(c, job))
            continue;
        if (SV_StreamDone(c))
            return;
        bool found = false;
        for (int k = 0; k < SV_IDLEYIELDS && !found; k++) {
            std::this_thread::yield();
            found = c.next.load(std::memory_order_acquire) < c.added.load(std::memory_order_acquire) ||
                    c.closed.load(std::memory_order_acquire);
        }
        if (!found)
            SV_SleepForJob(c);
    }
}

int SV_SendWorkerLoop(void *)
{
    sv_sendcrew_t &c = sv_sendcrew;
    unsigned seen = 0;
    for (;;) {
        void (*job)(int);
        {
            thread_lockguard_t guard(c.mutex);
            while (c.stream == seen && !c.quit)
                Thread_CondWait(c.wake, c.mutex);
            if (c.quit)
                return 0;
            seen = c.stream;
            job = c.job;
            ++c.inside;
        }
        SV_TakeStreamJobs(c, job);
        thread_lockguard_t guard(c.mutex);
        if (!--c.inside)
            Thread_CondBroadcast(c.left);
    }
}

void SV_WaitAllLeft(sv_sendcrew_t &c)
{
    while (c.inside)
        Thread_CondWait(c.left, c.mutex);
}

void SV_StartSendWorkers(sv_sendcrew_t &c, int threads)
{
    c.mutex = Thread_CreateMutex();
    c.wake = Thread_CreateCond();
    c.more = Thread_CreateCond();
    c.left = Thread_CreateCond();
    c.quit = false;
    for (c.threadcount = 0; c.threadcount < threads; ++c.threadcount)
        c.threads[c.threadcount] = Thread_CreateThread(SV_SendWorkerLoop, nullptr);
}

} // namespace

void SV_SetSendWorkers(int count)
{
    sv_sendworkers_wanted = std::max(count, 0);
    SV_StopSendWorkers();
}

int SV_SendWorkers()
{
    const int wanted = sv_sendworkers_wanted ? sv_sendworkers_wanted : Thread_CPUCount();
    return std::clamp(wanted, 1, SV_MAXSENDWORKERS);
}

void SV_BeginSendJobs(void (*job)(int))
{
    sv_sendcrew_t &c = sv_sendcrew;
    SV_EndSendJobs();
    c.open = true;
    c.inline_jobs = SV_SendWorkers() <= 1 || !Thread_HasThreads();
    if (c.inline_jobs) {
        c.job = job;
        c.added.store(0);
        return;
    }
    if (!c.mutex)
        SV_StartSendWorkers(c, SV_SendWorkers() - 1);
    thread_lockguard_t guard(c.mutex);
    SV_WaitAllLeft(c);
    c.job = job;
    c.added.store(0);
    c.next.store(0);
    c.closed.store(false);
    ++c.stream;
    Thread_CondBroadcast(c.wake);
}

void SV_AddSendJob()
{
    sv_sendcrew_t &c = sv_sendcrew;
    const int i = c.added.fetch_add(1);
    if (c.inline_jobs) {
        c.job(i);
        return;
    }
    if (i + 1 - c.next.load() >= SV_WAKEBACKLOG && c.sleepers.load() > 0) {
        thread_lockguard_t guard(c.mutex);
        Thread_CondSignal(c.more);
    }
}

void SV_EndSendJobs()
{
    sv_sendcrew_t &c = sv_sendcrew;
    if (!c.open)
        return;
    c.open = false;
    if (c.inline_jobs)
        return;
    {
        thread_lockguard_t guard(c.mutex);
        c.closed.store(true);
        Thread_CondBroadcast(c.more);
    }
    while (SV_TakeOneJob(c, c.job)) {
    }
    thread_lockguard_t guard(c.mutex);
    SV_WaitAllLeft(c);
}

void SV_StopSendWorkers()
{
    sv_sendcrew_t &c = sv_sendcrew;
    SV_EndSendJobs();
    if (!c.mutex)
        return;
    {
        thread_lockguard_t guard(c.mutex);
        c.quit = true;
        Thread_CondBroadcast(c.wake);
    }
    for (int i = 0; i < c.threadcount; i++)
        Thread_WaitThread(c.threads[i], 0);
    c.threadcount = 0;
    Thread_DestroyCond(c.wake);
    Thread_DestroyCond(c.more);
    Thread_DestroyCond(c.left);
    Thread_DestroyMutex(c.mutex);
    c.mutex = nullptr;
    c.wake = c.more = c.left = nullptr;
}
