// ovekctl's --json output: just enough JSON to write one document (strings
// escaped as RFC 8259 asks, bytes that are not UTF-8 text as \u00XX).
#include <cstdio>

#include "manager/ovekctl.h"

namespace ovekctl {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Control bytes and bytes above ASCII: the device's names carry no
            // declared encoding, so each byte is its own code point.
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

std::string json_object(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out += ", ";
        out += json_string(name) + ": " + value;
    }
    return out + "}";
}

std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& i : items) {
        if (out.size() > 1) out += ", ";
        out += i;
    }
    return out + "]";
}

int print_json(const std::string& document) {
    std::printf("%s\n", document.c_str());
    return 0;
}

}  // namespace ovekctl
