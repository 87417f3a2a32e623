#include "platform/serial.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/platform.h"
#include "platform/text_read.h"

namespace platform {

namespace {

constexpr int DEFAULT_PORTS = 4;

// What the simulated UART driver keeps for one port.
struct SimState {
    termios t{};
    int modem = TIOCM_DTR | TIOCM_RTS;  // a driver asserts both on open
    int mode = 0;
    // What the port lacks on some boards: a UART behind the node (a ttyS
    // node of a port that is not fitted), and the driver's interface-mode
    // requests (a plain 16550 driver).
    bool uart = true;
    bool mode_requests = true;
};

struct SimPort {
    int master = -1;
    dev_t slave = 0;
};
SimPort Ports[SERIAL_MAX_PORTS];
int PortCount = 0;

// Descriptors opened through serial_open on the simulated device, and their port.
struct OpenPort {
    int fd;
    int port;
};
std::vector<OpenPort> Open;

int port_of(int fd) {
    for (const OpenPort& o : Open)
        if (o.fd == fd) return o.port;
    return -1;
}

std::string link_path(int port) { return path("/dev/ttyM" + std::to_string(port)); }

// The number n of "/dev/ttyMn", or -1.
int port_number(const std::string& device_path) {
    static const char prefix[] = "/dev/ttyM";
    if (device_path.compare(0, sizeof prefix - 1, prefix) != 0) return -1;
    std::string rest = device_path.substr(sizeof prefix - 1);
    if (rest.empty() || rest.size() > 2) return -1;
    for (char c : rest)
        if (c < '0' || c > '9') return -1;
    int n = std::atoi(rest.c_str());
    return n < SERIAL_MAX_PORTS && (rest.size() == 1 || rest[0] != '0') ? n : -1;
}

// A fresh port: 9600 baud, 8 data bits, no parity, one stop bit, no flow
// control, receiver on, modem control off, raw.
termios default_termios() {
    termios t{};
    t.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    return t;
}

bool load_state(int port, SimState& s) {
    s = SimState{};
    s.t = default_termios();
    std::string text;
    if (!read_text(serial_sim_state_path(port), text)) return false;
    Words in(text);
    std::string key;
    while (in >> key) {
        unsigned long v = 0;
        if (key == "cc") {
            for (size_t k = 0; k < NCCS; ++k) {
                if (!in.hex(v)) break;
                s.t.c_cc[k] = static_cast<cc_t>(v);
            }
            continue;
        }
        if (!in.hex(v)) break;
        if (key == "iflag") s.t.c_iflag = static_cast<tcflag_t>(v);
        else if (key == "oflag") s.t.c_oflag = static_cast<tcflag_t>(v);
        else if (key == "cflag") s.t.c_cflag = static_cast<tcflag_t>(v);
        else if (key == "lflag") s.t.c_lflag = static_cast<tcflag_t>(v);
        else if (key == "line") s.t.c_line = static_cast<cc_t>(v);
        else if (key == "ispeed") s.t.c_ispeed = static_cast<speed_t>(v);
        else if (key == "ospeed") s.t.c_ospeed = static_cast<speed_t>(v);
        else if (key == "modem") s.modem = static_cast<int>(v);
        else if (key == "mode") s.mode = static_cast<int>(v);
        else if (key == "uart") s.uart = v != 0;
        else if (key == "moderequests") s.mode_requests = v != 0;
    }
    return true;
}

// Replaced whole, so a restart never reads half a state.
bool store_state(int port, const SimState& s) {
    // Every number in hexadecimal.
    char buf[160];
    std::snprintf(buf, sizeof buf, "iflag %x\noflag %x\ncflag %x\nlflag %x\nline %x\nispeed %x\nospeed %x\ncc",
                  unsigned(s.t.c_iflag), unsigned(s.t.c_oflag), unsigned(s.t.c_cflag), unsigned(s.t.c_lflag),
                  unsigned(s.t.c_line), unsigned(s.t.c_ispeed), unsigned(s.t.c_ospeed));
    std::string text = buf;
    for (size_t k = 0; k < NCCS; ++k) {
        std::snprintf(buf, sizeof buf, " %x", unsigned(s.t.c_cc[k]));
        text += buf;
    }
    std::snprintf(buf, sizeof buf, "\nmodem %x\nmode %x\n", unsigned(s.modem), unsigned(s.mode));
    text += buf;
    if (!s.uart) text += "uart 0\n";
    if (!s.mode_requests) text += "moderequests 0\n";
    std::string target = serial_sim_state_path(port);
    return replace_file(target, text) == 0;
}

// What the pty itself can take of the settings (it forces 8 data bits and no
// parity), so that a program on the port sees speed and flow flags.
void apply_to_pty(int port, const termios& t) {
    if (port < 0 || port >= PortCount || Ports[port].master < 0) return;
    tcsetattr(Ports[port].master, TCSANOW, &t);
}

int configured_count() {
    std::string file = sim_dir() + "/serial_ports";
    std::string text;
    int n = 0;
    if (read_text(file, text) && Words(text) >> n) return n < 1 ? 1 : n > SERIAL_MAX_PORTS ? SERIAL_MAX_PORTS : n;
    if (FILE* out = std::fopen(file.c_str(), "we")) {
        std::fprintf(out, "%d\n", DEFAULT_PORTS);
        std::fclose(out);
    }
    return DEFAULT_PORTS;
}

bool is_symlink(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct BaudName {
    unsigned long baud;
    speed_t code;
};
const BaudName Bauds[] = {{0, B0},           {50, B50},         {75, B75},         {110, B110},
                          {134, B134},       {150, B150},       {200, B200},       {300, B300},
                          {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},
                          {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                          {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
                          {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

// One stty word applied to t; false for a word stty would refuse.
bool stty_word(const std::string& w, termios& t) {
    if (!w.empty() && w.find_first_not_of("0123456789") == std::string::npos) {
        for (const BaudName& b : Bauds)
            if (std::to_string(b.baud) == w) {
                cfsetispeed(&t, b.code);
                cfsetospeed(&t, b.code);
                return true;
            }
        return false;
    }
    static const struct {
        const char* name;
        tcflag_t termios::*field;
        tcflag_t bit;
    } Flags[] = {{"cstopb", &termios::c_cflag, CSTOPB},   {"parenb", &termios::c_cflag, PARENB},
                 {"parodd", &termios::c_cflag, PARODD},   {"crtscts", &termios::c_cflag, CRTSCTS},
                 {"hupcl", &termios::c_cflag, HUPCL},     {"clocal", &termios::c_cflag, CLOCAL},
                 {"cread", &termios::c_cflag, CREAD},     {"ixon", &termios::c_iflag, IXON},
                 {"ixoff", &termios::c_iflag, IXOFF}};
    static const struct {
        const char* name;
        tcflag_t size;
    } Sizes[] = {{"cs5", CS5}, {"cs6", CS6}, {"cs7", CS7}, {"cs8", CS8}};
    for (const auto& s : Sizes)
        if (w == s.name) {
            t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | s.size;
            return true;
        }
    bool off = !w.empty() && w[0] == '-';
    std::string name = off ? w.substr(1) : w;
    for (const auto& f : Flags)
        if (name == f.name) {
            if (off) t.*f.field &= ~f.bit;
            else t.*f.field |= f.bit;
            return true;
        }
    return false;
}

}  // namespace

std::string serial_sim_state_path(int port) { return sim_dir() + "/ttyM" + std::to_string(port); }

namespace {
// A node whose port is not there: the driver fails the open (EIO), the
// terminal calls fail, or the driver knows no UART type behind it.
int linux_open(const std::string& p, int access) {
    int fd = open(p.c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EIO) errno = ENXIO;
        return -1;
    }
    termios t{};
    serial_struct info{};
    bool absent = tcgetattr(fd, &t) != 0 || (ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN);
    if (absent) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}
}  // namespace

int serial_open(const std::string& device_path, int access) {
    if (!simulated()) return linux_open(path(device_path), access);
    int fd = open(path(device_path).c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    // Only the simulation's own ptys: a stale link may lead to any terminal.
    struct stat st;
    int port = -1;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode))
        for (int k = 0; k < PortCount; ++k)
            if (Ports[k].master >= 0 && Ports[k].slave == st.st_rdev) port = k;
    if (port < 0) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    SimState state;
    load_state(port, state);
    if (!state.uart) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    Open.push_back(OpenPort{fd, port});
    return fd;
}

void serial_close(int fd) {
    std::erase_if(Open, [fd](const OpenPort& o) { return o.fd == fd; });
    close(fd);
}

int serial_get_attr(int fd, termios& out) {
    if (!simulated()) return tcgetattr(fd, &out);
    int port = port_of(fd);
    if (port < 0) return -1;
    SimState s;
    load_state(port, s);
    out = s.t;
    return 0;
}

int serial_set_attr(int fd, const termios& t) {
    if (!simulated()) return tcsetattr(fd, TCSANOW, &t);
    int port = port_of(fd);
    SimState s;
    if (port < 0) return -1;
    load_state(port, s);
    s.t = t;
    if (!store_state(port, s)) return -1;
    apply_to_pty(port, t);
    return 0;
}

int serial_flush(int fd) { return tcflush(fd, TCIOFLUSH); }

int serial_get_modem(int fd, int& bits) {
    if (!simulated()) return ioctl(fd, TIOCMGET, &bits);
    int port = port_of(fd);
    SimState s;
    if (port < 0) return -1;
    load_state(port, s);
    bits = s.modem;
    return 0;
}

int serial_set_modem(int fd, int bits) {
    if (!simulated()) return ioctl(fd, TIOCMSET, &bits);
    int port = port_of(fd);
    SimState s;
    if (port < 0) return -1;
    load_state(port, s);
    // Only the outputs can be set; the inputs (CTS, DSR, DCD, RI) stay.
    const int outputs = TIOCM_DTR | TIOCM_RTS;
    s.modem = (s.modem & ~outputs) | (bits & outputs);
    return store_state(port, s) ? 0 : -1;
}

int serial_get_mode(int fd, int& mode) {
    if (!simulated()) return ioctl(fd, SERIAL_GET_MODE, &mode);
    int port = port_of(fd);
    SimState s;
    if (port < 0) return -1;
    load_state(port, s);
    if (!s.mode_requests) {
        errno = ENOTTY;
        return -1;
    }
    mode = s.mode;
    return 0;
}

int serial_set_mode(int fd, int mode) {
    if (!simulated()) return ioctl(fd, SERIAL_SET_MODE, &mode);
    int port = port_of(fd);
    SimState s;
    if (port < 0) return -1;
    load_state(port, s);
    if (!s.mode_requests) {
        errno = ENOTTY;
        return -1;
    }
    s.mode = mode;
    return store_state(port, s) ? 0 : -1;
}

namespace {

int PlugPipe = -1;  // the agent's end; its closing ends the plug process

// The plug process: waits on the ptys' far ends and pumps them, until the
// agent's end of the pipe closes (the agent ended or ran itself again).
[[noreturn]] void plug_main(int pipe_end) {
    prctl(PR_SET_NAME, "ovek-serial-plug");
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) std::signal(sig, sig == SIGPIPE ? SIG_IGN : SIG_DFL);
    std::vector<pollfd> fds;
    fds.push_back(pollfd{pipe_end, POLLIN, 0});
    for (int k = 0; k < PortCount; ++k) fds.push_back(pollfd{Ports[k].master, POLLIN, 0});
    for (;;) {
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR) _exit(1);
        if (fds[0].revents) _exit(0);
        bool idle = true;
        for (size_t k = 1; k < fds.size(); ++k)
            if (fds[k].revents & POLLIN) idle = false;
        if (idle && n > 0) {
            // Only hang-ups: no program has the port open. Look again shortly.
            poll(fds.data(), 1, 200);
            if (fds[0].revents) _exit(0);
        }
        serial_sim_pump();
    }
}

// Keeps only the descriptors the plug needs, so it holds no socket or file of the agent.
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

// A process of its own (reparented to init, so it is nobody's zombie) is the
// far end of the lines: the agent's loop knows nothing of it.
void start_plug() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
            std::vector<int> keep = {0, 1, 2, p[0]};
            for (int k = 0; k < PortCount; ++k) keep.push_back(Ports[k].master);
            close_all_but(keep);
            plug_main(p[0]);
        }
        _exit(0);
    }
    close(p[0]);
    if (child < 0) {
        close(p[1]);
        return;
    }
    waitpid(child, nullptr, 0);
    PlugPipe = p[1];
}

}  // namespace

int serial_sim_start() {
    if (!simulated()) return 0;
    serial_sim_stop();
    int count = configured_count();
    for (int k = 0; k < count; ++k) {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
            if (m >= 0) close(m);
            break;
        }
        char name[64];
        struct stat st;
        if (ptsname_r(m, name, sizeof name) != 0 || stat(name, &st) != 0) {
            close(m);
            break;
        }
        fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
        std::string link = link_path(k);
        // A file the user put there instead of a link is left alone; the
        // port then does not open, as a missing device would not.
        if (is_symlink(link)) unlink(link.c_str());
        if (symlink(name, link.c_str()) != 0 && errno != EEXIST) {
            close(m);
            break;
        }
        Ports[k] = SimPort{m, st.st_rdev};
        PortCount = k + 1;
        SimState s;
        if (!load_state(k, s)) store_state(k, s);
        apply_to_pty(k, s.t);
    }
    for (int k = PortCount; k < SERIAL_MAX_PORTS; ++k) {
        std::string link = link_path(k);
        if (is_symlink(link)) unlink(link.c_str());
    }
    if (PortCount == 0) return -1;
    start_plug();
    return 0;
}

void serial_sim_stop() {
    if (PlugPipe >= 0) close(PlugPipe);
    PlugPipe = -1;
    for (const OpenPort& o : Open) close(o.fd);
    Open.clear();
    for (SimPort& p : Ports) {
        if (p.master >= 0) close(p.master);
        p = SimPort{};
    }
    PortCount = 0;
}

int serial_sim_port_count() { return PortCount; }

void serial_sim_pump() {
    for (int k = 0; k < PortCount; ++k) {
        int m = Ports[k].master;
        if (m < 0) continue;
        termios t{};
        bool loopback = tcgetattr(m, &t) == 0 && !(t.c_lflag & ECHO);
        char buf[4096];
        // A bounded amount per call, so a busy port cannot hold the loop.
        for (int round = 0; round < 16; ++round) {
            ssize_t n = read(m, buf, sizeof buf);
            if (n <= 0) break;
            if (loopback && write(m, buf, static_cast<size_t>(n)) < 0) break;
        }
    }
}

int serial_sim_script_line(const std::vector<std::string>& w) {
    // Like the tools, nothing happens for a device that is not there.
    auto present = [](int port) {
        struct stat st;
        return port >= 0 && stat(link_path(port).c_str(), &st) == 0;
    };
    if (w.size() == 3 && w[0] == "setinterface") {
        int port = port_number(w[1]);
        char* end = nullptr;
        long mode = std::strtol(w[2].c_str(), &end, 10);
        if (!present(port) || w[2].empty() || *end || mode < 0 || mode > 255) return 1;
        SimState s;
        load_state(port, s);
        // setinterface uses the driver's request: no request, no mode.
        if (!s.uart || !s.mode_requests) return 1;
        s.mode = static_cast<int>(mode);
        return store_state(port, s) ? 0 : 1;
    }
    if (w.size() >= 4 && w[0] == "stty" && w[1] == "-F") {
        int port = port_number(w[2]);
        if (!present(port)) return 1;
        SimState s;
        load_state(port, s);
        termios t = s.t;
        // stty checks every word before it changes anything.
        for (size_t k = 3; k < w.size(); ++k)
            if (!stty_word(w[k], t)) return 1;
        s.t = t;
        if (!store_state(port, s)) return 1;
        apply_to_pty(port, t);
        return 0;
    }
    return 1;
}

}  // namespace platform
