// Device registry: descriptions of connected devices, reported to the local
// manager group by group, and the 5-second clock and memory report.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

// What the device's own modules tell about it; start-up sets them. Unset:
// empty texts and zero figures.
struct DeviceFacts {
    void (*describe)(core::DeviceDescription* d);  // this device, for tag 93
    void (*time_text)(char* out, int short_form);  // the clock report's time (32 bytes)
    void (*memory)(uint32_t* total, uint32_t* free_mem, uint32_t* shared, uint32_t* buffers, uint32_t* home_total,
                   uint32_t* home_free);
};
extern DeviceFacts Device_Facts;

void device_init(int start_timer);
void device_info(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
// The whole registry, every group (a local manager that has just registered).
void device_info_update();
// Only what one change touched: each named group's rows, closed by its 92
// (a group that has gone is sent empty, so the manager drops its rows).
void device_info_update_group(const char* group);
// The groups of c's names, its own entry's group first.
void device_info_update_connection(core::Connection* c);
void device_info_reap(core::Connection* c);
// Tag 98 to one connection, or with none to every remote connection.
void device_time_update(core::Connection* c);

}  // namespace protocol
