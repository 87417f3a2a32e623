#include "files_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <unistd.h>

#include "core/buffer.h"
#include "core/loop.h"
#include "core/timer.h"
#include "files/fmngr.h"
#include "files/qrftp.h"
#include "platform/platform.h"
#include "protocol/handler.h"
#include "support/state.h"

namespace filestest {

// Static because the clock source is a plain function, which has no fixture object to ask.
time_t FilesTest::Now;

namespace {

time_t fake_clock() { return FilesTest::Now; }

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout above makes this a check that never waits. A hang-up or error counts as
    // readable too, so that a closed connection still reaches its handler.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

void Peer::send(uint16_t tag, const std::string& payload) const {
    unitsupport::write_all(fd, unitsupport::frame_bytes(tag, payload));
}

std::vector<Frame> Peer::take() {
    // Bytes are appended to what is pending, so a frame that has arrived only in part can be
    // completed by a later call.
    pending += unitsupport::read_available(fd);
    return unitsupport::take_frames(pending);
}

void FilesTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
    root_ = unitsupport::enter_temp_root("ovek-files");
    ASSERT_FALSE(root_.empty());
    Now = 1'700'000'000;
    platform::set_mono_source(fake_clock);
    core::global.now = Now;
    std::srand(7);
    files::qrftp_init();
    files::fmngr_init();
}

void FilesTest::TearDown() {
    // The core stops while its peers are still open and the root still exists. The root goes last.
    unitsupport::stop_core();
    for (int fd : fds_) close(fd);
    fds_.clear();
    unitsupport::leave_temp_root(root_);
}

core::Connection* FilesTest::connect(Peer* peer, const char* name, uint8_t conn_class) {
    core::Connection* c = unitsupport::connect_socketpair(&peer->fd, conn_class);
    if (!c) return nullptr;
    // From here on TearDown closes this end, unless hang_up does so earlier.
    fds_.push_back(peer->fd);
    EXPECT_NE(core::user_new(c, name, nullptr, 1, conn_class), nullptr);
    return c;
}

// Joins two connections of the same core back to back, so what one sends the other receives in a
// later step of drive. Both ends belong to the core and are therefore not added to fds_.
void FilesTest::link(core::Connection** a, const char* a_name, uint8_t a_class, core::Connection** b,
                     const char* b_name, uint8_t b_class) {
    int sv[2];
    ASSERT_TRUE(unitsupport::nonblocking_socketpair(sv));
    *a = core::proxy_add_connection(sv[0], 0x0200000a, 7000);
    *b = core::proxy_add_connection(sv[1], 0x0100000a, 7001);
    ASSERT_NE(core::user_new(*a, a_name, nullptr, 1, a_class), nullptr);
    ASSERT_NE(core::user_new(*b, b_name, nullptr, 1, b_class), nullptr);
    (*a)->conn_class = a_class;
    (*b)->conn_class = b_class;
}

void FilesTest::hang_up(Peer* peer) {
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] == peer->fd) {
            close(peer->fd);
            // The descriptor is forgotten once closed. Otherwise TearDown would close the number
            // again, which by then might belong to something else.
            fds_.erase(fds_.begin() + static_cast<long>(i));
            peer->fd = -1;
            return;
        }
    }
    ADD_FAILURE() << "not a peer of this test";
}

void FilesTest::drive(int max_rounds) {
    for (int round = 0; round < max_rounds; ++round) {
        core::global.now = Now;
        bool busy = false;
        for (int i = 0; i < core::global.connection_count; ++i) {
            core::Connection* c = core::global.connections[i];
            while (!c->dead() && readable(c->fd)) {
                protocol::handle_connection(c);
                busy = true;
            }
            if (!c->dead() && c->out_queue) {
                size_t before = core::buffer_pending(c->out_queue);
                if (core::send_queued_data(c) < 0) core::destroy_connection(c);
                if (!c->dead() && core::buffer_pending(c->out_queue) < before) busy = true;
            }
        }
        core::exec_timers(Now);
        core::reap_connections();
        // A pump writes what it queued itself; one that is due again has more to send.
        for (core::ListNode<files::Session*>* f = files::FList; f && !busy; f = f->next)
            if (f->data->pump_timer && f->data->pump_timer->interval == 0) busy = true;
        if (busy) continue;
        bool more = false;
        for (int i = 0; i < core::global.connection_count; ++i)
            if (!core::global.connections[i]->dead() && readable(core::global.connections[i]->fd)) more = true;
        if (!more) return;
    }
    ADD_FAILURE() << "the agent did not settle";
}

// Only moves the clock. Timers that become due run in the next drive.
void FilesTest::advance(int seconds) {
    Now += seconds;
    core::global.now = Now;
}

std::string FilesTest::host(const std::string& device_path) const { return platform::path(device_path); }

void FilesTest::put_file(const std::string& device_path, const std::string& bytes) const {
    std::filesystem::path p = host(device_path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << device_path;
}

std::string FilesTest::get_file(const std::string& device_path) const {
    // A missing file reads as an empty string, just like an empty one. Use exists to tell them
    // apart.
    std::ifstream in(host(device_path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FilesTest::exists(const std::string& device_path) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(host(device_path), ec));
}

std::vector<std::string> FilesTest::dir_names(const std::string& device_path) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(host(device_path), ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string random_bytes(size_t n, unsigned seed) {
    // The generator's sequence is fixed by the C++ standard, so the same seed and length give the
    // same bytes anywhere.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen() & 0xFF);
    return s;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // When one text is the beginning of the other, the reported offset is the length of the
    // shorter one.
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at offset " << i;
}

std::string chunk_data(const std::vector<Frame>& frames, std::vector<Frame>* others) {
    std::string data;
    for (const Frame& f : frames) {
        if (f.tag != 339) {
            if (others) others->push_back(f);
            continue;
        }
        // Only the first blank separates the session from the data, so blanks in the data survive:
        // "202 a b" yields "a b".
        size_t blank = f.payload.find(' ');
        EXPECT_NE(blank, std::string::npos);
        data += f.payload.substr(blank + 1);
    }
    return data;
}

std::vector<std::string> tags_and_texts(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(std::to_string(f.tag) + " " + f.payload);
    return out;
}

std::vector<std::string> payloads(const std::vector<Frame>& frames, uint16_t tag) {
    std::vector<std::string> out;
    for (const Frame& f : frames)
        if (f.tag == tag) out.push_back(f.payload);
    return out;
}

}  // namespace filestest
