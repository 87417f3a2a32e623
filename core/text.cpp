/*
 * Cuts argument text into pieces, tidies paths, writes hex and supplies random bytes, mostly by
 * rewriting the caller's own buffer. split_line and next_arg return pointers into the text they
 * were given, so that text must be writable and outlive the arguments. No position is kept here
 * between calls: next_arg's place in the text lives in the caller's cursor.
 */
#include "core/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "platform/platform.h"

namespace core {

namespace {
// A narrower set than is_space: vertical tab and form feed are skipped before an argument but stay
// inside an unquoted one.
bool ends_unquoted(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char* skip_space(char* p) {
    while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
    return p;
}
}  // namespace

int split_line(char** items, int max, char* text) {
    if (!text) return -1;
    int count = 0;
    char* p = skip_space(text);
    while (*p && count < max) {
        if (*p == '"') {
            char* start = p + 1;
            char* close = std::strchr(start, '"');
            if (!close) return -1;
            *close = '\0';
            items[count++] = start;
            if (close[1] == '\0') return count;
            p = close + 2;  // the one character after the closing quote is skipped
        } else {
            char* start = p;
            while (*p && !ends_unquoted(*p)) ++p;
            items[count++] = start;
            if (!*p) return count;
            *p++ = '\0';
        }
        p = skip_space(p);
    }
    return count;
}

char* next_arg(char** cursor) {
    if (!cursor || !*cursor) return nullptr;
    char* p = skip_space(*cursor);
    if (!*p) return nullptr;
    char* arg;
    char* end;
    if (*p == '"') {
        arg = p + 1;
        end = std::strchr(arg, '"');
    } else {
        arg = p;
        end = p;
        while (*end && !ends_unquoted(*end)) ++end;
        // The last argument has no separator to overwrite. An opening quote without a partner also
        // leaves end null and yields the rest of the text, where split_line returns -1.
        if (!*end) end = nullptr;
    }
    if (!end) {
        *cursor = nullptr;
        return arg;
    }
    *end = '\0';
    char* rest = skip_space(end + 1);
    *cursor = *rest ? rest : nullptr;
    return arg;
}

int normalize_dir(char* path) {
    int len = static_cast<int>(std::strlen(path));
    for (int i = 0; i < len; ++i)
        if (path[i] == '\\') path[i] = '/';
    if (len > 0 && path[len - 1] == '/') path[len - 1] = '\0';
    return len;
}

void expand_hex(unsigned char* bytes, int count) {
    static const char digits[] = "0123456789ABCDEF";
    // Back to front, so every byte is read before its slot is overwritten.
    for (int i = count - 1; i >= 0; --i) {
        // For {0x1F, 0xA0}, i = 1 writes 'A' and '0' to slots 2 and 3, then i = 0 writes '1' and
        // 'F' to slots 0 and 1.
        unsigned char b = bytes[i];
        bytes[2 * i] = static_cast<unsigned char>(digits[b >> 4]);
        bytes[2 * i + 1] = static_cast<unsigned char>(digits[b & 0x0F]);
    }
}

void copy_text(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void init_random() {
    std::srand(static_cast<unsigned>(platform::wall_time() + getuid() + getpid()));
}

void get_random_bytes(void* buffer, size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        ssize_t n = getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no CSPRNG means no safe nonces: never fall back to rand()
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

int safe_realloc(void** ref, size_t size) {
    void* p = std::realloc(*ref, size);
    // A null result for size 0 is not a failure: the old block may be gone, so *ref must take the
    // new value.
    if (!p && size) return -1;
    *ref = p;
    return 0;
}

}  // namespace core
