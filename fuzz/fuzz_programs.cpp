// The readers of the process, boot-program, group and serial modules on
// arbitrary content. The input is cut at NUL bytes into: a process's stat,
// status and cmdline in a process table of its own (read as the device's ps
// and listed by 401); the boot-program file (listed by 571, then changed by
// 574/575/576 with the next piece as payload); /etc/group and /etc/passwd
// (every group and account read, names looked up, 248 and 242 listings); and
// a serial request (544). Replies go to a socket that is drained.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/group_files.h"
#include "accounts/user.h"
#include "core/conn.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/vars.h"
#include "devconf/config_store.h"
#include "devconf/serimgr.h"
#include "fuzz/fuzz_root.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "programs/launchmgr.h"
#include "programs/procmgr.h"
#include "protocol/handler.h"

namespace {

int Peer = -1;
core::Connection* Conn = nullptr;

bool start() {
    std::signal(SIGPIPE, SIG_IGN);
    core::log_set_target(core::LogTarget::none);
    fuzzsupport::enter_root("programs");
    core::config_defaults();
    if (core::poller_init() != 0) std::abort();
    core::Users = core::hash_init<core::UserEntry>(53, core::free_user);
    if (!core::Users) std::abort();
    protocol::handler_init();
    fuzzsupport::put("/etc/group", "root:x:0:\n");
    if (devconf::main_init() != 0) std::abort();
    programs::autolch_init(1);
    programs::process_init(1);
    accounts::user_init();
    platform::set_proc_dir(fuzzsupport::root_dir() + "/fakeproc");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) std::abort();
    Conn = core::proxy_add_connection(sv[0], inet_addr("10.0.0.9"), 4000);
    if (!Conn || !core::user_new(Conn, "10.0.0.9", nullptr, 0, core::CONN_LOGGED_IN)) std::abort();
    Peer = sv[1];
    return true;
}

void drain() {
    char buf[65536];
    while (read(Peer, buf, sizeof buf) > 0) {
    }
    core::send_queued_data(Conn);
    while (read(Peer, buf, sizeof buf) > 0) {
    }
}

// Dispatches one request as the frame reader would: the payload is
// NUL-terminated in a buffer of its own.
void request(uint16_t tag, std::string_view payload) {
    if (payload.size() > 2000) payload = payload.substr(0, 2000);
    std::vector<char> buffer(payload.begin(), payload.end());
    buffer.push_back('\0');
    protocol::dispatch_command(Conn, tag, static_cast<uint16_t>(payload.size()), buffer.data());
    drain();
}

void put_raw(const std::string& host_path, std::string_view bytes) {
    std::filesystem::path p = host_path;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = start();
    (void)ready;
    if (size > 65536) return 0;
    std::vector<std::string_view> parts;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0;;) {
        size_t cut = all.find('\0', start);
        parts.push_back(all.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    parts.resize(9);
    if (Conn->dead()) return 0;

    const std::string proc = fuzzsupport::root_dir() + "/fakeproc/4242";
    put_raw(proc + "/stat", parts[0]);
    put_raw(proc + "/status", parts[1]);
    put_raw(proc + "/cmdline", parts[2]);
    request(401, "");

    fuzzsupport::put(programs::AUTO_LAUNCH_PATH, parts[3]);
    request(571, "");
    request(574, parts[4]);
    request(575, "");
    request(576, parts[4]);

    fuzzsupport::put("/etc/group", parts[5]);
    fuzzsupport::put("/etc/passwd", parts[6]);
    std::vector<accounts::GroupEntry> groups;
    accounts::read_groups(groups);
    std::vector<accounts::AccountEntry> accounts_list;
    accounts::read_accounts(accounts_list);
    for (const auto& g : groups) (void)accounts::device_getgrnam(g.name);
    (void)accounts::device_getgrgid(100);
    (void)accounts::account_exists("root");
    request(248, "");
    request(242, parts[7]);

    std::string_view serial = parts[8].substr(0, 2000);
    std::vector<char> buffer(serial.begin(), serial.end());
    buffer.push_back('\0');
    devconf::serimgr_info_update(Conn, 544, static_cast<uint16_t>(serial.size()), buffer.data());
    drain();
    return 0;
}
