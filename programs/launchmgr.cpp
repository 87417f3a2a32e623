#include "programs/launchmgr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/sock.h"
#include "core/text.h"
#include "core/vars.h"
#include "platform/file_writer.h"
#include "platform/platform.h"
#include "protocol/handler.h"

namespace programs {

AutoSlot autodb[AUTODB_SLOTS];

namespace {

// One connection's edit: its 574 lines since its last 575. Only nine
// programs fit the file; a connection that sends far more has its edit refused.
struct LaunchEdit {
    std::vector<std::string> lines;
    bool overflow = false;
};
int Edit_Slot = -1;

void free_edit(void* state) { delete static_cast<LaunchEdit*>(state); }

LaunchEdit* edit_of(core::Connection* c, bool create) {
    if (Edit_Slot < 0) return nullptr;
    void*& slot = c->module_slots[Edit_Slot];
    if (!slot && create) slot = new (std::nothrow) LaunchEdit;
    return static_cast<LaunchEdit*>(slot);
}

void end_edit(core::Connection* c) {
    if (Edit_Slot < 0) return;
    free_edit(c->module_slots[Edit_Slot]);
    c->module_slots[Edit_Slot] = nullptr;
}

constexpr mode_t LAUNCH_MODE = 0111;
constexpr const char* HEADER = "#!/bin/sh";
const std::string EMPTY_FILE = std::string(HEADER) + "\n";

protocol::CommandEntry Launch_Commands[] = {
    {571, launchmgr_info_get, core::CONN_LOGGED_IN, 0},
    {574, launchmgr_info_update, core::CONN_LOGGED_IN, 0},
    {575, launchmgr_info_update_end, core::CONN_LOGGED_IN, 0},
    {576, launchmgr_add_app, core::CONN_LOGGED_IN, 0},
};

std::string file_path() { return platform::path(AUTO_LAUNCH_PATH); }

// A line break or NUL would let one program's text become a second line of the script.
bool one_line(std::string_view text) { return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

bool read_fd(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The whole file: 0, -1 when it does not exist, -2 when it cannot be read.
int read_launch_file(std::string& out) {
    out.clear();
    const std::string p = file_path();
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && platform::simulated()) {
        // Mode 0111 keeps an agent that is not root out of its own file: the
        // owner's read bit is there only for the open.
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && chmod(p.c_str(), (st.st_mode & 07777) | S_IRUSR) == 0) {
            fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
            int saved = errno;
            chmod(p.c_str(), st.st_mode & 07777);
            errno = saved;
        }
    }
    if (fd < 0) return errno == ENOENT ? -1 : -2;
    bool ok = read_fd(fd, out);
    close(fd);
    return ok ? 0 : -2;
}

int create_auto_config() { return launch_file_replace(EMPTY_FILE); }

// The program line's parts: path and argument text, as 574 and 576 carry
// them after the number: "PATH" #ARGS. rest is what follows the path and its
// blanks (null when nothing does).
struct ProgramLine {
    const char* number = nullptr;
    const char* path = nullptr;
    const char* rest = nullptr;
};
ProgramLine parse_program_line(char* text) {
    ProgramLine l;
    char* cursor = text;
    l.number = core::next_arg(&cursor);
    l.path = core::next_arg(&cursor);
    l.rest = cursor;
    return l;
}

std::string cut(const char* text) {
    std::string s = text ? text : "";
    if (s.size() > AUTODB_TEXT_MAX) s.resize(AUTODB_TEXT_MAX);
    return s;
}

}  // namespace

int launch_file_replace(const std::string& content) {
    return platform::replace_file(file_path(), content, {.mode = LAUNCH_MODE});
}

void autolch_init(int) {
    Edit_Slot = core::connection_slot_add(free_edit);
    protocol::tcp_handlers_add(29, "Controls/Auto Launch", Launch_Commands,
                               static_cast<int>(std::size(Launch_Commands)), nullptr);
    std::string content;
    // Only a missing file is created: one that exists but cannot be read
    // still holds the list.
    if (read_launch_file(content) == -1) create_auto_config();
    chmod(file_path().c_str(), LAUNCH_MODE);
}

void autolch_release() {
    for (AutoSlot& s : autodb) s = AutoSlot{};
}

void launchmgr_info_get(core::Connection* c, uint16_t, uint16_t, char*) {
    std::string content;
    int r = read_launch_file(content);
    if (r == -1) {
        create_auto_config();
    } else if (r == 0) {
        if (content.compare(0, std::strlen(HEADER), HEADER) != 0) {
            create_auto_config();
        } else {
            size_t pos = content.find('\n');
            pos = pos == std::string::npos ? content.size() : pos + 1;
            for (int n = 1; pos < content.size(); ++n) {
                size_t end = content.find('\n', pos);
                if (end == std::string::npos) end = content.size();
                std::string line = content.substr(pos, end - pos);
                pos = end + 1;
                // A line without any word is no program; the others keep their numbers.
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                size_t blank = line.find(' ');
                std::string path = line.substr(0, blank);
                if (blank == std::string::npos || blank + 1 >= line.size())
                    core::send_cmd(c, 572, "%d \"%s\" #", n, path.c_str());
                else
                    core::send_cmd(c, 572, "%d \"%s\" #%s", n, path.c_str(), line.c_str() + blank + 1);
            }
        }
    }
    core::send_cmd(c, 573, "%s", "");
}

size_t pending_lines(core::Connection* c) {
    LaunchEdit* e = edit_of(c, false);
    return e ? e->lines.size() : 0;
}

void launchmgr_info_update(core::Connection* c, uint16_t, uint16_t length, char* payload) {
    LaunchEdit* e = edit_of(c, true);
    if (!e) {
        core::log_message("launch: no room for the auto-launch edit of %s", core::my_ntoa(c->peer_addr));
        return;
    }
    if (e->lines.size() >= static_cast<size_t>(core::Max_Pending_Launch_Rows)) {
        if (!e->overflow)
            core::log_message("launch: more than %d auto-launch lines from %s: the edit is refused",
                              core::Max_Pending_Launch_Rows, core::my_ntoa(c->peer_addr));
        e->overflow = true;
        return;
    }
    // Kept with its length: a NUL inside must be seen at 575, not cut off here.
    e->lines.emplace_back(payload, length);
}

void launchmgr_info_update_end(core::Connection* c, uint16_t tag, uint16_t, char*) {
    for (AutoSlot& s : autodb) s = AutoSlot{};
    LaunchEdit* e = edit_of(c, false);
    bool refused = e && e->overflow;
    static const std::vector<std::string> none;
    for (const std::string& pending : e && !refused ? e->lines : none) {
        std::string text = pending;
        ProgramLine l = parse_program_line(text.data());
        int slot = l.number ? std::atoi(l.number) : 0;
        if (slot < 1 || slot >= AUTODB_SLOTS) continue;
        const char* args = l.rest ? l.rest + 1 : "";
        if (!one_line(std::string_view(pending)) || (l.path && !one_line(l.path)) || !one_line(args)) {
            refused = true;
            break;
        }
        autodb[slot].path = cut(l.path);
        autodb[slot].args = cut(args);
    }
    if (!refused) {
        std::string content = EMPTY_FILE;
        for (int s = 1; s < AUTODB_SLOTS && !autodb[s].path.empty(); ++s)
            content += autodb[s].path + " " + autodb[s].args + "\n";
        launch_file_replace(content);
    }
    core::send_cmd(c, tag, "%s", "");
    end_edit(c);
}

void launchmgr_add_app(core::Connection* c, uint16_t tag, uint16_t length, char* payload) {
    bool whole = std::strlen(payload) == length;
    std::string text(payload);
    ProgramLine l = parse_program_line(text.data());
    const char* rest = l.rest ? l.rest : "";
    if (whole && l.path && *l.path && one_line(l.path) && one_line(rest)) {
        std::string path = l.path;
        core::normalize_dir(path.data());
        path.resize(std::strlen(path.c_str()));
        std::string content;
        int r = read_launch_file(content);
        // A missing file gets its first line, so the next listing keeps the program.
        if (r == -1) content = EMPTY_FILE;
        if (r != -2) {
            if (!content.empty() && content.back() != '\n') content += '\n';
            content += path + " " + (*rest ? rest + 1 : "") + "\n";
        }
        if (r == -2 || launch_file_replace(content) != 0) {
            core::send_cmd(c, 100, "%s not added: %s cannot be %s (%s)", path.c_str(), AUTO_LAUNCH_PATH,
                           r == -2 ? "read" : "written", std::strerror(errno));
            return;
        }
    }
    core::send_cmd(c, tag, "%s", rest);
}

}  // namespace programs
