// The manager library's readers of the process and auto-launch rows, and its
// checks of names and programs, on the agent's exact texts.
#include <gtest/gtest.h>

#include "manager/accounts.h"
#include "manager/programs.h"

namespace {

using manager::parse_launch_row;
using manager::parse_process_row;

// A process row is a line number, a pid, a third field, then the command and the state in double
// quotes. The line number is compared as an integer, the pid as text.
TEST(ReplyRows, ProcessRows) {
    struct Case {
        const char* payload;
        bool ok;
        int line;
        const char* pid;
        const char* command;
        const char* state;
    };
    // Quotes inside a command are not escaped, so its first inner quote does not end it: "say"hi"
    // "R" gives say"hi and R. Empty quoted fields are accepted, but a third field of 2, a missing
    // state or an unclosed last quote refuses the whole row.
    const Case cases[] = {
        {"2 1 1 \"init\" \"S\"", true, 2, "1", "init", "S"},
        {"3 2 1 \"[kthreadd]\" \"SW\"", true, 3, "2", "[kthreadd]", "SW"},
        {"4 77 1 \"say\"hi\" \"R\"", true, 4, "77", "say\"hi", "R"},  // a quote inside the command
        {"5 8 1 \"\" \"\"", true, 5, "8", "", ""},
        {"x 1 1 \"a\" \"S\"", false, 0, "", "", ""},
        {"2 1 2 \"a\" \"S\"", false, 0, "", "", ""},
        {"2 1 1 \"a\"", false, 0, "", "", ""},
        {"2 1 1 \"a\" \"S", false, 0, "", "", ""},
        {"", false, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::optional<manager::ProcessRow> r = parse_process_row(c.payload);
        ASSERT_EQ(r.has_value(), c.ok);
        // Refused rows have no fields to compare; their zero and empty columns are only fillers.
        if (!r) continue;
        EXPECT_EQ(r->line, c.line);
        EXPECT_EQ(r->pid, c.pid);
        EXPECT_EQ(r->command, c.command);
        EXPECT_EQ(r->state, c.state);
    }
}

TEST(ReplyRows, LaunchRows) {
    struct Case {
        const char* payload;
        bool ok;
        int number;
        const char* path;
        const char* args;
    };
    // The arguments are the unquoted rest of the row after the #, with double spaces kept. The
    // first quote, space and # after the path split the row, so #a " #b gives a " #b. A bare #
    // means no arguments, while a row without # is refused.
    const Case cases[] = {
        {"1 \"/bin/a\" #-x  y", true, 1, "/bin/a", "-x  y"},
        {"3 \"/bin/b\" #", true, 3, "/bin/b", ""},
        {"4 \"/bin/c\" #a \" #b", true, 4, "/bin/c", "a \" #b"},
        {"1 /bin/a #x", false, 0, "", ""},
        {"1 \"/bin/a\"", false, 0, "", ""},
        {"\"/bin/a\" #", false, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::optional<manager::LaunchProgram> r = parse_launch_row(c.payload);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!r) continue;
        EXPECT_EQ(r->number, c.number);
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->args, c.args);
    }
}

TEST(ReplyRows, NamesAndProgramsTheDeviceCanHold) {
    EXPECT_TRUE(manager::check_user_name("alice").ok());
    // With the 17-character name refused below, this pins the limit at 16.
    EXPECT_TRUE(manager::check_user_name("sixteen_chars_ab").ok());
    for (const char* bad : {"", "seventeen_chars_a", "a.b", "a:b", "a-b", "a\nb", "a'b", "a b", "+a", "#a", "a/b",
                            "caf\xc3\xa9"})
        EXPECT_FALSE(manager::check_user_name(bad).ok()) << bad;
    // Group names may hold dots and inner hyphens, which user names may not.
    for (const char* good : {"ops;$", "ops-team.2_b"}) EXPECT_TRUE(manager::check_group_name(good).ok()) << good;
    for (const char* bad : {"", "-S", "+", "#x", "a:b", "a,b", "a/b", "a b", "a\nb", "a\rb", "a\x1b", "a\x7f"})
        EXPECT_FALSE(manager::check_group_name(bad).ok()) << bad;
    EXPECT_TRUE(manager::check_launch_program("/bin/a", "-x 'y z' 50%").ok());
    EXPECT_FALSE(manager::check_launch_program("", "").ok());
    EXPECT_FALSE(manager::check_launch_program("/my prog", "").ok());
    EXPECT_FALSE(manager::check_launch_program("/bin/\"a", "").ok());
    EXPECT_FALSE(manager::check_launch_program("/bin/a", "x\rreboot").ok());
    // The explicit length keeps the NUL; from a plain literal the string would be just x.
    EXPECT_FALSE(manager::check_launch_program("/bin/a", std::string("x\0y", 3)).ok());
}

}  // namespace
