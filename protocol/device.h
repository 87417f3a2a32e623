// Device registry: descriptions of connected devices, reported to the local
// manager group by group, and the 5-second clock and memory report.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

void device_init(int start_timer);
void device_info(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void device_info_update();
void device_info_reap(core::Connection* c);
// Tag 98 to one connection, or with none to every remote connection.
void device_time_update(core::Connection* c);

}  // namespace protocol
