// File manager commands: list, create and remove directories, delete and
// rename files, all on paths under the device root. The 280 set serves local
// parties, the 300 set logged-in remote managers; both run the same handlers.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace files {

// Registers both sets under menu entry 22 "File Manager".
void fmngr_init();

void fmngr_browse(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void fmngr_mkdir(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void fmngr_rmdir(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void fmngr_delete(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void fmngr_rename(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

}  // namespace files
