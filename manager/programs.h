// The agent's "Programs/Processes" and "Controls/Auto Launch" functions: the
// device's process list and kill (tags 401-405), and the programs it starts
// at boot (tags 571-576). The session must be logged in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

struct ProcessRow {
    int line = 0;  // the process's line in the device's ps output (the heading is line 1)
    std::string pid;
    std::string command;  // the command word; a kernel thread's bracketed name
    std::string state;
};

// The agent lists the processes of the first 100 lines of its ps output.
Result<std::vector<ProcessRow>> list_processes(Session& s);
// One 402 payload: LINE PID 1 "COMMAND" "STATE".
std::optional<ProcessRow> parse_process_row(std::string_view payload);

// The agent's limit: the process rows of the first 100 lines of ps.
inline constexpr int kProcessLines = 100;

// 404: the agent confirms (405) whether or not it signalled the process;
// only the process list can tell whether it ended.
Status kill_process(Session& s, long pid);
// 404 checked against the process list: a pid the (complete) list does not
// hold is refused before anything is sent; a listed one must leave the list
// (or become a zombie) within the time, or the kill failed. A pid beyond a
// list cut at its 100 lines is signalled, but fails: nothing can show it ended.
Status kill_and_confirm(Session& s, long pid, Millis wait = Millis(2000));

struct LaunchProgram {
    int number = 0;  // the line's position after the first line, from 1
    std::string path;
    std::string args;  // the rest of the line after the path's blank
};

Result<std::vector<LaunchProgram>> launch_list(Session& s);
// One 572 payload: N "PATH" #ARGS.
std::optional<LaunchProgram> parse_launch_row(std::string_view payload);

// A path the file can hold as its line's first word (no blank, quote or
// control character) and arguments without a line break or NUL.
Status check_launch_program(std::string_view path, std::string_view args);
// The device rewrites its list (575) into nine slots, so a tenth program
// could be appended (576) and started but never kept by any later edit: nine
// is the one limit, for adding and for replacing alike.
inline constexpr size_t kMaxLaunchPrograms = 9;
// Replaces the whole list (at most nine programs; none empties it).
Status launch_set(Session& s, std::span<const LaunchProgram> programs);
// Appends one program to a list of fewer than nine, then reads the list
// back: the new program must be its last line.
Status launch_add(Session& s, std::string_view path, std::string_view args);

}  // namespace manager
