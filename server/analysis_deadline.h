#pragma once

// One request's analysis time. The answer functions open a deadline on their thread; the
// readers under them ask whether it has passed before each costly step, and note what they
// leave unread, so the answer says what it could not look at rather than hang or guess.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellix::server {

// The metadata path's time, whatever the file's size. Sanitizer builds run the analysers
// ten or more times slower, and their tests must still read the same files whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kAnalysisTime{30000};
#else
inline constexpr std::chrono::milliseconds kAnalysisTime{2000};
#endif

class AnalysisDeadline {
public:
    // Opens the deadline for the analysers on this thread until destroyed.
    explicit AnalysisDeadline(std::chrono::steady_clock::duration time);
    ~AnalysisDeadline();
    AnalysisDeadline(const AnalysisDeadline&) = delete;
    AnalysisDeadline& operator=(const AnalysisDeadline&) = delete;

    // What was left unread, each with why ("XMP packet": "not read within ..."), in order.
    struct Unread {
        std::string what;
        std::string why;
    };
    const std::vector<Unread>& unread() const { return unread_; }

private:
    friend bool analysis_time_up();
    friend void note_unread(std::string what, std::string why);
    friend void note_out_of_time(std::string what);
    std::chrono::steady_clock::time_point until_;
    std::chrono::steady_clock::duration time_;
    std::vector<Unread> unread_;
    AnalysisDeadline* outer_;
};

// Whether this thread's request is out of time; false outside any deadline.
bool analysis_time_up();
// Notes a part left unread (once per `what`); nothing outside a deadline.
void note_unread(std::string what, std::string why);
// note_unread(what, "not read within the analysis time of N s").
void note_out_of_time(std::string what);

// Whether an XMP packet may be handed to the XMP parser, whose cost grows with the square
// of its attributes: nothing when it may, else why not (its size, node count or depth).
std::optional<std::string> xmp_refusal(std::string_view packet);

}  // namespace quellix::server
