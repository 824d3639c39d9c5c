#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/build_config.h"
#include "common/payload.h"

// The outcome of one endpoint call.
struct EndpointResult {
    bool success = false;
    std::optional<int> status_code;      // present when an HTTP answer arrived
    std::optional<Payload> data;         // present on success
    std::optional<std::string> error;    // present on failure
};

// The outcome of one analysis: both endpoint records, or the failure that escaped them.
struct AnalysisResult {
    std::optional<EndpointResult> deepfake_analysis;
    std::optional<EndpointResult> exif_analysis;
    std::string error;                   // empty unless a failure escaped both calls
};

inline constexpr const char* default_service_url = quellix::config::service_url;

// Facts about one endpoint call beyond its record, for a caller that decides on a retry.
struct CallFacts {
    bool connection_failed = false;  // refused, reset, or closed before any answer
    bool timed_out = false;
    bool answer_began = false;       // a byte of the answer (status line onwards) came
    std::optional<double> retry_after;  // seconds, from a Retry-After header
    double seconds = 0;              // from the start of the call to its end
};

// What GET /health said, or why it could not be read.
struct ServiceHealth {
    bool ok = false;          // answered 200 as quellix-service
    int status = 0;           // the HTTP status, when an answer came
    std::string instance;     // its instance id when ok
    std::string problem;      // why not, in a few words, when not ok
};

// The client's own failure messages, for readers that explain a failure in other words.
inline constexpr const char* connection_failed_message = "Connection failed. Please check if server is running.";
inline constexpr const char* cancelled_message = "Analysis cancelled";
// Followed by the seconds of the limit that ended the call and " seconds".
inline constexpr const char* timed_out_prefix = "Request timed out after ";

// The only part of Quellix that talks to the network. Holds three constant texts, so one
// instance may serve several threads at once.
class QuellixAPI {
public:
    // `access_token`, when not empty, goes with every request as a bearer token, and nowhere
    // else.
    explicit QuellixAPI(std::string base_url = default_service_url, std::string access_token = {});

    // Blocking; sends the file to both endpoints in turn. Never throws. Setting `*cancel`
    // from any thread stops the call in flight within about 50 ms (its connection closed,
    // its file closed) and skips the rest; the record then says "Analysis cancelled".
    AnalysisResult analyze_image(const std::string& image_path, double timeout = 30,
                                 const std::atomic<bool>* cancel = nullptr) const;

    EndpointResult _test_endpoint(const std::string& url, const std::string& image_path,
                                  double timeout, const std::atomic<bool>* cancel = nullptr,
                                  CallFacts* facts = nullptr) const;

    // GET /health with the token; `timeout` bounds the whole exchange. Never throws.
    ServiceHealth health(double timeout = 5) const;

    const std::string& base_url() const { return base_url_; }
    const std::string& deepfake_endpoint() const { return deepfake_endpoint_; }
    const std::string& exif_endpoint() const { return exif_endpoint_; }

private:
    std::string base_url_;
    std::string access_token_;
    std::string deepfake_endpoint_ = "/apilinl/api/v1/deep_fake";
    std::string exif_endpoint_ = "/apilinl/api/v1/exif_data";
};
