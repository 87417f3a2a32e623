// Password guessing, bounded: failures counted per source address within a
// minute, and past the threshold the answers to that source's login requests
// are held back, a second more for each further failure (at most 30), on a
// timer, so the loop and other sources are not slowed.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace accounts {

constexpr int GUESS_WINDOW = 60;      // seconds
constexpr int GUESS_THRESHOLD = 20;   // failures in a window before answers are held back
constexpr int GUESS_MAX_DELAY = 30;   // seconds
constexpr int GUESS_SOURCES = 4096;   // sources tracked at once

// Registers the reap callback that drops held requests of closed connections.
void login_guard_init();
// Forgets every source and held request (tests, release).
void login_guard_reset();

void login_failed(uint32_t source);
// Seconds by which an answer to this source is held back now; 0: at once.
int login_delay(uint32_t source);

using HeldHandler = void (*)(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// Runs handler on a copy of the request after delay seconds, unless the
// connection closes first; the copy is wiped afterwards (it holds a password).
// False when the request is dropped instead (too many held).
bool login_hold(core::Connection* c, uint16_t tag, const char* payload, uint16_t length, int delay,
                HeldHandler handler);
int held_count();
int tracked_sources();

}  // namespace accounts
