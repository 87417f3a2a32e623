// ovek_rollout_player: plays N devices for a rollout, each listening on its
// own loopback address (127.20.X.Y, one port for all), in one thread. Each
// runs the key agreement as an agent does, takes the login (25), serves its
// store /etc/ovekagent.conf (333) and its description (440 -> 93), names its
// upload folder (50 -> 51), takes the image (334, 339), lists it (300) until it
// takes the install request up or restarts, and on
// 52 says that flashing begins (53, 54 "1"), closes, stops listening and comes
// back after --delay ms with the image's version, or the old one for the
// devices chosen to fail (--fail-percent, spread evenly).
//
//   ovek_rollout_player --devices N --port P [--delay MS] [--fail-percent F]
//                       [--version A.B] [--list FILE]
// --list writes "HOST:PORT model=..." lines for ovekctl rollout --devices.
// At the end (SIGTERM) it prints, per line, "flashes N", "devices_flashed_twice N".
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "channel/record.h"
#include "manager/session.h"
#include "manager/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace manager;

volatile sig_atomic_t Stop = 0;
void on_term(int) { Stop = 1; }

struct Device {
    std::string addr;
    int listen_fd = -1;
    bool fails = false;
    std::string version = "1.0";
    int flashes = 0;
    Clock::time_point back_at{};
    bool down = false;
    // The image in its RAM disk: uploaded whole, gone once 52 is taken up or the device restarts.
    std::string upload_name;
    uint64_t upload_bytes = 0;
};

struct Conn {
    int fd = -1;
    Device* dev = nullptr;
    channel::CipherState* cs = nullptr;
    bool up = false;
    FrameReader reader;
    std::string out;
    uint64_t upload_left = 0, upload_size = 0;
    uint32_t upload_no = 0;
    std::string upload_name;
    std::string fetch_data;
    uint32_t fetch_no = 0;
    bool close_after = false;
    ~Conn() {
        if (cs) channel::cipher_state_free(cs);
        if (fd >= 0) close(fd);
    }
};

int Epoll = -1;
std::map<int, std::unique_ptr<Conn>> Conns;
std::map<int, Device*> Listeners;
std::string New_Version = "2.6";
uint16_t Port = 7000;

const std::string Store_Text = "[system]\nhostname = ovek-sim\n";

void plain(Conn& c, uint16_t tag, std::string_view payload) { c.out += *encode_frame(tag, payload); }

void send(Conn& c, uint16_t tag, std::string_view payload) {
    std::string body = *name_wrap(c.dev->addr, Frame{tag, std::string(payload)});
    std::string layer = *encode_frame(0, body);
    int size = channel::record_size(static_cast<int>(layer.size()));
    std::string rec(static_cast<size_t>(size), '\0');
    channel::record_seal(c.cs, reinterpret_cast<const unsigned char*>(layer.data()), static_cast<int>(layer.size()),
                         reinterpret_cast<unsigned char*>(rec.data()), size);
    c.out += *encode_frame(tag, rec);
}

bool listen_on(Device& d) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    inet_pton(AF_INET, d.addr.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        std::fprintf(stderr, "rollout_player: cannot listen on %s:%u: %s\n", d.addr.c_str(), Port, std::strerror(errno));
        close(fd);
        return false;
    }
    d.listen_fd = fd;
    Listeners[fd] = &d;
    epoll_event ev{EPOLLIN, {.fd = fd}};
    epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &ev);
    return true;
}

void handle(Conn& c, const Message& m) {
    Device& d = *c.dev;
    std::string p = m.payload;
    auto number = [&p]() { return static_cast<uint32_t>(std::strtoul(p.c_str(), nullptr, 10)); };
    switch (m.tag) {
        case 25:
            send(c, 211, "1 \"Network\"");
            send(c, 211, "11 \"Firmware\"");
            send(c, 212, "");
            send(c, 98, "\"2024 03 03 14 :05\" \"1000/2000 100/200 1/2\"");
            break;
        case 333:  // "N 0 PATH": the store
            c.fetch_no = number();
            c.fetch_data = Store_Text;
            send(c, 335, std::to_string(c.fetch_no) + " " + std::to_string(c.fetch_data.size()));
            break;
        case 336:
            send(c, 339, std::to_string(c.fetch_no) + " " + c.fetch_data);
            break;
        case 440:
            send(c, 93, "\"QM-905-ZT\" \"" + d.version + "\" \"Linux Embedded Edition 2.6\" \"00:90:e8:00:00:01\" "
                        "\"ovek-sim\" \"\"");
            break;
        case 50:
            send(c, 51, "\"/mnt/ramdisk\" " + p);
            break;
        case 334: {  // "N SIZE PATH"
            c.upload_no = number();
            size_t sp = p.find(' ');
            c.upload_size = c.upload_left = std::strtoull(p.c_str() + sp + 1, nullptr, 10);
            size_t path = p.find(' ', sp + 1);
            c.upload_name = path == std::string::npos ? "" : p.substr(path + 1);
            if (size_t slash = c.upload_name.rfind('/'); slash != std::string::npos) c.upload_name.erase(0, slash + 1);
            if (!c.upload_name.empty() && c.upload_name.front() == '"') c.upload_name.erase(0, 1);
            if (!c.upload_name.empty() && c.upload_name.back() == '"') c.upload_name.pop_back();
            send(c, 335, std::to_string(c.upload_no) + " " + std::to_string(c.upload_size));
            break;
        }
        case 339: {
            size_t sp = p.find(' ');
            uint64_t n = sp == std::string::npos ? 0 : p.size() - sp - 1;
            c.upload_left = c.upload_left > n ? c.upload_left - n : 0;
            if (c.upload_left == 0) {
                d.upload_name = c.upload_name;
                d.upload_bytes = c.upload_size;
            }
            break;
        }
        case 300:
            if (!d.upload_name.empty())
                send(c, 301, "0 " + std::to_string(d.upload_bytes) + " \"" + d.upload_name + "\" \"2024-03-03 14:05\"");
            send(c, 302, "/mnt/ramdisk 0");
            break;
        case 52:
            send(c, 53, "Firmware upgrading, please wait.");
            send(c, 53, "This step will upgrade firmware. All the data on flash will be destroyed.\n");
            send(c, 53, "Sytem will reboot in few minutes.");
            send(c, 54, "1");
            ++d.flashes;
            d.upload_name.clear();
            c.close_after = true;
            break;
        default:
            break;
    }
}

void drop(int fd) {
    epoll_ctl(Epoll, EPOLL_CTL_DEL, fd, nullptr);
    Conns.erase(fd);
}

void restart(Device& d, int delay_ms) {
    // The device goes: its connections end and it takes none until it is back.
    std::vector<int> gone;
    for (auto& [fd, c] : Conns)
        if (c->dev == &d) gone.push_back(fd);
    for (int fd : gone) drop(fd);
    Listeners.erase(d.listen_fd);
    epoll_ctl(Epoll, EPOLL_CTL_DEL, d.listen_fd, nullptr);
    close(d.listen_fd);
    d.listen_fd = -1;
    d.down = true;
    d.upload_name.clear();
    d.back_at = Clock::now() + std::chrono::milliseconds(delay_ms);
    if (!d.fails) d.version = New_Version;
}

void flush(Conn& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        c.out.erase(0, static_cast<size_t>(n));
    }
    epoll_event ev{static_cast<uint32_t>(EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT))), {.fd = c.fd}};
    epoll_ctl(Epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// False when the connection is to go.
bool readable(Conn& c) {
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.reader.feed(buf, static_cast<size_t>(n));
        while (std::optional<Frame> f = c.reader.next()) {
            if (!c.up) {
                if (f->tag == 12 && f->payload.size() == channel::HS_PROOF_LEN) {
                    if (channel::hs_check_12(c.cs, reinterpret_cast<const unsigned char*>(f->payload.data())) != 0)
                        return false;
                    unsigned char out[channel::HS_PROOF_LEN];
                    channel::hs_build_13(c.cs, out);
                    plain(c, 13, std::string_view(reinterpret_cast<char*>(out), sizeof out));
                } else if (f->tag == 14 && f->payload.size() == channel::HS_PROOF_LEN) {
                    if (channel::hs_check_14(c.cs, reinterpret_cast<const unsigned char*>(f->payload.data())) != 0)
                        return false;
                    c.up = true;
                } else {
                    return false;
                }
                continue;
            }
            unsigned char* cursor = nullptr;
            int len = channel::record_open(c.cs, reinterpret_cast<unsigned char*>(f->payload.data()),
                                           static_cast<int>(f->payload.size()), &cursor);
            if (len < 0) continue;
            Result<Frame> layer = leading_frame(std::string_view(reinterpret_cast<char*>(cursor), static_cast<size_t>(len)));
            if (!layer) continue;
            Result<Message> m = name_unwrap(layer->payload);
            if (!m) continue;
            handle(c, *m);
        }
        if (c.reader.failed()) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int count = 100, delay = 300;
    double fail_percent = 3;
    std::string list;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--devices") count = std::atoi(argv[i + 1]);
        else if (k == "--port") Port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (k == "--delay") delay = std::atoi(argv[i + 1]);
        else if (k == "--fail-percent") fail_percent = std::atof(argv[i + 1]);
        else if (k == "--version") New_Version = argv[i + 1];
        else if (k == "--list") list = argv[i + 1];
    }
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::signal(SIGTERM, on_term);
    std::signal(SIGINT, on_term);
    Epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Device> devs(static_cast<size_t>(count));
    FILE* lf = list.empty() ? nullptr : std::fopen(list.c_str(), "w");
    // Failing devices evenly spread: device i fails when the share so far passes a step.
    int failing = 0;
    for (int i = 0; i < count; ++i) {
        Device& d = devs[static_cast<size_t>(i)];
        d.addr = "127.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        int due = static_cast<int>((i + 1) * fail_percent / 100);
        if (due > failing) {
            d.fails = true;
            ++failing;
        }
        if (!listen_on(d)) return 1;
        if (lf) std::fprintf(lf, "%s:%u model=QM-905-ZT\n", d.addr.c_str(), Port);
    }
    if (lf) std::fclose(lf);
    std::printf("ready %d devices, %d to fail\n", count, failing);
    std::fflush(stdout);
    epoll_event evs[256];
    while (!Stop) {
        int n = epoll_wait(Epoll, evs, 256, 20);
        auto now = Clock::now();
        for (Device& d : devs)
            if (d.down && now >= d.back_at && listen_on(d)) d.down = false;
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (auto l = Listeners.find(fd); l != Listeners.end()) {
                int cfd;
                while ((cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    int one = 1;
                    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Conn>();
                    c->fd = cfd;
                    c->dev = l->second;
                    c->cs = channel::cipher_state_new(kDefaultPrimaryKey.data());
                    unsigned char out[channel::HS_11_LEN];
                    channel::hs_build_11(c->cs, out);
                    plain(*c, 11, std::string_view(reinterpret_cast<char*>(out), sizeof out));
                    epoll_event ev{EPOLLIN, {.fd = cfd}};
                    epoll_ctl(Epoll, EPOLL_CTL_ADD, cfd, &ev);
                    Conn& ref = *c;
                    Conns[cfd] = std::move(c);
                    flush(ref);
                }
                continue;
            }
            auto it = Conns.find(fd);
            if (it == Conns.end()) continue;
            Conn& c = *it->second;
            bool keep = !(evs[i].events & (EPOLLERR | EPOLLHUP)) && readable(c);
            flush(c);
            if (c.close_after) {
                restart(*c.dev, delay);
                continue;
            }
            if (!keep) drop(fd);
        }
    }
    int flashes = 0, twice = 0;
    for (const Device& d : devs) {
        flashes += d.flashes;
        if (d.flashes > 1 && !d.fails) ++twice;
    }
    std::printf("flashes %d\ndevices_flashed_twice %d\n", flashes, twice);
    return 0;
}
