// Whole-file replacement that a crash cannot cut: the new content goes to a
// temporary file beside the target, is synced, then renamed over it, so the
// target always holds either its old or its new content.
#pragma once

#include <string>
#include <string_view>

namespace devconf {

// path is a real path (already under the device root). mode < 0 keeps the
// old file's mode, or gives a new file the mode a new file gets (0666 less
// the umask). The owner of an existing file is kept where the process may.
// Returns 0, or -1 with the target unchanged.
int file_replace(const std::string& path, std::string_view content, int mode = -1);

// Writes content to path (created or cut), checking every step: a short
// write, ENOSPC or EIO gives -1 with errno, and the file must not be used.
int file_write_checked(const std::string& path, std::string_view content);

// The temporary file used for path: ".NAME.new" in the same folder.
std::string replace_temp_path(const std::string& path);

// Test seam: called after the temporary file is "written", "synced", and
// after it is "renamed" over the target. Null removes it.
using ReplaceHook = void (*)(const char* stage);
void set_replace_hook(ReplaceHook hook);

// Test seam, the fault point of the write path: with an errno value other
// than 0, every write of the two functions above stops half way and fails
// with it, as on a full disk.
void set_write_fault(int error);

}  // namespace devconf
