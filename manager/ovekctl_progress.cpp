/*
 * Draws a transfer's progress on one terminal line by rewriting it in place, and formats the
 * closing summary. update() limits the rate and hands over to draw(), which works out the figures
 * and sets shown_; clear() erases the line only while shown_ is set. The clock starts in the
 * constructor, so the rate is an average over the bar's whole life.
 */
#include "manager/ovekctl_progress.h"

#include <cstdio>
#include <unistd.h>

namespace ovekctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BarWidth = 24;

std::string clock_text(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounding comes before the split into fields, so 59.7 s gives 1:00 and not 0:60.
    auto s = static_cast<long>(seconds + 0.5);
    char out[32];
    if (s >= 3600)
        std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
    return out;
}

}  // namespace

ProgressBar::ProgressBar(std::string name)
    : name_(std::move(name)), enabled_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_draw_() {
    // Long names would push the figures off an 80-column line.
    if (name_.size() > 24) name_ = "..." + name_.substr(name_.size() - 21);
}

void ProgressBar::update(uint64_t done, uint64_t size) {
    if (!enabled_) return;
    auto now = Clock::now();
    bool final = done >= size;
    // The first draw after construction or clear() and the final one skip the 100 ms limit, so the
    // line ends on the full figure.
    if (!final && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    draw(done, size, final);
}

void ProgressBar::draw(uint64_t done, uint64_t size, bool) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    // An empty file counts as complete, which avoids 0/0.
    double fraction = size ? static_cast<double>(done) / static_cast<double>(size) : 1.0;
    if (fraction > 1) fraction = 1;
    int filled = static_cast<int>(fraction * BarWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(BarWidth - filled), '.');
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;  // bytes per second
    // Taking the smaller of done and size keeps the unsigned subtraction from wrapping when done
    // exceeds size.
    std::string left = rate > 0 ? clock_text(static_cast<double>(size - (done < size ? done : size)) / rate) : "-:--";
    std::fprintf(stderr, "\r\033[K%s [%s] %3d%%  %.1f/%.1f MB  %.1f MB/s  %s left", name_.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<double>(done) / 1e6, static_cast<double>(size) / 1e6,
                 rate / 1e6, left.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void ProgressBar::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

std::string transfer_summary(uint64_t bytes, double seconds) {
    char out[128];
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
    std::snprintf(out, sizeof out, "%llu bytes in %.2f s (%.1f MB/s)", static_cast<unsigned long long>(bytes), seconds,
                  rate);
    return out;
}

}  // namespace ovekctl
