#include "manager/accounts.h"

#include <algorithm>
#include <optional>

#include "manager/await.h"
#include "manager/transfer.h"
#include "manager/wire.h"

namespace manager {

namespace {

constexpr uint16_t TAG_NOTICE = 100, TAG_USER_ADD = 240, TAG_USER_DEL = 241, TAG_USERS = 242, TAG_USER_ROW = 243,
                   TAG_USERS_END = 244, TAG_GROUP_ADD = 246, TAG_GROUP_DEL = 247, TAG_GROUPS = 248,
                   TAG_GROUP_ROW = 249, TAG_GROUPS_END = 250;

// The cast matters where char is signed: byte 0xC3 of a UTF-8 letter would be -61 there, below
// 0x20, and be taken for a control character.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Sends a change, then the list request that follows it; the change's own
// reply (done_tag) and notices come first, then the list.
struct Fenced {
    // The text of the first notice only; empty when the device sent none before the list ended.
    std::optional<std::string> notice;
    // Group names or user names, depending on the row tag the caller asked for.
    std::vector<std::string> listed;
};

// Both requests go out before any answer is read. If the second send fails, the change may already
// have reached the device, so an error from here does not prove that nothing happened. A malformed
// row is remembered rather than returned at once, so the wait still runs to the end tag and takes
// the remaining rows with it.
Result<Fenced> fenced_change(Session& s, uint16_t tag, const std::string& payload, uint16_t list_tag,
                             const std::string& list_payload, uint16_t row_tag, uint16_t end_tag,
                             const std::string& what) {
    if (Status st = s.send(tag, payload); !st) return st.error();
    if (Status st = s.send(list_tag, list_payload); !st) return st.error();
    Fenced f;
    std::optional<Failure> bad;
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, what, [&](const Message& m) {
        if (m.tag == end_tag) return Pick::last;
        // The reply to a change carries the same tag as the change. It is consumed here but
        // decides nothing.
        if (m.tag == tag) return Pick::keep;
        if (m.tag == TAG_NOTICE) {
            if (!f.notice) f.notice = m.payload;
            return Pick::keep;
        }
        if (m.tag != row_tag) return Pick::other;
        if (row_tag == TAG_GROUP_ROW) {
            f.listed.push_back(m.payload);
        } else {
            // A user row must split into exactly two arguments, and the second is the name: a row
            // with the arguments staff and bob lists bob. Group rows are taken whole, without
            // splitting.
            std::optional<std::vector<std::string>> a = split_args(m.payload, 3);
            if (a && a->size() == 2)
                f.listed.push_back((*a)[1]);
            else if (!bad)
                bad = fail(Errc::protocol, "malformed user row: " + printable(m.payload));
        }
        return Pick::keep;
    });
    if (!r) return r.error();
    if (bad) return *bad;
    return f;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The entry names (first fields) of one of the device's account files, read
// whole: the list commands leave out groups of ids 1-100 and users of ids
// 1-99, so only the file tells whether a name exists at all.
Result<std::vector<std::string>> entry_names(Session& s, std::string_view path) {
    std::string text;
    Result<TransferStats> got = fetch(s, path, [&](std::string_view data) -> Status {
        if (text.size() + data.size() > (4u << 20)) return fail(Errc::protocol, std::string(path) + " is too large");
        text.append(data);
        return Ok{};
    });
    if (!got) return got.error();
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) names.emplace_back(line.substr(0, colon));
        pos = end + 1;
    }
    return names;
}

}  // namespace

namespace {

// What the device refuses in any account or group name: what its account
// files, addgroup, shells or terminals would take for syntax.
std::optional<std::string> name_fault(std::string_view name) {
    if (name.front() == '-' || name.front() == '+' || name.front() == '#')
        return "must not start with '-', '+' or '#'";
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f) return "holds a blank, a control character or a byte outside ASCII";
        if (c == ':' || c == ',' || c == '/') return "holds ':', ',' or '/'";
    }
    return std::nullopt;
}

}  // namespace

Status check_user_name(std::string_view name) {
    if (name.empty()) return fail(Errc::invalid_argument, "no user name given");
    if (name.size() > 16)
        return fail(Errc::invalid_argument, "the user name " + printable(name) + " is longer than 16 characters");
    for (char c : name)
        if (std::string_view("-;,!~@$%^&*()=[]{}\"'<>.:").find(c) != std::string_view::npos || control(c))
            return fail(Errc::invalid_argument, "the user name " + printable(name) +
                                                    " holds a character the device refuses (any of "
                                                    "-;,!~@$%^&*()=[]{}\"'<>.: or a control character)");
    if (std::optional<std::string> why = name_fault(name))
        return fail(Errc::invalid_argument, "the user name " + printable(name) + " " + *why);
    return Ok{};
}

Status check_group_name(std::string_view name) {
    if (name.empty()) return fail(Errc::invalid_argument, "no group name given");
    if (std::optional<std::string> why = name_fault(name))
        return fail(Errc::invalid_argument, "the group name " + printable(name) + " " + *why);
    return Ok{};
}

Result<std::vector<std::string>> group_users(Session& s, std::string_view group) {
    if (group.find('\0') != std::string_view::npos) return fail(Errc::invalid_argument, "the group name holds NUL");
    if (Status st = s.send(TAG_USERS, group); !st) return st.error();
    std::vector<std::string> out;
    std::optional<Failure> bad;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "user list", [&](const Message& m) {
            // The end message must name the group asked for. An end that names another group is
            // handed back to the session and does not cut this list short.
            if (m.tag == TAG_USERS_END && m.payload == group) return Pick::last;
            if (m.tag != TAG_USER_ROW) return Pick::other;
            std::optional<std::vector<std::string>> a = split_args(m.payload, 3);
            if (a && a->size() == 2)
                out.push_back((*a)[1]);
            else if (!bad)
                bad = fail(Errc::protocol, "malformed user row: " + printable(m.payload));
            return Pick::keep;
        });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

Result<std::vector<std::string>> list_groups(Session& s) {
    if (Status st = s.send(TAG_GROUPS, ""); !st) return st.error();
    std::vector<std::string> out;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "group list", [&](const Message& m) {
            if (m.tag == TAG_GROUPS_END) return Pick::last;
            if (m.tag != TAG_GROUP_ROW) return Pick::other;
            out.push_back(m.payload);
            return Pick::keep;
        });
    if (!r) return r.error();
    return out;
}

// The group travels twice: quoted beside the name in the change, then bare as the whole payload of
// the list request. Without a notice, success still needs the exact name among that group's users.
Status add_user(Session& s, std::string_view name, std::string_view group) {
    if (Status st = check_user_name(name); !st) return st;
    Result<std::string> args = quote_args({{"the user name", name}, {"the group name", group}});
    if (!args) return args.error();
    Result<Fenced> f = fenced_change(s, TAG_USER_ADD, *args, TAG_USERS, std::string(group), TAG_USER_ROW,
                                     TAG_USERS_END, "answer to adding user " + std::string(name));
    if (!f) return f.error();
    if (f->notice) return fail(Errc::refused, *f->notice);
    if (!contains(f->listed, name))
        return fail(Errc::refused, "the device does not list " + std::string(name) + " in group " +
                                       std::string(group) + " after adding it");
    return Ok{};
}

// Through a gateway no file transfer runs: the lists stand in for the files.
// They leave out groups of ids 1-100 and the users whose group those are.
Result<std::vector<std::string>> listed_users(Session& s) {
    Result<std::vector<std::string>> groups = list_groups(s);
    if (!groups) return groups.error();
    std::vector<std::string> users;
    for (const std::string& g : *groups) {
        Result<std::vector<std::string>> in = group_users(s, g);
        if (!in) return in.error();
        users.insert(users.end(), in->begin(), in->end());
    }
    return users;
}

Result<bool> user_exists(Session& s, std::string_view name) {
    Result<std::vector<std::string>> names = s.is_via() ? listed_users(s) : entry_names(s, "/etc/passwd");
    if (!names) return names.error();
    return contains(*names, name);
}

Result<bool> group_exists(Session& s, std::string_view name) {
    Result<std::vector<std::string>> names = s.is_via() ? list_groups(s) : entry_names(s, "/etc/group");
    if (!names) return names.error();
    return contains(*names, name);
}

Status delete_user(Session& s, std::string_view name) {
    if (name.empty()) return fail(Errc::invalid_argument, "no user name given");
    Result<std::string> args = quote_args({{"the user name", name}});
    if (!args) return args.error();
    // The agent answers a deletion alike whether or not the account existed.
    Result<bool> before = user_exists(s, name);
    if (!before) return before.error();
    if (!*before) return fail(Errc::refused, "the device has no user " + printable(name) + "; nothing deleted");
    Result<Fenced> f = fenced_change(s, TAG_USER_DEL, *args, TAG_GROUPS, "", TAG_GROUP_ROW, TAG_GROUPS_END,
                                     "answer to deleting user " + std::string(name));
    if (!f) return f.error();
    if (f->notice) return fail(Errc::refused, *f->notice);
    Result<bool> after = user_exists(s, name);
    if (!after) return after.error();
    if (*after) return fail(Errc::refused, "the device still has user " + printable(name) + " after deleting it");
    return Ok{};
}

Status add_group(Session& s, std::string_view name) {
    if (Status st = check_group_name(name); !st) return st;
    Result<Fenced> f = fenced_change(s, TAG_GROUP_ADD, std::string(name), TAG_GROUPS, "", TAG_GROUP_ROW,
                                     TAG_GROUPS_END, "answer to adding group " + std::string(name));
    if (!f) return f.error();
    if (f->notice) return fail(Errc::refused, *f->notice);
    // The name went out unquoted as the whole payload, so it is compared with the whole row,
    // blanks included.
    if (!contains(f->listed, name))
        return fail(Errc::refused, "the device does not list group " + std::string(name) + " after adding it");
    return Ok{};
}

Status delete_group(Session& s, std::string_view name) {
    if (name.empty()) return fail(Errc::invalid_argument, "no group name given");
    if (name.find('\0') != std::string_view::npos) return fail(Errc::invalid_argument, "the group name holds NUL");
    Result<bool> before = group_exists(s, name);
    if (!before) return before.error();
    if (!*before) return fail(Errc::refused, "the device has no group " + printable(name) + "; nothing deleted");
    Result<Fenced> f = fenced_change(s, TAG_GROUP_DEL, std::string(name), TAG_GROUPS, "", TAG_GROUP_ROW,
                                     TAG_GROUPS_END, "answer to deleting group " + std::string(name));
    if (!f) return f.error();
    if (f->notice) return fail(Errc::refused, *f->notice);
    if (contains(f->listed, name))
        return fail(Errc::refused, "the device still lists group " + std::string(name) + " after deleting it");
    // Groups of ids 1-100 are never listed: only the file shows them gone.
    Result<bool> after = group_exists(s, name);
    if (!after) return after.error();
    if (*after) return fail(Errc::refused, "the device still has group " + printable(name) + " after deleting it");
    return Ok{};
}

}  // namespace manager
