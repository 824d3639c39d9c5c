#pragma once

// The local analysis service: the metadata and deepfake endpoints over HTTP.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quellix::server {

inline constexpr std::string_view kDeepfakePath = "/apilinl/api/v1/deep_fake";
inline constexpr std::string_view kExifPath = "/apilinl/api/v1/exif_data";
inline constexpr std::size_t kMaxUpload = 50u * 1024 * 1024;

struct Answer {
    int status = 200;
    nlohmann::json body;
};

// The two answers for one uploaded file, without HTTP around them.
Answer answer_exif(std::string_view file);
Answer answer_deepfake(std::string_view file);

class AnalysisService {
public:
    // Receives one line per request (path, status, size, time); stderr by default.
    using LogSink = std::function<void(const std::string&)>;

    explicit AnalysisService(LogSink log = {});
    ~AnalysisService();
    AnalysisService(const AnalysisService&) = delete;
    AnalysisService& operator=(const AnalysisService&) = delete;

    // Binds host:port (port 0 picks a free one); returns the port, or -1 on failure.
    int bind(const std::string& host, int port);
    // Serves until stop(); returns false when it could not serve at all.
    bool listen();
    // Safe from any thread; in-flight requests finish first.
    void stop();
    bool is_running() const;

private:
    LogSink log_;
    std::unique_ptr<httplib::Server> http_;
};

}  // namespace quellix::server
