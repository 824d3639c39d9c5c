#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/quellix_api.h"
#include "support/http_server.h"

namespace quellix::testing {

// The analysis service's two endpoints on a loopback server, able to hold their answers: an
// upload whose file name is held waits until the test releases that name, then gets the
// endpoint's answer as configured at that moment. A held request gives up after
// `hold_limit`, so a failed test cannot hang.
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

    static constexpr const char* deepfake_path = "/apilinl/api/v1/deep_fake";
    static constexpr const char* exif_path = "/apilinl/api/v1/exif_data";

    explicit HoldingServer(std::chrono::seconds hold_limit = std::chrono::seconds(20))
        : hold_limit_(hold_limit) {
        for (const char* p : {deepfake_path, exif_path}) {
            const std::string path = p;
            server_.on("POST", path, [this, path](const httplib::Request& req,
                                                  httplib::Response& res) {
                handle(path, req, res);
            });
        }
    }

    ~HoldingServer() { release_all(); }

    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;

    std::string base_url() const { return server_.base_url(); }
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
            open_ = true;
        }
        changed_.notify_all();
    }

    // Uploads that have arrived (held or answered), in order of arrival.
    std::vector<Upload> uploads() const {
        std::vector<Upload> out;
        for (const auto& req : server_.requests()) {
            Upload up{req.path, {}, 0};
            for (const auto& part : req.files) {
                if (part.name != "image") continue;
                up.file_name = part.filename;
                up.size = part.content.size();
            }
            out.push_back(up);
        }
        return out;
    }
    std::size_t answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

private:
    void handle(const std::string& path, const httplib::Request& req, httplib::Response& res) {
        std::string file_name;
        for (const auto& [name, part] : req.files)
            if (name == "image") file_name = part.filename;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, hold_limit_, [&] { return open_ || !held_.count(file_name); });
        const Answer a = answers_.count(path) ? answers_[path] : Answer{};
        ++answered_;
        res.status = a.status;
        res.set_content(a.body, "application/json");
    }

    std::chrono::seconds hold_limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::map<std::string, Answer> answers_;
    std::set<std::string> held_;
    std::size_t answered_ = 0;

    // Last, so it stops (and joins its handlers) while the state above is still alive.
    HttpServer server_;
};

}  // namespace quellix::testing
