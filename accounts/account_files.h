// The device's account files, read and written by the agent itself under the
// device root: never through the host's name service. /etc/passwd has its own
// reader; /etc/shadow is read and written in the standard format; every
// rewrite replaces the file atomically through a temporary file beside it.
#pragma once

#include <cstdio>
#include <functional>
#include <pwd.h>
#include <shadow.h>
#include <string_view>
#include <sys/types.h>

namespace accounts {

// The first usable /etc/passwd line named exactly name, or null (errno EINVAL
// when name is null or empty). The record lives in one static area that the
// next lookup overwrites.
struct passwd* tlg_getpwnam(const char* name);

// The next usable line of an open passwd file, or null at its end. Lines are
// read in 256-byte chunks: a line whose newline does not fall within them is
// skipped whole, and a final line without newline is ignored.
struct passwd* tlg_getpwent(int fd);

// The first /etc/shadow entry named exactly name, or null when there is none or
// the file cannot be read. Static area, as above (a separate one).
struct spwd* tlg_getspnam(const char* name);

// Stands in for a missing shadow entry: name and hash are the account's own
// name and password field (pointers into pw); every number is unset.
struct spwd pwd_to_spwd(const struct passwd* pw);

// Parses one shadow line (without its newline) in place: true when it is an
// entry. buffer must outlive the record and hold strlen(line) + 1 bytes.
bool parse_shadow_line(const char* line, struct spwd* out, char* buffer, size_t size);

// Rewrites a device account file (device paths, e.g. "/etc/shadow" and
// "/etc/.shadow.tmp"). Each line of the original, newline included when it
// has one, is handed to edit, which writes to out what becomes of it; then
// end, when given, may append. Either returning <0 aborts.
//
// The temporary file is created fresh with mode 0600, given the original's
// owner and mode (less drop_mode), written, flushed and synced, then renamed
// over the original. On any failure the original stays as it was and the
// temporary file is removed. Returns 0, or -1.
using LineEdit = std::function<int(std::string_view line, FILE* out)>;
using EndEdit = std::function<int(FILE* out)>;
int rewrite_account_file(const char* device_path, const char* tmp_device_path, mode_t drop_mode,
                         const LineEdit& edit, const EndEdit& end = {});

// Testing seam: when set, called before each line of a rewrite is written
// (lines counted from 0); a nonzero result fails that write as a full disk would.
extern int (*rewrite_fault_hook)(int line);

}  // namespace accounts
