/*
 * Collects a command's output with fgets, so a line longer than PEXECUTE_LINE_MAX fills several
 * entries, and max limits these pieces rather than whole lines.
 */
#include "programs/pexecute.h"

#include <cstdio>

#include "platform/process.h"

namespace programs {

int pexecute(const char* mode, const char* command, std::vector<std::string>& lines, int max) {
    lines.clear();
    if (!command) return 0;
    FILE* out = platform::command_open(command, mode ? mode : "r");
    if (!out) return 0;
    char buf[PEXECUTE_LINE_MAX + 1];
    while (static_cast<int>(lines.size()) < max && std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
    platform::command_close(out);
    return static_cast<int>(lines.size());
}

}  // namespace programs
