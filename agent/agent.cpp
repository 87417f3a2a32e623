#include "agent/agent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <unistd.h>

#include "core/log.h"
#include "ovek_version.h"
#include "core/loop.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/vars.h"
#include "platform/platform.h"
#include "platform/power.h"
#include "protocol/handler.h"
#include "agent/modules.h"

namespace agent {

using namespace protocol;

using namespace core;

namespace {

// -h succeeds; a bad command line exits 2, so a service manager sees the
// failure. The text goes to standard error either way.
[[noreturn]] void usage(const char* program, int status) {
    std::fprintf(stderr, "usage: %s [ -h ] [ -c DIR ] [ -p PORT ] [ -l IP ] [ -r ROOT ]\n", program);
    std::fprintf(stderr, "  -c DIR\t\t read config files from DIR (default: %s)\n", ".");
    std::fprintf(stderr, "  -h\t\t print this help message\n");
    std::fprintf(stderr, "  -l IP\t\t use IP as this agent's address; outgoing and UDP sockets bind to it\n");
    std::fprintf(stderr, "  -p PORT\t\t listen on TCP PORT; repeatable (default: setting server_ports)\n");
    std::fprintf(stderr, "  -r ROOT\t\t device root: every device path is taken under ROOT and the device is simulated (default: /)\n");
    std::fprintf(stderr, "  --version\t print the version and exit\n");
    std::exit(status);
}

// A failure to start must never be silent: with logging off it goes to stderr.
void start_failure(const char* what, int error) {
    log_message("args: %s: %s", what, std::strerror(error));
    if (log_target() == LogTarget::none) std::fprintf(stderr, "ovekagent: %s: %s\n", what, std::strerror(error));
}

// Each descriptor is one connection; ask for as many as the hard limit allows.
void raise_descriptor_limit() {
    // A process may lift its soft limit up to the hard one without privileges. If either call
    // fails, the old limit stays and the start goes on.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int init_server() {
    install_signals();
    // Config_Dir already holds the -c value here, because args calls this only after the whole
    // command line is parsed.
    std::string path = Config_Dir + "/config";
    if (path.size() > 255) path.resize(255);
    config(path.c_str());
    init_random();
    Users = hash_init<UserEntry>(53, free_user);
    return 0;
}

// Simulated device: make ROOT absolute and seed it on first start.
void prepare_root(const char* root_arg) {
    std::string root = root_arg;
    // A relative or empty ROOT is taken from the current directory: started in /srv, "dev" becomes
    // /srv/dev. Dots and links in it are not resolved.
    if (root.empty() || root[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            std::fprintf(stderr, "ovekagent: cannot resolve device root %s: %s\n", root_arg, std::strerror(errno));
            std::exit(1);
        }
        root = std::string(cwd) + "/" + root;
    }
    platform::set_root(root);
    // Seeding is for a simulated device only; with any other root the function ends here and seeds
    // nothing.
    if (!platform::simulated()) return;
    platform::SeedOptions opt;
    const char* env = std::getenv("OVEK_ADMIN_PASSWORD");
    // A variable that is set but empty counts as unset. The initial password is then used and
    // show_password is true; a password from the environment is not shown.
    opt.admin_password = env && *env ? env : User_Initial_Password;
    opt.show_password = !(env && *env);
    if (platform::seed_device(opt) < 0) {
        std::fprintf(stderr, "ovekagent: cannot prepare the simulated device in %s: %s\n",
                     platform::root().c_str(), std::strerror(errno));
        std::exit(1);
    }
}

int* args(int argc, char** argv, int* count_out) {
    ListNode<char*>* ports = nullptr;
    bool have_l = false;
    const char* root_arg = nullptr;
    int opt;
    // The long names map to option letters. V is missing from the short option string, so the
    // version is reachable only as --version.
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    while ((opt = getopt_long(argc, argv, "c:hl:p:r:", long_options, nullptr)) != -1) {
        switch (opt) {
            case 'h':
                usage(argv[0], 0);
            case 'V':
                std::printf("ovekagent %s\n", OVEK_VERSION);
                std::exit(0);
            case 'c':
                Config_Dir = optarg;
                break;
            case 'l': {
                uint32_t a = inet_addr(optarg);
                if (a != INADDR_NONE) {
                    Interface = Server_Ip = a;
                    have_l = true;
                }
                break;
            }
            case 'p':
                ports = list_push_data(ports, optarg);
                break;
            case 'r':
                root_arg = optarg;
                break;
            default:
                usage(argv[0], 2);
        }
    }
    // getopt_long moves plain operands behind the options, so anything left from optind on is an
    // operand the agent does not take.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument %s\n", argv[0], argv[optind]);
        usage(argv[0], 2);
    }

    init_server();
    if (root_arg) prepare_root(root_arg);
    // A name that is already set wins. The looked-up name is duplicated because the buffer ends
    // with this block.
    if (!Server_Name) {
        char name[256];
        lookup_hostname(name);
        Server_Name = strdup(name);
    }
    log_message("init_server: my hostname is %s", Server_Name);
    if (!have_l) Server_Ip = lookup_ip_linux();

    // Ports from -p replace the configured list; the two are not merged.
    ListNode<char*>* list = ports ? ports : Server_Ports;
    int n = list_count(list);
    if (n < 1) {
        log_message("args: no server ports defined");
        std::exit(1);
    }
    int* fds = static_cast<int*>(std::calloc(static_cast<size_t>(n), sizeof(int)));
    log_message("args: listening on %d sockets", n);
    int k = 0;
    for (ListNode<char*>* p = list; p; p = p->next) {
        int port = std::atoi(p->data);
        int fd = tcp_stratup_server(0, static_cast<uint16_t>(port));
        if (fd <= 0) {
            // Saved at once, since the logging and string building below may change errno before
            // start_failure reports it.
            int error = errno;
            log_message("args: fail on %s port %d", my_ntoa(Interface), port);
            std::string what = std::string("cannot listen on ") + my_ntoa(Interface) + " port " + std::to_string(port);
            start_failure(what.c_str(), error);
            // k counts the sockets opened so far: if the third port fails, k is 2 and descriptors
            // 0 and 1 of the array are closed.
            for (int i = 0; i < k; ++i) close(fds[i]);
            std::free(fds);
            list_free(ports);
            std::exit(1);
        }
        log_message("args: listening on %s port %d", my_ntoa(Interface), port);
        // With several ports the last one in the list stays recorded here.
        global.tcp_port = port;
        fds[k++] = fd;
    }
    // Frees just the list built from -p. It is null when Server_Ports was used, and that list is
    // left alone.
    list_free(ports);
    *count_out = n;
    return fds;
}

// Until the device description module exists the fields stay empty.
void system_device_info(DeviceDescription*) {}

}  // namespace

int agent_main(int argc, char** argv, void (*extra_init)()) {
    std::memset(&global, 0, sizeof global);
    platform::set_restart_command(std::vector<std::string>(argv, argv + argc));
    raise_descriptor_limit();
    if (poller_init() < 0) {
        std::fprintf(stderr, "ovekagent: epoll: %s\n", std::strerror(errno));
        return 1;
    }
    int count = 0;
    int* listeners = args(argc, argv, &count);
    for (int i = 0; i < count; ++i)
        if (listeners[i] > 0) set_read(listeners[i]);
    global.now = platform::mono_time();
    loop_hooks_init();
    device_facts_init();
    core_modules_init();
    system_device_info(&global.device);
    modules_init();
    if (extra_init) extra_init();

    // The ports take connections from the start; from here on they are served.
    log_message("init_server: serving");
    // What start-up read and built for a moment (settings, a seeded device
    // root) goes back to the system: an idle agent holds only what it keeps.
    malloc_trim(0);
    main_loop(listeners, count);

    for (int i = 0; i < count; ++i) {
        clear_read(listeners[i]);
        close(listeners[i]);
    }
    std::free(listeners);
    loop_shutdown();
    free_timers();
    free_config();
    free_hash(Users);
    Users = nullptr;
    handler_release();
    poller_close();
    return 0;
}

}  // namespace agent
