#include "bench/proc_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace bench {

long status_kib(pid_t pid, const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    size_t n = std::strlen(key);
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0) {
            kib = std::strtol(line + n, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long open_fd_count(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* d = opendir(path);
    if (!d) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

double cpu_seconds(pid_t pid, bool with_children) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses; fields resume after the last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    p += 1;
    // Fields after the name start at the third (state); utime and stime are the
    // 14th and 15th, the children's cutime and cstime the 16th and 17th.
    const int last = with_children ? 17 : 15;
    unsigned long long ticks = 0;
    for (int field = 3; field <= last; ++field) {
        while (*p == ' ') ++p;
        char* end = p;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (field >= 14) ticks += v;
        while (*end && *end != ' ') ++end;
        if (!*end && field < last) return -1;
        p = end;
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return -1;
    return static_cast<double>(ticks) / static_cast<double>(hz);
}

double cpu_seconds_fine(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    unsigned long long ns = 0;
    bool ok = f && std::fscanf(f, "%llu", &ns) == 1;
    if (f) std::fclose(f);
    return ok ? static_cast<double>(ns) / 1e9 : cpu_seconds(pid);
}

}  // namespace bench
