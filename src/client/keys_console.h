// keys_console.h - the console's input line and the chat line: editing,
// completion, pasting, scrolling; and the command history with its file.
#pragma once

constexpr const char *KEY_HISTORY_FILE = "glimmerfen_history.txt";

// Sets up the history and reads the history file.
void Key_History_Init();
// Writes the history file, oldest line first, and frees the history.
void Key_History_Shutdown();
// Whether an executed line may enter the history: not empty, no quit and no
// secret (a command naming a private variable, or one set by set, seta or toggle).
bool Key_History_Keeps(const char *text);
// history [n | -c]
void Key_History_f();

// A key for the console's input line, with the character it types.
void Key_Console(int key, int character);
// A key for the chat line.
void Key_Message(int key, int character);
