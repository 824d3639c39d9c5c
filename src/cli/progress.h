#pragma once

// The progress line of a scan on a terminal:
//   [=========>          ] 120/500  15.2 files/s  0:25 left
// Redrawn a few times a second from its own thread. The total comes from a second walk
// that only counts, so the scan itself never waits for a listing; until that count is done
// the total reads as "at least".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace quellix::scan {

class Progress {
public:
    explicit Progress(int fd);
    ~Progress();  // clears the line

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void set_found(std::size_t found, bool final);
    void file_done();
    // A line of text above the bar.
    void note(const std::string& text);

    // The line for these figures, `width` columns wide at most.
    static std::string render(std::size_t done, std::size_t total, bool total_final,
                              double seconds, std::size_t width);

private:
    void run();
    void draw_locked();
    void clear_locked();

    int fd_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::size_t done_ = 0;
    std::size_t found_ = 0;
    bool found_final_ = false;
    std::thread thread_;
};

}  // namespace quellix::scan
