#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "service/quellix_api.h"

namespace quellix::testing {

// A loopback stand-in for the analysis service that can hold its answers: an upload whose
// file name is held waits until the test releases that name. Answers are configured per
// endpoint path. A held request gives up after `hold_limit` so a failed test cannot hang.
class HoldingServer {
public:
    struct Answer {
        int status = 200;
        std::string body = "{}";
    };
    struct Upload {
        std::string path;
        std::string file_name;
        std::size_t size = 0;
    };

    explicit HoldingServer(std::chrono::seconds hold_limit = std::chrono::seconds(20))
        : hold_limit_(hold_limit) {
        for (const char* p : {deepfake_path, exif_path}) {
            const std::string path = p;
            server_.Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
                handle(path, req, res);
            });
        }
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~HoldingServer() {
        release_all();
        server_.stop();
        thread_.join();
    }

    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;

    static constexpr const char* deepfake_path = "/apilinl/api/v1/deep_fake";
    static constexpr const char* exif_path = "/apilinl/api/v1/exif_data";

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    QuellixAPI client() const { return QuellixAPI(base_url()); }

    void answer(const std::string& path, Answer a) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(a);
    }
    void hold(const std::string& file_name) {
        std::lock_guard lock(mutex_);
        held_.insert(file_name);
    }
    void release(const std::string& file_name) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(file_name);
        }
        changed_.notify_all();
    }

    // Stops holding anything, now and later.
    void release_all() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    // Uploads that have arrived (held or answered), in order of arrival.
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::size_t answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

private:
    void handle(const std::string& path, const httplib::Request& req, httplib::Response& res) {
        Upload up{path, {}, 0};
        if (req.has_file("image")) {
            const auto file = req.get_file_value("image");
            up.file_name = file.filename;
            up.size = file.content.size();
        }
        std::unique_lock lock(mutex_);
        uploads_.push_back(up);
        changed_.wait_for(lock, hold_limit_,
                          [&] { return stopping_ || !held_.count(up.file_name); });
        const Answer a = answers_.count(path) ? answers_[path] : Answer{};
        ++answered_;
        res.status = a.status;
        res.set_content(a.body, "application/json");
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::chrono::seconds hold_limit_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    std::set<std::string> held_;
    std::vector<Upload> uploads_;
    std::size_t answered_ = 0;
};

}  // namespace quellix::testing
