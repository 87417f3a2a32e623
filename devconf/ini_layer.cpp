#include "devconf/ini_layer.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "platform/text_read.h"

namespace devconf {

namespace {

// The library reads lines of at most 1022 characters; longer ones are dropped.
constexpr size_t MAX_LINE = 1000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A quoted value runs from the quote to the next one or to the end of the
// line (what the library's scanf forms accept); an empty pair is no quoted value.
bool quoted(std::string_view rest, char q, std::string* value) {
    if (rest.size() < 2 || rest[0] != q || rest[1] == q) return false;
    size_t close = rest.find(q, 1);
    *value = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return true;
}

// One line in the store's forms; empty when the line is skipped or ignored.
std::string filter_line(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) return {};
    std::string_view line = strip(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') return {};
    if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string_view::npos) return {};
        std::string name = lower(strip(line.substr(1, close - 1)));
        if (name.empty()) return {};
        return "[" + name + "]";
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return {};
    std::string key = lower(strip(line.substr(0, eq)));
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    std::string value;
    if (!quoted(rest, '"', &value) && !quoted(rest, '\'', &value)) {
        value = std::string(strip(rest.substr(0, rest.find_first_of(";#"))));
        if (value.empty()) return {};  // nothing after '=': no key
        if (value == "\"\"" || value == "''") value.clear();
    }
    // Written back in a form the library takes verbatim: quoted where the
    // value allows, else bare and ended by a comment so that no trailing
    // backslash joins the next line.
    if (value.find('"') == std::string::npos) return key + " = \"" + value + "\"";
    if (value.find('\'') == std::string::npos) return key + " = '" + value + "'";
    return key + " = " + value + " ;";
}

int to_log(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    core::log_message("iniparser: %s", text);
    return n;
}

// The library loads only from a path: the filtered text is handed over in
// an anonymous memory file.
dictionary* load_text(const std::string& text) {
    int fd = memfd_create("ovek-store", MFD_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "w+") : std::tmpfile();
    if (!f) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    dictionary* d = nullptr;
    if (std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0) {
        char name[64];
        std::snprintf(name, sizeof name, "/proc/self/fd/%d", fileno(f));
        d = iniparser_load(name);
    }
    std::fclose(f);
    return d;
}

}  // namespace

std::string store_filter(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line = filter_line(text.substr(pos, end - pos));
        if (!line.empty() && line.size() <= MAX_LINE) {
            out += line;
            out += '\n';
        }
        pos = end + 1;
    }
    return out;
}

dictionary* store_load(const std::string& path) {
    iniparser_set_error_callback(to_log);
    std::string text;
    if (!platform::read_text(path, text)) return nullptr;
    return load_text(store_filter(text));
}

void store_dump_ini(const dictionary* d, FILE* f) {
    if (!d || !f) return;
    int sections = iniparser_getnsec(d);
    for (int i = 0; i < sections; ++i) {
        const char* name = iniparser_getsecname(d, i);
        if (!name) continue;
        std::fprintf(f, "\n[%s]\n", name);
        int n = iniparser_getsecnkeys(d, name);
        if (n <= 0) continue;
        std::vector<const char*> keys(static_cast<size_t>(n));
        if (!iniparser_getseckeys(d, name, keys.data())) continue;
        size_t prefix = std::strlen(name) + 1;
        for (const char* key : keys) {
            const char* value = iniparser_getstring(d, key, nullptr);
            std::fprintf(f, "%-30s = %s\n", key + prefix, value ? value : "");
        }
    }
    std::fprintf(f, "\n");
}

int store_getint(const dictionary* d, const char* key, int notfound) {
    const char* text = d ? iniparser_getstring(d, key, nullptr) : nullptr;
    if (!text) return notfound;
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace devconf
