#include "platform/text_read.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool read_text(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

Lines Lines::of_file(const std::string& path) {
    std::string text;
    bool ok = read_text(path, text);
    Lines lines(ok ? std::move(text) : std::string());
    lines.ok_ = ok;
    return lines;
}

bool Lines::next(std::string& line, char delim) {
    if (at_ >= text_.size()) return false;
    size_t end = text_.find(delim, at_);
    if (end == std::string::npos) end = text_.size();
    line.assign(text_, at_, end - at_);
    at_ = end + 1;
    return true;
}

void Words::skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
}

Words& Words::operator>>(std::string& word) {
    if (!ok_) return *this;
    skip_space();
    size_t start = at_;
    while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ == start) {
        ok_ = false;
        return *this;
    }
    word.assign(text_, start, at_ - start);
    return *this;
}

// One number at the cursor through strtoll or strtoul: both skip the same
// blanks, take the same sign and stop where the digits end.
template <typename T, typename Parse>
bool Words::parse_number(T& v, int base, Parse parse) {
    v = 0;
    skip_space();
    if (at_ >= text_.size() || text_[at_] == '\0') return false;
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    errno = 0;
    T n = parse(start, &end, base);
    if (end == start || errno == ERANGE) return false;
    at_ += static_cast<size_t>(end - start);
    v = n;
    return true;
}

bool Words::number(long long& v, int base) { return parse_number(v, base, std::strtoll); }

bool Words::unsigned_number(unsigned long& v, int base) { return parse_number(v, base, std::strtoul); }

Words& Words::operator>>(long long& v) {
    if (ok_) ok_ = number(v, 10);
    return *this;
}

Words& Words::operator>>(long& v) {
    long long n = 0;
    if (ok_) ok_ = number(n, 10) && n >= LONG_MIN && n <= LONG_MAX;
    v = ok_ ? static_cast<long>(n) : 0;
    return *this;
}

Words& Words::operator>>(int& v) {
    long long n = 0;
    if (ok_) ok_ = number(n, 10) && n >= INT_MIN && n <= INT_MAX;
    v = ok_ ? static_cast<int>(n) : 0;
    return *this;
}

Words& Words::operator>>(unsigned long& v) {
    if (ok_) ok_ = unsigned_number(v, 10);
    return *this;
}

Words& Words::hex(unsigned long& v) {
    if (ok_) ok_ = unsigned_number(v, 16);
    return *this;
}

}  // namespace platform
