// The five file manager commands, each registered under a local and a remote tag.
#include "files/fmngr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/devfs.h"
#include "platform/platform.h"
#include "protocol/handler.h"

namespace files {

using namespace core;

namespace {

// Paths are device paths of at most this many characters; longer ones are
// refused, never cut (a cut path names another file).
constexpr size_t MAX_PATH_TEXT = 255;

constexpr uint32_t MASK_LOCAL = CONN_USERAPP | CONN_PROXY;  // 0x06
constexpr uint32_t MASK_REMOTE = CONN_LOGGED_IN;            // 0x10

protocol::CommandEntry FmngrCommands[] = {
    {280, fmngr_browse, MASK_LOCAL, 0},  {283, fmngr_mkdir, MASK_LOCAL, 0},   {285, fmngr_rmdir, MASK_LOCAL, 0},
    {287, fmngr_delete, MASK_LOCAL, 0},  {289, fmngr_rename, MASK_LOCAL, 0},  {300, fmngr_browse, MASK_REMOTE, 0},
    {303, fmngr_mkdir, MASK_REMOTE, 0},  {305, fmngr_rmdir, MASK_REMOTE, 0},  {307, fmngr_delete, MASK_REMOTE, 0},
    {309, fmngr_rename, MASK_REMOTE, 0},
};

// The reply number follows the connection's class, not the request's tag.
uint16_t reply_tag(const Connection* c, uint16_t local_tag) {
    return static_cast<uint16_t>((c->conn_class & CONN_USERAPP) ? local_tag : local_tag + 20);
}

bool fits(const char* path) { return std::strlen(path) <= MAX_PATH_TEXT; }

// First argument, normalised in place; null when there is none.
char* path_arg(char* payload) {
    char* cursor = payload;
    char* arg = next_arg(&cursor);
    if (arg) normalize_dir(arg);
    return arg;
}

void list_entries(Connection* c, const char* dir) {
    std::string canonical;
    DIR* d = platform::dev_opendir(dir, &canonical);
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // hides "." and ".." and every hidden file
        std::string entry = std::string(dir) + "/" + e->d_name;
        if (entry.size() > MAX_PATH_TEXT) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
        // A link is shown as what it names inside the root; a dangling or
        // refused one (the simulation's own state) is left out, as that is.
        bool refused_state = platform::simulated() && canonical == "/" && std::strcmp(e->d_name, "sim") == 0;
        if (refused_state || (S_ISLNK(st.st_mode) && platform::dev_stat(entry, &st) < 0)) continue;
        char modified[64];
        struct tm tm_local;
        if (!localtime_r(&st.st_mtime, &tm_local) ||
            std::strftime(modified, sizeof modified, "%m/%d/%Y %I:%M %p", &tm_local) == 0)
            modified[0] = '\0';
        send_cmd(c, reply_tag(c, 281), "%u %u \"%s\" \"%s\"", S_ISDIR(st.st_mode) ? 1u : 0u,
                 static_cast<unsigned>(st.st_size), e->d_name, modified);
    }
    closedir(d);
}

}  // namespace

void fmngr_init() {
    protocol::tcp_handlers_add(22, "File Manager", FmngrCommands, sizeof FmngrCommands / sizeof FmngrCommands[0],
                               nullptr);
}

void fmngr_browse(Connection* c, uint16_t, uint16_t, char* payload) {
    char* dir = path_arg(payload);
    // A directory that cannot be listed ends like an empty one.
    if (dir && fits(dir)) list_entries(c, dir);
    send_cmd(c, reply_tag(c, 282), "%s 0", dir ? dir : "");
}

void fmngr_mkdir(Connection* c, uint16_t, uint16_t, char* payload) {
    char* path = path_arg(payload);
    if (!path) return;
    // 0777 less the process's file-creation mask.
    if (fits(path) && platform::dev_mkdir(path, 0777) == 0)
        send_cmd(c, reply_tag(c, 284), "%s", path);
    else
        send_cmd(c, 100, "fail to create %s", path);
}

void fmngr_rmdir(Connection* c, uint16_t, uint16_t, char* payload) {
    char* path = path_arg(payload);
    if (!path) return;
    if (fits(path) && platform::dev_rmdir(path) == 0)
        send_cmd(c, reply_tag(c, 286), "%s", path);
    else
        send_cmd(c, 100, "fail to delete directory %s", path);
}

void fmngr_delete(Connection* c, uint16_t, uint16_t, char* payload) {
    char* path = path_arg(payload);
    if (!path) return;
    if (fits(path) && platform::dev_unlink(path) == 0)
        send_cmd(c, reply_tag(c, 288), "%s", path);
    else
        send_cmd(c, 100, "fail to delete file %s", path);
}

void fmngr_rename(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[3];
    if (split_line(items, 3, payload) != 2) return;
    normalize_dir(items[0]);
    normalize_dir(items[1]);
    const char* from = items[0];
    const char* to = items[1];
    struct stat st;
    if (fits(to) && platform::dev_stat(to, &st) == 0) {
        send_cmd(c, 100, "file %s is exits, please delete before you rename.", to);
        return;
    }
    errno = 0;
    if (fits(from) && fits(to) && platform::dev_rename(from, to) == 0)
        send_cmd(c, reply_tag(c, 290), "%s %s", from, to);
    else if (errno == EEXIST)  // the name appeared after the check, or is a dangling link
        send_cmd(c, 100, "file %s is exits, please delete before you rename.", to);
    else
        send_cmd(c, 100, "fail to rename %s to %s", from, to);
}

}  // namespace files
