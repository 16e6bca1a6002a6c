// thread_sdl.cpp - the thread layer: a direct mapping of SDL's primitives.
#include "core/thread_sdl.h"

#include <SDL.h>

#include <algorithm>
#include <cassert>

#include "core/host.h"
#include "core/zone.h"

// SDL's mutexes are recursive but do not tell how often they are held; the
// count lets a wait refuse a mutex it could release only in part.
struct thread_mutex_t {
    SDL_mutex *mutex;
    int depth;                             // levels held by the owner; changed only while held
};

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

int Thread_CPUCount()
{
    return std::max(SDL_GetCPUCount(), 1);
}

// The record comes from the system allocator: mutexes exist before the pools do.
thread_mutex_t *Thread_CreateMutex()
{
    SDL_mutex *mutex = SDL_CreateMutex();
    if (!mutex)
        return nullptr;
    auto *record = static_cast<thread_mutex_t *>(SDL_malloc(sizeof(thread_mutex_t)));
    if (!record) {
        SDL_DestroyMutex(mutex);
        return nullptr;
    }
    *record = {.mutex = mutex, .depth = 0};
    return record;
}

void Thread_DestroyMutex(thread_mutex_t *mutex)
{
    if (!mutex)
        return;
    SDL_DestroyMutex(mutex->mutex);
    SDL_free(mutex);
}

// A null mutex (a subsystem not yet started) gets SDL's own refusal.
int Thread_LockMutex(thread_mutex_t *mutex)
{
    if (!mutex)
        return SDL_LockMutex(nullptr);
    const int result = SDL_LockMutex(mutex->mutex);
    if (result == 0)
        ++mutex->depth;
    return result;
}

int Thread_UnlockMutex(thread_mutex_t *mutex)
{
    if (!mutex)
        return SDL_UnlockMutex(nullptr);
    --mutex->depth;
    return SDL_UnlockMutex(mutex->mutex);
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

int Thread_CondWait(thread_cond_t *cond, thread_mutex_t *mutex, source_location_t where)
{
    assert(mutex->depth == 1 && "Thread_CondWait: the mutex must be held exactly once");
    if (mutex->depth > 1)
        System_Error("Thread_CondWait: the mutex is held %i times, and a wait would release it only once "
                     "(wait at %s:%i)", mutex->depth, where.file_name(), int(where.line()));
    // Other threads take the mutex while this one waits.
    mutex->depth = 0;
    const int result = SDL_CondWait(cond, mutex->mutex);
    mutex->depth = 1;
    return result;
}

thread_t *Thread_CreateThread(int (*function)(void *), void *data, source_location_t where)
{
    return SDL_CreateThread(function, where.file_name(), data);
}

int Thread_WaitThread(thread_t *thread, int defaultresult)
{
    int status = defaultresult;            // SDL leaves it alone when it has no thread to wait for
    SDL_WaitThread(thread, &status);
    return status;
}

unsigned long Thread_CurrentId()
{
    return SDL_ThreadID();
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
