#include "accounts_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/account_files.h"
#include "accounts/user.h"
#include "core/loop.h"
#include "core/poller.h"
#include "core/text.h"
#include "platform/platform.h"
#include "protocol/handler.h"

namespace accountstest {

std::string make_hash(const char* password, const char* setting) {
    crypt_data data{};
    const char* h = crypt_rn(password, setting, &data, sizeof data);
    return h ? std::string(h) : std::string();
}

std::string yescrypt_setting() {
    static const char bytes[] = "fixed-salt-bytes";
    char out[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, bytes, 16, out, sizeof out)) return {};
    return out;
}

void DeviceRoot::SetUp() {
    char tmpl[] = "/tmp/ovek-accounts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
    platform::set_root(root_);
}

void DeviceRoot::TearDown() {
    accounts::rewrite_fault_hook = nullptr;
    platform::set_root("/");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string DeviceRoot::host_path(const char* device_path) { return platform::path(device_path); }

void DeviceRoot::write_file(const char* device_path, std::string_view content, mode_t mode) {
    std::string p = host_path(device_path);
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

std::string DeviceRoot::read_file(const char* device_path) {
    std::ifstream in(host_path(device_path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool DeviceRoot::exists(const char* device_path) { return access(host_path(device_path).c_str(), F_OK) == 0; }

void CommandFixture::SetUp() {
    DeviceRoot::SetUp();
    ASSERT_EQ(core::poller_init(), 0);
    core::Users = core::hash_init<core::UserEntry>(64, core::free_user);
    ASSERT_NE(core::Users, nullptr);
    accounts::user_init();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    c_ = core::proxy_add_connection(sv[0], htonl(0x7f000002), 7000);
    ASSERT_NE(c_, nullptr);
    c_->conn_class = core::CONN_REMOTE;
    peer_ = sv[1];
}

void CommandFixture::TearDown() {
    core::loop_shutdown();
    protocol::handler_release();
    core::free_hash(core::Users);
    core::Users = nullptr;
    core::poller_close();
    if (peer_ >= 0) close(peer_);
    DeviceRoot::TearDown();
}

void CommandFixture::request(uint16_t tag, std::string_view payload) {
    // One byte more: the dispatcher terminates the payload in place.
    last_payload_.assign(payload.begin(), payload.end());
    last_payload_.push_back('#');
    protocol::dispatch_command(c_, tag, static_cast<uint16_t>(payload.size()), last_payload_.data());
}

std::vector<Frame> CommandFixture::replies() {
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = read(peer_, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) peer_closed_ = true;
        break;
    }
    std::vector<Frame> frames;
    size_t at = 0;
    while (bytes.size() - at >= 4) {
        uint16_t len = core::load_le16(bytes.data() + at);
        uint16_t tag = core::load_le16(bytes.data() + at + 2);
        if (bytes.size() - at - 4 < len) break;
        frames.push_back(Frame{tag, bytes.substr(at + 4, len)});
        at += 4 + len;
    }
    EXPECT_EQ(at, bytes.size()) << "a partial frame was written";
    return frames;
}

}  // namespace accountstest
