#include "tests/e2e/agent_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#ifndef OVEK_AGENT_BINARY
#error "OVEK_AGENT_BINARY must name the ovekagent binary"
#endif

extern char** environ;

namespace e2e {

// A file that cannot be opened gives an empty string and no error, which process_state and the log
// readers rely on. Reading to the end of the stream, not by file size, also suits /proc files,
// which report size 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

constexpr const char* SanitizerMarkers[] = {"AddressSanitizer", "runtime error:", "LeakSanitizer"};

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b". An
// unfinished last line is returned as well.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The state letter of /proc/PID/stat; the command name may hold blanks and parentheses.
char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis ends the command name: in "12 (a) b) S 1" the state S stands two
    // characters after it. A process that is gone has an empty text and yields '?'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    return stat[close + 2];
}

}  // namespace

// Both fields are little-endian, length first: length 5 and tag 201 give the bytes 05 00 C9 00.
// Client::read_frame decodes the same layout.
std::string header_bytes(uint16_t length, uint16_t tag) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(length & 0xFF);
    h[1] = static_cast<char>(length >> 8);
    h[2] = static_cast<char>(tag & 0xFF);
    h[3] = static_cast<char>(tag >> 8);
    return h;
}

// The payload may have at most 65535 bytes, since its length has to fit the 16-bit header field.
std::string frame_bytes(uint16_t tag, std::string_view payload) {
    return header_bytes(static_cast<uint16_t>(payload.size()), tag) + std::string(payload);
}

// Raises the soft limit to the hard one, which needs no privilege. Returns the limit then in
// force, the old one if raising failed, or 0 if it cannot be read.
uint64_t raise_nofile_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    return rl.rlim_cur;
}

namespace {
// Takes address and port in host byte order and returns a bound socket that does not listen, or
// -1. SO_REUSEADDR on sockets that do not listen is what lets free_ports bind the wildcard address
// on a port it already holds on loopback.
int tcp_socket_bound(uint32_t address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reveals the port the kernel chose after a bind to port 0; 0 means the query failed.
uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}
}  // namespace

// All sockets stay open until the end, so the kernel cannot offer one port twice. After the return
// nothing reserves the ports, and another process may still take one. With too few found, the test
// is marked failed and the shorter list is returned.
std::vector<uint16_t> free_ports(int n) {
    std::vector<int> held;
    std::vector<uint16_t> ports;
    for (int attempt = 0; static_cast<int>(ports.size()) < n && attempt < 20 * n; ++attempt) {
        int fd = tcp_socket_bound(INADDR_LOOPBACK, 0);
        if (fd < 0) break;
        held.push_back(fd);  // also a rejected one, so that it is not offered again
        uint16_t port = bound_port(fd);
        // The agent binds every address: a socket of another process on another
        // loopback address (a client bound to 127.0.0.2, say) leaves the port free
        // on 127.0.0.1 but makes the agent's bind fail.
        int every = tcp_socket_bound(INADDR_ANY, port);
        if (every < 0) continue;
        ::close(every);
        ports.push_back(port);
    }
    for (int fd : held) ::close(fd);
    if (static_cast<int>(ports.size()) < n) ADD_FAILURE() << "cannot pick " << n << " free ports";
    return ports;
}

uint16_t free_port() {
    std::vector<uint16_t> p = free_ports(1);
    return p.empty() ? 0 : p[0];
}

// The steady clock keeps deadlines correct when the system time is changed.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---------------------------------------------------------------- Client

Client::~Client() { close(); }

Client::Client(Client&& other) noexcept : fd_(other.fd_), eof_(other.eof_), in_(std::move(other.in_)) {
    // Ownership of the descriptor moves; without this the destructor of the emptied object would
    // close the new owner's socket.
    other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        eof_ = other.eof_;
        in_ = std::move(other.in_);
        other.fd_ = -1;
    }
    return *this;
}

// The source must be a dotted IPv4 address and lets a test appear as another loopback host; the
// destination stays 127.0.0.1. On failure the client is left closed, because the old connection is
// dropped first and the members are set only on success.
bool Client::connect(uint16_t port, const char* source, int timeout_ms) {
    close();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The source port is chosen at connect(), for this destination: bind(port 0)
    // alone could take a port that was just picked for an agent to listen on.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &src.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return false;
        }
        // The non-blocking connect is still under way. A failed attempt also ends the poll, so
        // SO_ERROR has to tell whether the connection was really made.
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    eof_ = false;
    in_.clear();
    return true;
}

uint16_t Client::local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// The 5 seconds cover the whole message, not each piece. False can mean that part of the bytes has
// already gone out, so the stream should not be reused for another frame.
bool Client::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    int64_t deadline = now_ms() + 5000;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
        // default end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = static_cast<int>(deadline - now_ms());
            pollfd p{fd_, POLLOUT, 0};
            if (left <= 0 || poll(&p, 1, left) < 0) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// Appends the result of one successful recv to in_, which may be part of a frame or several
// frames.
Client::Fill Client::fill(int timeout_ms) {
    if (fd_ < 0 || eof_) return Fill::closed;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        pollfd p{fd_, POLLIN, 0};
        // A negative timeout would make poll wait forever, so an expired deadline becomes 0, which
        // still picks up data that is already there.
        int r = poll(&p, 1, left < 0 ? 0 : left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Fill::timeout;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            return Fill::data;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        eof_ = true;  // end of stream, or reset
        return Fill::closed;
    }
}

// Cuts one frame from the front of the buffer and leaves the rest for the next call. The buffer is
// examined before the end of stream and the deadline, so frames received before the peer closed
// are still delivered.
Client::Read Client::read_frame(Frame& out, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (in_.size() >= 4) {
            auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in_[i])); };
            size_t length = b(0) | b(1) << 8;
            // The bytes 02 00 CA 00 'o' 'k' have length 2 and tag 202, so 6 bytes must be present;
            // with 5 the loop reads on.
            if (in_.size() >= 4 + length) {
                out.tag = static_cast<uint16_t>(b(2) | b(3) << 8);
                out.payload = in_.substr(4, length);
                in_.erase(0, 4 + length);
                return Read::frame;
            }
        }
        if (eof_ || fd_ < 0) return Read::closed;
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) return Read::timeout;
        // A closed result is not returned here: the next pass examines the buffer once more and
        // then reports it.
        if (fill(left) == Fill::timeout) return Read::timeout;
    }
}

// Data that arrives while waiting stays in in_ for read_frame and does not end the wait. A client
// without a socket counts as closed.
bool Client::closed_within(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (!eof_ && fd_ >= 0) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0 || fill(left) == Fill::timeout) return false;
    }
    return true;
}

// Only new traffic counts: bytes already buffered do not break the silence, but a close by the
// peer does.
bool Client::quiet_for(int timeout_ms) { return fd_ >= 0 && !eof_ && fill(timeout_ms) == Fill::timeout; }

// Unread bytes are discarded too. Repeated calls do no harm, because fd_ is -1 after the first.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    eof_ = false;
    in_.clear();
}

// ---------------------------------------------------------------- Agent

int exit_code(int wait_status) {
    // The sign separates the two endings: exit code 3 gives 3, death by SIGKILL gives -9, and any
    // other status gives -1000.
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return -1000;
}

const char* Agent::binary() { return OVEK_AGENT_BINARY; }

// If no directory can be made, dir_ stays empty, which later keeps the destructor from deleting
// anything.
Agent::Agent() {
    // Each connection is a descriptor here and in the agent, which inherits the limit.
    static const uint64_t limit = raise_nofile_limit();
    (void)limit;
    char tmpl[] = "/tmp/ovek-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    root_ = dir_ + "/root";
    conf_ = dir_ + "/conf";
    if (mkdir(root_.c_str(), 0755) != 0 || mkdir(conf_.c_str(), 0755) != 0)
        ADD_FAILURE() << "mkdir in " << dir_ << ": " << std::strerror(errno);
    // Even a test without settings of its own needs this file, since it sends the agent's log to
    // stderr, where the log methods look.
    settings({});
}

// The order matters: a leak report is written when the process ends, so the agent is stopped
// before the logs are searched, and the directory holding them goes last. Setting OVEK_E2E_KEEP in
// the environment preserves it.
Agent::~Agent() {
    if (pid_ > 0) {
        std::optional<int> st = stop();
        if (!st) ADD_FAILURE() << "agent " << pid_ << " did not end on SIGTERM or SIGKILL";
    }
    check_sanitizers();
    if (::testing::Test::HasFailure() && !stderr_path_.empty()) {
        std::vector<std::string> lines = log_lines();
        size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
        std::cout << "---- agent stderr (" << stderr_path_ << "), last " << lines.size() - from << " lines\n";
        for (size_t i = from; i < lines.size(); ++i) std::cout << lines[i] << "\n";
        std::cout << "----" << std::endl;
    }
    if (!dir_.empty() && !std::getenv("OVEK_E2E_KEEP")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Replaces the whole file, so lines from an earlier call are lost unless they are passed again.
void Agent::settings(const std::vector<std::string>& lines) {
    std::ofstream out(settings_path(), std::ios::trunc);
    out << "log_target stderr\n";
    for (const std::string& l : lines) out << l << "\n";
    if (!out) ADD_FAILURE() << "cannot write " << settings_path();
}

// Returns as soon as the child is forked; a failed exec shows up later as exit code 127. One Agent
// runs one process at a time, hence the refusal while pid_ is set.
bool Agent::spawn(const std::vector<std::string>& args) {
    if (pid_ > 0) return false;
    // Each run gets its own output files, such as stderr.1 and stderr.2, so a restart does not
    // overwrite a report that check_sanitizers has yet to find.
    std::string run = std::to_string(runs_.size() + 1);
    stdout_path_ = dir_ + "/stdout." + run;
    stderr_path_ = dir_ + "/stderr." + run;
    runs_.push_back(stderr_path_);
    status_.reset();

    std::vector<std::string> argv_s = {binary(), "-r", root_, "-c", conf_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_s, which must not change until execve. Both
    // arrays are built before the fork because allocating memory in the child could deadlock on a
    // lock held by another thread.
    std::vector<char*> argv;
    for (std::string& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The administrator's password comes from the settings, as on a fresh device.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OVEK_ADMIN_PASSWORD=", 20) != 0) envp.push_back(*e);
    envp.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed or killed test leaves no agent behind
        // If the parent died before prctl took effect, no death signal would come; the changed
        // parent number reveals that case.
        if (getppid() != parent) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of this process or of the test runner reaches the agent.
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    return true;
}

// ready_port has to match the port the agent gets through args or its settings; it is not passed
// on from here.
bool Agent::start(const std::vector<std::string>& args, uint16_t ready_port, int timeout_ms) {
    if (!spawn(args)) return false;
    if (wait_listening(ready_port, timeout_ms)) return true;
    ADD_FAILURE() << "agent did not start listening on port " << ready_port << "; stderr:\n" << log_text();
    return false;
}

// Another process can take the port between free_port and the agent's bind, so a failed start is
// tried again with a new port, up to five times.
uint16_t Agent::start_on_free_port(const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = free_port();
        std::vector<std::string> full = {"-p", std::to_string(port)};
        full.insert(full.end(), args.begin(), args.end());
        if (!spawn(full)) break;
        if (wait_listening(port)) return port;
        // Ends and reaps the failed run; while pid_ is still set, the next spawn would refuse.
        stop();
    }
    ADD_FAILURE() << "agent did not listen; stderr:\n" << log_text();
    return 0;
}

// Writes the settings and the gateways file before the start. An accepted TCP connection does not
// prove that the UDP server is up, so its log line is awaited as well.
uint16_t Agent::start_node(const std::string& addr, uint16_t udp,
                           const std::vector<std::pair<std::string, uint16_t>>& targets,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> lines = {"server_udp_port " + std::to_string(udp)};
    lines.insert(lines.end(), extra.begin(), extra.end());
    settings(lines);
    std::ofstream g(conf_ + "/gateways");
    for (const auto& [target, port] : targets) g << target << " " << port << "\n";
    g.close();
    uint16_t tcp = start_on_free_port({"-l", addr});
    if (tcp == 0) return 0;
    if (!wait_log("start up a udp server at port", 5000)) {
        ADD_FAILURE() << "no UDP service; stderr:\n" << log_text();
        return 0;
    }
    return tcp;
}

bool Agent::wait_listening(uint16_t port, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        Client probe;
        // The ports take connections before the modules have started (and
        // rewritten the device's files): with a log, wait for the loop too.
        if (probe.connect(port, "127.0.0.1", 500))
            return count_log("args: listening on") == 0 ||
                   wait_log("init_server: serving", static_cast<int>(std::max<int64_t>(deadline - now_ms(), 1000)));
        if (!running()) return false;
        sleep_ms(10);
    }
    return false;
}

// Status and pid change together, so a positive pid_ stands for a child that has not been reaped.
void Agent::reap(int status) {
    status_ = status;
    pid_ = -1;
}

// The query has a side effect: waitpid collects an ended child here and its status is stored in
// status_. It returns 0 while the child lives, stopped or not.
bool Agent::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reap(status);
        return false;
    }
    return true;
}

// Returns the raw wait status, which exit_code decodes. An empty result means the time ran out or
// no process was ever started; a timeout of 0 checks once.
std::optional<int> Agent::wait_exit(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (!running()) return status_;
        if (now_ms() >= deadline) return std::nullopt;
        sleep_ms(5);
    }
}

bool Agent::signal(int sig) {
    // Not yet reaped: the number cannot belong to another process.
    if (pid_ <= 0 || !running()) return false;
    return kill(pid_, sig) == 0;
}

// kill returns before the process has necessarily stopped, so the state letter is awaited: T for
// stopped, t for a stop under tracing.
bool Agent::pause() {
    if (!signal(SIGSTOP)) return false;
    int64_t deadline = now_ms() + 5000;
    while (now_ms() < deadline) {
        char s = process_state(pid_);
        if (s == 'T' || s == 't') return true;
        sleep_ms(1);
    }
    return false;
}

bool Agent::resume() { return signal(SIGCONT); }

// One sample could catch a short sleep in the middle of work, so three in a row, 10 ms apart, must
// show waiting; a busy one starts the count again.
bool Agent::wait_idle(int timeout_ms) {
    const std::string wchan_path = "/proc/" + std::to_string(pid_) + "/wchan";
    int seen = 0;
    for (int64_t deadline = now_ms() + timeout_ms; now_ms() < deadline; sleep_ms(10)) {
        if (!running()) return false;
        std::string wchan = read_file(wchan_path);
        // Where the kernel hides the wait channel, sleeping is the best sign.
        bool waiting = process_state(pid_) == 'S' &&
                       (wchan.find("epoll") != std::string::npos || wchan.empty() || wchan == "0");
        seen = waiting ? seen + 1 : 0;
        if (seen >= 3) return true;
    }
    return false;
}

// Falls back to SIGKILL when SIGTERM has no effect within timeout_ms, and returns nothing if even
// that fails. Without a running process it gives the status of the last run.
std::optional<int> Agent::stop(int timeout_ms) {
    if (pid_ <= 0) return status_;
    signal(SIGTERM);
    signal(SIGCONT);  // a paused agent must run to see it
    if (std::optional<int> st = wait_exit(timeout_ms)) return st;
    signal(SIGKILL);
    return wait_exit(5000);
}

std::vector<std::string> Agent::log_lines() const { return split_lines(log_text()); }

std::string Agent::log_text() const { return stderr_path_.empty() ? std::string() : read_file(stderr_path_); }

std::string Agent::stdout_text() const { return stdout_path_.empty() ? std::string() : read_file(stdout_path_); }

// Counts lines of the latest run, not occurrences: a line that holds the text twice counts once.
int Agent::count_log(std::string_view text) const {
    int n = 0;
    for (const std::string& l : log_lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// The count covers the log from the start of the run. To wait for a new line, pass the earlier
// count_log result plus one.
bool Agent::wait_log(std::string_view text, int timeout_ms, int count) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (count_log(text) >= count) return true;
        if (now_ms() >= deadline) return false;
        // The agent may have logged between the count above and its exit, so the finished log is
        // counted once more.
        if (!running()) return count_log(text) >= count;
        sleep_ms(10);
    }
}

// Finds the agent's descriptor for one client connection in two steps: the port pair gives the
// socket's inode in the TCP table, and the inode is then sought among the links in the agent's fd
// directory. Returns -1 if either step finds nothing.
int Agent::fd_of_peer(uint16_t agent_port, uint16_t client_port) const {
    if (pid_ <= 0) return -1;
    std::string proc = "/proc/" + std::to_string(pid_);
    std::istringstream tcp(read_file(proc + "/net/tcp"));
    std::string line;
    std::string inode;
    std::getline(tcp, line);  // column titles
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, ino;
        // The two queue sizes are joined by a colon and read as one word, as are the timer fields,
        // which makes the inode the tenth word.
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> ino)) continue;
        size_t lc = local.find(':'), rc = remote.find(':');
        if (lc == std::string::npos || rc == std::string::npos) continue;
        unsigned long lp = std::strtoul(local.c_str() + lc + 1, nullptr, 16);
        unsigned long rp = std::strtoul(remote.c_str() + rc + 1, nullptr, 16);
        // Ports are hexadecimal, so 1F90 is 8080. On loopback the client's end is listed too, with
        // the ports swapped, so the order matters. Inode 0 marks a socket that no descriptor
        // refers to, for example one not yet accepted.
        if (lp == agent_port && rp == client_port && ino != "0") {
            inode = ino;
            break;
        }
    }
    if (inode.empty()) return -1;
    std::string want = "socket:[" + inode + "]";
    DIR* d = opendir((proc + "/fd").c_str());
    if (!d) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        // readlink does not terminate its result, which is why one byte of the buffer was held
        // back.
        target[n] = '\0';
        if (want == target) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

// Starts at -2 because open_descriptors can return -1, so the first reading never counts as a
// repeat. Four equal readings in a row end the wait; after 2 seconds the latest one is returned
// even if it was still changing.
int Agent::settled_descriptors() const {
    int last = -2, same = 0;
    for (int64_t end = now_ms() + 2000; now_ms() < end && same < 3; sleep_ms(20)) {
        int n = open_descriptors();
        same = n == last ? same + 1 : 0;
        last = n;
    }
    return last;
}

// Reports no timeout, so the caller has to compare the number again afterwards.
void Agent::wait_descriptors_at_most(int n, int timeout_ms) const {
    for (int64_t end = now_ms() + timeout_ms; now_ms() < end; sleep_ms(10))
        if (open_descriptors() <= n) return;
}

// The directory is opened in the test process, so reading it does not add to the agent's count.
int Agent::open_descriptors() const {
    if (pid_ <= 0) return -1;
    DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Searches every run of this agent, not just the latest, and reports each affected run once, at
// the first marker found.
void Agent::check_sanitizers() {
    for (const std::string& path : runs_) {
        std::string text = read_file(path);
        for (const char* marker : SanitizerMarkers) {
            if (text.find(marker) != std::string::npos) {
                ADD_FAILURE() << "sanitizer report (" << marker << ") in the agent's stderr " << path << ":\n"
                              << text;
                break;
            }
        }
    }
}

}  // namespace e2e
