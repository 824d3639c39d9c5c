/*
 * Feeds files from one FileWalk to a set of worker threads and turns each into a ScanRecord. A
 * worker takes an item under a lock, offers it to the skip hook, digests it, then makes the two
 * endpoint calls in turn through the retry loop. The record goes to RecordOutput, and once it is
 * written the on_record hook sees it. Walk and outcome share one mutex and the output has its own,
 * so a slow call or write does not hold up a worker that wants the next file.
 */
#include "cli/scan_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_digest.h"

namespace quellix::scan {

// The lock spans the whole loop, so records from two workers cannot interleave even when write()
// takes one in several pieces. The first failure sticks: later calls return false without writing,
// so nothing is appended after a record that may have been cut short.
bool RecordOutput::write_all(const std::string& text) {
    if (fd_ < 0) return true;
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

bool RecordOutput::begin() {
    if (format_ != Format::csv || header_written_) return true;
    // Set without the lock, so begin() has to run before the workers start.
    header_written_ = true;
    return write_all(csv_header());
}

bool RecordOutput::write(const ScanRecord& record) {
    return write_all(format_ == Format::csv ? csv_line(record) : jsonl_line(record));
}

std::string RecordOutput::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool worth_retry(const EndpointResult& result, const CallFacts& facts) {
    if (result.success) return false;
    // A status code means an answer arrived, so it decides alone; the connection facts count only
    // without one.
    if (result.status_code) return *result.status_code == 502 || *result.status_code == 503 || *result.status_code == 504;
    if (facts.connection_failed) return true;
    return facts.timed_out && !facts.answer_began;
}

double retry_delay(int retry, const RetryPolicy& policy, std::optional<double> retry_after, double unit) {
    // With the default policy, retry 3 gives 0.5 * 2^2 = 2 seconds, and a `unit` of 0.5 makes that
    // 2 * 0.75 = 1.5.
    const double backoff = std::min(policy.max_delay, policy.first_delay * std::ldexp(1.0, std::max(retry, 1) - 1));
    const double jittered = backoff * (0.5 + 0.5 * std::clamp(unit, 0.0, 1.0));
    if (!retry_after) return jittered;
    // The service can only lengthen the wait: against 1.5 seconds, a Retry-After of 1 changes
    // nothing, 10 gives 10, and 120 is cut to 60.
    return std::max(jittered, std::min(*retry_after, policy.max_retry_after));
}

void CallFigures::add(const CallFigures& other) {
    calls += other.calls;
    retries += other.retries;
    timed_out += other.timed_out;
    longest = std::max(longest, other.longest);
}

namespace {

constexpr const char* cancelled_text = "Analysis cancelled";

// A null pointer counts as a flag that is not set.
bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

// Sleeps `seconds`, waking early once `cancel` is set.
void pause(double seconds, const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!is_set(cancel)) {
        const Clock::time_point now = Clock::now();
        if (now >= until) return;
        // Short steps bound how long a cancel goes unnoticed to about 50 ms, even in a long
        // Retry-After wait.
        const Clock::duration step = std::chrono::milliseconds(50);
        std::this_thread::sleep_for(std::min(until - now, step));
    }
}

double random_unit() {
    // One generator per thread, so workers draw numbers without a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// One endpoint, tried until it answers or the policy gives up; the tries it took go in `tries`.
EndpointResult call(const QuellixAPI& api, const std::string& url, const std::string& path,
                    const ScanSettings& settings, int& tries, CallFigures& figures) {
    EndpointResult result;
    tries = 0;
    for (;;) {
        CallFacts facts;
        result = api._test_endpoint(url, path, settings.timeout, settings.cancel, &facts);
        ++tries;
        ++figures.calls;
        if (facts.timed_out) ++figures.timed_out;
        figures.longest = std::max(figures.longest, facts.seconds);
        // Tested after the call, so at least one try is made even when max_tries is zero or less.
        if (tries >= settings.retry.max_tries || is_set(settings.cancel) || !worth_retry(result, facts)) return result;
        ++figures.retries;
        pause(retry_delay(tries, settings.retry, facts.retry_after, random_unit()), settings.cancel);
        if (is_set(settings.cancel)) return result;
    }
}

}  // namespace

ScanRecord screen_file(const WalkItem& item, const QuellixAPI& api, const ScanSettings& settings,
                       CallFigures* figures) {
    CallFigures own;
    CallFigures& f = figures ? *figures : own;
    try {
        if (!item.error.empty()) return failed_record(item.path, item.error);
        FileDigest digest = digest_file(item.path);
        if (!digest.ok()) return failed_record(item.path, std::move(digest.error));
        AnalysisResult result;
        int verdict_tries = 0, metadata_tries = 0;
        result.deepfake_analysis =
            call(api, api.base_url() + api.deepfake_endpoint(), item.path, settings, verdict_tries, f);
        if (!is_set(settings.cancel))
            result.exif_analysis = call(api, api.base_url() + api.exif_endpoint(), item.path, settings, metadata_tries, f);
        // An endpoint that was never called counts as cut, which covers a cancel that arrived
        // during the first call.
        const auto was_cut = [](const std::optional<EndpointResult>& r) {
            return !r || (r->error && *r->error == cancelled_text);
        };
        // The flag alone is not enough: a file whose calls had both ended before the cancel keeps
        // its answers and gets an ordinary record.
        if (is_set(settings.cancel) && (was_cut(result.deepfake_analysis) || was_cut(result.exif_analysis)))
            result.error = cancelled_text;
        ScanRecord record = analysed_record(item.path, digest.size, std::move(digest.sha256), result, api.base_url());
        record.attempts = std::max({1, verdict_tries, metadata_tries});
        // Moved only now, because analysed_record() above still reads `result`.
        record.answers = std::make_shared<const AnalysisResult>(std::move(result));
        return record;
    } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process, so it becomes a
        // failed record instead.
        return failed_record(item.path, e.what());
    } catch (...) {
        return failed_record(item.path, "Unknown error");
    }
}

ScanOutcome run_scan(FileWalk& walk, const QuellixAPI& api, RecordOutput& output,
                     const ScanSettings& settings, const ScanHooks& hooks) {
    ScanOutcome outcome;
    std::mutex mutex;  // guards the walk and the outcome
    bool walk_over = false;
    const auto stopping = [&] { return is_set(settings.stop) || is_set(settings.cancel); };

    auto take = [&]() -> std::optional<WalkItem> {
        std::lock_guard lock(mutex);
        if (walk_over) return std::nullopt;
        if (stopping() || !outcome.output_error.empty()) {
            // Set before the probe below, which pulls one item and drops it, so only the first
            // worker to notice the stop does that.
            walk_over = true;
            // Stopped early only if something was left to do.
            if (stopping()) outcome.interrupted = outcome.interrupted || walk.next().has_value();
            return std::nullopt;
        }
        std::optional<WalkItem> item = walk.next();
        if (!item) walk_over = true;
        return item;
    };

    auto work = [&] {
        while (std::optional<WalkItem> item = take()) {
            // An item that already carries an error bypasses the skip test, so its failure is
            // recorded. The hook runs without the lock and may be called by several workers at
            // once.
            if (hooks.skip && item->error.empty() && hooks.skip(*item)) {
                std::lock_guard lock(mutex);
                ++outcome.skipped;
                continue;
            }
            CallFigures figures;
            const ScanRecord record = screen_file(*item, api, settings, &figures);
            if (is_set(settings.cancel) && record.error == cancelled_text) {
                // Cut short: no record, so that the file is screened again later.
                std::lock_guard lock(mutex);
                outcome.calls.add(figures);
                outcome.interrupted = true;
                continue;
            }
            const bool written = output.write(record);
            {
                std::lock_guard lock(mutex);
                outcome.calls.add(figures);
                if (!written) {
                    // This takes the output's lock while holding the run's; write_all() never
                    // takes the run's, so the two cannot deadlock. The next take() sees the error
                    // and ends the walk.
                    if (outcome.output_error.empty()) outcome.output_error = output.error();
                    continue;
                }
                ++outcome.screened;
                if (record.flagged()) ++outcome.flagged;
                if (record.failed()) ++outcome.failed;
            }
            // Reached only for written records and outside the lock, so several workers may be in
            // the hook at once.
            if (hooks.on_record) hooks.on_record(record);
        }
    };

    if (!output.begin()) {
        outcome.output_error = output.error();
        return outcome;
    }
    const int jobs = std::max(1, settings.jobs);
    std::vector<std::thread> workers;
    // Room is made first so that growing the vector cannot throw while threads run; destroying a
    // joinable std::thread ends the program.
    workers.reserve(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            if (workers.empty()) throw;
            break;  // the system gives fewer threads than asked: go on with those
        }
    }
    // The workers use this function's locals by reference, so they must all end before it returns.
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
