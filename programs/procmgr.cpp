#include "programs/procmgr.h"

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "platform/process.h"
#include "programs/pexecute.h"
#include "protocol/handler.h"

namespace programs {

namespace {

constexpr size_t WORD_MAX = 49;

protocol::CommandEntry Process_Commands[] = {
    {401, procmgr_query, core::CONN_LOGGED_IN, 0},
    {404, procmgr_kill, core::CONN_LOGGED_IN, 0},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first count blank-separated words of line, each cut to WORD_MAX
// characters (the rest of a long word is skipped, never taken for the next
// word); words the line lacks are empty.
std::vector<std::string> words_of(std::string_view line, size_t count) {
    std::vector<std::string> out(count);
    size_t i = 0;
    for (size_t w = 0; w < count; ++w) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        out[w] = std::string(line.substr(start, std::min(i - start, WORD_MAX)));
    }
    return out;
}

// A process id as atoi reads it: leading digits after an optional sign.
long leading_number(const std::string& word) { return std::strtol(word.c_str(), nullptr, 10); }

struct ProcessRow {
    int line;  // in the output, the heading being line 1
    std::string pid, command, state;
};

// The rows of ps output in BusyBox columns: PID USER VSZ STAT COMMAND.
std::vector<ProcessRow> process_rows(const std::vector<std::string>& lines, int n) {
    std::vector<ProcessRow> rows;
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> w = words_of(lines[static_cast<size_t>(i)], 5);
        std::string* command = &w[4];
        std::string* state = &w[3];
        // A kernel thread has no size: its name moves into the fourth column.
        if (!w[3].empty() && w[3][0] == '[') {
            command = &w[3];
            state = &w[2];
        }
        if (leading_number(w[0]) != 0) rows.push_back({i + 1, w[0], *command, *state});
    }
    return rows;
}

// A row of the process table whose fourth word is "[name]": a kernel thread
// has no VSZ, so its command comes where a program's STAT does.
bool kernel_thread_row(const std::string& line) {
    std::vector<std::string> w = words_of(line, 4);
    return !w[3].empty() && w[3][0] == '[';
}

// A whole positive decimal number that fits a process id.
bool parse_pid(const char* text, pid_t& out) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end || errno == ERANGE || v <= 0 || v > INT_MAX) return false;
    out = static_cast<pid_t>(v);
    return true;
}

}  // namespace

void process_init(int) {
    protocol::tcp_handlers_add(24, "Programs/Processes", Process_Commands,
                               static_cast<int>(std::size(Process_Commands)), nullptr);
}

void procmgr_query(core::Connection* c, uint16_t, uint16_t, char*) {
    std::vector<std::string> lines;
    int n = pexecute("r", "ps -aux", lines, PROCESS_LINES_MAX);
    std::vector<ProcessRow> rows = process_rows(lines, n);
    // A ps that refuses -aux (BusyBox) prints nothing; one with other
    // columns (procps: USER first) gives no row. The kernel's table, in the
    // columns read above, serves any device.
    if (rows.empty()) {
        // Kernel threads ("[name]") go after the programs: a board's hundred
        // or so of them would otherwise fill every line the list may hold.
        std::vector<std::string> programs_first, threads;
        std::string table = platform::process_table();
        for (size_t at = 0; at < table.size();) {
            size_t end = table.find('\n', at);
            end = end == std::string::npos ? table.size() : end + 1;
            std::string line = table.substr(at, end - at);
            at = end;
            bool thread = !programs_first.empty() && kernel_thread_row(line);
            (thread ? threads : programs_first).push_back(std::move(line));
        }
        programs_first.insert(programs_first.end(), threads.begin(), threads.end());
        lines.assign(programs_first.begin(),
                     programs_first.begin() + std::min<size_t>(programs_first.size(), PROCESS_LINES_MAX));
        rows = process_rows(lines, static_cast<int>(lines.size()));
    }
    for (const ProcessRow& r : rows)
        core::send_cmd(c, 402, "%d %s 1 \"%s\" \"%s\"", r.line, r.pid.c_str(), r.command.c_str(), r.state.c_str());
    core::send_cmd(c, 403, "%s", "");
}

void procmgr_kill(core::Connection* c, uint16_t, uint16_t, char* payload) {
    char* args[2];
    if (core::split_line(args, 2, payload) < 1) return;
    pid_t pid = 0;
    // Anything but a whole positive number signals nothing: a value that
    // atoi would wrap could name process 1 or every process.
    if (parse_pid(args[0], pid)) platform::process_kill(pid);
    core::send_cmd(c, 405, "%s", args[0]);
}

}  // namespace programs
