// Running a shell command and collecting its output lines, for the process
// list and for any module page that shows a command's output.
#pragma once

#include <string>
#include <vector>

namespace programs {

// Longest piece of an output line: a longer line arrives as several pieces.
constexpr int PEXECUTE_LINE_MAX = 1023;

// Runs command through the shell with the stream mode mode ("r") and puts at
// most max of its output lines in lines (each with its line feed when it has
// one). The limit is tested before a line is read, so no line beyond max is
// consumed. Returns the number of lines; 0 when the command cannot be started.
int pexecute(const char* mode, const char* command, std::vector<std::string>& lines, int max);

}  // namespace programs
