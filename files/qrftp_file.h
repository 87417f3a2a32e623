// The local side of a transfer: opening a device file to send, and receiving
// into a temporary file beside the target that replaces it only when complete,
// so a failed or aborted transfer leaves an earlier file of that name intact.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {
class FileWriter;
}

namespace files {

// Reasons reported when no session can be made.
extern const char* const REASON_OPEN;      // "fail to open file"
extern const char* const REASON_EMPTY;     // "empty file"
extern const char* const REASON_MEMORY;    // "out of memory"
extern const char* const REASON_TOO_LARGE; // a length the 32-bit size field cannot carry

// Opens the regular file at a device path for reading and gives its length.
// Returns null, or the reason.
const char* open_for_send(const char* device_path, FILE** file, uint32_t* size);

// Where a receive goes: the writer of the temporary file in the folder
// resolved for the target (allocated by open_for_receive; release_receive
// frees it).
struct ReceiveFile {
    platform::FileWriter* writer;
    uint64_t written;         // bytes handed to the file
    uint64_t writeback_from;  // where the write-back not yet started begins
};

// Creates the temporary file for a receive into device_path. The target may
// be absent or a regular file (a symbolic link is followed, within the device
// root); it keeps its mode, and a new file gets 0666 less the umask. The
// folder is resolved once; the commit renames within that same folder.
// Returns null, or the reason.
const char* open_for_receive(const char* device_path, ReceiveFile* r);

// Appends a chunk; every few MiB the kernel is asked to start writing them
// back, so that the sync at the end finds little left. Returns 0 or -1.
int receive_write(ReceiveFile* r, const void* bytes, size_t count);

// Flushes, syncs and closes the temporary file and renames it over the target.
// Returns 0, or -1 (the temporary file is removed, the target untouched).
int commit_receive(ReceiveFile* r);

// Closes the file if open and, unless it was committed, deletes the temporary
// file; frees the paths.
void release_receive(ReceiveFile* r, bool committed);

// Start-up: removes the temporary files of receives that a crash
// interrupted; the number removed.
int remove_stale_receives();

}  // namespace files
