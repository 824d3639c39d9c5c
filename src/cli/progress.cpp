/*
 * Draws a one-line progress bar on a terminal from a background thread, fed by counters that other
 * threads update. set_found and file_done only change those counters under mutex_; run draws them
 * about every 250 ms, while note clears the bar, writes its text and draws again at once. The
 * functions ending in _locked need the caller to hold mutex_, so a note and a redraw cannot mix.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quellix::scan {

namespace {

void write_text(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // a progress line is not worth an error
        done += static_cast<std::size_t>(n);
    }
}

std::size_t terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string clock_text(double seconds) {
    // Rounds to whole seconds first, so 59.6 gives 1:00 and 3725 gives 1:02:05.
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

// thread_ is declared last in the class, so the mutex, the counters and start_ exist before run
// uses them.
Progress::Progress(int fd) : fd_(fd), thread_([this] { run(); }) {}

Progress::~Progress() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    clear_locked();
}

void Progress::set_found(std::size_t found, bool final) {
    std::lock_guard lock(mutex_);
    found_ = found;
    found_final_ = final;
}

void Progress::file_done() {
    std::lock_guard lock(mutex_);
    ++done_;
}

void Progress::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    clear_locked();
    write_text(fd_, text + "\n");
    draw_locked();
}

std::string Progress::render(std::size_t done, std::size_t total, bool total_final, double seconds,
                             std::size_t width) {
    // The scan can get ahead of the counting walk; raising the total also keeps the unsigned total
    // - done from wrapping.
    total = std::max(total, done);
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    char figures[160];
    std::snprintf(figures, sizeof figures, " %zu/%s%zu  %.1f files/s", done, total_final ? "" : ">=", total,
                  rate);
    std::string tail = figures;
    if (total_final && rate > 0) tail += "  " + clock_text(static_cast<double>(total - done) / rate) + " left";

    std::string line;
    const std::size_t room = width > tail.size() + 3 ? width - tail.size() - 3 : 0;
    const std::size_t bar = std::min<std::size_t>(room, 40);
    if (bar >= 10) {
        // With 40 columns and 120 of 500 done, 9 are '=', then '>' and 30 spaces.
        const std::size_t filled = total > 0 ? bar * done / total : 0;
        line = "[" + std::string(filled, '=');
        if (filled < bar) line += '>' + std::string(bar - filled - 1, ' ');
        line += "]";
    }
    line += tail;
    if (line.size() > width) line.resize(width);
    return line;
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        draw_locked();
        // The wait releases the mutex, which lets counters and notes in between redraws.
        wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
    }
}

void Progress::draw_locked() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // One column short of the width: writing the last column wraps on some terminals.
    write_text(fd_, "\r" + render(done_, found_, found_final_, seconds, terminal_width(fd_) - 1) + "\x1b[K");
}

void Progress::clear_locked() { write_text(fd_, "\r\x1b[K"); }

}  // namespace quellix::scan
