#include "devconf_fixture.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/loop.h"
#include "devconf/config_store.h"
#include "devconf/netmgr.h"
#include "platform/crash_point.h"
#include "platform/file_writer.h"
#include "platform/platform.h"
#include "protocol/handler.h"
#include "support/state.h"

namespace devtest {

namespace fs = std::filesystem;

std::string data_file(const std::string& name) { return read_file(std::string(DEVCONF_TEST_DATA) + "/" + name); }

std::string read_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    // Generated scripts are execute-only; a test run by a user other than
    // root reads them through a readable copy of the mode.
    bool restore = access(path.c_str(), R_OK) != 0;
    // Adds only the owner's read bit, so mode 0111 becomes 0511 until the read is done.
    if (restore) chmod(path.c_str(), st.st_mode | 0400);
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (restore) chmod(path.c_str(), st.st_mode & 07777);
    return s;
}

void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

unsigned file_mode(const std::string& path) {
    struct stat st;
    // No real mode can equal this value, since the other path keeps only the low 12 bits.
    if (stat(path.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, while "a\n\nb" gives three.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

namespace {
struct Redirect {
    int saved_out = -1, saved_err = -1;
    std::string out_path, err_path;
};
// One record serves the whole process, so captures cannot nest: a second begin would overwrite the
// saved descriptors, and the first end could no longer restore them.
Redirect Current;

std::string temp_name() {
    char name[] = "/tmp/devconf-out-XXXXXX";
    // mkstemp creates the file as well as choosing its name, so the later open needs no O_CREAT.
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}
}  // namespace

Captured capture_begin() {
    // Text buffered earlier must leave for the real outputs now, or it would land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    Current.out_path = temp_name();
    Current.err_path = temp_name();
    Current.saved_out = dup(1);
    Current.saved_err = dup(2);
    int o = open(Current.out_path.c_str(), O_WRONLY | O_TRUNC);
    int e = open(Current.err_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(o, 1);
    dup2(e, 2);
    close(o);
    close(e);
    return {};
}

void capture_end(Captured& c) {
    // Flushes while 1 and 2 still point at the files; after the dup2 calls buffered text would go
    // to the real outputs and be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(Current.saved_out, 1);
    dup2(Current.saved_err, 2);
    close(Current.saved_out);
    close(Current.saved_err);
    c.out = read_file(Current.out_path);
    c.err = read_file(Current.err_path);
    unlink(Current.out_path.c_str());
    unlink(Current.err_path.c_str());
}

void DeviceRootTest::SetUp() {
    root_ = unitsupport::enter_temp_root("devconf-root");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(platform::simulated());
    for (const char* d : {"/etc/rc.d", "/sim", "/var/run"}) fs::create_directories(dev(d));
    write_file(dev("/sim/commands.log"), "");
}

void DeviceRootTest::TearDown() {
    devconf::store_release();
    platform::set_crash_hook(nullptr);
    platform::set_write_fault(0);
    // Nothing may reach the host's files once the test's root is gone.
    unitsupport::leave_temp_root(root_, "/nonexistent-devconf-test-root");
}

std::string DeviceRootTest::dev(const std::string& device_path) const { return root_ + device_path; }

void write_interfaces(const std::string& root, const std::string& lines) {
    write_file(root + "/sim/interfaces", "# name address netmask mac up|down\n" + lines);
}

std::string route_row(const char* iface, const char* dest, const char* gateway, unsigned flags, const char* mask) {
    // The kernel prints each network-order address as this host's number.
    auto num = [](const char* a) { return static_cast<unsigned>(inet_addr(a)); };
    char row[160];
    std::snprintf(row, sizeof row, "%s\t%08X\t%08X\t%04X\t0\t0\t0\t%08X\t0\t0\t0", iface, num(dest), num(gateway),
                  flags, num(mask));
    return row;
}

void write_routes(const std::string& root, const std::vector<std::string>& rows) {
    std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const std::string& r : rows) text += r + "\n";
    write_file(root + "/sim/routes", text);
}

void NetworkTest::SetUp() {
    DeviceRootTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
    write_interfaces(root_,
                     "lo 127.0.0.1 255.0.0.0 00:00:00:00:00:00 up\n"
                     "eth0 192.168.127.254 255.255.255.0 00:90:e8:00:00:01 up\n"
                     "eth1 192.168.126.254 255.255.255.0 00:90:e8:00:00:02 up\n");
    // Flags 3 mean up and through a gateway, 1 means up and reached directly, so only eth0 starts
    // with a gateway.
    write_routes(root_, {route_row("eth0", "0.0.0.0", "192.168.127.1", 3, "0.0.0.0"),
                         route_row("eth0", "192.168.127.0", "0.0.0.0", 1, "255.255.255.0"),
                         route_row("eth1", "192.168.126.0", "0.0.0.0", 1, "255.255.255.0")});
    devconf::create_rc_config();
    ASSERT_EQ(devconf::main_init(), 0);
    devconf::network_init();
}

void NetworkTest::TearDown() {
    // Closed connections first, through the modules' reap callbacks.
    core::reap_connections();
    unitsupport::stop_core();
    for (auto& p : peers_) close(p.second);
    peers_.clear();
    devconf::network_reset();
    DeviceRootTest::TearDown();
}

core::Connection* NetworkTest::connect(uint8_t conn_class) {
    int peer;
    core::Connection* c = unitsupport::connect_socketpair(&peer, conn_class);
    if (c) peers_.emplace_back(c, peer);
    return c;
}

// The -1 for an unknown connection makes a later read fail, so peer_closed answers false for it.
int NetworkTest::peer_of(core::Connection* c) const {
    for (const auto& p : peers_)
        if (p.first == c) return p.second;
    return -1;
}

std::vector<Frame> NetworkTest::request(core::Connection* c, uint16_t tag, const std::string& payload) {
    // The dispatcher writes a NUL after the payload, as the frame reader's buffer allows.
    std::vector<char> buf(payload.begin(), payload.end());
    buf.push_back('\0');
    protocol::dispatch_command(c, tag, static_cast<uint16_t>(payload.size()), buf.data());
    return replies(c);
}

std::vector<Frame> NetworkTest::replies(core::Connection* c) {
    return unitsupport::parse_frames(unitsupport::read_available(peer_of(c)));
}

// End of file counts as closed only when no reply is left unread: a waiting byte makes read return
// 1, and that byte is consumed.
bool NetworkTest::peer_closed(core::Connection* c) {
    char b;
    return read(peer_of(c), &b, 1) == 0;
}

}  // namespace devtest
