/*
 * Puts a test's files under a temporary root and, one layer up, runs the agent core there with one
 * connection over a socketpair. Setup goes root first, then core, account commands and connection;
 * teardown stops the core before the root goes away. A test writes its files, hands a payload
 * straight to the command dispatcher, and reads the answering frames from the peer descriptor. The
 * hash helpers take their values from libcrypt directly.
 */
#include "accounts_fixture.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/account_files.h"
#include "accounts/user.h"
#include "platform/platform.h"
#include "protocol/handler.h"
#include "support/state.h"

namespace accountstest {

// A setting that libcrypt rejects gives an empty string, so callers can tell a missing scheme from
// a hash.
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
    root_ = unitsupport::enter_temp_root("ovek-accounts");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
}

void DeviceRoot::TearDown() {
    // A hook left set would still act on rewrites in the tests that run after this one.
    accounts::rewrite_fault_hook = nullptr;
    unitsupport::leave_temp_root(root_);
}

std::string DeviceRoot::host_path(const char* device_path) { return platform::path(device_path); }

void DeviceRoot::write_file(const char* device_path, std::string_view content, mode_t mode) {
    std::string p = host_path(device_path);
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The umask may have cleared bits of the mode given to open, so the mode is set again exactly.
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
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
    accounts::user_init();
    c_ = unitsupport::connect_socketpair(&peer_, core::CONN_REMOTE, htonl(0x7f000002), 7000);
    ASSERT_NE(c_, nullptr);
}

void CommandFixture::TearDown() {
    unitsupport::stop_core();
    if (peer_ >= 0) close(peer_);
    DeviceRoot::TearDown();
}

void CommandFixture::request(uint16_t tag, std::string_view payload) {
    // One byte more: the dispatcher terminates the payload in place.
    last_payload_.assign(payload.begin(), payload.end());
    // This byte lies outside the size passed on, and being nonzero it cannot pass for a terminator
    // already there.
    last_payload_.push_back('#');
    protocol::dispatch_command(c_, tag, static_cast<uint16_t>(payload.size()), last_payload_.data());
}

std::vector<Frame> CommandFixture::replies() {
    return unitsupport::parse_frames(unitsupport::read_available(peer_, &peer_closed_));
}

}  // namespace accountstest
