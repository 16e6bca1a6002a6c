// render_scene_fixture.h - the renderer's surface drawing on Mesa's llvmpipe
// for the sky and sprite benchmarks: a headless context of a given size on
// path 2, the texture module with its built-in textures, skin frames, a game
// directory for image files, a world entity, and a view from the origin.
#pragma once
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/r_entity.h"

class benchscene_t {
public:
    benchscene_t(int width, int height);
    ~benchscene_t();
    benchscene_t(const benchscene_t &) = delete;
    benchscene_t &operator=(const benchscene_t &) = delete;
    // A 32-bit TGA of one colour in the game directory.
    void WriteTGA(const std::string &name, int width, int height, std::uint32_t bgra) const;
    // The eye at the origin looking along +x, 90 degrees each way, cleared.
    void View() const;
    // One quad over the whole window with the generic shader, as the peer of a fill.
    void BareFullScreenQuad() const;
    bool ok = false;
    render_entity_t world;
    model_t worldmodel;
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid = {};
    std::filesystem::path root;
    bool ownsfilesystem = false;           // the search path was empty: it goes with the scene
    int width, height;
};

// Counters of a measured pair: ours and the bare peer's rates and their ratio.
void BenchScene_Report(benchmark::State &state, const char *unit, double count, std::chrono::duration<double> ours,
                       std::chrono::duration<double> bare);
