// Progress of a file transfer on the terminal, and the summary after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovekctl {

// Draws "NAME [####....]  45%  12.1/26.8 MB  85.3 MB/s  0:02 left" on stderr,
// at most ten times a second, and only when stderr is a terminal.
class ProgressBar {
public:
    explicit ProgressBar(std::string name);
    ~ProgressBar() { clear(); }
    void update(uint64_t done, uint64_t size);
    // Removes the bar from the terminal line.
    void clear();

private:
    void draw(uint64_t done, uint64_t size, bool final);

    std::string name_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_draw_;
};

// "BYTES bytes in S.SS s (R.R MB/s)", MB being 10^6 bytes.
std::string transfer_summary(uint64_t bytes, double seconds);

}  // namespace ovekctl
