#include "platform/power.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/reboot.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

namespace {
std::vector<std::string> RestartArgv;

void log_step(const std::string& line) { shell_run(line); }
}  // namespace

void set_restart_command(const std::vector<std::string>& argv) { RestartArgv = argv; }

int process_group_leader() {
    if (simulated()) {
        log_step("setpgrp");
        return 0;
    }
    return setpgrp();
}

void sync_disks() {
    if (simulated()) {
        log_step("sync");
        return;
    }
    sync();
}

int signal_all(int sig) {
    if (simulated()) {
        log_step("kill -" + std::to_string(sig) + " -1");
        return 0;
    }
    return kill(-1, sig);
}

int signal_init(int sig) {
    if (simulated()) {
        log_step("kill -" + std::to_string(sig) + " 1");
        return 0;
    }
    return kill(1, sig);
}

int reboot_enable_cad() {
    if (simulated()) {
        log_step("reboot enable-cad");
        return 0;
    }
    return reboot(RB_ENABLE_CAD);
}

int reboot_restart() {
    if (!simulated()) return reboot(RB_AUTOBOOT);
    log_step("reboot");
    if (RestartArgv.empty()) return -1;
    std::fflush(nullptr);
    // Dispositions set to SIG_IGN and the signal mask survive exec; a device
    // coming back has neither (an ignored SIGCHLD would break every wait).
    signals_default_all();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors the agent does not mark close-on-exec would leak into the
    // new image; a device coming back has none open.
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (auto& a : RestartArgv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    return -1;
}

namespace {
void set_all(void (*action)(int)) {
    for (int sig = 1; sig <= 32; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        sa.sa_handler = action;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);  // numbers the C library keeps for itself fail; that is fine
    }
}
}  // namespace

void signals_ignore_all() { set_all(SIG_IGN); }
void signals_default_all() { set_all(SIG_DFL); }

int signal_ignore(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

}  // namespace platform
