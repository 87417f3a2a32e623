// ovekctl's file commands against the real agent: get and put byte for byte
// with their summary, the progress bar only on a terminal, a failed get that
// leaves the local file alone, arguments refused before connecting, and the
// file manager commands' output, messages and exit status.
#include "tests/e2e/files/files_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tests/e2e/manager/tool_run.h"

namespace files_e2e {
namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

// Runs the ovekctl program as a separate process against the fixture's agent. local_ stands for
// the user's side of a copy, and the device side is reached through dev().
class OvekctlFiles : public FilesE2E {
protected:
    void SetUp() override {
        FilesE2E::SetUp();
        local_ = agent_.dir() + "/local";
        ASSERT_EQ(mkdir(local_.c_str(), 0755), 0);
    }
    ToolResult ovekctl(std::vector<std::string> args, uint16_t port = 0) {
        // A port of 0 stands for the agent's own; the test of bad arguments passes another one.
        // The global options come first and the command with its arguments is appended after them.
        std::vector<std::string> full = {"-p", std::to_string(port ? port : port_), "-t", "5", "-u", "admin"};
        full.insert(full.end(), args.begin(), args.end());
        // The password travels in the environment, so these runs need no prompt; the terminal test
        // covers the prompt instead.
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", "ovek"}}, "", 60000);
    }
    std::string local_;
};

// Whether text has the shape: 'D' one digit, '9' one or more digits, '*'
// one or more characters up to the rest, anything else itself.
bool has_shape(const std::string& text, const std::string& shape) {
    // The bounds check lets the callers below ask about a position past the end, which simply is
    // no digit.
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    size_t i = 0;
    for (size_t k = 0; k < shape.size(); ++k) {
        char want = shape[k];
        if (want == 'D') {
            if (!digit(i++)) return false;
        } else if (want == '9') {
            // This takes every digit it finds, so a 'D' or '9' directly after a '9' in the shape
            // could never match.
            if (!digit(i)) return false;
            while (digit(i)) ++i;
        } else if (want == '*') {
            // The rest is compared with a tail of its own length, so it may hold only parts that
            // match exactly one character: 'D' and literals, not '9' or another '*'. For "*M"
            // against "AM" the rest is "M", and the star covers the "A".
            std::string rest = shape.substr(k + 1);
            // The extra 1 is the character that the star must cover at least.
            if (text.size() < i + 1 + rest.size()) return false;
            return has_shape(text.substr(text.size() - rest.size()), rest);
        } else if (i >= text.size() || text[i++] != want) {
            return false;
        }
    }
    // Text left over after the shape is used up is a mismatch.
    return i == text.size();
}

// "FROM -> TO: N bytes in S s (R MB/s)"
bool is_summary(const std::string& out, const std::string& from, const std::string& to, size_t bytes) {
    // The head is compared literally and kept out of the shape, because a 'D', '9' or '*' in a
    // path would be read as a pattern there. The remainder could be "0.12 s (2.5 MB/s)" and a
    // newline.
    std::string head = from + " -> " + to + ": " + std::to_string(bytes) + " bytes in ";
    return out.rfind(head, 0) == 0 && has_shape(out.substr(head.size()), "9.DD s (9.D MB/s)\n");
}

// ls lines: type, size, modification time, name.
std::vector<std::string> ls_names(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Starts behind the type character and skips the padding in front of the right-aligned
        // size.
        size_t at = line.find_first_not_of(' ', 1);
        std::string rest = at == std::string::npos ? "" : line.substr(at);
        // Finds the blank after AM or PM, behind which the name starts, so names with blanks stay
        // whole. If neither is present, npos + 1 wraps to 0 and the first blank is taken; the text
        // before it then fails the shape check below.
        size_t name_at = rest.find(' ', rest.find(" AM ") != std::string::npos ? rest.find(" AM ") + 1
                                                                             : rest.find(" PM ") + 1);
        // The npos test stands before the substr() so that a line without any blank is rejected
        // first.
        bool ok = line.size() > 2 && (line[0] == 'd' || line[0] == '-') && line[1] == ' ' &&
                  name_at != std::string::npos && has_shape(rest.substr(0, name_at), "9 DD/DD/DDDD DD:DD *M");
        // A malformed line stays in the result with its full text, so the comparison fails and
        // shows it. A good line for a.txt becomes "- a.txt".
        names.push_back(ok ? std::string(1, line[0]) + " " + rest.substr(name_at + 1) : "bad line: " + line);
    }
    // '-' sorts before 'd', so expected lists name files before directories.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(OvekctlFiles, PutAndGetCopyEveryByte) {
    std::string data = random_bytes(300000, 40);
    std::string up = local_ + "/up.bin";
    write_host(up, data);
    // The trailing slash names a directory, so the file keeps its own name there, as the summary's
    // target path shows.
    ToolResult put = ovekctl({"put", up, "/tmp/"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_TRUE(is_summary(put.out, up, "/tmp/up.bin", data.size())) << put.out;
    EXPECT_EQ(put.err, "") << "no progress bar when stderr is not a terminal";
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 300000 random bytes.
    EXPECT_TRUE(device_file("/tmp/up.bin") == data);

    // A directory on the device receives the file under its own name.
    ASSERT_EQ(mkdir(dev("/tmp/d").c_str(), 0755), 0);
    ToolResult into = ovekctl({"put", up, "/tmp/d"});
    ASSERT_EQ(into.status, 0) << into.err;
    EXPECT_TRUE(device_file("/tmp/d/up.bin") == data);

    // So does a local directory.
    ASSERT_EQ(mkdir((local_ + "/down").c_str(), 0755), 0);
    ToolResult get = ovekctl({"get", "/tmp/d/up.bin", local_ + "/down"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(is_summary(get.out, "/tmp/d/up.bin", local_ + "/down/up.bin", data.size())) << get.out;
    EXPECT_TRUE(read_host(local_ + "/down/up.bin") == data);
    // No temporary file may be left beside the finished copy.
    EXPECT_TRUE(names_with_prefix(local_ + "/down", ".up.bin.").empty());
}

// The protocol does not carry the device file's mode, and a copy of the
// shadow file must not land world-readable: a new copy is 0600 less the
// umask; a file that exists keeps its mode.
TEST_F(OvekctlFiles, GetCreatesACopyOnlyItsOwnerReads) {
    put_device_file("/tmp/secret", "hash");
    // Reading the mask means setting it, so it is restored straight away. ovekctl is started by
    // this process and inherits it.
    mode_t mask = umask(0);
    umask(mask);
    std::string fresh = local_ + "/secret";
    ASSERT_EQ(ovekctl({"get", "/tmp/secret", fresh}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);

    std::string kept = local_ + "/kept";
    write_host(kept, "old");
    // chmod is not subject to the umask, so the mode is exactly 0640. It differs from the 0600 of
    // a new copy, which shows whether the old mode was kept.
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    ASSERT_EQ(ovekctl({"get", "/tmp/secret", kept}).status, 0);
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The content must be the new one even though the mode is the old one.
    EXPECT_EQ(read_host(kept), "hash");
}

TEST_F(OvekctlFiles, FailedGetLeavesTheLocalFileAsItWas) {
    std::string keep = local_ + "/keep.bin";
    write_host(keep, "mine");
    ToolResult r = ovekctl({"get", "/tmp/missing", keep});
    EXPECT_EQ(r.status, 1);
    // The message carries the reason as well as the agent's "fail to open file", and no summary
    // goes to standard output.
    EXPECT_EQ(r.err, "ovekctl: fail to open file /tmp/missing: no such file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_host(keep), "mine");
    // The name pattern is that of a temporary copy next to keep.bin; a failed get must not leave
    // one behind.
    EXPECT_TRUE(names_with_prefix(local_, ".keep.bin.").empty());
}

TEST_F(OvekctlFiles, PutIntoAMissingDirectoryFails) {
    std::string up = local_ + "/up.bin";
    write_host(up, "data");
    ToolResult r = ovekctl({"put", up, "/nodir/up.bin"});
    EXPECT_EQ(r.status, 1);
    // The error names the missing folder separately from the file path that was asked for.
    EXPECT_EQ(r.err, "ovekctl: fail to open file /nodir/up.bin: no such folder /nodir\n");
    EXPECT_EQ(r.out, "");
}

// Checked before connecting: the port has nothing listening, so any attempt
// to connect would end in "connection refused" instead.
TEST_F(OvekctlFiles, BadArgumentsAreRefusedBeforeConnecting) {
    write_host(local_ + "/empty", "");
    mkdir((local_ + "/dir").c_str(), 0755);
    uint16_t closed = e2e::free_port();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The long paths are one character over the limit: "/tmp/" has 5 characters, and 5 + 251 =
    // 256. Each case has at least two arguments, which the trace text in the loop relies on.
    const Case cases[] = {
        {{"put", local_ + "/empty", "/tmp/x"},
         "ovekctl: " + local_ +
             "/empty is empty: the agent stores a file only when data complete it, so an empty file cannot be sent\n"},
        {{"put", local_ + "/missing", "/tmp/x"}, "ovekctl: cannot read " + local_ + "/missing: No such file or directory\n"},
        {{"put", local_ + "/dir", "/tmp/x"}, "ovekctl: " + local_ + "/dir is not a regular file\n"},
        {{"get", "/tmp/a\"b"}, "ovekctl: the remote path contains a double quote, which the protocol cannot carry\n"},
        {{"get", "/tmp/" + std::string(251, 'a')},
         "ovekctl: the remote path is longer than 255 characters, which the agent refuses\n"},
        {{"get", "/"}, "ovekctl: / names no file\n"},
        {{"get", "/tmp/x", local_ + "/nodir/"}, "ovekctl: no directory " + local_ + "/nodir/ on this machine\n"},
        {{"mkdir", "/tmp/a\"b"}, "ovekctl: the directory contains a double quote, which the protocol cannot carry\n"},
        {{"mv", "/tmp/a", "/tmp/" + std::string(251, 'b')},
         "ovekctl: the new path is longer than 255 characters, which the agent refuses\n"},
        {{"ls", "/a", "/b"}, "ovekctl: usage: ovekctl [options] -u USER ls [DIR] (see ovekctl help ls)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ToolResult r = ovekctl(c.args, closed);
        EXPECT_EQ(r.status, 1);
        // The whole text is compared, so an attempt to connect to the closed port would show up as
        // a different message.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(OvekctlFiles, FileManagerCommands) {
    ASSERT_EQ(mkdir(dev("/tmp/t").c_str(), 0755), 0);
    put_device_file("/tmp/t/a.txt", "hello");
    ASSERT_EQ(mkdir(dev("/tmp/t/sub").c_str(), 0755), 0);
    struct Step {
        std::vector<std::string> args;
        int status;
        // Left empty for commands that print nothing. ls_names() turns any unexpected output line
        // into an entry, so an empty list also checks that standard output has no lines.
        std::vector<std::string> listed;  // ls: "TYPE NAME" of each line, sorted
        std::string err;
    };
    // The steps run in order on one directory tree. "new" is created first so that the second
    // mkdir, the rmdir of /tmp/t and the mv onto it are refused. a.txt stays in place until it
    // becomes b.txt, which is then removed once with success and once without. The last ls shows
    // that only sub is left.
    const Step steps[] = {
        {{"ls", "/tmp/t"}, 0, {"- a.txt", "d sub"}, ""},
        {{"ls", "/tmp/t/a.txt"}, 0, {"- a.txt"}, ""},
        {{"ls", "/tmp/nope"}, 1, {}, "ovekctl: /tmp/nope: not found on the device\n"},
        {{"mkdir", "/tmp/t/new"}, 0, {}, ""},
        {{"mkdir", "/tmp/t/new"}, 1, {}, "ovekctl: fail to create /tmp/t/new: a folder of that name exists\n"},
        {{"mkdir", "/tmp/t/a.txt"}, 1, {}, "ovekctl: fail to create /tmp/t/a.txt: a file of that name exists\n"},
        {{"mkdir", "/tmp/t/no/x"}, 1, {}, "ovekctl: fail to create /tmp/t/no/x: no such folder /tmp/t/no\n"},
        {{"mkdir", "/tmp/t/a.txt/x"}, 1, {}, "ovekctl: fail to create /tmp/t/a.txt/x: /tmp/t/a.txt is not a folder\n"},
        {{"rmdir", "/tmp/t"}, 1, {}, "ovekctl: fail to delete directory /tmp/t: not empty\n"},
        {{"rmdir", "/tmp/t/a.txt"}, 1, {}, "ovekctl: fail to delete directory /tmp/t/a.txt: it is not a folder (use rm)\n"},
        {{"rm", "/tmp/t/sub"}, 1, {}, "ovekctl: fail to delete file /tmp/t/sub: it is a folder (use rmdir)\n"},
        {{"mv", "/tmp/t/none", "/tmp/t/b.txt"}, 1, {}, "ovekctl: fail to rename /tmp/t/none to /tmp/t/b.txt: no such file or folder\n"},
        {{"mv", "/tmp/t/a.txt", "/tmp/t/no/b.txt"}, 1, {}, "ovekctl: fail to rename /tmp/t/a.txt to /tmp/t/no/b.txt: no such folder /tmp/t/no\n"},
        {{"mv", "/tmp/t/a.txt", "/tmp/t/new"}, 1, {},
         "ovekctl: file /tmp/t/new is exits, please delete before you rename.\n"},
        {{"mv", "/tmp/t/a.txt", "/tmp/t/b.txt"}, 0, {}, ""},
        {{"rm", "/tmp/t/b.txt"}, 0, {}, ""},
        {{"rm", "/tmp/t/b.txt"}, 1, {}, "ovekctl: fail to delete file /tmp/t/b.txt: no such file\n"},
        {{"rmdir", "/tmp/t/new"}, 0, {}, ""},
        {{"rmdir", "/tmp/t/new"}, 1, {}, "ovekctl: fail to delete directory /tmp/t/new: no such folder\n"},
        {{"ls", "/tmp/t"}, 0, {"d sub"}, ""},
    };
    // The size column is the file's own.
    EXPECT_EQ(ovekctl({"ls", "/tmp/t/a.txt"}).out.rfind("-          5 ", 0), 0u);
    // The size check above comes before this loop because the steps rename and delete a.txt.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1]);
        ToolResult r = ovekctl(s.args);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(ls_names(r.out), s.listed) << r.out;
        EXPECT_EQ(r.err, s.err);
    }
}

// Sorted by name as ls sorts in the C locale (the agent gives the file
// system's order), and --json gives ISO 8601 times.
TEST_F(OvekctlFiles, ListingIsSortedAndJsonTimesAreIso) {
    ASSERT_EQ(mkdir(dev("/tmp/s").c_str(), 0755), 0);
    // Enough names that the file system's order is not sorted by chance.
    std::vector<std::string> names = {"m", "B", "z", "a.txt", "_x", "Zeta", "b", "10", "9", "aa", "a", "k2", "k10"};
    for (int n = 0; n < 20; ++n) names.push_back("f" + std::to_string((n * 7) % 20));
    for (const std::string& n : names) put_device_file("/tmp/s/" + n, "x");
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());

    ToolResult text = ovekctl({"ls", "/tmp/s"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<std::string> shown;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) shown.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(shown, sorted) << text.out;

    ToolResult json = ovekctl({"--json", "ls", "/tmp/s"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> json_names;
    size_t at = 0;
    while ((at = json.out.find("{\"name\": \"", at)) != std::string::npos) {
        at += 10;
        json_names.push_back(json.out.substr(at, json.out.find('"', at) - at));
        size_t m = json.out.find("\"modified\": \"", at);
        ASSERT_NE(m, std::string::npos) << json.out;
        std::string when = json.out.substr(m + 13, json.out.find('"', m + 13) - m - 13);
        EXPECT_TRUE(has_shape(when, "DDDD-DD-DDTDD:DD")) << when;
    }
    EXPECT_EQ(json_names, sorted) << json.out;
}

TEST_F(OvekctlFiles, ProgressBarOnATerminal) {
    // 4000000 bytes appear as "4.0/4.0 MB" below, so the bar counts a megabyte as 1000000 bytes;
    // with 1048576 it would show 3.8.
    std::string data = random_bytes(4000000, 41);
    put_device_file("/tmp/big.bin", data);
    std::string local = local_ + "/big.bin";
    // No OVEK_PASSWORD is passed here, so the tool has to prompt, and the password is typed in
    // reply.
    ToolResult r = e2e_manager::run_on_terminal(
        Ovekctl, {"-p", std::to_string(port_), "-u", "admin", "get", "/tmp/big.bin", local}, {},
        "Password for admin@127.0.0.1: ", "ovek\n", 60000);
    ASSERT_EQ(r.status, 0) << r.out;
    // The last drawing of the bar, then the summary on a cleared line.
    EXPECT_NE(r.out.find("big.bin [########################] 100%  4.0/4.0 MB  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" MB/s  0:00 left"), std::string::npos) << r.out;
    // The carriage return goes back to the start of the line and ESC [K erases to its end, so the
    // summary replaces the bar and leaves no remains of it.
    EXPECT_NE(r.out.find("\r\033[K/tmp/big.bin -> " + local + ": 4000000 bytes in "), std::string::npos) << r.out;
    EXPECT_TRUE(read_host(local) == data);
}

}  // namespace
}  // namespace files_e2e
