// First-start seeding of a simulated device root: the files a device ships
// with, created only where nothing exists yet.
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/flash.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Creates each prefix of the path in turn, parents first. Searching from i + 1 steps over the
// slash at i: for "/a/b" the first pass finds the slash at 2 and makes "/a", the second finds none
// and makes "/a/b". EEXIST counts as success, so a later start passes through here unharmed.
int make_dirs(const std::string& p) {
    std::string cur;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i + 1);
        if (j == std::string::npos) j = p.size();
        cur = p.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) < 0 && errno != EEXIST) return -1;
        i = j;
    }
    return 0;
}

// Creates the file with the content unless it exists; 1 created, 0 existed, -1 error.
int seed_file(const std::string& device_path, const std::string& content, mode_t mode) {
    std::string p = path(device_path);
    if (replace_file(p, content, {.mode = static_cast<int>(mode), .create_only = true}) != 0)
        return errno == EEXIST ? 0 : -1;
    return 1;
}

// Hashes with SHA-512 crypt under a fresh salt. An empty result means failure, which the caller
// must check before building the shadow line.
std::string hash_password(const std::string& plain) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return {};
    crypt_data data{};
    const char* h = crypt_r(plain.c_str(), salt, &data);
    // crypt_r can report failure by a string starting with '*' instead of null; no valid hash
    // starts that way.
    if (!h || h[0] == '*') return {};
    return h;
}

}  // namespace

int seed_device(const SeedOptions& options) {
    if (!simulated()) return 0;  // a real device has its files
    static const char* dirs[] = {"/etc/rc.d", "/dev", "/var/run", "/home/admin", "/mnt/ramdisk", "/tmp", "/sim"};
    // Directories come first because seed_file does not create missing parents.
    for (const char* d : dirs)
        if (make_dirs(path(d)) < 0) return -1;

    int created_shadow = 0;
    // Tested ahead of seed_file so that a start with an existing shadow file skips the
    // deliberately slow hashing.
    if (access(path("/etc/shadow").c_str(), F_OK) != 0) {
        std::string hash = hash_password(options.admin_password);
        if (hash.empty()) return -1;
        // Days since the epoch of the last change: today.
        long day = static_cast<long>(wall_time() / 86400);
        created_shadow = seed_file("/etc/shadow",
                                   "admin:" + hash + ":" + std::to_string(day) + ":0:99999:7:::\n", 0600);
        if (created_shadow < 0) return -1;
    }
    if (seed_file("/etc/passwd", "admin:x:0:0:Administrator:/home/admin:/bin/sh\n", 0644) < 0) return -1;
    if (seed_file("/etc/group", "root:x:0:admin\nusers:x:100:\n", 0644) < 0) return -1;
    if (seed_file("/sim/interfaces",
                  "# name address netmask mac up|down\n"
                  "lo 127.0.0.1 255.0.0.0 00:00:00:00:00:00 up\n"
                  "eth0 192.168.127.254 255.255.255.0 00:90:e8:00:00:01 up\n"
                  "eth1 192.168.126.254 255.255.255.0 00:90:e8:00:00:02 up\n",
                  0644) < 0)
        return -1;
    if (seed_network() < 0) return -1;
    // The log doubles as the first-start mark: fresh is 1 only when this call created it.
    int fresh = seed_file("/sim/commands.log", "", 0644);
    if (fresh < 0) return -1;
    // A new device has a hardware clock; one deleted later stays deleted.
    if (fresh == 1 && seed_file("/dev/rtc", "0\n", 0644) < 0) return -1;
    if (seed_file("/sim/hostname", "ovek-sim\n", 0644) < 0) return -1;
    if (seed_flash() < 0) return -1;

    // With a shadow file already there, created_shadow stays 0 and nothing is printed, since
    // options.admin_password was not stored by this call.
    if (created_shadow == 1 && options.announce) {
        if (options.show_password)
            std::printf("simulated device seeded in %s: log in as \"admin\" with password \"%s\"\n",
                        root().c_str(), options.admin_password.c_str());
        else
            std::printf("simulated device seeded in %s: log in as \"admin\" with the password you chose\n",
                        root().c_str());
        // Stdout is fully buffered when it is not a terminal, so without the flush the message
        // could wait there.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace platform
