// The generated files, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/vars.h"
#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf/ini_layer.h"
#include "devconf_fixture.h"

namespace {

using devtest::data_file;
using devtest::DeviceRootTest;
using devtest::read_file;

// Loads a store from text into the global devconf::ini, lets the generators write their files
// below the test's device root, and compares the results with golden files or short literals. The
// boot script and the clock file take their values from the store, so use_store must run before
// their generators. It releases the old store before it overwrites the pointer.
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
    // Mode 0111 gives execute permission to everyone and neither read nor write permission to
    // anyone.
    EXPECT_EQ(devtest::file_mode(dev("/etc/ovekagent.rc")), 0111u);
}

TEST_F(BootScriptTest, MissingKeysRenderAsNullAndMissingDhcpAsZero) {
    use_store("[eth0]\nipaddress = 10.0.0.2\n[eth1]\ndhcp_enable = 010\n");
    // rc_text returns the script as a string, so this test needs no generated file. The line count
    // stays at 184 because missing values change the text within lines, never the number of lines.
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
    // The first create_rc leaves a file to compare with; this second call has no store, returns 0
    // and must not overwrite that file with (null) values.
    EXPECT_EQ(devconf::create_rc(), 0);
    EXPECT_EQ(script(), data_file("sample.rc"));
    EXPECT_EQ(devtest::lines_of(devconf::rc_text(nullptr)).size(), 184u);
}

// The line that starts the agent, and its test, name the agent that wrote
// rc.local; the device's standard install keeps its traditional text.
TEST_F(BootScriptTest, RcLocalStartsTheAgentThatWroteIt) {
    const std::string golden = data_file("rc.local");
    const std::string standard_test = "if [ -f /etc/ovekagent.rc ] && [ -f /home/OVEK/OvekAgent.exe ] ; then\n";
    const std::string standard_start = "/home/OVEK/OvekAgent.exe &\n";
    struct Case {
        devconf::AgentStart agent;
        const char* test_word;   // in "[ -f WORD ]"
        const char* start_line;  // without the line feed
    };
    const Case cases[] = {
        {{"/home/OVEK/OvekAgent.exe", "/etc"}, "/home/OVEK/OvekAgent.exe", "/home/OVEK/OvekAgent.exe &"},
        {{"/usr/sbin/ovekagent", "/etc"}, "/usr/sbin/ovekagent", "/usr/sbin/ovekagent -c /etc &"},
        {{"/home/OVEK/OvekAgent.exe", "/etc/ovek"}, "/home/OVEK/OvekAgent.exe",
         "/home/OVEK/OvekAgent.exe -c /etc/ovek &"},
        // Outside input to a shell script: quoted, never run in pieces.
        {{"/opt/my agent/it's$(echo no)", "/etc/a;b`c`"}, "'/opt/my agent/it'\\''s$(echo no)'",
         "'/opt/my agent/it'\\''s$(echo no)' -c '/etc/a;b`c`' &"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.agent.program + " -c " + k.agent.settings_dir);
        std::string text = devconf::rc_local_text(k.agent);
        std::string expected = golden;
        expected.replace(expected.find(standard_test), standard_test.size(),
                         std::string("if [ -f /etc/ovekagent.rc ] && [ -f ") + k.test_word + " ] ; then\n");
        expected.replace(expected.rfind(standard_start), standard_start.size(), std::string(k.start_line) + "\n");
        EXPECT_EQ(text, expected);
        // The shell takes the start line's words as the paths themselves.
        std::string line = k.start_line;
        std::string words = line.substr(0, line.size() - 2);
        std::string cmd = "printf '%s\\n' " + words;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        std::string got;
        while (std::fgets(buf, sizeof buf, p)) got += buf;
        pclose(p);
        bool standard = k.agent.program == "/home/OVEK/OvekAgent.exe" && k.agent.settings_dir == "/etc";
        EXPECT_EQ(got, k.agent.program + "\n" + (standard ? "" : "-c\n" + k.agent.settings_dir + "\n"));
    }
    EXPECT_EQ(devconf::rc_local_text({"/home/OVEK/OvekAgent.exe", "/etc"}), golden);
}

// What is written is the running agent's: here the test program itself,
// with its settings folder made absolute.
TEST_F(BootScriptTest, RcLocalNamesTheRunningProgramAndAbsoluteSettings) {
    std::string saved = core::Config_Dir;
    std::filesystem::create_directories(dev("/conf"));
    core::Config_Dir = dev("/conf/../conf/.");
    devconf::AgentStart a = devconf::running_agent();
    core::Config_Dir = saved;
    EXPECT_EQ(a.program, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(a.settings_dir, std::filesystem::canonical(dev("/conf")).string());
    EXPECT_EQ(devconf::register_ovekagent_rc(), 0);
    EXPECT_EQ(read_file(dev("/etc/rc.d/rc.local")), devconf::rc_local_text(devconf::running_agent()));
    EXPECT_EQ(devtest::file_mode(dev("/etc/rc.d/rc.local")), 0111u);
}

TEST_F(BootScriptTest, ClockAndEmptyAutoLaunchFile) {
    use_store("[clock]\ntimebias = GMT-03:30\n");
    EXPECT_EQ(devconf::create_clk(), 0);
    EXPECT_EQ(read_file(dev("/etc/clock")), "TZ=GMT+03:30");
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
