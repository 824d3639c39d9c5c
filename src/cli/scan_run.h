#pragma once

// The scan itself: a fixed number of workers take files from one FileWalk, screen each one
// (size and SHA-256, then the service) and write its record the moment it is done.
//
// At most `jobs` files are in flight and the walk is pulled only when a worker is free, so
// memory does not grow with the number of files. Once `stop` is set no new file is started;
// the ones in flight finish (or time out) and are written.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "cli/file_walk.h"
#include "cli/scan_record.h"
#include "service/quellix_api.h"

namespace quellix::scan {

enum class Format { jsonl, csv };

// Writes whole records to a file descriptor as they come, from any thread. Nothing is
// buffered in the process: a record is in the file once write() returns.
class RecordOutput {
public:
    RecordOutput(int fd, Format format) : fd_(fd), format_(format) {}

    bool begin();  // the CSV header; nothing for JSON Lines
    bool write(const ScanRecord& record);
    std::string error() const;

private:
    bool write_all(const std::string& text);

    int fd_;
    Format format_;
    mutable std::mutex mutex_;
    std::string error_;
};

// Reads and sends one file; never throws.
ScanRecord screen_file(const WalkItem& item, const QuellixAPI& api, double timeout);

struct ScanOutcome {
    std::size_t screened = 0;  // records written
    std::size_t flagged = 0;
    std::size_t failed = 0;
    bool interrupted = false;  // stopped with files left unscreened
    std::string output_error;  // the records could not be written
};

ScanOutcome run_scan(FileWalk& walk, const QuellixAPI& api, RecordOutput& output, int jobs,
                     const std::atomic<bool>& stop, double timeout = 30,
                     const std::function<void(const ScanRecord&)>& on_record = {});

// Exit status of a finished scan:
//   130 interrupted before every file was started;
//   1   a file was flagged (SUSPICIOUS or DEEPFAKE DETECTED), even when others failed, so a
//       finding is never hidden behind a failure;
//   3   a file could not be screened, or the records could not be written;
//   0   otherwise.
int exit_status(const ScanOutcome& outcome);

inline constexpr int exit_bad_arguments = 2;
inline constexpr int exit_interrupted = 130;

}  // namespace quellix::scan
