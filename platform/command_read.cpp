#include "platform/command_read.h"

#include <cstdio>

namespace platform {

int command_lines(const std::string& command, int max_lines, std::vector<std::string>& out) {
    out.clear();
    FILE* p = popen(command.c_str(), "re");
    if (!p) return -1;
    std::string line;
    int c;
    while (static_cast<int>(out.size()) < max_lines && (c = std::fgetc(p)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        }
    }
    if (!line.empty() && static_cast<int>(out.size()) < max_lines) out.push_back(line);
    // Reading on to the end lets the command finish instead of dying on a closed pipe.
    while (std::fgetc(p) != EOF) {
    }
    pclose(p);
    return static_cast<int>(out.size());
}

}  // namespace platform
