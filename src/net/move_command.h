// move_command.h - one input command of a player, as the client builds and
// sends it and the server reads and runs it. Each side fills its own fields.
#pragma once
#include <cstdint>

struct move_command_t {
    float viewangles[3] = {};              // pitch, yaw, roll in degrees
    float forwardmove = 0;
    float sidemove = 0;
    float upmove = 0;
    float cursor_screen[3] = {};           // x and y in -1..1 across the window
    float cursor_start[3] = {};
    float cursor_end[3] = {};
    float cursor_impact[3] = {};
    float cursor_normal[3] = {};
    float cursor_fraction = 0;             // 1: the cursor's ray hit nothing
    int cursor_entitynumber = 0;
    double time = 0;                       // server time of the newest message when built
    double receivetime = 0;                // server side: when it arrived
    double clienttime = 0;                 // server side: the time the client sent
    int msec = 0;                          // 0..250, or 100 after a long pause
    std::uint32_t buttons = 0;
    int impulse = 0;
    std::uint32_t sequence = 0;            // the connection's outgoing unreliable sequence when built
    int applied = 0;                       // server side: the move ran
    int predicted = 0;                     // the client predicts this move
    double frametime = 0;                  // msec / 1000
    int canjump = 0;
    int jump = 0;
    int crouch = 0;
};
