#include "programs_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/process.h"
#include "programs/launchmgr.h"
#include "programs/procmgr.h"
#include "protocol/handler.h"
#include "support/state.h"

namespace programstest {

void ProgramsFixture::SetUp() {
    root_ = unitsupport::enter_temp_root("ovek-programs");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/sim").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
    programs::process_init(1);
    c_ = unitsupport::connect_socketpair(&peer_, core::CONN_LOGGED_IN, htonl(0x7f000002), 7000);
    ASSERT_NE(c_, nullptr);
}

void ProgramsFixture::TearDown() {
    programs::autolch_release();
    platform::set_proc_dir("");
    unitsupport::stop_core();
    if (peer_ >= 0) close(peer_);
    unitsupport::leave_temp_root(root_);
}

void ProgramsFixture::request(uint16_t tag, std::string_view payload) {
    // The copy gives the dispatcher a buffer it may write to, and the extra byte gives its
    // terminator a place; the size passed on leaves that byte out.
    last_payload_.assign(payload.begin(), payload.end());
    last_payload_.push_back('#');  // the dispatcher terminates the payload in place
    protocol::dispatch_command(c_, tag, static_cast<uint16_t>(payload.size()), last_payload_.data());
}

std::vector<Frame> ProgramsFixture::replies() {
    return unitsupport::parse_frames(unitsupport::read_available(peer_));
}

std::string ProgramsFixture::host_path(const char* device_path) { return platform::path(device_path); }

void ProgramsFixture::write_file(const char* device_path, std::string_view content, mode_t mode) {
    std::string p = host_path(device_path);
    // Unlinking first lets a file whose mode forbids writing be replaced. The fchmod below sets
    // the exact mode, which open would narrow by the umask.
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

std::string ProgramsFixture::read_file(const char* device_path) {
    std::string p = host_path(device_path);
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return "(missing)";
    // Owner read is added only while the file is read, so a 0111 file opens here and mode_of still
    // sees 0111 afterwards.
    chmod(p.c_str(), (st.st_mode & 07777) | S_IRUSR);
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    chmod(p.c_str(), st.st_mode & 07777);
    return s.str();
}

bool ProgramsFixture::exists(const char* device_path) { return access(host_path(device_path).c_str(), F_OK) == 0; }

mode_t ProgramsFixture::mode_of(const char* device_path) {
    struct stat st {};
    if (stat(host_path(device_path).c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

std::string ProgramsFixture::command_log() { return read_file("/sim/commands.log"); }

}  // namespace programstest
