#include "manager/files.h"

#include <cstdio>

#include <cstdlib>

#include "manager/await.h"
#include "manager/wire.h"

namespace manager {

namespace {

constexpr uint16_t TAG_NOTICE = 100;

// Request tags of the remote set; the local set is 20 lower. Success answers
// are request + 1 (the agent answers both sets with the 30x numbers).
constexpr uint16_t TAG_BROWSE = 300, TAG_MKDIR = 303, TAG_RMDIR = 305, TAG_DELETE = 307, TAG_RENAME = 309;
constexpr uint16_t TAG_ROW = 301, TAG_LIST_END = 302;

// Maps only what is sent: browse is 300 on a remote session and 280 on a local one.
uint16_t request_tag(const Session& s, uint16_t remote_tag) {
    return static_cast<uint16_t>(s.is_local() ? remote_tag - 20 : remote_tag);
}

// Sends the request and waits for its success answer (payload ok) or the
// notice that reports its failure (payload failed).
Status simple_command(Session& s, uint16_t remote_tag, const std::string& args, const std::string& ok,
                      const std::vector<std::string>& failed, const std::string& what) {
    if (Status st = s.send(request_tag(s, remote_tag), args); !st) return st;
    // Computed from the remote tag even on a local session: mkdir goes out as 303 or 283, and 304
    // answers both.
    auto success = static_cast<uint16_t>(remote_tag + 1);
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "answer to " + what,
                                                    [&](const Message& m) {
                                                        // The payload has to match as well as the tag, so an
                                                        // answer about another path is put back instead of
                                                        // ending this wait.
                                                        if (m.tag == success && m.payload == ok) return Pick::last;
                                                        if (m.tag == TAG_NOTICE)
                                                            for (const std::string& f : failed)
                                                                if (m.payload == f) return Pick::last;
                                                        return Pick::other;
                                                    });
    if (!r) return r.error();
    // The message that ended the wait is the last one, and its tag alone now tells failure from
    // success.
    const Message& m = r->back();
    if (m.tag == TAG_NOTICE) return fail(Errc::refused, m.payload);
    return Ok{};
}

}  // namespace

// Gives the path as the agent will echo it: "\a\b\" becomes "/a/b". Only one trailing slash goes,
// so "a//" becomes "a/", and "/" alone becomes the empty string.
std::string normalize_path(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

Result<std::string> path_argument(std::string_view label, std::string_view path) {
    // The length is taken after normalizing, so 255 characters plus one trailing slash still pass.
    // The path is quoted as the caller wrote it.
    if (normalize_path(path).size() > kMaxPathText)
        return fail(Errc::invalid_argument, std::string(label) + " is longer than " + std::to_string(kMaxPathText) +
                                                " characters, which the agent refuses");
    return quote_args({{label, path}});
}

std::optional<std::string> iso_modified(std::string_view t) {
    // MM/DD/YYYY HH:MM AM: exactly 19 characters.
    if (t.size() != 19 || t[2] != '/' || t[5] != '/' || t[10] != ' ' || t[13] != ':' || t[16] != ' ' || t[18] != 'M')
        return std::nullopt;
    auto num = [&](size_t at, size_t len, int& out) {
        out = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int month, day, year, hour, minute;
    if (!num(0, 2, month) || !num(3, 2, day) || !num(6, 4, year) || !num(11, 2, hour) || !num(14, 2, minute))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 1 || hour > 12 || minute > 59) return std::nullopt;
    if (t[17] != 'A' && t[17] != 'P') return std::nullopt;
    // 12:xx AM is just after midnight, 12:xx PM just after noon.
    hour = hour % 12 + (t[17] == 'P' ? 12 : 0);
    char buf[64];  // room for any int, so the formatter never cuts
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", year, month, day, hour, minute);
    return std::string(buf);
}

std::optional<DirEntry> parse_dir_entry(std::string_view p) {
    DirEntry e;
    // Reads one decimal number and the blank after it from the front of p. It fails without a
    // digit, without the blank or above max, and p moves on only when it succeeds.
    auto number = [&](uint64_t max, uint64_t& out) {
        size_t i = 0;
        uint64_t v = 0;
        while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
            v = v * 10 + static_cast<uint64_t>(p[i] - '0');
            // Testing after each digit keeps v at or below max before the next multiplication, so
            // a long run of digits cannot wrap the 64-bit value.
            if (v > max) return false;
            ++i;
        }
        if (i == 0 || i >= p.size() || p[i] != ' ') return false;
        out = v;
        p.remove_prefix(i + 1);
        return true;
    };
    uint64_t attr = 0, size = 0;
    if (!number(1, attr) || !number(0xffffffff, size)) return std::nullopt;
    // "NAME" "MODIFIED": the time holds no quote, so the last `" "` separates
    // them even when the name has quotes of its own.
    if (p.size() < 5 || p.front() != '"' || p.back() != '"') return std::nullopt;
    // For "a" "b" with its quotes, sep is 2: the name is the one character from position 1, and
    // the time starts at sep + 3 = 5 and leaves out the closing quote. A sep of 0 would mean that
    // the name's opening quote was taken for its closing one.
    size_t sep = p.rfind("\" \"", p.size() - 2);
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    e.directory = attr == 1;
    e.size = static_cast<uint32_t>(size);
    e.name = std::string(p.substr(1, sep - 1));
    e.modified = std::string(p.substr(sep + 3, p.size() - sep - 4));
    return e;
}

// Collects rows through the pick callback, which fills out.entries while await_messages runs. Rows
// do not name their directory, so each 301 that arrives before the end marker is counted as part
// of this listing.
Result<Listing> list_dir(Session& s, std::string_view dir) {
    Result<std::string> arg = path_argument("the directory", dir);
    if (!arg) return arg.error();
    Listing out;
    out.path = normalize_path(dir);
    // The end marker repeats the normalized path: "/tmp/" is closed by "/tmp 0", and "/" by " 0".
    std::string end = out.path + " 0";
    if (Status st = s.send(request_tag(s, TAG_BROWSE), *arg); !st) return st.error();
    std::optional<Failure> bad;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "listing of " + std::string(dir), [&](const Message& m) {
            if (m.tag == TAG_LIST_END && m.payload == end) return Pick::last;
            if (m.tag != TAG_ROW) return Pick::other;
            if (std::optional<DirEntry> e = parse_dir_entry(m.payload))
                out.entries.push_back(std::move(*e));
            else if (!bad)
                bad = fail(Errc::protocol, "malformed directory entry: " + printable(m.payload));
            // A malformed row is kept too and reading goes on to the end marker; stopping early
            // would leave the remaining rows to the session's next reader. Only the first bad row
            // is reported, after the wait.
            return Pick::keep;
        });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

Status make_dir(Session& s, std::string_view path) {
    Result<std::string> arg = path_argument("the directory", path);
    if (!arg) return arg.error();
    std::string p = normalize_path(path);
    return simple_command(s, TAG_MKDIR, *arg, p, {"fail to create " + p}, "mkdir " + p);
}

Status remove_dir(Session& s, std::string_view path) {
    Result<std::string> arg = path_argument("the directory", path);
    if (!arg) return arg.error();
    std::string p = normalize_path(path);
    return simple_command(s, TAG_RMDIR, *arg, p, {"fail to delete directory " + p}, "rmdir " + p);
}

Status remove_file(Session& s, std::string_view path) {
    Result<std::string> arg = path_argument("the file", path);
    if (!arg) return arg.error();
    std::string p = normalize_path(path);
    return simple_command(s, TAG_DELETE, *arg, p, {"fail to delete file " + p}, "delete " + p);
}

// Success echoes both normalized paths with a blank between them. The two failure texts must match
// the agent's wording exactly, odd grammar included, or a refusal would end as a timeout.
Status rename_path(Session& s, std::string_view from, std::string_view to) {
    Result<std::string> a = path_argument("the old path", from);
    if (!a) return a.error();
    Result<std::string> b = path_argument("the new path", to);
    if (!b) return b.error();
    std::string f = normalize_path(from), t = normalize_path(to);
    return simple_command(s, TAG_RENAME, *a + " " + *b, f + " " + t,
                          {"file " + t + " is exits, please delete before you rename.",
                           "fail to rename " + f + " to " + t},
                          "rename " + f);
}

std::pair<std::string, std::string> split_path(std::string_view normalized) {
    size_t slash = normalized.rfind('/');
    // Without a slash the directory part is empty and the whole text is the name.
    if (slash == std::string_view::npos) return {"", std::string(normalized)};
    std::string dir(normalized.substr(0, slash));
    // The slash was the first character, so the parent is the root, which substr has just cut to
    // nothing.
    if (dir.empty()) dir = std::string("/");
    return {dir, std::string(normalized.substr(slash + 1))};
}

// Lists the parent and looks for an exact, case-sensitive name. A failed listing is an error,
// while a missing name is a success that holds no entry.
Result<std::optional<DirEntry>> stat_path(Session& s, std::string_view path) {
    auto [dir, name] = split_path(normalize_path(path));
    Result<Listing> l = list_dir(s, dir);
    if (!l) return l.error();
    for (DirEntry& e : l->entries)
        if (e.name == name) return std::optional<DirEntry>(std::move(e));
    return std::optional<DirEntry>();
}

}  // namespace manager
