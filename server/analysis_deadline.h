#pragma once

// One request's analysis time. The answer functions open a deadline on their thread; the
// readers under them ask whether it has passed before each costly step, and note what they
// leave unread, so the answer says what it could not look at rather than hang or guess.

#include <chrono>
#include <cstdint>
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

// The largest ICC profile a reader is let take. exiv2 and libtiff copy a profile whole
// (several times over) and inflate a PNG's in doubling steps, so a profile costs what it
// declares, not what was uploaded. Nothing in an answer comes from a profile, and real ones
// are well under this (display profiles a few KiB, large print profiles one or two MiB).
inline constexpr std::uint64_t kMaxIccBytes = 4u << 20;
// Why an ICC profile of this many bytes is not read, or nothing when it may be. `inflated`:
// the count stopped just past the limit while inflating, so it is a lower bound.
std::optional<std::string> icc_refusal(std::uint64_t bytes, bool inflated = false);

}  // namespace quellix::server
