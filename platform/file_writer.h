// The one way a file is written whole: the content goes to a temporary file
// created fresh (O_EXCL, O_NOFOLLOW) in the target's own folder with the
// target's mode and owner, every write is checked, the file is synced and
// renamed over the target and the folder is synced. A crash leaves the old or
// the new content; a failure removes the temporary file and leaves the target
// as it was. Each step passes a crash point (crash_point.h): "created",
// "mode set", "written", "synced", "renamed".
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

struct WriteOptions {
    // The mode the file gets; -1: an existing target keeps its own (less
    // drop_mode), a new one gets new_mode.
    int mode = -1;
    // With mode -1, for a target that does not exist; -1: 0666 less the umask.
    int new_mode = -1;
    // Bits taken off a kept mode (a shadow file never becomes world-readable).
    mode_t drop_mode = 0;
    // The temporary file's name in the target's folder; null: ".NAME.new".
    // A fixed name left by a crash is stale and removed first.
    const char* temp_name = nullptr;
    // ".NAME.XXXXXX" (random letters) instead, for writes into the same
    // target that may overlap.
    bool unique_temp = false;
    // The target must not exist: it is never replaced, and the commit fails
    // with EEXIST when a file of that name appeared meanwhile.
    bool create_only = false;
    // Bytes collected before a write(2); 0 writes each call at once.
    size_t buffer = 0;
};

class FileWriter {
public:
    FileWriter() = default;
    ~FileWriter();  // an uncommitted file is abandoned
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Starts the write of path (a real path, already under the device root).
    // 0, or -1 with errno and nothing left behind. The owner of an existing
    // target is kept; where the process may not give it (not root), the
    // write is refused with EPERM rather than change the owner.
    int open(const std::string& path, const WriteOptions& options = {});
    // The same for name in the folder dir_fd (the descriptor is duplicated).
    int open_at(int dir_fd, const std::string& name, const WriteOptions& options = {});

    // Appends; 0, or -1 with errno (a short write, ENOSPC, EIO). After a
    // failure every later call fails too and the commit is refused.
    int write(const void* data, size_t count);
    int write(std::string_view text) { return write(text.data(), text.size()); }
    // Hands the collected bytes to the kernel.
    int flush();

    // A stdio stream whose writes go to this writer (for code that formats
    // with fprintf). It belongs to the writer; flushed and closed by commit.
    FILE* stream();

    // Flushes, syncs, closes and renames over the target, then syncs the
    // folder. 0, or -1 with errno and the temporary file removed; only when
    // the folder's sync fails (after the rename) may the target already hold
    // the new content, not yet durable.
    int commit();
    // Closes and removes the temporary file; the target is untouched.
    void abort();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& temp_name() const { return temp_; }

private:
    int fail_open();
    int flush_buffer();
    int write_through(const char* data, size_t count);
    void close_all();

    int dir_fd_ = -1;
    int fd_ = -1;
    int error_ = 0;
    bool create_only_ = false;
    bool dir_syncable_ = false;
    std::string temp_;
    std::string name_;
    std::unique_ptr<char[]> buf_;
    size_t buf_size_ = 0;
    size_t buf_used_ = 0;
    FILE* stream_ = nullptr;
};

// The whole content in one call: 0, or -1 with errno and the target as it was.
int replace_file(const std::string& path, std::string_view content, const WriteOptions& options = {});

// The temporary file a fixed-name write of path uses by default: ".NAME.new"
// in the same folder.
std::string replace_temp_path(const std::string& path);

// renameat that never replaces: -1 with EEXIST when the new name exists. On
// a filesystem without RENAME_NOREPLACE, a hard link and an unlink do the
// same for files (not for folders).
int rename_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name);

// Fault injection for tests. With an errno value other than 0, every write of
// a FileWriter stops half way and fails with it, as on a full disk.
void set_write_fault(int error);
// As on a filesystem that does not know RENAME_NOREPLACE.
void set_noreplace_unsupported(bool on);

}  // namespace platform
