#include "manager/programs.h"

#include <chrono>
#include <thread>

#include "manager/await.h"
#include "manager/wire.h"

namespace manager {

namespace {

constexpr uint16_t TAG_PS = 401, TAG_PS_ROW = 402, TAG_PS_END = 403, TAG_KILL = 404, TAG_KILLED = 405,
                   TAG_LAUNCH = 571, TAG_LAUNCH_ROW = 572, TAG_LAUNCH_END = 573, TAG_LAUNCH_LINE = 574,
                   TAG_LAUNCH_SET = 575, TAG_LAUNCH_ADD = 576;

// A leading decimal number and the blank after it; none without one.
std::optional<int> take_number(std::string_view& p) {
    // The loop stops after nine digits, which keeps v within int; a tenth then fails the blank
    // test, so 1234567890 gives none. p moves on only on success.
    size_t i = 0;
    long v = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9' && i < 9) v = v * 10 + (p[i++] - '0');
    if (i == 0 || i >= p.size() || p[i] != ' ') return std::nullopt;
    p.remove_prefix(i + 1);
    return static_cast<int>(v);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

std::optional<ProcessRow> parse_process_row(std::string_view p) {
    ProcessRow r;
    std::optional<int> line = take_number(p);
    if (!line) return std::nullopt;
    r.line = *line;
    size_t blank = p.find(' ');
    if (blank == std::string_view::npos || p.substr(blank, 4) != " 1 \"") return std::nullopt;
    r.pid = std::string(p.substr(0, blank));
    p.remove_prefix(blank + 4);
    // The command may hold quotes itself; the state never does.
    size_t sep = p.rfind("\" \"");
    // The size test keeps the state's opening quote from also passing as its closing one; an empty
    // state needs exactly sep + 4 characters.
    if (sep == std::string_view::npos || p.size() < sep + 4 || p.back() != '"') return std::nullopt;
    r.command = std::string(p.substr(0, sep));
    r.state = std::string(p.substr(sep + 3, p.size() - sep - 4));
    return r;
}

Result<std::vector<ProcessRow>> list_processes(Session& s) {
    if (Status st = s.send(TAG_PS, ""); !st) return st.error();
    std::vector<ProcessRow> out;
    std::optional<Failure> bad;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "process list", [&](const Message& m) {
            if (m.tag == TAG_PS_END) return Pick::last;
            if (m.tag != TAG_PS_ROW) return Pick::other;
            if (std::optional<ProcessRow> row = parse_process_row(m.payload))
                out.push_back(std::move(*row));
            else if (!bad)
                bad = fail(Errc::protocol, "malformed process row: " + printable(m.payload));
            return Pick::keep;
        });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

// Waits for the confirmation that repeats this pid, so one for another process does not count.
// Zero and negative numbers are refused, as in POSIX kill they can address many processes at once.
Status kill_process(Session& s, long pid) {
    if (pid <= 0) return fail(Errc::invalid_argument, "bad process id " + std::to_string(pid));
    std::string text = std::to_string(pid);
    if (Status st = s.send(TAG_KILL, text); !st) return st;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "kill confirmation",
                                                    [&](const Message& m) {
                                                        return m.tag == TAG_KILLED && m.payload == text ? Pick::last
                                                                                                        : Pick::other;
                                                    });
    if (!r) return r.error();
    return Ok{};
}

Status kill_and_confirm(Session& s, long pid, Millis wait) {
    if (pid <= 0) return fail(Errc::invalid_argument, "bad process id " + std::to_string(pid));
    const std::string text = std::to_string(pid);
    auto find = [&](const std::vector<ProcessRow>& rows) -> const ProcessRow* {
        for (const ProcessRow& r : rows)
            if (r.pid == text) return &r;
        return nullptr;
    };
    Result<std::vector<ProcessRow>> before = list_processes(s);
    if (!before) return before.error();
    if (!find(*before)) {
        bool cut = !before->empty() && before->back().line >= kProcessLines;
        if (!cut) return fail(Errc::refused, "the device has no process " + text + "; nothing was killed");
        if (Status st = kill_process(s, pid); !st) return st;
        return fail(Errc::refused, "sent SIGKILL to process " + text + ", which is past the " +
                                       std::to_string(kProcessLines) +
                                       " lines of ps the device lists: whether it ended cannot be seen");
    }
    if (Status st = kill_process(s, pid); !st) return st;
    // A killed process leaves the list, or stays as a zombie until its parent reaps it.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Result<std::vector<ProcessRow>> after = list_processes(s);
        if (!after) return after.error();
        const ProcessRow* row = find(*after);
        if (!row || (!row->state.empty() && row->state[0] == 'Z')) return Ok{};
        if (std::chrono::steady_clock::now() > deadline)
            return fail(Errc::refused, "process " + text +
                                           " is still running: the device did not kill it (a simulated device "
                                           "kills only the agent's own descendants)");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Parses NUMBER "PATH" #ARGS. The first quote-blank-# ends the path, so a later one stays in the
// arguments. The row 2 "/bin/a" #-v gives number 2, path /bin/a and arguments -v.
std::optional<LaunchProgram> parse_launch_row(std::string_view p) {
    LaunchProgram l;
    std::optional<int> n = take_number(p);
    if (!n || p.empty() || p[0] != '"') return std::nullopt;
    l.number = *n;
    size_t end = p.find("\" #", 1);
    if (end == std::string_view::npos) return std::nullopt;
    l.path = std::string(p.substr(1, end - 1));
    l.args = std::string(p.substr(end + 3));
    return l;
}

Result<std::vector<LaunchProgram>> launch_list(Session& s) {
    if (Status st = s.send(TAG_LAUNCH, ""); !st) return st.error();
    std::vector<LaunchProgram> out;
    std::optional<Failure> bad;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "auto-launch list", [&](const Message& m) {
            if (m.tag == TAG_LAUNCH_END) return Pick::last;
            if (m.tag != TAG_LAUNCH_ROW) return Pick::other;
            if (std::optional<LaunchProgram> row = parse_launch_row(m.payload))
                out.push_back(std::move(*row));
            else if (!bad)
                bad = fail(Errc::protocol, "malformed auto-launch row: " + printable(m.payload));
            return Pick::keep;
        });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

// Guards the line that launch_set and launch_add build: a quote in the path could end it early,
// and a line break in the arguments would split the entry. Blanks and quotes may stand in the
// arguments, which run to the end of the line.
Status check_launch_program(std::string_view path, std::string_view args) {
    if (path.empty()) return fail(Errc::invalid_argument, "no program path given");
    for (char c : path)
        if (c == ' ' || c == '"' || control(c))
            return fail(Errc::invalid_argument, "the program path \"" + printable(path) +
                                                    "\" holds a blank, a double quote or a control character, "
                                                    "which the auto-launch file cannot hold");
    if (path.size() > 1023) return fail(Errc::invalid_argument, "the program path is longer than 1023 characters");
    if (args.size() > 1023) return fail(Errc::invalid_argument, "the arguments are longer than 1023 characters");
    for (char c : args)
        if (c == '\n' || c == '\r' || c == '\0')
            return fail(Errc::invalid_argument, "the arguments hold a line break or NUL; one program is one line");
    return Ok{};
}

Status launch_set(Session& s, std::span<const LaunchProgram> programs) {
    if (programs.size() > kMaxLaunchPrograms)
        return fail(Errc::invalid_argument, "at most " + std::to_string(kMaxLaunchPrograms) + " programs, not " +
                                                std::to_string(programs.size()));
    for (const LaunchProgram& p : programs)
        if (Status st = check_launch_program(p.path, p.args); !st) return st;
    int n = 0;
    for (const LaunchProgram& p : programs) {
        std::string line = std::to_string(++n) + " \"" + p.path + "\" #" + p.args;
        if (Status st = s.send(TAG_LAUNCH_LINE, line); !st) return st;
    }
    if (Status st = s.send(TAG_LAUNCH_SET, ""); !st) return st;
    Result<uint16_t> end = answer_end(s, TAG_LAUNCH_SET);
    if (!end) return end.error();
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "end of the auto-launch update",
                       [&](const Message& m) { return m.tag == *end ? Pick::last : Pick::other; });
    if (!r) return r.error();
    return Ok{};
}

Status launch_add(Session& s, std::string_view path, std::string_view args) {
    if (Status st = check_launch_program(path, args); !st) return st;
    Result<std::vector<LaunchProgram>> before = launch_list(s);
    if (!before) return before.error();
    if (before->size() >= kMaxLaunchPrograms)
        return fail(Errc::refused, "the device already starts " + std::to_string(before->size()) +
                                       " programs at boot, the most it keeps (" +
                                       std::to_string(kMaxLaunchPrograms) + "); remove one first");
    std::string rest = "#" + std::string(args);
    if (Status st = s.send(TAG_LAUNCH_ADD, "0 \"" + std::string(path) + "\" " + rest); !st) return st;
    Result<uint16_t> end = answer_end(s, TAG_LAUNCH_ADD);
    if (!end) return end.error();
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "auto-launch confirmation", [&](const Message& m) {
        return m.tag == *end && (m.tag != TAG_LAUNCH_ADD || m.payload == rest) ? Pick::last : Pick::other;
    });
    if (!r) return r.error();
    // The device writes the path with slashes and without a final one.
    std::string stored(path);
    for (char& c : stored)
        if (c == '\\') c = '/';
    if (!stored.empty() && stored.back() == '/') stored.pop_back();
    Result<std::vector<LaunchProgram>> after = launch_list(s);
    if (!after) return after.error();
    if (after->size() != before->size() + 1 || after->back().path != stored || after->back().args != args)
        return fail(Errc::refused, "the device does not list " + printable(stored) + " as its last boot program "
                                   "after adding it (another manager may be editing the list)");
    return Ok{};
}

}  // namespace manager
