// Request bodies read as they arrive, never whole into memory beyond a
// bound: a small JSON body into a string of at most a given size, a file
// into an unlinked temporary file. Handlers call these only after the
// session, the CSRF token and the device login have been checked, so that
// nothing of a refused request is read.
#pragma once

#include <cstdint>
#include <string>

#include "manager/result.h"

namespace httplib {
class ContentReader;
struct Request;
}  // namespace httplib

namespace web {

// The request's Content-Length, or -1 when it has none (a chunked body) or
// an unreadable one.
int64_t content_length(const httplib::Request& req);

// Reads the body into *out. 0 when it is whole, else the HTTP status to
// answer (413 past max, 400 when it could not be read) with *why.
int read_small_body(const httplib::Request& req, const httplib::ContentReader& reader, size_t max, std::string* out,
                    std::string* why);

// A body kept in a temporary file that has no name (removed at once), so
// nothing is left behind, whatever ends the program.
class SpooledBody {
public:
    SpooledBody() = default;
    ~SpooledBody();
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    // Makes the file in dir ("" : $TMPDIR, else /tmp). False with *why.
    bool open(const std::string& dir, std::string* why);
    // Reads the body into the file, at most limit bytes; what names the body
    // in messages ("the file", "the image"). 0, or the HTTP status with *why.
    int receive(const httplib::Request& req, const httplib::ContentReader& reader, uint64_t limit,
                const std::string& what, std::string* why);
    uint64_t size() const { return size_; }
    // The file (unnamed; /proc/self/fd/FD names it), for what reads it whole.
    int fd() const { return fd_; }
    // The next bytes from the start, for an upload's byte source.
    manager::Result<size_t> read(char* buf, size_t max);

private:
    int fd_ = -1;
    uint64_t size_ = 0, pos_ = 0;
};

// "1.5 MiB": a size as the pages print it.
std::string size_text(uint64_t bytes);

}  // namespace web
