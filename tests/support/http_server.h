#pragma once

// HttpServer: a real HTTP server on 127.0.0.1 for tests, on a port the system picks.
//
//   quellix::testing::HttpServer server;                    // listening once constructed
//   server.on("POST", "/api/v1/x", [](const httplib::Request& req, httplib::Response& res) {
//       res.set_content(R"({"ok": true})", "application/json");
//   });
//   QuellixAPI api(server.base_url());                      // "http://127.0.0.1:<port>"
//   ...
//   auto seen = server.requests();                          // what arrived, in order
//   seen[0].files                                           // multipart parts, parsed
//
// - Requests are served on the server's own threads; handlers may be set or replaced at any
//   time, also while serving. A method and path without a handler gets 404 "Not Found".
// - Every request is recorded before its handler runs: method, path, headers, body (empty for
//   multipart/form-data, whose parts are in `files`), and the parts.
// - on_stream() sets a handler that is called as soon as the headers are in and reads the
//   body itself through httplib's ContentReader (to see an upload while it is still coming).
//   Its request is recorded with headers only.
// - HttpServer::hang() is a handler that never answers: it waits until release() or the
//   server's destruction, so a test can play a service that does not respond.
// - The destructor releases hanging handlers, stops the server and joins its thread.
// - Each connection serves one request, so nothing lingers in keep-alive at shutdown.
//
// Link target: quellix_test_http (tests/support).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace quellix::testing {

class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using StreamHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                             const httplib::ContentReader&)>;

    struct Received {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::vector<httplib::MultipartFormData> files;

        std::string header(const std::string& name) const {
            auto it = headers.find(name);  // httplib compares header names case-insensitively
            return it == headers.end() ? std::string() : it->second;
        }
    };

    // `threads`: how many requests are served at once (0 keeps httplib's own pool size), so
    // a test can make room for more concurrent clients than that default.
    explicit HttpServer(std::size_t threads = 0) {
        if (threads > 0) server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res);
        };
        // Bodies are read here rather than by httplib, so a stream handler can take over.
        auto read_then_dispatch = [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
            serve_with_reader(req, res, reader);
        };
        server_.Get(".*", dispatch);
        server_.Delete(".*", dispatch);
        server_.Post(".*", read_then_dispatch);
        server_.Put(".*", read_then_dispatch);
        server_.Patch(".*", read_then_dispatch);
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
        // The socket listens from here on; connections queue until the accept loop runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~HttpServer() {
        release();
        // stop() does nothing until the accept loop has started, so wait for it first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_.stop();
        thread_.join();
    }

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sets (or replaces) the handler of `method` ("GET", "POST", ...) on exactly `path`.
    void on(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[{method, path}] = std::move(handler);
    }

    // Sets (or replaces) a stream handler of `method` on exactly `path` (see top of file).
    void on_stream(const std::string& method, const std::string& path, StreamHandler handler) {
        std::lock_guard lock(mutex_);
        stream_handlers_[{method, path}] = std::move(handler);
    }

    // Answers every POST to `path` with `status` and `body`.
    void answer(const std::string& path, int status, std::string body,
                std::string content_type = "application/json") {
        on("POST", path, [status, body = std::move(body), content_type = std::move(content_type)](
                             const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, content_type);
        });
    }

    // A handler that answers only once the server is released (see top of file).
    Handler hang() {
        return [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            released_cv_.wait(lock, [this] { return released_; });
            res.status = 503;
        };
    }

    // Lets every hanging handler return; later ones return at once.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

private:
    void serve_with_reader(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
        StreamHandler stream;
        {
            std::lock_guard lock(mutex_);
            auto it = stream_handlers_.find({req.method, req.path});
            if (it != stream_handlers_.end()) {
                stream = it->second;
                received_.push_back({req.method, req.path, req.headers, {}, {}});
            }
        }
        if (stream) {
            stream(req, res, reader);
            return;
        }
        httplib::Request full = req;
        if (req.is_multipart_form_data()) {
            auto part = full.files.end();
            reader(
                [&](const httplib::MultipartFormData& header) {
                    part = full.files.emplace(header.name, header);
                    return true;
                },
                [&](const char* data, size_t n) {
                    part->second.content.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char* data, size_t n) {
                full.body.append(data, n);
                return true;
            });
        }
        serve(full, res);
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            Received seen{req.method, req.path, req.headers, req.body, {}};
            for (const auto& [name, part] : req.files) seen.files.push_back(part);
            received_.push_back(std::move(seen));
            auto it = handlers_.find({req.method, req.path});
            if (it != handlers_.end()) handler = it->second;
        }
        if (handler) {
            handler(req, res);
        } else {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
        }
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    std::map<std::pair<std::string, std::string>, StreamHandler> stream_handlers_;
    std::vector<Received> received_;
};

}  // namespace quellix::testing
