// End-to-end fixture: runs the real ovekagent binary on a simulated device in a
// temporary folder, on loopback ports picked for the test, and talks to it over
// TCP as a peer would. On teardown the agent is stopped and its stderr is checked
// for sanitizer reports, so every end-to-end test also catches crashes and leaks
// of the code paths it drives.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// A frame as it travels: 16-bit payload length and tag, low byte first, then the payload.
struct Frame {
    uint16_t tag = 0;
    std::string payload;
};
std::string header_bytes(uint16_t length, uint16_t tag);
std::string frame_bytes(uint16_t tag, std::string_view payload);

// Raises the soft descriptor limit of this process to its hard limit (children
// inherit it) and returns the new soft limit.
uint64_t raise_nofile_limit();

// Ports that the agent can listen on right now: each is bound on 127.0.0.1 with
// port 0 and read back, checked to be free on every address as well (bound, never
// listened on) and released. All n are held until the last is picked, so they differ.
std::vector<uint16_t> free_ports(int n);
uint16_t free_port();

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

// Milliseconds of a steady clock, for deadlines.
int64_t now_ms();
void sleep_ms(int ms);

// One TCP connection to the agent, made from a chosen loopback source address.
class Client {
public:
    enum class Read { frame, timeout, closed };

    Client() = default;
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocking connect with a deadline; false (and not connected) on failure.
    bool connect(uint16_t port, const char* source = "127.0.0.1", int timeout_ms = 3000);
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t local_port() const;

    // Writes every byte (the socket has TCP_NODELAY, so small writes leave at once).
    bool send(std::string_view bytes);
    // The next complete frame; bytes that arrive in pieces are collected across calls.
    Read read_frame(Frame& out, int timeout_ms);
    // True when the peer closes (end of stream or reset) within the time; data
    // that arrives meanwhile is kept for read_frame.
    bool closed_within(int timeout_ms);
    // True when nothing arrived and the connection is still open after the time.
    bool quiet_for(int timeout_ms);
    void close();

private:
    enum class Fill { data, timeout, closed };
    Fill fill(int timeout_ms);

    int fd_ = -1;
    bool eof_ = false;
    std::string in_;
};

// Exit status of a waited-for child: the exit code, or minus the signal number.
int exit_code(int wait_status);

// One agent process on its own device root and settings folder:
//   DIR/root    the simulated device (-r)
//   DIR/conf    the settings folder (-c), holding the settings file "config"
class Agent {
public:
    Agent();
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    static const char* binary();

    const std::string& dir() const { return dir_; }
    const std::string& root() const { return root_; }
    const std::string& conf_dir() const { return conf_; }
    std::string settings_path() const { return conf_ + "/config"; }

    // Writes the settings file. "log_target stderr" always comes first, so that
    // errors in the following lines are logged too.
    void settings(const std::vector<std::string>& lines);

    // Starts `ovekagent -r ROOT -c CONF` plus args, with stdout and stderr
    // captured to files. Does not wait. False if the agent is already running.
    bool spawn(const std::vector<std::string>& args);
    // spawn, then wait until ready_port accepts connections. False (with the
    // captured stderr in the failure message) if it exits or times out first.
    bool start(const std::vector<std::string>& args, uint16_t ready_port, int timeout_ms = 10000);
    // Until a connection to port succeeds, the agent exits or the time is up.
    bool wait_listening(uint16_t port, int timeout_ms = 10000);
    // Starts on a freshly picked port (-p) plus args and waits until it listens.
    // A port free when picked can be taken by another test before the agent
    // binds it; then another is picked. The port, or 0 (and the captured
    // stderr in the failure message) when none worked.
    uint16_t start_on_free_port(const std::vector<std::string>& args = {});
    // One agent of a gateway set-up on this machine: its own address (-l),
    // its UDP service on udp, a gateways file naming targets (address, UDP
    // port), settings after those; started on a free port, and waited for
    // until its UDP service is up. The TCP port, or 0 (with a failure).
    uint16_t start_node(const std::string& addr, uint16_t udp,
                        const std::vector<std::pair<std::string, uint16_t>>& targets,
                        const std::vector<std::string>& settings = {});

    pid_t pid() const { return pid_; }
    bool running();
    // The wait status once the agent has exited within the time.
    std::optional<int> wait_exit(int timeout_ms);
    // Signals this agent only, and only while it has not been reaped.
    bool signal(int sig);
    // SIGSTOP, returning once the process is seen stopped; SIGCONT resumes it.
    bool pause();
    bool resume();
    // Until the agent is seen blocked in its wait for a few samples in a row:
    // everything sent to it so far has been handled.
    bool wait_idle(int timeout_ms = 5000);
    // SIGTERM, then SIGKILL if it does not exit within the time; the wait status.
    std::optional<int> stop(int timeout_ms = 5000);

    // The current run's stderr and stdout.
    std::vector<std::string> log_lines() const;
    std::string log_text() const;
    std::string stdout_text() const;
    // Lines of the current run's stderr that contain text.
    int count_log(std::string_view text) const;
    // Until at least count lines contain text, or the agent exits, or the time is up.
    bool wait_log(std::string_view text, int timeout_ms, int count = 1);

    // The agent's descriptor number for its end of the TCP connection whose
    // peer uses client_port towards agent_port; -1 when the agent holds none.
    int fd_of_peer(uint16_t agent_port, uint16_t client_port) const;
    // How many descriptors the agent has open.
    int open_descriptors() const;
    // open_descriptors once it has stayed the same for a few samples.
    int settled_descriptors() const;
    // Until the agent holds at most n descriptors (it has reaped what the test
    // closed), so that its sanitizer report covers the close path.
    void wait_descriptors_at_most(int n, int timeout_ms = 3000) const;

private:
    void reap(int status);
    void check_sanitizers();

    std::string dir_, root_, conf_;
    std::string stdout_path_, stderr_path_;
    std::vector<std::string> runs_;  // stderr files of every run, for the sanitizer check
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace e2e
