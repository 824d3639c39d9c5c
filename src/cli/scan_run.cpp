#include "cli/scan_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_digest.h"

namespace quellix::scan {

bool RecordOutput::write_all(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RecordOutput::begin() { return format_ == Format::csv ? write_all(csv_header()) : true; }

bool RecordOutput::write(const ScanRecord& record) {
    return write_all(format_ == Format::csv ? csv_line(record) : jsonl_line(record));
}

std::string RecordOutput::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ScanRecord screen_file(const WalkItem& item, const QuellixAPI& api, double timeout) {
    try {
        if (!item.error.empty()) return failed_record(item.path, item.error);
        FileDigest digest = digest_file(item.path);
        if (!digest.ok()) return failed_record(item.path, std::move(digest.error));
        const AnalysisResult result = api.analyze_image(item.path, timeout);
        return analysed_record(item.path, digest.size, std::move(digest.sha256), result);
    } catch (const std::exception& e) {
        return failed_record(item.path, e.what());
    } catch (...) {
        return failed_record(item.path, "Unknown error");
    }
}

ScanOutcome run_scan(FileWalk& walk, const QuellixAPI& api, RecordOutput& output, int jobs,
                     const std::atomic<bool>& stop, double timeout,
                     const std::function<void(const ScanRecord&)>& on_record) {
    ScanOutcome outcome;
    std::mutex mutex;  // guards the walk and the outcome
    bool walk_over = false;

    auto take = [&]() -> std::optional<WalkItem> {
        std::lock_guard lock(mutex);
        if (walk_over) return std::nullopt;
        if (stop.load() || !outcome.output_error.empty()) {
            walk_over = true;
            // Stopped early only if something was left to do.
            if (stop.load()) outcome.interrupted = walk.next().has_value();
            return std::nullopt;
        }
        std::optional<WalkItem> item = walk.next();
        if (!item) walk_over = true;
        return item;
    };

    auto work = [&] {
        while (std::optional<WalkItem> item = take()) {
            const ScanRecord record = screen_file(*item, api, timeout);
            const bool written = output.write(record);
            {
                std::lock_guard lock(mutex);
                if (!written) {
                    if (outcome.output_error.empty()) outcome.output_error = output.error();
                    continue;
                }
                ++outcome.screened;
                if (record.flagged()) ++outcome.flagged;
                if (record.failed()) ++outcome.failed;
            }
            if (on_record) on_record(record);
        }
    };

    if (!output.begin()) {
        outcome.output_error = output.error();
        return outcome;
    }
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            if (workers.empty()) throw;
            break;  // the system gives fewer threads than asked: go on with those
        }
    }
    for (auto& worker : workers) worker.join();
    return outcome;
}

int exit_status(const ScanOutcome& outcome) {
    if (outcome.interrupted) return exit_interrupted;
    if (outcome.flagged > 0) return 1;
    if (outcome.failed > 0 || !outcome.output_error.empty()) return 3;
    return 0;
}

}  // namespace quellix::scan
