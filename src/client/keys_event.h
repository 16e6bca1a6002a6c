// keys_event.h - key events: which keys are down, where each event goes, and
// the queue that holds events while a loading screen shows.
#pragma once

// key: 0..1023, character: the code point it types (0 none), down: non-zero
// for a press or a repeat. Others are ignored.
void Key_Event(int key, int character, int down);
// From now on events wait in the queue (32 at most; later ones are lost).
void Key_EventQueue_Block();
// Stops queuing and replays the waiting events in order.
void Key_EventQueue_Unblock();
// Empties the queue and releases every key that is down, in key order.
void Key_ReleaseAll();
