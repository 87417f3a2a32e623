// ovekctl's process and auto-launch commands. Every argument is checked
// before connecting.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "manager/ovekctl.h"
#include "manager/programs.h"
#include "manager/wire.h"

namespace ovekctl {

using namespace manager;

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // unsigned matters: with a signed char, bytes from 0x80 up would be negative and be escaped as
    // control bytes.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Puts one space between words, so an argument that itself held blanks can no longer be told from
// several arguments.
std::string joined(std::span<char* const> words) {
    std::string out;
    for (char* w : words) out += std::string(out.empty() ? "" : " ") + w;
    return out;
}

void print_launch_list(const std::vector<LaunchProgram>& list) {
    for (const LaunchProgram& p : list)
        std::printf("%d %s%s%s\n", p.number, printable(p.path).c_str(), p.args.empty() ? "" : " ",
                    printable(p.args).c_str());
}

// The programs of a list file: "PATH [ARGS]" per line; empty lines and
// lines starting with '#' are skipped.
Result<std::vector<LaunchProgram>> read_program_file(const char* name) {
    // Declared outside the branch because in may point at it for the whole loop. For "-" it stays
    // closed and standard input is read.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (std::strcmp(name, "-") != 0) {
        file.open(name);
        if (!file) return fail(Errc::io, std::string("cannot read ") + name + ": " + std::strerror(errno));
        in = &file;
    }
    std::vector<LaunchProgram> out;
    std::string line;
    // Counts every line, skipped ones included, so the number in an error is the one an editor
    // shows.
    int n = 0;
    while (std::getline(*in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        // With the indent gone the path starts at 0. "  /bin/a   -v x" gives the path "/bin/a" and
        // the arguments "-v x"; blanks between the arguments are kept.
        line.erase(0, start);
        size_t blank = line.find_first_of(" \t");
        LaunchProgram p;
        p.path = line.substr(0, blank);
        // Both searches can fail: a line with no blank, or only blanks after the path, leaves args
        // empty.
        size_t args = blank == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", blank);
        if (args != std::string::npos) p.args = line.substr(args);
        // The first bad line rejects the whole file, before its caller has connected.
        if (Status st = check_launch_program(p.path, p.args); !st)
            return fail(Errc::invalid_argument, std::string(name) + " line " + std::to_string(n) + ": " + st.error().text);
        // Numbers by place in the list, not by line, so comments and empty lines leave no gaps.
        p.number = static_cast<int>(out.size()) + 1;
        out.push_back(std::move(p));
    }
    if (out.size() > kMaxLaunchPrograms)
        return fail(Errc::invalid_argument, std::string(name) + " lists " + std::to_string(out.size()) +
                                                " programs; the device starts at most " +
                                                std::to_string(kMaxLaunchPrograms));
    return out;
}

// Order matters, since programs are compared place by place. Their numbers are not compared.
bool same_list(const std::vector<LaunchProgram>& want, const std::vector<LaunchProgram>& got) {
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i].path != got[i].path || want[i].args != got[i].args) return false;
    return true;
}

}  // namespace

int cmd_ps(Context& ctx, std::span<char* const> args) {
    bool json = ctx.json || !args.empty();
    if (!args.empty() && std::strcmp(args[0], "--json") != 0)
        return report(std::string("unknown option ") + args[0] + " (ps takes --json)");
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<ProcessRow>> rows = list_processes(*s);
    if (!rows) return report(rows.error());
    if (json) {
        std::printf("[");
        for (size_t i = 0; i < rows->size(); ++i) {
            const ProcessRow& r = (*rows)[i];
            bool numeric = !r.pid.empty() && r.pid.find_first_not_of("0123456789") == std::string::npos;
            std::printf("%s\n  {\"line\": %d, \"pid\": %s, \"state\": %s, \"command\": %s}", i ? "," : "", r.line,
                        numeric ? r.pid.c_str() : json_string(r.pid).c_str(), json_string(r.state).c_str(),
                        json_string(r.command).c_str());
        }
        std::printf("%s]\n", rows->empty() ? "" : "\n");
        return 0;
    }
    std::printf("%7s %-5s %s\n", "PID", "STAT", "COMMAND");
    for (const ProcessRow& r : *rows)
        std::printf("%7s %-5s %s\n", printable(r.pid).c_str(), printable(r.state).c_str(), printable(r.command).c_str());
    return 0;
}

int cmd_kill(Context& ctx, std::span<char* const> args) {
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(args[0], &end, 10);
    if (!*args[0] || *end || errno || pid <= 0 || pid > 0x7fffffff)
        return report(std::string("bad process id ") + args[0] + ": a positive number");
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = kill_and_confirm(*s, pid); !st) return report(st.error());
    std::printf("process %ld killed\n", pid);
    return 0;
}

int cmd_autolaunch_list(Context& ctx, std::span<char* const>) {
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<LaunchProgram>> list = launch_list(*s);
    if (!list) return report(list.error());
    print_launch_list(*list);
    return 0;
}

int cmd_autolaunch_add(Context& ctx, std::span<char* const> args) {
    // args[0] is the path and the rest its arguments, so at least one word is required. "/bin/a -v
    // x" is checked and sent as "/bin/a" and "-v x".
    std::string rest = joined(args.subspan(1));
    if (Status st = check_launch_program(args[0], rest); !st) return report(st.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = launch_add(*s, args[0], rest); !st) return report(st.error());
    // Reads the list back, so what is printed is the device's own state and numbering after the
    // addition.
    Result<std::vector<LaunchProgram>> list = launch_list(*s);
    if (!list) return report(list.error());
    print_launch_list(*list);
    return 0;
}

namespace {
int set_list(Session& s, const std::vector<LaunchProgram>& programs) {
    if (Status st = launch_set(s, programs); !st) return report(st.error());
    Result<std::vector<LaunchProgram>> list = launch_list(s);
    if (!list) return report(list.error());
    // Another manager's pending lines would have joined ours.
    if (!same_list(programs, *list)) {
        print_launch_list(*list);
        return report("the device's list differs from the one sent (another manager may be editing it)");
    }
    print_launch_list(*list);
    return 0;
}
}  // namespace

int cmd_autolaunch_remove(Context& ctx, std::span<char* const> args) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(args[0], &end, 10);
    if (!*args[0] || *end || errno || n < 1 || n > 0x7fffffff)
        return report(std::string("bad program number ") + args[0] + ": a number of autolaunch list");
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<std::vector<LaunchProgram>> list = launch_list(*s);
    if (!list) return report(list.error());
    std::vector<LaunchProgram> rest;
    bool found = false;
    for (const LaunchProgram& p : *list) {
        if (p.number == n) {
            found = true;
            continue;
        }
        rest.push_back(p);
        rest.back().number = static_cast<int>(rest.size());
    }
    if (!found) {
        std::string have = list->empty() ? "the device starts no program at boot"
                                         : "the device lists programs 1 to " + std::to_string(list->back().number);
        return report("no boot program " + std::to_string(n) + ": " + have + " (autolaunch list)");
    }
    if (rest.size() > kMaxLaunchPrograms)
        return report("the device lists " + std::to_string(list->size()) + " programs; a list of more than " +
                      std::to_string(kMaxLaunchPrograms) + " cannot be rewritten (autolaunch set FILE)");
    return set_list(*s, rest);
}

int cmd_autolaunch_set(Context& ctx, std::span<char* const> args) {
    Result<std::vector<LaunchProgram>> programs = read_program_file(args[0]);
    if (!programs) return report(programs.error());
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    return set_list(*s, *programs);
}

int cmd_autolaunch_clear(Context& ctx, std::span<char* const>) {
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    return set_list(*s, {});
}

}  // namespace ovekctl
