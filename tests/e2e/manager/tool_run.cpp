/*
 * Runs a command-line program as a child process and collects its output and exit status within a
 * time limit. Both entry points prepare arguments and a filtered environment in ChildArgs, read
 * until the child's output ends or the deadline passes, then reap the child and turn its wait
 * status into one number. One connects the child through three pipes and keeps output and errors
 * apart; the other gives it a terminal and types an answer once a prompt appears.
 */
#include "tests/e2e/manager/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pty.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace e2e_manager {

namespace {

std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        // Names listed in env are left out here and added below if they have a value, so a name
        // does not appear twice and nullopt removes it. For example, HOME mapped to nullopt leaves
        // the child without HOME.
        if (name.rfind("OVEK_", 0) == 0 || name == "XDG_CONFIG_HOME" || env.count(name)) continue;
        env_strings.push_back(kv);
    }
    for (const auto& [name, value] : env)
        if (value) env_strings.push_back(name + "=" + *value);
    // ovekctl reads $XDG_CONFIG_HOME/ovekctl/config: never the user's own in a test.
    if (!env.count("XDG_CONFIG_HOME")) env_strings.push_back("XDG_CONFIG_HOME=/nonexistent/ovekctl-test");
    return env_strings;
}

// The argument and environment vectors of a child, owning their strings.
struct ChildArgs {
    // The strings must be complete before pointers to them are taken, since a growing vector moves
    // them. For the same reason a copy of this struct would still point into the original. Both
    // pointer lists end in null, as exec requires.
    ChildArgs(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env)
        : env_strings(child_env(env)), strings(1, binary) {
        strings.insert(strings.end(), args.begin(), args.end());
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (std::string& a : strings) argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    const char* path() const { return strings[0].c_str(); }
    std::vector<std::string> env_strings, strings;
    std::vector<char*> envp, argv;
};

// An exit code of 3 gives 3 and death by signal 15 gives -15. The timeout is tested first, as it
// would otherwise read as -9, and -1000 lies outside the range of signals.
int decode_status(int status, bool killed) {
    if (killed) return -1000;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

ToolResult run_tool(const std::string& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env, const std::string& stdin_text,
                    int timeout_ms) {
    ToolResult r;
    ChildArgs child(binary, args, env);

    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the child from holding the parent's pipe ends; with its own copy of in[1] it
    // would not see the end of its input. The duplicates on 0, 1 and 2 do not carry the flag and
    // survive.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, child.path(), &fa, nullptr, child.argv.data(), child.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds out[1] or err[1], reading the other ends would not come to an end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        // posix_spawn returns the error number itself, so rc is used and not errno.
        r.err = std::string("posix_spawn: ") + std::strerror(rc);
        return r;
    }
    // Small inputs fit the pipe; the child reads them when it needs them.
    signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, a child that has already gone makes this write fail instead of ending
    // the test process.
    if (!stdin_text.empty()) (void)!write(in[1], stdin_text.data(), stdin_text.size());
    // Closed even when there was no text, so a child that reads its input meets the end.
    close(in[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Both pipes are watched together: a child blocked on a full error pipe would hang if its
    // output were read to the end first.
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sink[2] = {&r.out, &r.err};
    int open_pipes = 2;
    bool killed = false;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline check, which decides.
        if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up may come without POLLIN; the read then returns 0 and the pipe is closed
            // below.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
                p[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd& f : p)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = decode_status(status, killed);
    return r;
}

ToolResult run_on_terminal(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const std::string& prompt,
                           const std::string& typed, int timeout_ms) {
    ToolResult r;
    // Built before the fork, so the child has nothing left to do but execve.
    ChildArgs child(binary, args, env);

    int master = -1;
    // The child gets the new terminal as input, output and error, so both kinds of output end up
    // in r.out.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        r.err = std::string("forkpty: ") + std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        execve(child.path(), child.argv.data(), child.envp.data());
        // 127 is the shell's code for a command it cannot find. _exit skips the exit handlers and
        // buffered output inherited from the test process.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool typed_yet = false, killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        r.out.append(buf, static_cast<size_t>(n));
        // The search covers everything read so far, so a prompt split over two reads is found. It
        // stays in r.out from then on, and typed_yet keeps the answer from being typed again.
        if (!typed_yet && r.out.find(prompt) != std::string::npos) {
            typed_yet = true;
            (void)!write(master, typed.data(), typed.size());
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = decode_status(status, killed);
    return r;
}

}  // namespace e2e_manager
