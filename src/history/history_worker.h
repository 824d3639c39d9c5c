#pragma once

// One thread that owns a history Store and runs the jobs given to it, one at a time, in
// the order given. The window's history work (digests, look-ups, writes that may wait for
// another program's write) happens there, never on the interface thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QString>

namespace quellix::history {

class Store;

class Worker {
public:
    // The store is opened on the worker's thread, by the first job.
    explicit Worker(QString path);
    // Runs the jobs already given, then ends the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // `job` runs on the worker's thread with its store (which may not be ok(); then the next
    // job opens it again). A job that throws is dropped; the next one still runs.
    void post(std::function<void(Store&)> job);

    const QString& path() const { return path_; }

private:
    void run();

    const QString path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(Store&)>> jobs_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace quellix::history
