// thread_sdl.h - the thread layer: mutexes, condition variables, threads and barriers over SDL.
#pragma once
#include "core/source_location.h"

// SDL's own handle types, declared here so that callers need not include SDL.
struct SDL_cond;
struct SDL_Thread;

struct thread_mutex_t;                     // recursive: one thread may lock it again; opaque
using thread_cond_t = SDL_cond;
using thread_t = SDL_Thread;
struct thread_barrier_t;                   // opaque: only thread_sdl.cpp looks inside

int Thread_Init();                         // 0: success
void Thread_Shutdown();
bool Thread_HasThreads();
int Thread_CPUCount();                     // logical processors, at least 1

thread_mutex_t *Thread_CreateMutex();
void Thread_DestroyMutex(thread_mutex_t *mutex);
int Thread_LockMutex(thread_mutex_t *mutex);     // SDL's result: 0 on success
int Thread_UnlockMutex(thread_mutex_t *mutex);

thread_cond_t *Thread_CreateCond();
void Thread_DestroyCond(thread_cond_t *cond);
int Thread_CondSignal(thread_cond_t *cond);      // wakes one waiter
int Thread_CondBroadcast(thread_cond_t *cond);   // wakes every waiter
// The mutex must be held by the caller exactly once: a wait releases one level
// only, so a deeper hold would keep it locked while waiting. Refused as fatal.
int Thread_CondWait(thread_cond_t *cond, thread_mutex_t *mutex, source_location_t where = source_location_t::current());

// The thread is named after the caller's source file.
thread_t *Thread_CreateThread(int (*function)(void *), void *data,
                              source_location_t where = source_location_t::current());
// The thread's exit value, or defaultresult when SDL reports none.
int Thread_WaitThread(thread_t *thread, int defaultresult);
// The calling thread's id: the same for every call from one thread.
unsigned long Thread_CurrentId();

thread_barrier_t *Thread_CreateBarrier(int count);
void Thread_DestroyBarrier(thread_barrier_t *barrier);
void Thread_WaitBarrier(thread_barrier_t *barrier);

// Holds a mutex for one scope, so that a host error thrown inside still unlocks it.
class thread_lockguard_t {
public:
    explicit thread_lockguard_t(thread_mutex_t *m) : mutex(m) { Thread_LockMutex(mutex); }
    ~thread_lockguard_t() { Thread_UnlockMutex(mutex); }
    thread_lockguard_t(const thread_lockguard_t &) = delete;
    thread_lockguard_t &operator=(const thread_lockguard_t &) = delete;
private:
    thread_mutex_t *mutex;
};
