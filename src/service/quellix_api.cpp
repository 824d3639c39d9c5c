#include "service/quellix_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <curl/curl.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* connection_failed = connection_failed_message;
constexpr const char* cancelled = cancelled_message;
constexpr curl_off_t max_response_bytes = curl_off_t{64} * 1024 * 1024;

void init_curl_once() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("Cannot start the HTTP client: ") +
                                 curl_easy_strerror(code));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// What the callbacks see of one transfer; the multi loop reads it between calls.
struct Transfer {
    std::FILE* file = nullptr;
    int read_errno = 0;
    std::string body;
    bool too_large = false;
    bool out_of_memory = false;
    bool connected = false;
    Clock::time_point last_progress = Clock::now();
    curl_off_t size = -1;    // the file's length, when known
    curl_off_t handed = 0;   // bytes of it given to curl so far
    // When the whole file had been handed over, or the first byte of the answer came,
    // whichever was first: from then on the answer has a deadline of its own.
    std::optional<Clock::time_point> answer_started;
    bool answer_began = false;
    std::optional<double> retry_after;
};

// Retry-After in seconds (the HTTP-date form is not worth a clock comparison here: a
// far-off date would only stall a retry).
std::optional<double> retry_after_seconds(std::string_view line) {
    constexpr std::string_view name = "retry-after:";
    if (line.size() < name.size()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double value = 0;
    std::size_t digits = 0;
    while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9')
        value = value * 10 + (line[digits++] - '0');
    if (digits == 0) return std::nullopt;
    return value;
}

size_t read_file(char* buffer, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t got = std::fread(buffer, 1, size * count, t->file);
    if (got == 0 && std::ferror(t->file)) {
        t->read_errno = errno ? errno : EIO;
        return CURL_READFUNC_ABORT;
    }
    const auto now = Clock::now();
    if (got > 0) t->last_progress = now;
    t->handed += static_cast<curl_off_t>(got);
    // curl asks no more once a file of known length has been read through.
    const bool all_handed = got == 0 || (t->size >= 0 && t->handed >= t->size);
    if (all_handed && !t->answer_started) t->answer_started = now;
    return got;
}

int seek_file(void* arg, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(arg);
    std::clearerr(t->file);
    t->answer_started.reset();  // the upload starts over
    if (fseeko(t->file, static_cast<off_t>(offset), origin) != 0) return CURL_SEEKFUNC_CANTSEEK;
    t->handed = static_cast<curl_off_t>(ftello(t->file));
    return CURL_SEEKFUNC_OK;
}

size_t write_body(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    if (static_cast<curl_off_t>(t->body.size() + n) > max_response_bytes) {
        t->too_large = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    try {
        t->body.append(data, n);
    } catch (...) {  // nothing may unwind through libcurl
        t->out_of_memory = true;
        return 0;
    }
    t->last_progress = Clock::now();
    return n;
}

size_t saw_header(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    t->last_progress = Clock::now();
    t->answer_began = true;
    if (auto seconds = retry_after_seconds(std::string_view(data, size * count))) t->retry_after = seconds;
    if (!t->answer_started) t->answer_started = t->last_progress;
    return size * count;
}

// Runs once the connection is made, before the request goes out.
int connected(void* arg, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(arg);
    t->connected = true;
    t->last_progress = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Owns every libcurl handle of one request; the file it streams is owned by the caller and
// must outlive it.
class CurlRequest {
public:
    CurlRequest() {
        init_curl_once();
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        if (!easy_ || !multi_) throw std::runtime_error("Cannot start the HTTP client");
        mime_ = curl_mime_init(easy_);
        if (!mime_) throw std::bad_alloc();
        error_[0] = '\0';
    }

    ~CurlRequest() {
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (mime_) curl_mime_free(mime_);  // only once no easy handle uses it
        if (headers_) curl_slist_free_all(headers_);
        if (multi_) curl_multi_cleanup(multi_);
    }

    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    CURL* easy() const { return easy_; }
    curl_mime* mime() const { return mime_; }
    const char* error_text() const { return error_; }
    char* error_buffer() { return error_; }

    void add_header(const char* line) {
        curl_slist* next = curl_slist_append(headers_, line);
        if (!next) throw std::bad_alloc();
        headers_ = next;
    }
    curl_slist* headers() const { return headers_; }

    // Drives the transfer; stops it early once `give_up` says so. Returns the transfer's code,
    // or nothing when it was stopped.
    template <typename GiveUp>
    std::optional<CURLcode> run(GiveUp give_up) {
        check(curl_multi_add_handle(multi_, easy_));
        added_ = true;
        for (;;) {
            int running = 0;
            check(curl_multi_perform(multi_, &running));
            if (running == 0) break;
            if (give_up()) return std::nullopt;
            // Short waits keep the no-progress rule close to the time-out asked for.
            check(curl_multi_poll(multi_, nullptr, 0, 50, nullptr));
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
        throw std::runtime_error("HTTP transfer ended without a result");
    }

private:
    static void check(CURLMcode code) {
        if (code != CURLM_OK) throw std::runtime_error(curl_multi_strerror(code));
    }

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_mime* mime_ = nullptr;
    curl_slist* headers_ = nullptr;
    bool added_ = false;
    char error_[CURL_ERROR_SIZE];
};

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("Cannot set up the request: ") +
                                 curl_easy_strerror(code));
}

void check_mime(CURLcode code) {
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("Cannot build the upload: ") +
                                 curl_easy_strerror(code));
}

bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return true;
        default: return false;
    }
}

EndpointResult failure(std::string message) {
    EndpointResult r;
    r.error = std::move(message);
    return r;
}

std::string timed_out(double seconds) {
    return timed_out_prefix + quellix::number_text(seconds) + " seconds";
}

EndpointResult post_file(const std::string& url, const std::string& image_path, double timeout,
                         const std::string& access_token, const std::atomic<bool>* cancel,
                         CallFacts& facts) {
    if (!(timeout > 0)) return failure("Invalid time-out: " + quellix::number_text(timeout));
    // A call asked for once the cancel is set sends nothing, whatever curl would do in its
    // first step.
    if (cancel && cancel->load()) return failure(cancelled);

    // The C library would open the path only up to an embedded NUL: a different file.
    if (image_path.find('\0') != std::string::npos)
        return failure("Cannot open " + quoted(image_path) + ": " + std::strerror(EINVAL));

    // Opened before anything is sent: a file that cannot be read costs no request.
    errno = 0;
    File file(std::fopen(image_path.c_str(), "rb"));
    if (!file) {
        const int err = errno ? errno : ENOENT;
        return failure("Cannot open " + quoted(image_path) + ": " + std::strerror(err));
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0)
        return failure("Cannot open " + quoted(image_path) + ": " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return failure("Cannot open " + quoted(image_path) + ": " + std::strerror(EISDIR));
    // A pipe or device has no known length; curl then sends the upload chunked.
    const curl_off_t size = S_ISREG(info.st_mode) ? static_cast<curl_off_t>(info.st_size) : -1;

    Transfer t;
    t.file = file.get();
    t.size = size;
    CurlRequest req;
    CURL* easy = req.easy();

    curl_mimepart* part = curl_mime_addpart(req.mime());
    if (!part) throw std::bad_alloc();
    check_mime(curl_mime_name(part, "image"));
    // curl escapes quotes, CR and LF in the file name, so a name cannot break the part header.
    const std::string base_name = std::filesystem::path(image_path).filename().string();
    check_mime(curl_mime_filename(part, base_name.c_str()));
    check_mime(curl_mime_type(part, "application/octet-stream"));
    check_mime(curl_mime_data_cb(part, size, read_file, seek_file, nullptr, &t));

    // Waiting on a 100-continue answer would add a second to every large upload.
    req.add_header("Expect:");
    if (!access_token.empty()) {
        // A line break would start a header of its own; the message never repeats the token.
        if (std::any_of(access_token.begin(), access_token.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            return failure("The access token holds a line break or control character");
        req.add_header(("Authorization: Bearer " + access_token).c_str());
    }

    const double ms = std::ceil(timeout * 1000.0);
    const long connect_ms =
        ms >= static_cast<double>(std::numeric_limits<long>::max()) ? 0 : static_cast<long>(ms);

    set(easy, CURLOPT_ERRORBUFFER, req.error_buffer());
    set(easy, CURLOPT_URL, url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_MIMEPOST, req.mime());
    set(easy, CURLOPT_HTTPHEADER, req.headers());
    set(easy, CURLOPT_USERAGENT, "Quellix");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Nothing from the environment: no proxy variables, no .netrc.
    set(easy, CURLOPT_PROXY, "");
    set(easy, CURLOPT_NOPROXY, "*");
    set(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    set(easy, CURLOPT_MAXFILESIZE_LARGE, max_response_bytes);
    set(easy, CURLOPT_WRITEFUNCTION, write_body);
    set(easy, CURLOPT_WRITEDATA, &t);
    set(easy, CURLOPT_HEADERFUNCTION, saw_header);
    set(easy, CURLOPT_HEADERDATA, &t);
    set(easy, CURLOPT_PREREQFUNCTION, connected);
    set(easy, CURLOPT_PREREQDATA, &t);

    // Before the connection is made the connect time-out rules; after it, the time-out is
    // the longest wait with no bytes moving either way. Once the upload is out, the whole
    // answer must come within twice the time-out, so a server dripping bytes cannot hold
    // the call for ever.
    const auto idle_limit = std::chrono::duration<double>(timeout);
    const auto answer_limit = std::chrono::duration<double>(2 * timeout);
    bool stalled = false;
    bool answer_late = false;
    bool stopped = false;
    const std::optional<CURLcode> done = req.run([&] {
        if (cancel && cancel->load()) return stopped = true;
        if (!t.connected || !std::isfinite(timeout)) return false;
        const auto now = Clock::now();
        stalled = now - t.last_progress >= idle_limit;
        answer_late = !stalled && t.answer_started && now - *t.answer_started >= answer_limit;
        return stalled || answer_late;
    });

    facts.answer_began = t.answer_began;
    facts.retry_after = t.retry_after;
    if (stopped) return failure(cancelled);
    // The message names the limit that ended the call.
    if (stalled || answer_late) {
        facts.timed_out = true;
        return failure(timed_out(stalled ? timeout : 2 * timeout));
    }
    const CURLcode code = *done;

    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        EndpointResult r;
        r.status_code = static_cast<int>(status);
        std::string text = quellix::valid_utf8(t.body);
        t.body = std::string();
        if (status == 200) {
            r.success = true;
            auto parsed = quellix::parse_json(text);
            r.data = parsed ? std::move(*parsed) : Payload(std::move(text));
        } else {
            r.error = std::move(text);
        }
        return r;
    }

    if (is_connection_failure(code)) {
        facts.connection_failed = true;
        return failure(connection_failed);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        facts.connection_failed = !t.connected;
        facts.timed_out = t.connected;
        return failure(t.connected ? timed_out(timeout) : connection_failed);
    }
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return failure("Response too large");
    if (t.out_of_memory) return failure("Not enough memory for the response");
    if (t.read_errno != 0)
        return failure("Cannot read " + quoted(image_path) + ": " + std::strerror(t.read_errno));

    std::string message = curl_easy_strerror(code);
    if (req.error_text()[0] != '\0') message += std::string(": ") + req.error_text();
    return failure(std::move(message));
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what()[0] ? e.what() : "Unknown error";
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

QuellixAPI::QuellixAPI(std::string base_url, std::string access_token)
    : base_url_(std::move(base_url)), access_token_(std::move(access_token)) {}

AnalysisResult QuellixAPI::analyze_image(const std::string& image_path, double timeout,
                                         const std::atomic<bool>* cancel) const {
    AnalysisResult result;
    auto is_cancelled = [cancel] { return cancel && cancel->load(); };
    try {
        if (is_cancelled()) {
            result.error = cancelled;
            return result;
        }
        result.deepfake_analysis =
            _test_endpoint(base_url_ + deepfake_endpoint_, image_path, timeout, cancel);
        if (is_cancelled()) {
            result.error = cancelled;
            return result;
        }
        result.exif_analysis = _test_endpoint(base_url_ + exif_endpoint_, image_path, timeout, cancel);
        if (is_cancelled()) result.error = cancelled;
    } catch (...) {
        try {
            result.error = describe(std::current_exception());
        } catch (...) {
            // Not even the message could be made; leave a fixed one.
            result.error.assign("Unknown error");
        }
    }
    return result;
}

EndpointResult QuellixAPI::_test_endpoint(const std::string& url, const std::string& image_path,
                                          double timeout, const std::atomic<bool>* cancel,
                                          CallFacts* facts) const {
    CallFacts own;
    CallFacts& f = facts ? *facts : own;
    f = CallFacts{};
    const auto start = Clock::now();
    EndpointResult result;
    try {
        result = post_file(url, image_path, timeout, access_token_, cancel, f);
    } catch (...) {
        result = failure(describe(std::current_exception()));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

ServiceHealth QuellixAPI::health(double timeout) const {
    ServiceHealth health;
    try {
        // Through the same multi loop as the uploads: the window's on-demand libcurl forwards
        // only the functions the client already calls.
        CurlRequest req;
        std::string body;
        if (!access_token_.empty()) {
            if (std::any_of(access_token_.begin(), access_token_.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
                throw std::runtime_error("the access token holds a control character");
            req.add_header(("Authorization: Bearer " + access_token_).c_str());
        }
        const std::string url = base_url_ + "/health";
        const long ms = static_cast<long>(std::clamp(timeout, 0.1, 600.0) * 1000);
        CURL* e = req.easy();
        set(e, CURLOPT_URL, url.c_str());
        set(e, CURLOPT_PROTOCOLS_STR, "http,https");
        set(e, CURLOPT_HTTPHEADER, req.headers());
        set(e, CURLOPT_USERAGENT, "Quellix");
        set(e, CURLOPT_FOLLOWLOCATION, 0L);
        set(e, CURLOPT_PROXY, "");
        set(e, CURLOPT_NOPROXY, "*");
        set(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        set(e, CURLOPT_NOSIGNAL, 1L);
        set(e, CURLOPT_TIMEOUT_MS, ms);
        set(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
        set(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{64 * 1024});
        using Sink = size_t (*)(char*, size_t, size_t, void*);
        Sink sink = [](char* data, size_t size, size_t count, void* arg) -> size_t {
            auto* text = static_cast<std::string*>(arg);
            if (text->size() + size * count > 64 * 1024) return 0;
            text->append(data, size * count);
            return size * count;
        };
        set(e, CURLOPT_WRITEFUNCTION, sink);
        set(e, CURLOPT_WRITEDATA, &body);
        const CURLcode code = *req.run([] { return false; });
        if (code == CURLE_COULDNT_CONNECT) {
            health.problem = "nothing listens there (connection refused)";
            return health;
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            health.problem = "no answer within " + quellix::number_text(timeout) + " s";
            return health;
        }
        if (code != CURLE_OK) {
            health.problem = curl_easy_strerror(code);
            return health;
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        health.status = static_cast<int>(status);
        if (status == 401) {
            health.problem = "it wants an access token (HTTP 401)";
            return health;
        }
        if (status != 200) {
            health.problem = "its /health answered HTTP " + std::to_string(status) + ", not quellix-service";
            return health;
        }
        const auto parsed = quellix::parse_json(body);
        if (!parsed || !parsed->is_object() || !parsed->contains("name") ||
            (*parsed)["name"] != "quellix-service") {
            health.problem = "it is not quellix-service (its /health names something else)";
            return health;
        }
        const auto instance = parsed->find("instance");
        if (instance != parsed->end() && instance->is_string()) health.instance = instance->get<std::string>();
        health.ok = true;
    } catch (const std::exception& e) {
        health.problem = e.what();
    }
    return health;
}
