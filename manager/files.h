// The agent's file manager: list a directory, create and remove directories,
// delete and rename files. A logged-in remote session uses tags 300-309, a
// local party 280-289; the answers are the same.
//
// Paths are device paths. The agent turns backslashes into slashes and drops
// one trailing slash before it uses a path; the texts it answers with hold the
// path in that form (normalize_path gives it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

// The agent refuses longer paths (it never cuts them).
inline constexpr size_t kMaxPathText = 255;

struct DirEntry {
    bool directory = false;  // the status of a link is that of its target
    uint32_t size = 0;
    std::string name;
    std::string modified;  // "MM/DD/YYYY HH:MM AM", the device's local time
};

struct Listing {
    std::string path;  // as the agent answered it (normalised)
    std::vector<DirEntry> entries;  // in the device's order; names starting with a dot are never listed
};

// A listing's modification time "MM/DD/YYYY HH:MM AM" as ISO 8601,
// "YYYY-MM-DDTHH:MM" (local time, no zone); none when the text is not one.
std::optional<std::string> iso_modified(std::string_view modified);

std::string normalize_path(std::string_view path);

// A path as one quoted argument: no double quote or NUL, at most
// kMaxPathText characters once normalised. label names it in the message.
Result<std::string> path_argument(std::string_view label, std::string_view path);

// One row "ATTR SIZE "NAME" "MODIFIED"" (tag 301).
std::optional<DirEntry> parse_dir_entry(std::string_view payload);

// The agent answers a directory it cannot open like an empty one.
Result<Listing> list_dir(Session& s, std::string_view dir);
// Failures carry the agent's text with Errc::refused.
Status make_dir(Session& s, std::string_view path);
Status remove_dir(Session& s, std::string_view path);
Status remove_file(Session& s, std::string_view path);
// Refused, changing nothing, when to exists.
Status rename_path(Session& s, std::string_view from, std::string_view to);

// The entry of path in the listing of its directory; none when the agent
// does not list it (absent, dangling link, or a name starting with a dot).
Result<std::optional<DirEntry>> stat_path(Session& s, std::string_view path);

// Directory part and last name of a normalised path: "/a/b" gives "/a" and
// "b"; "/b" gives "/" and "b".
std::pair<std::string, std::string> split_path(std::string_view normalized);

}  // namespace manager
