// The generated files, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/ini_layer.h"
#include "devconf_fixture.h"

namespace {

using devtest::data_file;
using devtest::DeviceRootTest;
using devtest::read_file;

class BootScriptTest : public DeviceRootTest {
protected:
    void use_store(const std::string& text) {
        devtest::write_file(dev("/etc/sample.conf"), text);
        devconf::store_release();
        devconf::ini = devconf::store_load(dev("/etc/sample.conf"));
        ASSERT_NE(devconf::ini, nullptr);
    }
    std::string script() { return read_file(dev("/etc/ovekagent.rc")); }
};

TEST_F(BootScriptTest, ScriptFromSampleValuesMatchesGolden) {
    use_store(data_file("sample_store.conf"));
    EXPECT_EQ(devconf::create_rc(), 0);
    EXPECT_EQ(script(), data_file("sample.rc"));
    EXPECT_EQ(devtest::lines_of(script()).size(), 184u);
    EXPECT_EQ(devtest::file_mode(dev("/etc/ovekagent.rc")), 0111u);
}

TEST_F(BootScriptTest, MissingKeysRenderAsNullAndMissingDhcpAsZero) {
    use_store("[eth0]\nipaddress = 10.0.0.2\n[eth1]\ndhcp_enable = 010\n");
    std::string s = devconf::rc_text(devconf::ini);
    EXPECT_EQ(devtest::lines_of(s).size(), 184u);
    for (const char* line : {
             "\t\tif [ 1 -eq 0 ]; then\n",                          // eth0 has no dhcp_enable
             "\t\t\tifconfig eth0 \"10.0.0.2\" netmask \"(null)\"\n",
             "\t\t\troute add default gw \"(null)\" dev eth0\n",
             "\t\tif [ 1 -eq 10 ]; then\n",                         // decimal, not octal
             "\t\tstty -F /dev/ttyM15 (null) (null) \n",
             "\texport TZ=\"(null)\"\n",
             "\thostname \"(null)\"\n",
         })
        EXPECT_NE(s.find(line), std::string::npos) << line;
}

TEST_F(BootScriptTest, WithoutAStoreTheScriptIsLeftAlone) {
    use_store(data_file("sample_store.conf"));
    devconf::create_rc();
    devconf::store_release();
    EXPECT_EQ(devconf::create_rc(), 0);
    EXPECT_EQ(script(), data_file("sample.rc"));
    EXPECT_EQ(devtest::lines_of(devconf::rc_text(nullptr)).size(), 184u);
}

TEST_F(BootScriptTest, RcLocalMatchesGolden) {
    EXPECT_EQ(devconf::register_ovekagent_rc(), 0);
    EXPECT_EQ(read_file(dev("/etc/rc.d/rc.local")), data_file("rc.local"));
    EXPECT_EQ(devtest::file_mode(dev("/etc/rc.d/rc.local")), 0111u);
}

TEST_F(BootScriptTest, ClockAndEmptyAutoLaunchFile) {
    use_store("[clock]\ntimebias = GMT-03:30\n");
    EXPECT_EQ(devconf::create_clk(), 0);
    EXPECT_EQ(read_file(dev("/etc/clock")), "TZ=GMT-03:30");
    EXPECT_EQ(devconf::create_auto_config(), 0);
    EXPECT_EQ(read_file(dev("/etc/ovekagent.boot")), "#!/bin/sh\n");
}

TEST_F(BootScriptTest, UnwritableFileIsSkipped) {
    // No /etc/rc.d on this device: nothing written, nothing printed; the
    // result tells a caller that reports success.
    std::filesystem::remove_all(dev("/etc/rc.d"));
    devtest::Captured out = devtest::capture_output([] { EXPECT_EQ(devconf::register_ovekagent_rc(), -1); });
    EXPECT_EQ(out.err + out.out, "");
    EXPECT_FALSE(devtest::file_exists(dev("/etc/rc.d/rc.local")));
}

}  // namespace
