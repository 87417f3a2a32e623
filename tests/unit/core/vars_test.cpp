// Server settings: set_var's checks per type, and the settings file reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/loop.h"
#include "core/vars.h"
#include "core_fixture.h"

namespace {

// Feeds text to core::set_var, directly or through core::config, which reads a settings file line
// by line, and checks the global variables that receive the parsed values. A name selects the
// variable and the kind of check; 0 means stored, and -1 means refused with the earlier value
// kept. The settings are shared globals, so the tests rely on starting from the defaults, and
// loops over cases put a known value back where a refusal must show it. List settings are linked
// lists, turned into vectors in link order for comparison.
std::vector<std::string> items(const core::ListNode<char*>* list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.push_back(list->data);
    return out;
}

class Settings : public coretest::CoreFixture {};

TEST_F(Settings, Defaults) {
    EXPECT_EQ(core::Client_Queue_Length, 10240);
    EXPECT_STREQ(core::Listen_Addr, "0.0.0.0");
    EXPECT_EQ(core::Login_Timeout, 60);
    EXPECT_EQ(core::Max_Command_Length, 2048);
    EXPECT_STREQ(core::Server_Alias, "QV5310_RT");
    EXPECT_EQ(core::Server_Name, nullptr);
    EXPECT_EQ(items(core::Server_Ports), (std::vector<std::string>{"7000"}));
    EXPECT_EQ(core::global.udp_port, 4575);
    // Compared as 16 raw bytes and not as a string, because a key may contain zero bytes, as the
    // first case in PrimaryKey does.
    EXPECT_EQ(std::memcmp(core::Primary_Key, "OVEK-PRIMARY-KEY", 16), 0);
    EXPECT_STREQ(core::User_Initial_Password, "ovek");
    EXPECT_STREQ(core::User_Initial_Hash, "ov.9u9GoYMj.s");
    EXPECT_STREQ(core::Log_Target, "none");
}

TEST_F(Settings, Integers) {
    struct Case {
        const char* value;
        int result;
        int stored;  // the value afterwards (60 = the default kept)
    };
    // The whole text must be one decimal number with an optional sign, so "60s" is refused despite
    // its leading digits. The limits are those of a 32-bit int: 2147483647 is stored and
    // 2147483648 is refused. The smallest value is written as -2147483647 - 1 because the literal
    // 2147483648 does not fit in an int before the minus sign applies.
    const Case cases[] = {
        {"30", 0, 30},
        {"-5", 0, -5},
        {"+7", 0, 7},
        {"0", 0, 0},
        {"2147483647", 0, 2147483647},
        {"-2147483648", 0, -2147483647 - 1},
        {"60s", -1, 60},
        {"6 0", -1, 60},
        {"0x10", -1, 60},
        {"1.5", -1, 60},
        {"", -1, 60},
        {"-", -1, 60},
        {"\"30\"", -1, 60},
        {"2147483648", -1, 60},
        {"-2147483649", -1, 60},
        {"99999999999999999999", -1, 60},
    };
    for (const Case& k : cases) {
        // Without this reset a refused case would show the number stored by the last accepted one:
        // "60s" would find -2147483648 instead of 60.
        core::Login_Timeout = 60;
        EXPECT_EQ(core::set_var("login_timeout", k.value), k.result) << "\"" << k.value << "\"";
        EXPECT_EQ(core::Login_Timeout, k.stored) << "\"" << k.value << "\"";
    }
    EXPECT_EQ(core::set_var("server_udp_port", "0"), 0);
    EXPECT_EQ(core::global.udp_port, 0);
}

TEST_F(Settings, NamesAreExactAndCaseSensitive) {
    // The value 30 is valid for login_timeout, so the -1 can come only from the name: wrong case,
    // a trailing blank, a mere prefix, empty or unknown.
    for (const char* name : {"Login_Timeout", "LOGIN_TIMEOUT", "login_timeout ", "login", "", "nosuch"}) {
        EXPECT_EQ(core::set_var(name, "30"), -1) << "\"" << name << "\"";
        EXPECT_EQ(core::Login_Timeout, 60);
    }
}

TEST_F(Settings, TextsAreCopiedAsWritten) {
    // Quotes and blanks are part of a text setting, unlike in a list setting, where quotes group
    // words and are dropped.
    std::string value = "\"my alias\" x";
    ASSERT_EQ(core::set_var("server_alias", value.c_str()), 0);
    // Changes the caller's buffer after the call; the alias must not follow, which shows that
    // set_var stored its own copy.
    value[1] = '#';
    EXPECT_STREQ(core::Server_Alias, "\"my alias\" x");
    ASSERT_EQ(core::set_var("server_name", "gw.example"), 0);
    ASSERT_EQ(core::set_var("server_name", "gw2"), 0);  // replaces (and frees) the first copy
    EXPECT_STREQ(core::Server_Name, "gw2");
}

TEST_F(Settings, Lists) {
    std::string forty;
    std::vector<std::string> first32_reversed;
    for (int p = 7000; p < 7040; ++p) forty += std::to_string(p) + " ";
    // The kept ports are the first 32 written, 7000 to 7031, and the list runs backwards, so the
    // expected vector starts at 7031 and ends at 7000.
    for (int p = 7031; p >= 7000; --p) first32_reversed.push_back(std::to_string(p));
    struct Case {
        const char* name;
        std::string value;
        std::vector<std::string> list;
    };
    // An unclosed quote spoils the whole value: even the well-formed 7000 before it is not kept.
    const Case cases[] = {
        {"reverse of the written order", "7000 7001", {"7001", "7000"}},
        {"one port", "8000", {"8000"}},
        {"quotes group", "\"70 00\" 7001", {"7001", "70 00"}},
        {"40 ports keep the first 32", forty, first32_reversed},
        {"unclosed quote gives an empty list", "7000 \"7001", {}},
        {"blank value gives an empty list", "   ", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The result is 0 even when the list ends up empty, so the return value does not tell a
        // caller that a quote was left open. Each call replaces the list of the case before.
        EXPECT_EQ(core::set_var("server_ports", k.value.c_str()), 0);
        EXPECT_EQ(items(core::Server_Ports), k.list);
    }
}

TEST_F(Settings, PrimaryKey) {
    struct Case {
        const char* value;
        int result;
        const char* key;  // 16 bytes afterwards
    };
    // A key is exactly 32 hex digits in either case. The refused values have 34 digits, 31 digits,
    // 32 characters with a "g" or a blank among them, 16 characters of plain text, or nothing.
    const Case cases[] = {
        {"00112233445566778899aabbccddeeff", 0, "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"},
        {"00112233445566778899AABBCCDDEEFF", 0, "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"},
        {"0011223344556677889900aabbccddeeff", -1, "OVEK-PRIMARY-KEY"},
        {"00112233445566778899aabbccddeef", -1, "OVEK-PRIMARY-KEY"},
        {"00112233445566778899aabbccddeefg", -1, "OVEK-PRIMARY-KEY"},
        {"00112233445566778899aabbccdde ff", -1, "OVEK-PRIMARY-KEY"},
        {"OVEK-PRIMARY-KEY", -1, "OVEK-PRIMARY-KEY"},
        {"", -1, "OVEK-PRIMARY-KEY"},
    };
    for (const Case& k : cases) {
        // Puts the known key back first, since the accepted cases overwrite it and a refused case
        // must find it unchanged.
        ASSERT_EQ(core::set_var("primary_key", "4f56454b2d5052494d4152592d4b4559"), 0);
        EXPECT_EQ(core::set_var("primary_key", k.value), k.result) << k.value;
        EXPECT_EQ(std::memcmp(core::Primary_Key, k.key, 16), 0) << k.value;
    }
}

TEST_F(Settings, LogTarget) {
    struct Case {
        const char* value;
        int result;
        core::LogTarget target;
    };
    // The words must match exactly: capitals, a trailing blank, an empty value or a file path are
    // refused, and both the target and its text then stay at "none".
    const Case cases[] = {
        {"stderr", 0, core::LogTarget::to_stderr}, {"none", 0, core::LogTarget::none},
        {"STDERR", -1, core::LogTarget::none},     {"file", -1, core::LogTarget::none},
        {"stderr ", -1, core::LogTarget::none},    {"", -1, core::LogTarget::none},
        {"/tmp/log", -1, core::LogTarget::none},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(core::set_var("log_target", "none"), 0);
        EXPECT_EQ(core::set_var("log_target", k.value), k.result) << "\"" << k.value << "\"";
        EXPECT_EQ(core::log_target(), k.target) << "\"" << k.value << "\"";
        // The text setting and the active target must change together, so a refused word may not
        // linger in Log_Target.
        EXPECT_STREQ(core::Log_Target, k.result == 0 ? k.value : "none");
    }
    // syslog is accepted; nothing is logged before it is switched off again.
    EXPECT_EQ(core::set_var("log_target", "syslog"), 0);
    EXPECT_EQ(core::log_target(), core::LogTarget::to_syslog);
    EXPECT_EQ(core::set_var("log_target", "none"), 0);
    EXPECT_EQ(core::log_target(), core::LogTarget::none);
}

TEST_F(Settings, AccountSeeds) {
    EXPECT_EQ(core::set_var("user_initial_password", ""), -1);
    EXPECT_STREQ(core::User_Initial_Password, "ovek");
    // Refused are a colon, a blank, a tab, a control character and an empty text; the dollar signs
    // of a crypt-style hash pass, as the last check shows.
    for (const char* bad : {"ab:cd", "ab cd", "ab\tcd", "", "a\x01"}) {
        EXPECT_EQ(core::set_var("user_initial_hash", bad), -1) << bad;
        EXPECT_STREQ(core::User_Initial_Hash, "ov.9u9GoYMj.s");
    }
    EXPECT_EQ(core::set_var("user_initial_hash", "$6$salt$abc"), 0);
    EXPECT_STREQ(core::User_Initial_Hash, "$6$salt$abc");
}

// ---- the settings file ------------------------------------------------------------

class SettingsFile : public coretest::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ovek-vars-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/config";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file has to go first.
        std::remove(path.c_str());
        rmdir(dir.c_str());
        CoreFixture::TearDown();
    }
    void write(const std::string& text) {
        // Opening truncates the file, so each call replaces the former text, and the stream closes
        // on return, which puts everything on disk before config reads it.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Reads the file with the diagnostics on standard error, and returns them.
    std::string read_config() {
        // Capturing starts before config runs because the file itself may switch logging to
        // standard error; the target is set back to none before the captured text is fetched.
        testing::internal::CaptureStderr();
        EXPECT_EQ(core::config(path.c_str()), 0);
        core::log_set_target(core::LogTarget::none);
        return testing::internal::GetCapturedStderr();
    }
    std::string dir, path;
};

TEST_F(SettingsFile, LinesCommentsBlanksAndErrors) {
    write("log_target stderr\n"                // 1: so that the errors below are seen
          "# server_ports 8000\n"              // 2
          "\n"                                 // 3
          "   server_ports 8000   \n"          // 4
          "login_timeout 60s\n"                // 5
          "Login_Timeout 30\n"                 // 6
          "server_name\n"                      // 7
          "server_alias   first\n"             // 8
          "server_alias \"quoted alias\"\n"    // 9
          "\"max_command_length\" 4096\n"      // 10
          "client_queue_length 1\n"            // 11
          "client_queue_length 2\r\n"          // 12
          "server_udp_port\t0\n"               // 13
          "\t# indented comment\n"             // 14
          " \t \n"                             // 15
          "listen_addr 127.0.0.1");            // 16, no newline at the end
    std::string log = read_config();
    EXPECT_EQ(items(core::Server_Ports), (std::vector<std::string>{"8000"}));
    EXPECT_EQ(core::Login_Timeout, 60);
    EXPECT_EQ(core::Server_Name, nullptr);
    EXPECT_STREQ(core::Server_Alias, "\"quoted alias\"");
    EXPECT_EQ(core::Max_Command_Length, 4096);
    EXPECT_EQ(core::Client_Queue_Length, 2);
    EXPECT_EQ(core::global.udp_port, 0);
    EXPECT_STREQ(core::Listen_Addr, "127.0.0.1");

    // "config: reading" comes before the first line switches logging on.
    const std::string expected = "set_var: invalid integer value: 60s\n"
                                 "config: error in " + path + ", line 5\n" +
                                 "set_var: unknown variable Login_Timeout\n"
                                 "config: error in " + path + ", line 6\n" +
                                 "config: error in " + path + ":7: missing value\n";
    // Comparing the whole log also proves that the good lines reported nothing. Comments and blank
    // lines count towards the line numbers.
    EXPECT_EQ(log, expected);
}

TEST_F(SettingsFile, LastOccurrenceWins) {
    write("server_ports 7000 7001\n"
          "login_timeout 10\n"
          "server_ports 9000\n"
          "login_timeout 20\n"
          "login_timeout bad\n");
    read_config();
    // The second server_ports line replaces the list of the first instead of adding to it.
    EXPECT_EQ(items(core::Server_Ports), (std::vector<std::string>{"9000"}));
    // The bad last value is refused and does not undo the 20 stored before it.
    EXPECT_EQ(core::Login_Timeout, 20);
}

TEST_F(SettingsFile, DefaultsComeFirstAndAMissingFileIsNoError) {
    // Moves two settings away from their defaults, so that finding 60 and 7000 afterwards proves
    // that config reset them even without a file to read.
    core::Login_Timeout = 5;
    ASSERT_EQ(core::set_var("server_ports", "1 2 3"), 0);
    EXPECT_EQ(core::config((dir + "/absent").c_str()), 0);
    EXPECT_EQ(core::Login_Timeout, 60);
    EXPECT_EQ(items(core::Server_Ports), (std::vector<std::string>{"7000"}));

    write("server_alias custom\n");
    core::Login_Timeout = 5;
    read_config();
    EXPECT_EQ(core::Login_Timeout, 60) << "the file is read over the defaults";
    EXPECT_STREQ(core::Server_Alias, "custom");
}

TEST_F(SettingsFile, LongLineContinuesAsTheNextLine) {
    write("log_target stderr\n"
          "server_alias " + std::string(1100, 'x') + "\n" +
          "login_timeout 30\n");
    std::string log = read_config();
    // 1022 characters are one line: the name, a blank and 1009 characters of value.
    ASSERT_NE(core::Server_Alias, nullptr);
    EXPECT_EQ(std::string(core::Server_Alias), std::string(1009, 'x'));
    EXPECT_EQ(core::Login_Timeout, 30);
    EXPECT_EQ(log, "config: error in " + path + ":3: missing value\n");
}

}  // namespace
