// "Programs/Processes": the device's process list (tag 401) and killing one
// process (tag 404).
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace programs {

// Lines of "ps -aux" looked at, the heading included.
constexpr int PROCESS_LINES_MAX = 100;

// Registers 401 and 404 under menu entry 24.
void process_init(int flag);

// 401: one 402 "LINE PID 1 \"COMMAND\" \"STATE\"" per process, then an empty 403.
void procmgr_query(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// 404 PID: SIGKILL to a positive decimal PID; 405 with the argument's text in every case.
void procmgr_kill(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace programs
