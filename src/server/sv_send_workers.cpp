// sv_send_workers.cpp - a crew of threads that take job numbers from a shared
// counter; the calling thread takes jobs too, then waits for the others to
// leave the batch.
#include "server/sv_send_workers.h"

#include <algorithm>
#include <atomic>

#include "core/thread_sdl.h"

namespace {

constexpr int SV_MAXSENDWORKERS = 8;       // beyond this the frame's serial part dominates

struct sv_sendcrew_t {
    thread_mutex_t *mutex = nullptr;
    thread_cond_t *wake = nullptr;         // a batch began, or the crew is to quit
    thread_cond_t *left = nullptr;         // a thread left its batch
    thread_t *threads[SV_MAXSENDWORKERS - 1] = {};
    int threadcount = 0;
    // Under the mutex. A batch begins only when no thread is in one, so
    // that no thread takes a job number of one batch for another's job.
    unsigned batch = 0;
    int inside = 0;                        // threads in the current batch
    bool quit = false;
    void (*job)(int) = nullptr;
    int count = 0;
    std::atomic<int> next{0};              // the batch's next job number
};

constinit int sv_sendworkers_wanted = 0;
constinit sv_sendcrew_t sv_sendcrew;

void SV_TakeJobs(sv_sendcrew_t &c, void (*job)(int), int count)
{
    for (int i; (i = c.next.fetch_add(1, std::memory_order_relaxed)) < count;)
        job(i);
}

int SV_SendWorkerLoop(void *)
{
    sv_sendcrew_t &c = sv_sendcrew;
    unsigned seen = 0;
    for (;;) {
        void (*job)(int);
        int count;
        {
            thread_lockguard_t guard(c.mutex);
            while (c.batch == seen && !c.quit)
                Thread_CondWait(c.wake, c.mutex);
            if (c.quit)
                return 0;
            seen = c.batch;
            job = c.job;
            count = c.count;
            ++c.inside;
        }
        SV_TakeJobs(c, job, count);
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

void SV_RunSendJobs(int count, void (*job)(int))
{
    sv_sendcrew_t &c = sv_sendcrew;
    const int threads = std::min(SV_SendWorkers(), count) - 1;
    if (threads <= 0 || !Thread_HasThreads()) {
        for (int i = 0; i < count; i++)
            job(i);
        return;
    }
    if (!c.mutex)
        SV_StartSendWorkers(c, SV_SendWorkers() - 1);
    {
        thread_lockguard_t guard(c.mutex);
        SV_WaitAllLeft(c);
        c.job = job;
        c.count = count;
        c.next.store(0, std::memory_order_relaxed);
        ++c.batch;
        Thread_CondBroadcast(c.wake);
    }
    SV_TakeJobs(c, job, count);
    thread_lockguard_t guard(c.mutex);
    SV_WaitAllLeft(c);
}

void SV_StopSendWorkers()
{
    sv_sendcrew_t &c = sv_sendcrew;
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
    Thread_DestroyCond(c.left);
    Thread_DestroyMutex(c.mutex);
    c.mutex = nullptr;
    c.wake = c.left = nullptr;
}
