#pragma once

// The local analysis service: the metadata and deepfake endpoints over HTTP.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quellix::server {

inline constexpr std::string_view kDeepfakePath = "/apilinl/api/v1/deep_fake";
inline constexpr std::string_view kExifPath = "/apilinl/api/v1/exif_data";
inline constexpr std::string_view kHealthPath = "/health";
inline constexpr std::string_view kServiceName = "quellix-service";
inline constexpr std::size_t kMaxUpload = 50u * 1024 * 1024;

struct Answer {
    int status = 200;
    nlohmann::json body;
};

// The two answers for one uploaded file, without HTTP around them.
// Each under one analysis deadline (2 s by default): a file that reaches it is answered
// with what was read, and a signal for each part left unread.
Answer answer_exif(std::string_view file);
Answer answer_deepfake(std::string_view file);
Answer answer_exif_within(std::string_view file, std::chrono::steady_clock::duration time);
Answer answer_deepfake_within(std::string_view file, std::chrono::steady_clock::duration time);

// What one client may cost the service before it is cut off or turned away.
struct ServiceLimits {
    // From the connection's start, or the end of its previous answer, to a complete
    // request head.
    std::chrono::milliseconds head_deadline{10'000};
    // After this much time an upload must have averaged min_upload_rate.
    std::chrono::milliseconds upload_grace{10'000};
    std::size_t min_upload_rate = 64 * 1024;  // bytes per second
    // And the whole upload must arrive within upload_grace plus its stated length at
    // this rate, however it trickles.
    std::size_t min_total_rate = 1024 * 1024;  // bytes per second
    // A body stated longer than this goes to an unlinked temporary file, not memory.
    std::uint64_t spool_above = 8u * 1024 * 1024;
    // Body bytes held at once, counted as they arrive, in memory and in spool files. Past
    // either, the upload that sends slowest is cut with 503 to make room.
    std::uint64_t max_buffered = 512ull * 1024 * 1024;
    std::uint64_t max_spooled = 4ull * 1024 * 1024 * 1024;
    // Beyond this many open connections a new one gets a quick 503.
    int max_connections = 256;
    // A connection's thread waits this long for the next connection before it ends; the
    // last few idle ones are kept however long.
    std::chrono::milliseconds thread_idle_for{5'000};
    std::size_t max_header_count = 100;
    // The request line and headers together.
    std::size_t max_head_bytes = 16 * 1024;
    // When set, every request must carry "Authorization: Bearer <token>".
    std::string token;
};

class AnalysisService {
public:
    // Receives one line per request (path, status, size, time); stderr by default.
    using LogSink = std::function<void(const std::string&)>;

    explicit AnalysisService(LogSink log = {}, ServiceLimits limits = {});
    ~AnalysisService();
    AnalysisService(const AnalysisService&) = delete;
    AnalysisService& operator=(const AnalysisService&) = delete;

    // Binds host:port (port 0 picks a free one); returns the port, or -1 on failure.
    int bind(const std::string& host, int port);
    // Serves until stop(); returns false when it could not serve at all.
    bool listen();
    // Safe from any thread, also before listen() (which then returns at once); requests
    // being answered finish first.
    void stop();
    bool is_running() const;
    // Random per service object; /health reports it so a launcher can tell its own child.
    const std::string& instance_id() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellix::server
