/*
 * Starts an agent for the test, opens sessions to it and exposes the host files behind its device
 * paths, so a test can compare protocol results with the disk. SetUp stores the port that
 * options() gives to each session, so it must run first. The session makers record a failure and
 * return null, and Endpoint::make passes a null session on, so callers need to check only the
 * final pointer. drive() takes turns between the endpoints and the local manager in one loop, so
 * neither side is left unread while a transfer runs.
 */
#include "tests/e2e/files/files_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

#include "manager/address.h"

namespace files_e2e {

// The C++ standard fixes the output of mt19937 for a given seed, so the same n and seed give the
// same bytes on every platform.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The marker keeps an unopenable file apart from an empty one, which reads as "".
    if (!in) return "<absent>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_host(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool host_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty list as one without matches.
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

void FilesE2E::SetUp() {
    port_ = agent_.start_on_free_port();
    ASSERT_NE(port_, 0);
    // The agent listens before its modules start; a served login shows that
    // the start-up is over.
    ASSERT_TRUE(logged_in() != nullptr);
    // The probe session was a temporary and is already destroyed, so it is not part of the test's
    // own connections.
    baseline_fds_ = agent_.settled_descriptors();
}

// Lets the agent reap the test's closed connections before it is stopped,
// so its sanitizer report covers the close path.
void FilesE2E::TearDown() { agent_.wait_descriptors_at_most(baseline_fds_); }

Options FilesE2E::options() const {
    Options o;
    o.port = port_;
    o.source = ipv4_text(random_loopback_source());
    o.reply_timeout = 5000ms;
    return o;
}

std::unique_ptr<Session> FilesE2E::unauthenticated() {
    Result<Session> s = Session::open(options());
    // EXPECT, because the ASSERT macros return void and cannot be used in a function with a
    // result.
    EXPECT_TRUE(s.ok()) << s.error().text;
    if (!s) return nullptr;
    return std::make_unique<Session>(std::move(*s));
}

std::unique_ptr<Session> FilesE2E::logged_in() {
    std::unique_ptr<Session> s = unauthenticated();
    if (!s) return nullptr;
    Result<LoginResult> l = s->login("admin", "ovek");
    EXPECT_TRUE(l.ok()) << l.error().text;
    if (!l) return nullptr;
    return s;
}

std::unique_ptr<Session> FilesE2E::local_manager() {
    Result<Session> s = Session::open_local(options(), "MNGR");
    EXPECT_TRUE(s.ok()) << s.error().text;
    if (!s) return nullptr;
    return std::make_unique<Session>(std::move(*s));
}

void FilesE2E::put_device_file(const std::string& device_path, const std::string& bytes) {
    write_host(dev(device_path), bytes);
}

std::vector<std::string> FilesE2E::temp_files_of(const std::string& device_path) const {
    // The path must contain a slash. "/tmp/f.bin" gives the prefix ".f.bin." in the host directory
    // of "/tmp".
    size_t slash = device_path.rfind('/');
    std::string prefix(1, '.');
    prefix.append(device_path, slash + 1).push_back('.');
    return names_with_prefix(dev(device_path.substr(0, slash)), prefix);
}

bool FilesE2E::temp_files_gone(const std::string& device_path, int timeout_ms) const {
    for (int64_t end = e2e::now_ms() + timeout_ms;; e2e::sleep_ms(10)) {
        // Looking before testing the deadline means that even a timeout of 0 gets one look.
        if (temp_files_of(device_path).empty()) return true;
        if (e2e::now_ms() > end) return false;
    }
}

std::unique_ptr<Endpoint> Endpoint::make(std::unique_ptr<Session> s, ResponderOptions o) {
    if (!s) return nullptr;
    auto e = std::make_unique<Endpoint>();
    e->session = std::move(s);
    e->name = e->session->local_address();
    // The callbacks keep this raw pointer, so the Endpoint must stay at its heap address. They
    // look into the maps when called, so a test may fill files after make().
    Endpoint* self = e.get();
    ResponderFiles files;
    files.read = [self](const std::string& path) -> Result<std::string> {
        auto it = self->files.find(path);
        if (it == self->files.end()) return fail(Errc::refused, "fail to open file");
        return it->second;
    };
    files.write = [self](const std::string& path, std::string data) -> Status {
        self->received[path] = std::move(data);
        return Ok{};
    };
    e->responder = std::make_unique<Responder>(*e->session, std::move(files), std::move(o));
    return e;
}

bool drive(Session& mngr, const std::vector<Endpoint*>& endpoints, std::vector<Message>& mngr_messages,
           const std::function<bool(const std::vector<Message>&)>& done, int timeout_ms) {
    for (int64_t end = e2e::now_ms() + timeout_ms; e2e::now_ms() < end;) {
        for (Endpoint* e : endpoints) {
            Status st = e->responder->step(2ms);
            EXPECT_TRUE(st.ok()) << e->name << ": " << st.error().text;
            if (!st) return false;
        }
        for (;;) {
            // With endpoints the waiting happens in step(); without them the 5 ms wait keeps the
            // loop from spinning.
            Result<Message> m = mngr.receive(endpoints.empty() ? 5ms : 0ms);
            if (!m) {
                // A timeout only means that the queue is drained; any other error ends the drive.
                EXPECT_EQ(m.error().code, Errc::timeout) << m.error().text;
                if (m.error().code != Errc::timeout) return false;
                break;
            }
            mngr_messages.push_back(std::move(*m));
        }
        if (done(mngr_messages)) return true;
    }
    return false;
}

std::vector<Message> with_tag(const std::vector<Message>& messages, uint16_t tag) {
    std::vector<Message> out;
    for (const Message& m : messages)
        if (m.tag == tag) out.push_back(m);
    return out;
}

}  // namespace files_e2e
