#include "support/state.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "core/conn.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/timer.h"
#include "core/vars.h"
#include "platform/platform.h"
#include "protocol/handler.h"

namespace unitsupport {

void start_core() {
    std::signal(SIGPIPE, SIG_IGN);
    core::SigCaught = 0;
    core::config_defaults();
    ASSERT_EQ(core::poller_init(), 0);
    core::Users = core::hash_init<core::UserEntry>(53, core::free_user);
    ASSERT_NE(core::Users, nullptr);
    protocol::handler_init();
}

void stop_core() {
    for (int i = 0; i < core::global.connection_count; ++i) protocol::conn_callback_reap(core::global.connections[i]);
    // The rest in the order of the agent's own shutdown.
    core::loop_shutdown();
    core::free_timers();
    core::free_config();
    core::free_hash(core::Users);
    core::Users = nullptr;
    protocol::handler_release();
    core::poller_close();
    core::device_group_release();
    platform::set_clock_source(nullptr);
    platform::set_mono_source(nullptr);
    core::log_set_target(core::LogTarget::none);
    core::SigCaught = 0;
}

std::string enter_temp_root(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the string has to be writable.
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << errno;
        return "";
    }
    platform::set_root(tmpl);
    return tmpl;
}

void leave_temp_root(const std::string& root, std::string_view restore_to) {
    platform::set_root(restore_to);
    // An empty root means that enter_temp_root made no directory.
    if (root.empty()) return;
    // The error_code overload does not throw when the removal fails, and the result is dropped.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace unitsupport
