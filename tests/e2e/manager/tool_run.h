// Runs a command-line tool as a child with a chosen environment and standard
// input, and collects its exit status, stdout and stderr.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e_manager {

struct ToolResult {
    int status = -1;  // exit code, or minus the signal number; -1000 when it had to be killed
    std::string out;
    std::string err;
};

// env: variables to set (a value of nullopt removes the variable); every
// variable whose name starts with OVEK_ is removed first, so the caller
// decides them all; XDG_CONFIG_HOME points nowhere unless env sets it, so
// no user's ovekctl configuration is read. stdin_text is written and the pipe closed.
ToolResult run_tool(const std::string& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env, const std::string& stdin_text,
                    int timeout_ms = 20000);

// Runs the tool on a new pseudo-terminal (its stdin, stdout and stderr):
// waits until the terminal shows prompt, types each line of typed, and
// returns everything the terminal showed in out.
ToolResult run_on_terminal(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const std::string& prompt,
                           const std::string& typed, int timeout_ms = 20000);

}  // namespace e2e_manager
