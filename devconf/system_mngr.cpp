#include "devconf/system_mngr.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/loop.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/timer.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/system_info.h"
#include "platform/command_read.h"
#include "platform/platform.h"
#include "platform/power.h"
#include "protocol/handler.h"

namespace devconf {

using core::Connection;

namespace {

constexpr int REBOOT_DELAY = 3;
constexpr int MEMINFO_LINES = 1024;

// Non-null exactly while a restart is pending, which is how a repeated request is recognised.
core::Timer* RebootTimer = nullptr;

bool host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Runs when the reply has had its seconds to leave.
void restart(void*) {
    RebootTimer = nullptr;
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    platform::process_group_leader();
    platform::sync_disks();
    platform::reboot_enable_cad();
    platform::signal_all(SIGKILL);
    // A kernel that restarts sends nothing: the managers would wait on
    // connections that are gone.
    core::connections_end_for_restart();
    platform::reboot_restart();
    // Still here: the restart failed. The device waits for it as the
    // hardware may take its time; then the agent serves on.
    if (!platform::simulated()) sleep(1000);
    core::install_signals();
}

}  // namespace

bool valid_host_name(const char* name) {
    size_t n = std::strlen(name);
    // The empty name is refused here, before n - 1 is used as an index below. "cam-1.lan" passes;
    // "-cam" and "cam." fail at the edges.
    if (n == 0 || n > 63) return false;
    for (size_t k = 0; k < n; ++k)
        if (!host_name_char(name[k])) return false;
    auto edge = [](char c) { return c == '-' || c == '.'; };
    return !edge(name[0]) && !edge(name[n - 1]);
}

void system_mgr_query(Connection* c, uint16_t, uint16_t, char*) {
    core::send_cmd(c, 422, "\"OVEKAGENT Version\" \"1.0.0.0 Build(%s)\"", "07053111");
    core::send_cmd(c, 422, "%s", "\"CPU Type\" \"ARM CPU(NP series)\"");
    core::send_cmd(c, 422, "%s", "\"Memory information\" \" \"");
    std::vector<std::string> lines;
    platform::command_lines("cat /proc/meminfo", MEMINFO_LINES, lines);
    for (const std::string& line : lines) core::send_cmd(c, 422, "\" \" \"%s\"", line.c_str());
    // Ends the run of 422 rows, and is sent even when the command gave no lines.
    core::send_cmd(c, 426, "%s", "");
}

void system_hostname_set(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[1];
    if (core::split_line(items, 1, payload) < 1) return;
    if (!valid_host_name(items[0])) return;
    StoreSnapshot before;
    before.keep("system:hostname");
    ini_setstr("system:hostname", items[0]);
    if (store_commit(before) != 0) {
        core::send_cmd(c, 100, "host name not changed: the configuration cannot be stored (%s)", std::strerror(errno));
        return;
    }
    platform::script_action_run("/etc/ovekagent.rc hostname");
    // The agent's own description too, so every later peer sees the new name.
    core::DeviceDescription* d = &core::global.device;
    system_info_fill(d);
    core::send_cmd(c, 93, "\"%s\" \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"", d->model, d->version, d->os, d->mac,
                   d->hostname, d->extra);
}

// A repeated request is still logged and answered with 425; only the timer is not added twice.
void system_mgr_reboot(Connection* c, uint16_t, uint16_t, char*) {
    core::log_message("system: reboot requested from %s", core::my_ntoa(c->peer_addr));
    core::send_cmd(c, 425, "%s", "");
    // The loop goes on meanwhile, so the reply leaves; a second request
    // does not add a second restart.
    if (!RebootTimer) RebootTimer = core::add_timer(REBOOT_DELAY, 1, restart, nullptr);
}

void system_mngr_init(int) {
    static protocol::CommandEntry entries[] = {
        {421, system_mgr_query, core::CONN_LOGGED_IN, 0},
        {424, system_mgr_reboot, core::CONN_LOGGED_IN, 0},
        {440, system_hostname_set, core::CONN_LOGGED_IN, 0},
    };
    protocol::tcp_handlers_add(21, "System", entries, static_cast<int>(sizeof entries / sizeof entries[0]),
                               nullptr);
}

void system_mngr_reset() {
    // Removed before the pointer is cleared, or the timer would still fire and restart the device.
    if (RebootTimer) core::timer_remove(RebootTimer);
    RebootTimer = nullptr;
}

}  // namespace devconf
