// Password guessing, bounded three ways: failures are counted per source
// address, per account name and in all, each within a minute. Past a count's
// threshold the answers to the requests it covers are held back, a second more
// for each further failure, on a timer, so the loop and requests no count
// covers are not slowed. Every hold is bounded (30 seconds per source and per
// account, login_total_max_delay in all): a guesser slows an account's owner,
// never locks them out.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/conn.h"

namespace accounts {

constexpr int GUESS_WINDOW = 60;      // seconds
constexpr int GUESS_THRESHOLD = 20;   // failures from one source in a window before answers are held back
constexpr int GUESS_MAX_DELAY = 30;   // seconds, per source and per account
constexpr int GUESS_SOURCES = 4096;   // sources tracked at once, and as many account names
constexpr size_t GUESS_NAME_MAX = 64; // bytes of an account name that tell it from others

// Registers the reap callback that drops held requests of closed connections.
void login_guard_init();
// Forgets every count and held request (tests, release).
void login_guard_reset();

// One failed login or password change from source naming account.
void login_failed(uint32_t source, std::string_view account);
// Seconds by which an answer to source about account is held back now; 0: at once.
int login_delay(uint32_t source, std::string_view account);

using HeldHandler = void (*)(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// Runs handler on a copy of the request after delay seconds, unless the
// connection closes first; the copy is wiped afterwards (it holds a password).
// False when the request is dropped instead (too many held).
bool login_hold(core::Connection* c, uint16_t tag, const char* payload, uint16_t length, int delay,
                HeldHandler handler);
int held_count();
int tracked_sources();
int tracked_accounts();

}  // namespace accounts
