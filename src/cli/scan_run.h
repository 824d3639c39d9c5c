#pragma once

// The scan engine: a fixed number of workers take files from one FileWalk, screen each one
// (size and SHA-256, then both endpoints, each call retried when the failure is one a
// second try can cure) and hand its record on the moment it is done.
//
// At most `jobs` files are in flight and the walk is pulled only when a worker is free, so
// memory does not grow with the number of files. Once `stop` is set no new file is started;
// the ones in flight finish (or time out) and are written. Once `cancel` is set the calls in
// flight are cut as well, and a file cut that way gets no record, so a later run with
// --resume screens it: every file has exactly one record.
//
// No widgets and no Qt: the window's queue and quellix-scan both run on it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cli/file_walk.h"
#include "cli/scan_record.h"
#include "service/quellix_api.h"

namespace quellix::scan {

enum class Format { jsonl, csv };

// Writes whole records to a file descriptor as they come, from any thread. Nothing is
// buffered in the process: a record is in the file once write() returns. With a negative
// descriptor nothing is written (the window's queue keeps its records itself).
class RecordOutput {
public:
    RecordOutput(int fd, Format format) : fd_(fd), format_(format) {}

    bool begin();  // the CSV header; nothing for JSON Lines
    bool write(const ScanRecord& record);
    std::string error() const;
    void skip_header() { header_written_ = true; }  // appending to records already there

private:
    bool write_all(const std::string& text);

    int fd_;
    Format format_;
    bool header_written_ = false;
    mutable std::mutex mutex_;
    std::string error_;
};

// When a failed call is tried again: at most `max_tries` tries in all, the n-th retry after
// about first_delay * 2^(n-1) (capped at max_delay), drawn between half and all of it so
// that many clients that failed together do not come back together. A Retry-After from the
// service is waited out (up to max_retry_after) instead, when it is longer.
struct RetryPolicy {
    int max_tries = 4;
    double first_delay = 0.5;
    double max_delay = 8;
    double max_retry_after = 60;
};

// Whether a failed call is worth another try: no connection (refused, reset, closed before
// an answer), a 502, 503 or 504, or a time-out before any byte of the answer. Any other
// answer, a 4xx above all, is the service's word and stands.
bool worth_retry(const EndpointResult& result, const CallFacts& facts);

// Seconds to wait before retry number `retry` (1 for the first), `unit` a random number in
// [0, 1).
double retry_delay(int retry, const RetryPolicy& policy, std::optional<double> retry_after, double unit);

struct ScanSettings {
    int jobs = 4;
    double timeout = 30;  // per call; see QuellixAPI for how it applies
    RetryPolicy retry;
    const std::atomic<bool>* stop = nullptr;    // start no new file
    const std::atomic<bool>* cancel = nullptr;  // also cut the calls in flight
};

// How the calls of a scan went, for the closing figures.
struct CallFigures {
    std::size_t calls = 0;      // tries, every one counted
    std::size_t retries = 0;
    std::size_t timed_out = 0;  // tries that ended in a time-out
    double longest = 0;         // seconds, the slowest single try

    void add(const CallFigures& other);
};

// Reads and sends one file, retrying as the policy says; never throws. The record's
// `attempts` is the number of tries of the call that needed most. Sleeps between tries end
// early when `cancel` is set.
ScanRecord screen_file(const WalkItem& item, const QuellixAPI& api, const ScanSettings& settings,
                       CallFigures* figures = nullptr);

struct ScanOutcome {
    std::size_t screened = 0;  // records written
    std::size_t flagged = 0;
    std::size_t failed = 0;
    bool interrupted = false;  // stopped with files left unscreened
    std::string output_error;  // the records could not be written
    std::size_t skipped = 0;   // already done, by the skip test
    CallFigures calls;
};

struct ScanHooks {
    // Called on a worker once a file's record is written.
    std::function<void(const ScanRecord&)> on_record;
    // Called on a worker for each file before it is read; true leaves it out (already
    // screened), false screens it.
    std::function<bool(const WalkItem&)> skip;
};

ScanOutcome run_scan(FileWalk& walk, const QuellixAPI& api, RecordOutput& output,
                     const ScanSettings& settings, const ScanHooks& hooks = {});

// Exit status of a finished scan:
//   130 interrupted before every file was started;
//   1   a file was flagged (SUSPICIOUS or DEEPFAKE DETECTED), even when others failed, so a
//       finding is never hidden behind a failure;
//   3   a file could not be screened, or the records could not be written;
//   0   otherwise.
int exit_status(const ScanOutcome& outcome);

inline constexpr int exit_bad_arguments = 2;
inline constexpr int exit_unreachable = 3;
inline constexpr int exit_interrupted = 130;

}  // namespace quellix::scan
