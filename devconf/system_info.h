// This device's description, the time texts and the memory figures of the
// clock report.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace devconf {

// Fills the six fields; each is written NUL-terminated within its size.
void system_info_get(char* model, char* version, char* os, char* mac, char* hostname, char* extra);
void system_info_fill(core::DeviceDescription* d);
// MAC text of eth0 into out (room for 18 bytes); out is left as it was on failure.
void system_get_mac_addr(char* out);
// Long form "YYYY MM DD hh mm ss" or short form "YYYY MM DD hh :mm", local time.
// out needs room for 32 bytes.
void system_time_buffer(char* out, int short_form);
void get_mem_info(uint32_t* total, uint32_t* free_mem, uint32_t* shared, uint32_t* buffers, uint32_t* home_total,
                  uint32_t* home_free);
int kscale(uint32_t count, uint32_t size);

// Where the firmware version comes from: the boot-loader block's kernel_ver
// entry, its first two bytes. A source that is null or returns false (no
// block, no entry) gives "V1.0.0.0".
using KernelVersionSource = bool (*)(unsigned& major, unsigned& minor);
void set_kernel_version_source(KernelVersionSource read);

}  // namespace devconf
