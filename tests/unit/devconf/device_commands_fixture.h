// The serial, clock and system commands on a simulated device, as the agent
// has them after start-up: the store, the network module, the simulated
// serial ports and the three registrations. Every test also checks that the
// host's clock, host name and system files stayed as they were.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "devconf/serimgr.h"
#include "devconf/system_info.h"
#include "devconf/system_mngr.h"
#include "devconf/system_time.h"
#include "devconf_fixture.h"
#include "host_guard.h"
#include "platform/platform.h"

namespace devtest {

class DeviceCommandTest : public NetworkTest {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_tz_ = tz;
        // Local times of these tests do not depend on the machine's zone.
        setenv("TZ", "UTC0", 1);
        tzset();
        ASSERT_NO_FATAL_FAILURE(NetworkTest::SetUp());
        write_file(dev("/dev/rtc"), "0\n");
        devconf::serial_init(1);
        devconf::system_time_init(1);
        devconf::system_mngr_init(1);
    }
    void TearDown() override {
        devconf::system_mngr_reset();
        devconf::serial_reset();
        devconf::set_kernel_version_source(nullptr);
        NetworkTest::TearDown();
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        guard_.check();
    }
    std::string command_log() const { return read_file(dev("/sim/commands.log")); }

    hostguard::HostGuard guard_;
    std::optional<std::string> saved_tz_;
};

}  // namespace devtest
