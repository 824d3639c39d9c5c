#include "analysis_service.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <httplib.h>

#include "image_probe.h"
#include "metadata.h"
#include "provenance.h"

namespace quellix::server {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Multipart framing around the file; the file itself is held to kMaxUpload below.
constexpr std::size_t kMultipartAllowance = 1024 * 1024;

// A request is served on one pool thread from routing to logging.
thread_local std::optional<Clock::time_point> request_started;

json error_body(std::string reason) { return {{"error", std::move(reason)}}; }

std::string too_large_reason() { return "the upload is larger than 50 MiB"; }

std::string reason_for(int status) {
    switch (status) {
    case 400: return "the request is malformed";
    case 404: return "no such endpoint";
    case 405: return "method not allowed";
    case 411: return "the upload must state its length";
    case 413: return too_large_reason();
    default: return "the request failed";
    }
}

// The path and headers come from the client: a control character there could end the
// line early and forge another one, or drive the terminal.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
    }
    return out;
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // Metadata texts are not guaranteed UTF-8: replace what is not.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json");
}

// A file that is not a sound image is the client's fault; a full decode budget is ours.
Answer refusal(const ImageProbe& probe) {
    return {probe.busy ? 503 : 400, error_body(probe.error)};
}

}  // namespace

Answer answer_exif(std::string_view file) {
    const ImageProbe probe = probe_image(file);
    if (!probe.ok) return refusal(probe);
    json exif = read_metadata(file).exif;
    exif["ImageWidth"] = probe.width;  // the decoded size wins over what the tags claim
    exif["ImageHeight"] = probe.height;
    exif["Format"] = probe.format;
    return {200, {{"exif_data", std::move(exif)}}};
}

Answer answer_deepfake(std::string_view file) {
    const ImageProbe probe = probe_image(file);
    if (!probe.ok) return refusal(probe);
    std::vector<Signal> signals = read_metadata(file).signals;
    for (auto& s : scan_container(file)) signals.push_back(std::move(s));
    return {200, provenance_verdict(signals)};
}

AnalysisService::AnalysisService(LogSink log)
    : log_(std::move(log)), http_(std::make_unique<httplib::Server>()) {
    init_image_libraries();
    if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    http_->set_payload_max_length(kMaxUpload + kMultipartAllowance);
    // The library's default adds SO_REUSEPORT, which would let a second service share a
    // port that is already taken instead of failing to bind.
    http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        request_started = Clock::now();
        // Without a length the body could grow past any limit before we see it.
        if (req.method == "POST" && !req.has_header("Content-Length")) {
            res.set_header("Connection", "close");
            send_json(res, 411, error_body(reason_for(411)));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto endpoint = [](Answer (*answer)(std::string_view)) {
        return [answer](const httplib::Request& req, httplib::Response& res) {
            const auto part = req.files.find("image");
            if (part == req.files.end()) {
                send_json(res, 400, error_body("the upload has no file part named \"image\""));
                return;
            }
            const std::string& content = part->second.content;
            if (content.size() > kMaxUpload) {
                send_json(res, 413, error_body(too_large_reason()));
                return;
            }
            const Answer a = answer(content);
            send_json(res, a.status, a.body);
        };
    };
    http_->Post(std::string(kExifPath), endpoint(&answer_exif));
    http_->Post(std::string(kDeepfakePath), endpoint(&answer_deepfake));

    http_->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_json(res, res.status, error_body(reason_for(res.status)));
            return httplib::Server::HandlerResponse::Handled;
        }));
    http_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_json(res, 500, error_body("the service failed on this file"));
        });

    http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::string size = req.get_header_value("Content-Length");
        if (size.empty()) size = std::to_string(req.body.size());
        char timing[32] = "-";
        if (request_started) {
            const std::chrono::duration<double, std::milli> took = Clock::now() - *request_started;
            std::snprintf(timing, sizeof timing, "%.1f ms", took.count());
        }
        request_started.reset();
        log_(escape_controls(req.method + " " + req.path + " " + std::to_string(res.status) +
                             " " + size + " bytes " + timing));
    });
}

AnalysisService::~AnalysisService() { stop(); }

int AnalysisService::bind(const std::string& host, int port) {
    if (port == 0) return http_->bind_to_any_port(host);
    return http_->bind_to_port(host, port) ? port : -1;
}

bool AnalysisService::listen() { return http_->listen_after_bind(); }

void AnalysisService::stop() {
    if (http_->is_running()) http_->stop();
}

bool AnalysisService::is_running() const { return http_->is_running(); }

}  // namespace quellix::server
