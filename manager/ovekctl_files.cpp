// ovekctl's file commands: the file manager (ls, mkdir, rmdir, rm, mv) and
// the transfers (get, put). Arguments are checked before connecting.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "manager/files.h"
#include "manager/ovekctl.h"
#include "manager/ovekctl_progress.h"
#include "manager/transfer.h"

namespace ovekctl {

using namespace manager;

namespace {

// Returns 0 when path_argument accepts the path; otherwise it prints the error and hands back
// report's result, which callers return as their own. Label goes into the message, so a command
// with two paths can tell which one was bad.
int check_path(const char* label, const std::string& path) {
    if (Result<std::string> a = path_argument(label, path); !a) return report(a.error());
    return 0;
}

void print_entry(const DirEntry& e) {
    std::printf("%c %10u %s %s\n", e.directory ? 'd' : '-', e.size, printable(e.modified).c_str(),
                printable(e.name).c_str());
}

// "/tmp/a.txt" gives "a.txt" and "a.txt" stays as it is. A path that ends in a slash gives "", so
// cmd_put calls this only after it knows that the path is a regular file.
std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The callback keeps a reference to bar, so the bar must outlive the returned options and the
// transfer that uses them.
TransferOptions transfer_options(const Context& ctx, ProgressBar& bar) {
    TransferOptions o;
    // A transfer may stay quiet for at least 30 seconds: a reply timeout of 5000 ms is raised to
    // 30000, while one of 60000 ms is kept.
    o.inactivity = std::max(ctx.options.reply_timeout, Millis(30000));
    o.progress = [&bar](uint64_t done, uint64_t size) { bar.update(done, size); };
    return o;
}

// What is wrong with dir as a folder to work in: "" when it is one (or the
// listing does not tell).
std::string folder_problem(Session& s, const std::string& dir) {
    if (dir == "/" || dir.empty()) return "";
    Result<std::optional<DirEntry>> up = stat_path(s, dir);
    // A failed lookup proves nothing about the folder, so it counts as no known problem instead of
    // adding a guessed reason.
    if (!up) return "";
    if (!*up) return "no such folder " + dir;
    if (!(*up)->directory) return dir + " is not a folder";
    return "";
}

// The agent's failure texts carry no reason; the listings around path often
// tell it. Appended to the agent's text as ": REASON" when found.
std::string reason_for(Session& s, const std::string& op, const std::string& path) {
    // Everything below works on the normalized path, so that the parent split off here and the
    // entry looked up belong to the same spelling. An empty result leaves no entry to look up and
    // gives no reason.
    std::string p = normalize_path(path);
    if (p.empty()) return "";
    std::string parent = split_path(p).first;
    Result<std::optional<DirEntry>> self = stat_path(s, p);
    if (!self) return "";
    // For mkdir the test is the reverse of the other commands: an existing entry is the reason for
    // the refusal, and its absence is normal. Then the parent is checked, and only when that is
    // fine too is permission suggested.
    if (op == "mkdir") {
        if (*self) return (*self)->directory ? "a folder of that name exists" : "a file of that name exists";
        std::string r = folder_problem(s, parent);
        return r.empty() ? "the device refused it (permission?)" : r;
    }
    // A broken parent explains more than a missing entry, so it is tried first: rm /a/b/c.txt with
    // no /a/b on the device blames /a/b, not the file.
    if (!*self) {
        std::string r = folder_problem(s, parent);
        if (!r.empty()) return r;
        return op == "rm" || op == "get" ? "no such file" : op == "rmdir" ? "no such folder" : "no such file or folder";
    }
    if (op == "rm") return (*self)->directory ? "it is a folder (use rmdir)" : "the device refused it (permission?)";
    if (op == "get") return (*self)->directory ? "it is a folder" : "";
    if (op == "rmdir") {
        if (!(*self)->directory) return "it is not a folder (use rm)";
        // An empty listing does not prove an empty folder, and the listing itself may fail, so
        // both cases share the vaguer text below.
        Result<Listing> l = list_dir(s, p);
        if (l && !l->entries.empty()) return "not empty";
        return "not empty (names starting with a dot are not listed) or not permitted";
    }
    // Reached by mv when the source exists. The empty answer tells cmd_mv to look at the target's
    // folder instead.
    return "";
}

// A refusal of the agent with the reason the listings give.
int report_refusal(Session& s, const Failure& f, const std::string& op, const std::string& path) {
    // Only a refusal is worth explaining. Other failures, such as a timeout or a closed
    // connection, are reported as they stand, with no further requests on the session.
    if (f.code != Errc::refused) return report(f);
    std::string why = reason_for(s, op, path);
    return report(why.empty() ? f.text : f.text + ": " + why);
}

// An interrupted get must not leave its temporary file behind.
void remove_temp_and_die(int sig) {
    const char* temp = fetch_temp_path();
    // An empty name means there is no temporary file to remove.
    if (temp[0]) unlink(temp);
    // Restoring the default action before raising the signal again ends the process by that
    // signal, so the calling shell sees an interruption and not an ordinary exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

int cmd_ls(Context& ctx, std::span<char* const> args) {
    std::string dir = args.empty() ? "/" : args[0];
    if (int rc = check_path("the directory", dir)) return rc;
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    Result<Listing> l = list_dir(*s, dir);
    if (!l) return report(l.error());
    std::vector<DirEntry> shown = l->entries;
    if (l->entries.empty() && !l->path.empty()) {
        // The agent answers a missing directory like an empty one; its
        // parent's listing tells them apart.
        Result<std::optional<DirEntry>> e = stat_path(*s, dir);
        if (!e) return report(e.error());
        std::string name = split_path(l->path).second;
        if (!*e && !name.empty() && name[0] != '.') return report(l->path + ": not found on the device");
        if (*e && !(*e)->directory) shown.push_back(**e);
    }
    // The agent lists in the file system's order.
    std::sort(shown.begin(), shown.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    if (ctx.json) {
        std::vector<std::string> items;
        for (const DirEntry& e : shown) {
            std::optional<std::string> when = iso_modified(e.modified);
            items.push_back(json_object({{"name", json_string(e.name)},
                                         {"directory", e.directory ? "true" : "false"},
                                         {"size", std::to_string(e.size)},
                                         {"modified", when ? json_string(*when) : "null"}}));
        }
        return print_json(
            json_object({{"path", json_string(l->path.empty() ? "/" : l->path)}, {"entries", json_array(items)}}));
    }
    for (const DirEntry& e : shown) print_entry(e);
    return 0;
}

int cmd_mkdir(Context& ctx, std::span<char* const> args) {
    // args[0] is read without a test here and in the commands below, so the dispatcher must have
    // enforced the argument count before calling.
    if (int rc = check_path("the directory", args[0])) return rc;
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = make_dir(*s, args[0]); !st) return report_refusal(*s, st.error(), "mkdir", args[0]);
    return 0;
}

int cmd_rmdir(Context& ctx, std::span<char* const> args) {
    if (int rc = check_path("the directory", args[0])) return rc;
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = remove_dir(*s, args[0]); !st) return report_refusal(*s, st.error(), "rmdir", args[0]);
    return 0;
}

int cmd_rm(Context& ctx, std::span<char* const> args) {
    if (int rc = check_path("the file", args[0])) return rc;
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = remove_file(*s, args[0]); !st) return report_refusal(*s, st.error(), "rm", args[0]);
    return 0;
}

int cmd_mv(Context& ctx, std::span<char* const> args) {
    if (int rc = check_path("the old path", args[0])) return rc;
    if (int rc = check_path("the new path", args[1])) return rc;
    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    if (Status st = rename_path(*s, args[0], args[1]); !st) {
        // A missing source is the likelier cause; else the target's folder.
        std::string why;
        // The source is examined first; only when nothing is wrong with it is the folder of the
        // new path looked at. For /a/x to /b/y that means /a/x, then /b.
        if (st.error().code == Errc::refused) {
            why = reason_for(*s, "mv", args[0]);
            if (why.empty()) why = folder_problem(*s, split_path(normalize_path(args[1])).first);
        }
        return report(why.empty() ? st.error().text : st.error().text + ": " + why);
    }
    return 0;
}

int cmd_get(Context& ctx, std::span<char* const> args) {
    std::string remote = args[0];
    if (int rc = check_path("the remote path", remote)) return rc;
    // The last part of the remote path serves twice: as the default local name and as the name
    // inside a local directory.
    std::string name = split_path(normalize_path(remote)).second;
    if (name.empty()) return report(remote + " names no file");
    std::string local = args.size() > 1 ? args[1] : name;
    if (local.empty()) return report("the local path is empty");
    struct stat st;
    // An existing directory receives the file under its remote name: "/tmp" and "/tmp/" both turn
    // "a.txt" into "/tmp/a.txt". A trailing slash without such a directory is an error, since the
    // path left over would name no file.
    if (stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        local = (local.back() == '/' ? local : local + "/") + name;
    else if (local.back() == '/')
        return report("no directory " + local + " on this machine");

    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    // Installed just before the transfer, so an interruption during login or the checks above
    // keeps the default action.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temp_and_die);
    ProgressBar bar(name);
    Result<TransferStats> r = fetch_file(*s, remote, local, transfer_options(ctx, bar));
    // The bar is cleared before either outcome is printed, so that messages do not land on its
    // line.
    bar.clear();
    if (!r) return report_refusal(*s, r.error(), "get", remote);
    std::printf("%s -> %s: %s\n", normalize_path(remote).c_str(), local.c_str(),
                transfer_summary(r->bytes, r->seconds).c_str());
    return 0;
}

int cmd_put(Context& ctx, std::span<char* const> args) {
    std::string local = args[0];
    std::string remote = args[1];
    if (local.empty()) return report("the local path is empty");
    struct stat st;
    if (stat(local.c_str(), &st) != 0) return report("cannot read " + local + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return report(local + " is not a regular file");
    // Tested before the upper limit and before connecting, so a file that can never be sent costs
    // no login.
    if (st.st_size == 0)
        return report(local + " is empty: the agent stores a file only when data complete it, so an empty file "
                              "cannot be sent");
    // The limit is the largest 32-bit value: 4294967295 bytes pass, 4294967296 do not.
    if (static_cast<uint64_t>(st.st_size) > 0xffffffffu)
        return report(local + " is larger than the 4294967295 bytes a transfer can carry");
    if (access(local.c_str(), R_OK) != 0) return report("cannot read " + local + ": " + std::strerror(errno));
    std::string name = base_name(local);
    // A trailing slash or backslash, or an empty remote path, asks for a folder outright, so the
    // local name is appended without asking the device.
    bool into_dir = remote.empty() || remote.back() == '/' || remote.back() == '\\';
    if (into_dir) remote = normalize_path(remote) + "/" + name;
    // Checked after the name is appended, because the complete path is what gets sent.
    if (int rc = check_path("the remote path", remote)) return rc;

    Result<Session> s = open_logged_in(ctx);
    if (!s) return report(s.error());
    // Without a trailing separator only the device can tell whether the path is a folder. If it
    // is, the file goes inside it under its local name; if nothing is there, the path is the new
    // file's name.
    if (!into_dir) {
        Result<std::optional<DirEntry>> e = stat_path(*s, remote);
        if (!e) return report(e.error());
        if (*e && (*e)->directory) {
            remote = normalize_path(remote) + "/" + name;
            // The appended name made a new path, which has to pass the check again.
            if (int rc = check_path("the remote path", remote)) return rc;
        }
    }
    ProgressBar bar(name);
    Result<TransferStats> r = upload_file(*s, local, remote, transfer_options(ctx, bar));
    bar.clear();
    if (!r) {
        std::string why;
        // The source is local and already checked, so only the remote folder can explain a
        // refusal; reason_for, which examines the path itself, is not used.
        if (r.error().code == Errc::refused) why = folder_problem(*s, split_path(normalize_path(remote)).first);
        return report(why.empty() ? r.error().text : r.error().text + ": " + why);
    }
    std::printf("%s -> %s: %s\n", local.c_str(), normalize_path(remote).c_str(),
                transfer_summary(r->bytes, r->seconds).c_str());
    return 0;
}

}  // namespace ovekctl
