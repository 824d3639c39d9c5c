#include "history/history_worker.h"

#include <optional>

#include "history/history_store.h"

namespace quellix::history {

Worker::Worker(QString path) : path_(std::move(path)), thread_([this] { run(); }) {}

Worker::~Worker() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Worker::post(std::function<void(Store&)> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Worker::run() {
    // A connection belongs to the thread that opened it, so the store is made here.
    std::optional<Store> store;
    for (;;) {
        std::function<void(Store&)> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // quitting, and nothing left to do
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // An opening that failed (the file busy too long, its folder not there) is tried
        // again by the next job, so one bad moment does not lose every later entry.
        if (!store || !store->ok()) store.emplace(path_);
        try {
            job(*store);
        } catch (...) {
        }
    }
}

}  // namespace quellix::history
