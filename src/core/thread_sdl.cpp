// thread_sdl.cpp - the thread layer: a direct mapping of SDL's primitives.
#include "core/thread_sdl.h"

#include <SDL.h>

#include "core/zone.h"

struct thread_barrier_t {
    int count = 0;                         // threads that meet at the barrier
    int waiting = 0;                       // threads arrived in the current round
    thread_mutex_t *mutex = nullptr;
    thread_cond_t *cond = nullptr;
    unsigned round = 0;                    // rounds completed; wraps harmlessly
};

int Thread_Init()
{
    return 0;
}

void Thread_Shutdown()
{
}

bool Thread_HasThreads()
{
    return true;
}

thread_mutex_t *Thread_CreateMutex()
{
    return SDL_CreateMutex();
}

void Thread_DestroyMutex(thread_mutex_t *mutex)
{
    SDL_DestroyMutex(mutex);
}

int Thread_LockMutex(thread_mutex_t *mutex)
{
    return SDL_LockMutex(mutex);
}

int Thread_UnlockMutex(thread_mutex_t *mutex)
{
    return SDL_UnlockMutex(mutex);
}

thread_cond_t *Thread_CreateCond()
{
    return SDL_CreateCond();
}

void Thread_DestroyCond(thread_cond_t *cond)
{
    SDL_DestroyCond(cond);
}

int Thread_CondSignal(thread_cond_t *cond)
{
    return SDL_CondSignal(cond);
}

int Thread_CondBroadcast(thread_cond_t *cond)
{
    return SDL_CondBroadcast(cond);
}

int Thread_CondWait(thread_cond_t *cond, thread_mutex_t *mutex)
{
    return SDL_CondWait(cond, mutex);
}

thread_t *Thread_CreateThread(int (*function)(void *), void *data, std::source_location where)
{
    return SDL_CreateThread(function, where.file_name(), data);
}

int Thread_WaitThread(thread_t *thread, int defaultresult)
{
    int status = defaultresult;            // SDL leaves it alone when it has no thread to wait for
    SDL_WaitThread(thread, &status);
    return status;
}

thread_barrier_t *Thread_CreateBarrier(int count)
{
    auto *barrier = static_cast<thread_barrier_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(thread_barrier_t)));
    *barrier = {.count = count, .mutex = Thread_CreateMutex(), .cond = Thread_CreateCond()};
    return barrier;
}

void Thread_DestroyBarrier(thread_barrier_t *barrier)
{
    Thread_DestroyMutex(barrier->mutex);
    Thread_DestroyCond(barrier->cond);
    Mem_Free(barrier);
}

// Waiters watch the round number, not the waiting count: a thread released
// from this round may re-enter the barrier before the others have woken, and
// its arrival must not send them back to sleep.
void Thread_WaitBarrier(thread_barrier_t *barrier)
{
    thread_lockguard_t guard(barrier->mutex);
    const unsigned round = barrier->round;
    if (++barrier->waiting == barrier->count) {
        barrier->waiting = 0;
        ++barrier->round;
        Thread_CondBroadcast(barrier->cond);
        return;
    }
    while (barrier->round == round)
        Thread_CondWait(barrier->cond, barrier->mutex);
}
