// thread_test.cpp - the thread layer: mutexes, condition variables, threads and barriers.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

constexpr int THREADTEST_THREADS = 8;

// Runs one function on several threads and joins them. A deadlock fails the
// test after a generous wait instead of hanging the run. It waits with SDL's
// own primitives, so that it does not depend on the layer under test.
class ThreadGroup {
public:
    using body_t = void (*)(void *shared, int index);

    ThreadGroup() : mutex(SDL_CreateMutex()), cond(SDL_CreateCond()) {}
    ~ThreadGroup()
    {
        SDL_DestroyCond(cond);
        SDL_DestroyMutex(mutex);
    }

    void Run(int count, body_t body, void *shared)
    {
        std::vector<worker_t> workers(static_cast<std::size_t>(count));
        std::vector<thread_t *> threads;
        for (int i = 0; i < count; ++i) {
            workers[std::size_t(i)] = {this, body, shared, i};
            threads.push_back(Thread_CreateThread(Worker, &workers[std::size_t(i)]));
            ASSERT_NE(threads.back(), nullptr);
        }
        SDL_LockMutex(mutex);
        const std::uint32_t deadline = SDL_GetTicks() + 60000;
        while (finished < count) {
            if (SDL_TICKS_PASSED(SDL_GetTicks(), deadline)) {
                ADD_FAILURE() << "threads still blocked: " << count - finished << " of " << count;
                std::fflush(nullptr);
                std::_Exit(1);
            }
            SDL_CondWaitTimeout(cond, mutex, 100);
        }
        SDL_UnlockMutex(mutex);
        for (thread_t *thread : threads)
            EXPECT_EQ(Thread_WaitThread(thread, -1), 0);
    }

private:
    struct worker_t {
        ThreadGroup *group;
        body_t body;
        void *shared;
        int index;
    };

    static int Worker(void *data)
    {
        const auto *w = static_cast<worker_t *>(data);
        w->body(w->shared, w->index);
        SDL_LockMutex(w->group->mutex);
        ++w->group->finished;
        SDL_CondSignal(w->group->cond);
        SDL_UnlockMutex(w->group->mutex);
        return 0;
    }

    SDL_mutex *mutex;
    SDL_cond *cond;
    int finished = 0;
};

// Checks that text holds, for each thread, its lines "t<thread> l<n>" whole and
// numbered 0..perthread-1 in order.
void ExpectWholeOrderedLines(const std::string &text, int threads, int perthread)
{
    std::vector<int> next(std::size_t(threads), 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail: " << text.substr(start);
        const std::string line = text.substr(start, end - start);
        int thread = -1, number = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d l%d%n", &thread, &number, &used), 2) << line;
        ASSERT_EQ(std::size_t(used), line.size()) << line;
        ASSERT_TRUE(thread >= 0 && thread < threads) << line;
        EXPECT_EQ(number, next[std::size_t(thread)]++) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, threads * perthread);
}

std::string ThreadTest_Line(int thread, int number)
{
    return "t" + std::to_string(thread) + " l" + std::to_string(number) + "\n";
}

TEST(ThreadMutex, WholeLinesFromEightThreadsNeitherMixNorVanish)
{
    constexpr int LINES = 300;
    struct shared_t {
        thread_mutex_t *mutex;
        std::string text;
    } shared{Thread_CreateMutex(), {}};
    ThreadGroup group;
    group.Run(THREADTEST_THREADS, [](void *data, int index) {
        auto *s = static_cast<shared_t *>(data);
        for (int n = 0; n < LINES; ++n) {
            const std::string line = ThreadTest_Line(index, n);
            thread_lockguard_t guard(s->mutex);
            for (char c : line) {          // byte by byte, yielding, so an unheld lock shows
                s->text += c;
                SDL_Delay(0);
            }
        }
    }, &shared);
    ExpectWholeOrderedLines(shared.text, THREADTEST_THREADS, LINES);
    Thread_DestroyMutex(shared.mutex);
}

// The command buffer locks its mutex again on the same thread.
TEST(ThreadMutex, IsRecursiveAndFreeAfterMatchingUnlocks)
{
    thread_mutex_t *mutex = Thread_CreateMutex();
    EXPECT_EQ(Thread_LockMutex(mutex), 0);
    EXPECT_EQ(Thread_LockMutex(mutex), 0);
    EXPECT_EQ(Thread_UnlockMutex(mutex), 0);
    EXPECT_EQ(Thread_UnlockMutex(mutex), 0);
    ThreadGroup group;
    group.Run(1, [](void *data, int) {
        thread_lockguard_t guard(static_cast<thread_mutex_t *>(data));
    }, mutex);
    Thread_DestroyMutex(mutex);
}

TEST(ThreadLockGuard, UnlocksWhenAHostErrorLeavesTheScope)
{
    thread_mutex_t *mutex = Thread_CreateMutex();
    EXPECT_THROW({
        thread_lockguard_t guard(mutex);
        throw host_error_t{"unwound"};
    }, host_error_t);
    ThreadGroup group;
    group.Run(1, [](void *data, int) {
        thread_lockguard_t guard(static_cast<thread_mutex_t *>(data));
    }, mutex);
    Thread_DestroyMutex(mutex);
}

// Eight producers hand lines one at a time through a one-line mailbox to a
// consumer; waiting must release the mutex and a signal must not be lost.
TEST(ThreadCond, MailboxCarriesEveryLineInOrder)
{
    constexpr int LINES = 200;
    struct shared_t {
        thread_mutex_t *mutex;
        thread_cond_t *notfull, *notempty;
        bool full;
        std::string slot, received;
    } shared{Thread_CreateMutex(), Thread_CreateCond(), Thread_CreateCond(), false, {}, {}};
    ThreadGroup group;
    group.Run(THREADTEST_THREADS + 1, [](void *data, int index) {
        auto *s = static_cast<shared_t *>(data);
        if (index == THREADTEST_THREADS) {
            for (int n = 0; n < THREADTEST_THREADS * LINES; ++n) {
                thread_lockguard_t guard(s->mutex);
                while (!s->full)
                    Thread_CondWait(s->notempty, s->mutex);
                s->received += s->slot;
                s->full = false;
                Thread_CondSignal(s->notfull);
            }
            return;
        }
        for (int n = 0; n < LINES; ++n) {
            thread_lockguard_t guard(s->mutex);
            while (s->full)
                Thread_CondWait(s->notfull, s->mutex);
            s->slot = ThreadTest_Line(index, n);
            s->full = true;
            Thread_CondSignal(s->notempty);
        }
    }, &shared);
    ExpectWholeOrderedLines(shared.received, THREADTEST_THREADS, LINES);
    Thread_DestroyCond(shared.notfull);
    Thread_DestroyCond(shared.notempty);
    Thread_DestroyMutex(shared.mutex);
}

TEST(ThreadCond, BroadcastWakesEveryWaiter)
{
    struct shared_t {
        thread_mutex_t *mutex;
        thread_cond_t *gate;
        int waiting;
        bool open;
    } shared{Thread_CreateMutex(), Thread_CreateCond(), 0, false};
    ThreadGroup group;
    group.Run(THREADTEST_THREADS + 1, [](void *data, int index) {
        auto *s = static_cast<shared_t *>(data);
        thread_lockguard_t guard(s->mutex);
        if (index < THREADTEST_THREADS) {
            ++s->waiting;
            while (!s->open)
                Thread_CondWait(s->gate, s->mutex);
            return;
        }
        while (s->waiting < THREADTEST_THREADS) {   // open only once every waiter sleeps
            Thread_UnlockMutex(s->mutex);
            SDL_Delay(1);
            Thread_LockMutex(s->mutex);
        }
        s->open = true;
        Thread_CondBroadcast(s->gate);
    }, &shared);
    EXPECT_EQ(shared.waiting, THREADTEST_THREADS);
    Thread_DestroyCond(shared.gate);
    Thread_DestroyMutex(shared.mutex);
}

// A wait releases one level of a recursive mutex. Nested locks undone before
// the wait leave it free for the waker, whose own nested locks while the
// waiter sleeps must not count against the waiter when it wakes.
TEST(ThreadCond, WaitsOnARecursiveMutexHeldOnceAgain)
{
    constexpr int ROUNDS = 200;
    struct shared_t {
        thread_mutex_t *mutex;
        thread_cond_t *cond;
        int turn;                          // even: the waiter's, odd: the waker's
    } shared{Thread_CreateMutex(), Thread_CreateCond(), 0};
    ThreadGroup group;
    group.Run(2, [](void *data, int index) {
        auto *s = static_cast<shared_t *>(data);
        for (int round = 0; round < ROUNDS; ++round) {
            const int mine = 2 * round + index;
            thread_lockguard_t outer(s->mutex);
            { thread_lockguard_t inner(s->mutex); }
            while (s->turn != mine)
                Thread_CondWait(s->cond, s->mutex);
            { thread_lockguard_t inner(s->mutex); ++s->turn; }
            Thread_CondSignal(s->cond);
        }
    }, &shared);
    EXPECT_EQ(shared.turn, 2 * ROUNDS);
    Thread_DestroyCond(shared.cond);
    Thread_DestroyMutex(shared.mutex);
}

// Waiting with the mutex held twice would keep it locked while asleep, so
// the thread that should wake the waiter could never take it.
TEST(ThreadCondDeathTest, RefusesAMutexHeldMoreThanOnce)
{
    const enginestate_guard_t engine_state;
    thread_mutex_t *mutex = Thread_CreateMutex();
    thread_cond_t *cond = Thread_CreateCond();
    Thread_LockMutex(mutex);
    Thread_LockMutex(mutex);
    // The fatal message goes to standard error, where the death test reads it.
    // A wait that was let through is woken, so that the test fails instead of hanging.
    EXPECT_DEATH(
        {
            terminal_fd = 2;
            std::thread([cond] {
                SDL_Delay(200);
                Thread_CondSignal(cond);
            }).detach();
            Thread_CondWait(cond, mutex);
        },
        "Thread_CondWait: the mutex (is|must be) held");
    Thread_UnlockMutex(mutex);
    Thread_UnlockMutex(mutex);
    Thread_DestroyCond(cond);
    Thread_DestroyMutex(mutex);
}

TEST(ThreadWaitThread, GivesTheExitValueOrTheDefault)
{
    thread_t *thread = Thread_CreateThread([](void *) { return 42; }, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(std::string(SDL_GetThreadName(thread)).find("thread_test.cpp"), std::string::npos)
        << SDL_GetThreadName(thread);
    EXPECT_EQ(Thread_WaitThread(thread, -1), 42);
    EXPECT_EQ(Thread_WaitThread(nullptr, 7), 7);
}

// Threads that leave the barrier go straight back to it, round after round:
// a thread of the next round must neither pass early nor keep the slower
// threads of the last round asleep.
TEST(ThreadBarrier, HoldsEveryThreadUntilAllArriveRoundAfterRound)
{
    const enginestate_guard_t engine_state;
    constexpr int ROUNDS = 2000;
    Memory_Init();
    struct shared_t {
        thread_barrier_t *barrier;
        std::atomic<int> arrived[ROUNDS];
        std::atomic<int> early;
    };
    auto shared = std::make_unique<shared_t>();
    shared->barrier = Thread_CreateBarrier(THREADTEST_THREADS);
    ThreadGroup group;
    group.Run(THREADTEST_THREADS, [](void *data, int) {
        auto *s = static_cast<shared_t *>(data);
        for (int round = 0; round < ROUNDS; ++round) {
            ++s->arrived[round];
            Thread_WaitBarrier(s->barrier);
            if (s->arrived[round] != THREADTEST_THREADS)
                ++s->early;
        }
    }, shared.get());
    EXPECT_EQ(shared->early, 0);
    Thread_DestroyBarrier(shared->barrier);
}

}  // namespace
