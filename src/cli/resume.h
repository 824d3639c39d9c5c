#pragma once

// --resume: what an earlier run's JSON Lines output already holds, so that the same command
// plus --resume finishes a run that was cut short, with exactly one record per file.
//
// A record counts when it has no error and its file still has the recorded size and
// SHA-256 (a file that can no longer be read keeps its record too: it cannot be screened
// again). Records that do not count (failed, changed since, or a last line cut mid-write)
// are taken out of the file before the run appends to it, so their files, screened again,
// do not appear twice.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

namespace quellix::scan {

class ResumeState {
public:
    // Reads `path` and rewrites it (whole, through a temporary file and a rename) when
    // something must go; a missing file is an empty start. `jobs` files are checked at once.
    static std::optional<ResumeState> load(const std::string& path, int jobs, std::string& error);

    bool done(const std::string& file_path) const { return done_.count(file_path) > 0; }
    std::size_t kept() const { return done_.size(); }
    std::size_t dropped() const { return dropped_; }

private:
    std::unordered_set<std::string> done_;
    std::size_t dropped_ = 0;
};

// The file path a record names: its path_bytes when present, else its path.
std::optional<std::string> record_file_path(const std::string& jsonl_line);

}  // namespace quellix::scan
