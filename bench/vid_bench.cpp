// The event pump over 10,000 queued key and text events beside a bare
// SDL_PollEvent loop over the same events; presenting 640 x 480 frames on
// Mesa through VID_Finish beside bare SDL_GL_SwapWindow.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <chrono>

#include "core/cmd.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/vid_fixture.h"
#include "gfx/vid.h"
#include "gfx/vid_input.h"
#include "gfx/vid_sdl.h"

namespace {

constexpr int BENCH_EVENTPAIRS = 5000;     // a key press and its text: 10,000 events

// VIDBench_CountKey adds to this and the benchmark resets it before its loop, so afterwards it
// holds the total over all iterations, not that of one run.
int vidbench_keyevents = 0;

void VIDBench_CountKey(int, int, int)
{
    ++vidbench_keyevents;
}

// Queues alternating key presses and text events in SDL's own queue. The letter comes from i % 26,
// so pair 27 carries 'b' again and both events of a pair name the same letter. Callers pause the
// benchmark timer around this call.
void VIDBench_PushEvents()
{
    for (int i = 0; i < BENCH_EVENTPAIRS; ++i) {
        SDL_Event key = {};
        key.type = SDL_KEYDOWN;
        key.key.state = SDL_PRESSED;
        key.key.keysym.sym = SDLK_a + i % 26;
        SDL_PushEvent(&key);
        SDL_Event text = {};
        text.type = SDL_TEXTINPUT;
        text.text.text[0] = char('a' + i % 26);
        SDL_PushEvent(&text);
    }
}

void BM_VIDPumpEventsBesidePollEvent(benchmark::State &state)
{
    VIDFixture_Environment();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    // Opening the video subsystem can queue events of its own. They are pumped in and thrown away
    // here so that the first iteration handles just the events it pushed.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    // The handler is a global hook shared with the rest of the process, so the old one is kept and
    // put back after the loop. The early return above happens before the swap and needs no
    // restoring.
    const vid_keyevent_t saved = vid_keyevent;
    vid_keyevent = VIDBench_CountKey;
    vidbench_keyevents = 0;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> pump{}, poll{};
    for (auto _ : state) {
        // PauseTiming affects only the framework's own clock. The separate t0 to t3 readings each
        // bracket a single drain, so the cost of pushing stays out of the counters too.
        state.PauseTiming();
        VIDBench_PushEvents();
        state.ResumeTiming();
        const auto t0 = clock::now();
        VID_PumpEvents();
        const auto t1 = clock::now();
        state.PauseTiming();
        VIDBench_PushEvents();
        state.ResumeTiming();
        const auto t2 = clock::now();
        SDL_Event event;
        int polled = 0;
        // Polling until nothing is left also empties the queue for the next iteration's pump.
        while (SDL_PollEvent(&event))
            ++polled;
        benchmark::DoNotOptimize(polled);
        const auto t3 = clock::now();
        pump += t1 - t0;
        poll += t3 - t2;
    }
    vid_keyevent = saved;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    const double runs = double(state.iterations());
    // Just the pump can reach the counting handler; the bare loop merely counts what it polled.
    // With 5,000 presses queued for each pump, this figure shows how many handler calls they led
    // to.
    state.counters["key_events_per_run"] = double(vidbench_keyevents) / runs;
    state.counters["pump_ms"] = pump.count() / runs;
    state.counters["poll_ms"] = poll.count() / runs;
    state.counters["pump_to_poll"] = pump.count() / poll.count();
}
BENCHMARK(BM_VIDPumpEventsBesidePollEvent)->Unit(benchmark::kMillisecond);

void BM_VIDFinishBesideSwapWindow(benchmark::State &state)
{
    VIDFixture_Environment();
    if (!zone_pool)
        Memory_Init();
    if (!cmd_text.data)
        Cmd_Init();
    // The framework may call this function several times while it settles on an iteration count,
    // so the flag keeps the shared setup to one run per process.
    static bool registered = false;
    if (!registered)
        VID_Shared_Init();
    registered = true;
    // Set before the mode is applied, so that neither way of presenting is held to the display's
    // refresh rate.
    Cvar_SetValueQuick(&vid_vsync, 0);
    if (!VID_ApplyMode(false, 640, 480, 32, 60, false, 1)) {
        state.SkipWithError("no window on Mesa");
        return;
    }
    SDL_Window *window = SDL_GL_GetCurrentWindow();
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> finish{}, swap{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        VID_Finish();
        const auto t1 = clock::now();
        SDL_GL_SwapWindow(window);
        const auto t2 = clock::now();
        finish += t1 - t0;
        swap += t2 - t1;
    }
    VID_Shutdown();
    // The totals are in milliseconds, hence the division by 1000: 100 frames in 50 ms give 100 /
    // 0.05 = 2,000 frames per second.
    state.counters["finish_fps"] = double(state.iterations()) / (finish.count() / 1000);
    state.counters["swap_fps"] = double(state.iterations()) / (swap.count() / 1000);
    state.counters["finish_to_swap"] = finish.count() / swap.count();
}
BENCHMARK(BM_VIDFinishBesideSwapWindow)->Unit(benchmark::kMillisecond);

} // namespace
