#pragma once

// A counting semaphore weighted by memory: a decode may start when a slot is free and its
// estimated memory fits beside the decodes already running. Bounds both how many decodes
// run at once and what they hold together, whatever the number of clients.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quellix::server {

class DecodeBudget {
public:
    DecodeBudget(std::uint64_t bytes, int slots) : bytes_(bytes), slots_(slots) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Held while one decode runs; gives its share back when destroyed.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (budget_) budget_->release(bytes_);
        }

    private:
        friend class DecodeBudget;
        Lease(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        DecodeBudget* budget_;
        std::uint64_t bytes_;
    };

    std::uint64_t total_bytes() const { return bytes_; }

    // Waits up to `patience` for room; nothing when there was none in time, or when the
    // decode could never fit.
    std::optional<Lease> acquire(std::uint64_t bytes, std::chrono::steady_clock::duration patience) {
        if (bytes > bytes_) return std::nullopt;
        std::unique_lock lock(mutex_);
        const bool fits = room_.wait_for(lock, patience, [&] {
            return running_ < slots_ && used_ + bytes <= bytes_;
        });
        if (!fits) return std::nullopt;
        ++running_;
        used_ += bytes;
        return Lease(this, bytes);
    }

private:
    void release(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            --running_;
            used_ -= bytes;
        }
        room_.notify_all();
    }

    const std::uint64_t bytes_;
    const int slots_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t used_ = 0;
    int running_ = 0;
};

}  // namespace quellix::server
