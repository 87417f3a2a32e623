#include "web/request_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <httplib.h>

namespace web {

int64_t content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return -1;
    std::string v = req.get_header_value("Content-Length");
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(v);
}

int read_small_body(const httplib::Request& req, const httplib::ContentReader& reader, size_t max, std::string* out,
                    std::string* why) {
    out->clear();
    int64_t declared = content_length(req);
    if (declared > static_cast<int64_t>(max)) {
        *why = "the request is larger than " + size_text(max);
        return 413;
    }
    bool too_large = false;
    bool ok = reader([&](const char* data, size_t n) {
        if (out->size() + n > max) return !(too_large = true);
        out->append(data, n);
        return true;
    });
    if (too_large) {
        *why = "the request is larger than " + size_text(max);
        return 413;
    }
    if (!ok) {
        *why = "the request's body could not be read";
        return 400;
    }
    return 0;
}

SpooledBody::~SpooledBody() {
    if (fd_ >= 0) ::close(fd_);
}

bool SpooledBody::open(const std::string& dir_in, std::string* why) {
    std::string dir = dir_in;
    if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        dir = t && *t ? t : "/tmp";
    }
    std::string path = dir + "/ovekweb-upload-XXXXXX";
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) {
        *why = "cannot make a temporary file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

int SpooledBody::receive(const httplib::Request& req, const httplib::ContentReader& reader, uint64_t limit,
                         const std::string& what, std::string* why) {
    int64_t declared = content_length(req);
    auto over = [&] { *why = what + " is larger than " + size_text(limit) + ", the most it may be"; };
    if (declared >= 0 && static_cast<uint64_t>(declared) > limit) {
        over();
        return 413;
    }
    int status = 0;
    bool ok = reader([&](const char* data, size_t n) {
        if (size_ + n > limit) {
            over();
            status = 413;
            return false;
        }
        while (n > 0) {
            ssize_t w = ::write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = "no room for " + what + " on ovekweb's host: " + std::strerror(w < 0 ? errno : ENOSPC);
                status = 507;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
            size_ += static_cast<uint64_t>(w);
        }
        return true;
    });
    if (status) return status;
    if (!ok) {
        *why = "the upload of " + what + " broke off";
        return 400;
    }
    return 0;
}

manager::Result<size_t> SpooledBody::read(char* buf, size_t max) {
    ssize_t n;
    do n = ::pread(fd_, buf, max, static_cast<off_t>(pos_));
    while (n < 0 && errno == EINTR);
    if (n < 0) return manager::fail(manager::Errc::io, std::string("cannot read the uploaded data back: ") + std::strerror(errno));
    pos_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

std::string size_text(uint64_t bytes) {
    char buf[48];
    if (bytes >= (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / 1073741824.0);
    else if (bytes >= (1ull << 20)) std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    return buf;
}

}  // namespace web
