#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <set>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/platform.h"
#include "platform/text_read.h"

namespace platform {

namespace {

std::string ProcDir;  // empty: /proc
std::set<FILE*> SimStreams;
std::set<FILE*> RefusedStreams;  // of a simulated command that failed

const std::string& proc_dir() {
    static const std::string host = "/proc";
    return ProcDir.empty() ? host : ProcDir;
}

std::string read_all(const std::string& p) {
    std::string text;
    read_text(p, text);
    return text;
}

// The command's first word, as the shell would take it.
std::string first_word(const std::string& command) {
    size_t b = command.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = command.find_first_of(" \t\n;&|<>", b);
    return command.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string user_name(uid_t uid) {
    static std::map<uid_t, std::string> cache;
    auto it = cache.find(uid);
    if (it != cache.end()) return it->second;
    // The host's users: the processes listed are the host's own.
    std::string name = std::to_string(uid);
    char buf[1024];
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
    cache.emplace(uid, name);
    return name;
}

struct ProcRow {
    long pid = 0, ppid = 0;
    std::string user, vsz, stat, command;
};

constexpr unsigned long PF_KTHREAD_FLAG = 0x00200000;
constexpr size_t MAX_COMMAND = 255;  // BusyBox cuts the command to the screen width

// One /proc/PID entry; false when it vanished or is unreadable.
bool read_proc_row(const std::string& dir, long pid, ProcRow& row) {
    std::string base = dir + "/" + std::to_string(pid);
    std::string stat = read_all(base + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    std::string comm = stat.substr(open + 1, close - open - 1);
    Words rest(std::string_view(stat).substr(close + 1));
    // Fields from the state (3rd) on: state ppid pgrp session tty tpgid flags
    // minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
    // num_threads itrealvalue starttime vsize.
    std::vector<std::string> f;
    std::string w;
    while (f.size() < 21 && rest >> w) f.push_back(w);
    if (f.size() < 21) return false;
    char state = f[0].empty() ? '?' : f[0][0];
    unsigned long flags = std::strtoul(f[6].c_str(), nullptr, 10);
    long nice = std::strtol(f[16].c_str(), nullptr, 10);
    unsigned long long vsize = std::strtoull(f[20].c_str(), nullptr, 10);

    uid_t uid = 0;
    bool have_uid = false;
    Lines status(read_all(base + "/status"));
    std::string line;
    while (status.next(line))
        if (line.rfind("Uid:", 0) == 0) {
            uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
            have_uid = true;
            break;
        }
    if (!have_uid) {
        struct stat st {};
        if (::stat(base.c_str(), &st) < 0) return false;
        uid = st.st_uid;
    }

    std::string cmdline = read_all(base + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    for (char& c : cmdline)
        if (c == '\0' || c == '\n' || c == '\r' || c == '\t') c = ' ';
    bool kernel = (flags & PF_KTHREAD_FLAG) != 0 || cmdline.empty();

    row.pid = pid;
    row.ppid = std::strtol(f[1].c_str(), nullptr, 10);
    row.user = user_name(uid);
    row.vsz = kernel || vsize == 0 ? std::string() : std::to_string(vsize / 1024);
    row.stat = std::string(1, state);
    if (kernel) row.stat += 'W';
    if (nice < 0) row.stat += '<';
    if (nice > 0) row.stat += 'N';
    row.command = cmdline.empty() ? "[" + comm + "]" : cmdline;
    if (row.command.size() > MAX_COMMAND) row.command.resize(MAX_COMMAND);
    return true;
}

std::string format_row(const std::string& pid, const std::string& user, const std::string& vsz,
                       const std::string& stat, const std::string& command) {
    char head[64];
    std::snprintf(head, sizeof head, "%5s %-8.8s %6s %-4s ", pid.c_str(), user.c_str(), vsz.c_str(), stat.c_str());
    return head + command + "\n";
}

// An empty stream, or one holding text: read like a pipe, freed by fclose.
FILE* text_stream(const std::string& text) {
    // In memory: the simulation writes nothing on the host for a read.
    int fd = memfd_create("command-output", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w+");
    if (!f) {
        close(fd);
        return nullptr;
    }
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        std::fclose(f);
        return nullptr;
    }
    std::rewind(f);
    SimStreams.insert(f);
    return f;
}

// Real and effective user of a process, from its status file.
bool process_users(pid_t pid, uid_t& real, uid_t& effective) {
    Lines status(read_all("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (status.next(line))
        if (line.rfind("Uid:", 0) == 0) {
            Words ids(std::string_view(line).substr(4));
            unsigned long r, e;
            if (!(ids >> r >> e)) return false;
            real = static_cast<uid_t>(r);
            effective = static_cast<uid_t>(e);
            return true;
        }
    return false;
}

std::string shell_quote(const std::string& word) {
    bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "0123456789_-./=+,:@%") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A name /etc/group can hold on one line of its own.
bool valid_group_name(const std::string& name) {
    return !name.empty() && name.find_first_of(":\n") == std::string::npos && name.find('\0') == std::string::npos;
}

// The simulated addgroup: NAME:x:GID: appended to the device's /etc/group,
// which is replaced whole (temporary file, sync, rename), as the account files are.
int sim_addgroup(const std::string& name) {
    if (!valid_group_name(name)) return 1;
    const std::string target = path("/etc/group");
    std::string old = read_all(target);
    std::set<unsigned long> ids;
    Lines lines(old);
    std::string line;
    while (lines.next(line)) {
        size_t c1 = line.find(':');
        if (c1 == std::string::npos) continue;
        if (line.compare(0, c1, name) == 0 && c1 == name.size()) return 1;  // "group in use"
        size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        ids.insert(std::strtoul(line.c_str() + c2 + 1, nullptr, 10));
    }
    unsigned long gid = 101;
    while (ids.count(gid)) ++gid;
    std::string text = old;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += name + ":x:" + std::to_string(gid) + ":\n";

    return replace_file(target, text, {.new_mode = 0644, .temp_name = ".group.tmp"}) == 0 ? 0 : 1;
}

}  // namespace

FILE* command_open(const std::string& command, const char* mode) {
    if (!simulated()) return popen(command.c_str(), mode);
    if (!mode || mode[0] != 'r') return nullptr;
    if (first_word(command) == "ps") {
        bool options = command.find_first_not_of(" \t", command.find("ps") + 2) != std::string::npos;
        struct stat st {};
        if (options && ::stat((sim_dir() + "/ps_plain_only").c_str(), &st) == 0) {
            // What the caller of such a ps reads: nothing, and a failed status.
            FILE* f = text_stream("");
            if (f) RefusedStreams.insert(f);
            return f;
        }
        return text_stream(process_table());
    }
    // Nothing else is known to leave the host alone: logged, not run.
    shell_run(command);
    return text_stream("");
}

int command_close(FILE* stream) {
    if (!stream) return -1;
    if (SimStreams.erase(stream)) {
        bool refused = RefusedStreams.erase(stream) > 0;
        if (std::fclose(stream) != 0) return -1;
        return refused ? 1 << 8 : 0;  // as pclose reports exit status 1
    }
    return pclose(stream);
}

void set_proc_dir(const std::string& dir) { ProcDir = dir; }

namespace {
// Whether dir's entry for pid is this very process: a table that is not the
// host's own (a test's) may hold the same number for another process.
bool is_this_process(const std::string& dir, long pid) {
    struct stat entry {}, self {};
    return ::stat((dir + "/" + std::to_string(pid)).c_str(), &entry) == 0 && ::stat("/proc/self", &self) == 0 &&
           entry.st_dev == self.st_dev && entry.st_ino == self.st_ino;
}

// The simulated device's own processes first: the agent and what it started,
// then what the agent's parent started (the device's other programs), each in
// pid order, then the rest of the host. The list the agent sends is cut at
// 100 lines, and the host's first 100 are its kernel threads.
void device_first(const std::string& dir, std::vector<ProcRow>& rows) {
    const long agent = getpid(), parent = getppid();
    if (!is_this_process(dir, agent)) return;
    std::map<long, long> parent_of;
    for (const ProcRow& r : rows) parent_of[r.pid] = r.ppid;
    auto below = [&](long pid, long ancestor) {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            if (pid == ancestor) return true;
            auto it = parent_of.find(pid);
            if (it == parent_of.end()) return false;
            pid = it->second;
        }
        return false;
    };
    auto rank = [&](long pid) {
        if (below(pid, agent)) return 0;
        // Everything descends from process 1: then the parent adds nothing.
        if (parent > 1 && below(pid, parent)) return 1;
        return 2;
    };
    std::map<long, int> ranks;
    for (const ProcRow& r : rows) ranks[r.pid] = rank(r.pid);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const ProcRow& a, const ProcRow& b) { return ranks[a.pid] < ranks[b.pid]; });
}
}  // namespace

std::string process_table() {
    const std::string& dir = proc_dir();
    std::vector<long> pids;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid > 0 && end && *end == '\0') pids.push_back(pid);
        }
        closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<ProcRow> rows;
    ProcRow row;
    for (long pid : pids)
        if (read_proc_row(dir, pid, row)) rows.push_back(row);
    device_first(dir, rows);
    std::string out = format_row("PID", "USER", "VSZ", "STAT", "COMMAND");
    for (const ProcRow& r : rows) out += format_row(std::to_string(r.pid), r.user, r.vsz, r.stat, r.command);
    return out;
}

namespace {
// The parent of a process, from the kernel's table; -1 when it is gone.
pid_t parent_of(pid_t pid) {
    std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    Words f(std::string_view(text).substr(close + 1));
    std::string state;
    long ppid = -1;
    if (!(f >> state >> ppid)) return -1;
    return static_cast<pid_t>(ppid);
}

bool descendant_of(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = parent_of(pid);
        if (pid == ancestor) return true;
    }
    return false;
}
}  // namespace

std::string program_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string p(buf, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
        p.resize(p.size() - deleted.size());
    return p[0] == '/' ? p : std::string();
}

int process_kill(pid_t pid) {
    if (pid <= 0) return -1;
    if (!simulated()) return kill(pid, SIGKILL);
    auto refuse = [pid] {
        shell_run("kill -9 " + std::to_string(pid));
        return -1;
    };
    if (pid == 1 || pid == getpid() || pid == getppid()) return refuse();
    // The descriptor pins the process: should it end and its id be reused
    // between the check and the signal, the signal goes nowhere.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno != ENOSYS) return refuse();
    // Only what the agent itself started, by the kernel's parent links, and of
    // its own user: never another process of the host, nor a sibling (the
    // gateway, the other devices or the web manager that a script started
    // beside it).
    uid_t real = 0, effective = 0;
    bool ours = process_users(pid, real, effective) && real == getuid() && effective == getuid() &&
                descendant_of(pid, getpid());
    int r = -1;
    if (ours) r = pidfd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0))
                             : kill(pid, SIGKILL);
    if (pidfd >= 0) close(pidfd);
    if (!ours) return refuse();
    return r == 0 ? 0 : -1;
}

int program_run(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    if (simulated()) {
        std::string line;
        for (const std::string& a : argv) line += (line.empty() ? "" : " ") + shell_quote(a);
        shell_run(line);
        if (argv[0] == "addgroup" && argv.size() == 2) return sim_addgroup(argv[1]);
        return 0;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
