#pragma once

// A quellix-service of a run's own: started on a free loopback port with a fresh access
// token, used only by this process, stopped when it is destroyed. A listener that this
// process did not start is never taken for it: the service must answer /health, with the
// token, under the instance id it printed when it started.
//
// The child runs in a process group of its own, so a Ctrl+C at the terminal reaches only
// the scan (which lets its files in flight finish), and it is told to stop should this
// process die without stopping it.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quellix::scan {

class PrivateService {
public:
    // Starts `program`; on failure returns null and says why in `error` (with the end of
    // what the service wrote, when it wrote anything).
    static std::unique_ptr<PrivateService> start(const std::string& program, std::string& error);
    ~PrivateService();  // SIGTERM, then SIGKILL after 5 s

    PrivateService(const PrivateService&) = delete;
    PrivateService& operator=(const PrivateService&) = delete;

    const std::string& url() const { return url_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }

private:
    PrivateService() = default;
    void drain();
    void stop();
    std::string said();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string url_;
    std::string token_;
    std::thread drainer_;
    std::mutex mutex_;
    std::string tail_;  // the end of what the service wrote on stderr
};

// Where quellix-service is: QUELLIX_SCAN_SERVICE when set, else beside this program, else
// where a build tree keeps it; empty when none is found.
std::string find_service_program();

}  // namespace quellix::scan
