// "Controls/Auto Launch": the programs the device starts at boot, kept in the
// shell script /etc/ovekagent.boot (mode 0111): the line "#!/bin/sh", then
// one line per program, its path, a blank and its argument text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/conn.h"

namespace programs {

constexpr const char* AUTO_LAUNCH_PATH = "/etc/ovekagent.boot";
constexpr int AUTODB_SLOTS = 10;  // slot 0 is never written: nine programs at most
constexpr size_t AUTODB_TEXT_MAX = 1023;

struct AutoSlot {
    std::string path;
    std::string args;
};

// The table 575 rebuilds the file from.
extern AutoSlot autodb[AUTODB_SLOTS];
// A connection's 574 lines wait on the connection for its own 575 and die
// with it; past Max_Pending_Launch_Rows the edit is refused (the file stays
// as it was).
// How many 574 lines of c wait for its 575.
size_t pending_lines(core::Connection* c);

// Registers 571, 574, 575 and 576 under menu entry 29; creates the empty
// file when there is none, and sets its mode to 0111.
void autolch_init(int flag);
// Empties autodb (tests; the agent keeps it for its life).
void autolch_release();

// Replaces the file with content (mode 0111) through a temporary file beside
// it that is synced and renamed over it. 0, or -1 with the old file intact.
int launch_file_replace(const std::string& content);

// 571: one 572 "N \"PATH\" #ARGS" per program line, then an empty 573.
void launchmgr_info_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// 574 "N \"PATH\" #ARGS": kept on the connection for its next 575; no reply.
void launchmgr_info_update(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// 575: rewrites the file from the connection's pending lines (slots 1-9, up
// to the first empty one); empty 575.
void launchmgr_info_update_end(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// 576 "N \"PATH\" #ARGS": appends one program; 576 with the text after the path.
void launchmgr_add_app(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace programs
