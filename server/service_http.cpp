// The HTTP side of the service, on GNU libmicrohttpd, with one thread of ours per connection
// that runs an instance of the library of its own and is kept for the next connection.
// Two more threads of ours sit beside them: the acceptor takes connections off the
// listening socket and turns away those beyond the cap with a 503 before the library sees
// them; the warden cuts connections whose request head or upload is too slow (the
// library's own time-out restarts with every byte), and gives freed memory back to the
// system once the service is idle.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "analysis_service.h"
#include "image_probe.h"
#include "upload_body.h"

#ifndef QUELLIX_VERSION
#define QUELLIX_VERSION "0"
#endif

namespace quellix::server {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Multipart framing around the file; the file itself is held to kMaxUpload.
constexpr std::uint64_t kMaxBody = kMaxUpload + 1024 * 1024;
constexpr auto kWardenTick = std::chrono::milliseconds(50);
// An upload's rate is smoothed over about this long.
constexpr auto kRateWindow = std::chrono::seconds(1);
// At the connection cap, a connection still without its request head after this long
// gives its place to a new one.
constexpr auto kEvictAfter = std::chrono::seconds(1);
// Connections cut but not yet closed by the library, beyond the cap.
constexpr std::size_t kClosingSlack = 64;
constexpr auto kTrimWhenIdleFor = std::chrono::seconds(1);
// A turned-away connection is drained this long so that the client reads its 503
// instead of a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingering = 1024;
// Connections accepted that have not sent a byte yet; they hold no thread.
constexpr std::size_t kMaxParked = 2048;
// How long one that has sent its request may wait for a place before its 503; shorter
// than kEvictAfter, so a full house of fresh connections still answers 503.
constexpr auto kQueueFor = std::chrono::milliseconds(500);
constexpr auto kFinishGrace = std::chrono::seconds(5);
// Each connection's buffer in the library: it bounds how much one read takes off the
// socket, and a 16 KiB one made a photo's upload cost a thousand reads. Above 32 KiB the
// library maps it on its own, and unmapping it at every close costs all threads a TLB
// flush.
constexpr std::size_t kConnectionPool = 32 * 1024;
// A connection's thread is kept for the next connection (starting and ending one for
// each cost more than the request); this many idle ones are kept however long.
constexpr std::size_t kIdleWorkersKept = 8;
// Accepted sockets' receive buffer. A new socket's window starts at 64 KiB and grows only
// as the service reads, so an upload waits on each of those reads; set up front, the
// buffer opens it (a new connection per 1 MP upload: a quarter faster at one client).
constexpr int kReceiveBuffer = 1024 * 1024;
// The library's idle time-out; the warden's deadlines are shorter and come first.
constexpr unsigned kIdleTimeoutSeconds = 60;
// Each connection's thread: the default (8 MiB) times the connection cap is more address
// space than some hosts allow. Nesting in what the analysers read is capped well below
// what this holds; the sanitizers need their own, larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kThreadStack = 0;  // the default
#else
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
#endif

// Set only where the host allows all of it: a smaller buffer, once set, would also stop
// the kernel from growing it for large uploads.
bool host_allows_receive_buffer() {
    std::FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r");
    if (file == nullptr) return false;
    long most = 0;
    const bool read = std::fscanf(file, "%ld", &most) == 1;
    std::fclose(file);
    return read && most >= kReceiveBuffer;
}

json error_body(std::string reason) { return {{"error", std::move(reason)}}; }

std::string dump(const json& body) {
    // Metadata texts are not guaranteed UTF-8: replace what is not.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The path and method come from the client: a control character there could end the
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

std::string random_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    std::string id;
    for (const unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

// A complete answer written straight to a socket the library does not (or no longer) reads.
std::string raw_answer(int status, const char* phrase, const std::string& reason, const char* more_headers = "") {
    const std::string body = dump(error_body(reason));
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n" + more_headers +
           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::optional<std::uint64_t> parse_length(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return value;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A header name is a token: a space or tab before the colon is not part of one.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) == 0 && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

// What the request head says about its framing and its origin, from every header line.
struct HeadFacts {
    bool bad_name = false;
    int lengths = 0;
    bool lengths_differ = false;
    const char* length = nullptr;
    int encodings = 0;
    const char* encoding = nullptr;
    int hosts = 0;
    const char* host = nullptr;
    std::size_t count = 0;
    std::size_t bytes = 0;  // of the header lines, as ": " and CRLF joined them
};

MHD_Result note_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& facts = *static_cast<HeadFacts*>(cls);
    ++facts.count;
    facts.bytes += std::strlen(key != nullptr ? key : "") + std::strlen(value != nullptr ? value : "") + 4;
    const std::string_view name = key != nullptr ? key : "";
    const char* text = value != nullptr ? value : "";
    if (!is_token(name)) facts.bad_name = true;
    if (iequals(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        if (facts.lengths++ > 0 && std::strcmp(facts.length, text) != 0) facts.lengths_differ = true;
        facts.length = text;
    } else if (iequals(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        ++facts.encodings;
        facts.encoding = text;
    } else if (iequals(name, MHD_HTTP_HEADER_HOST)) {
        ++facts.hosts;
        facts.host = text;
    } else {
        // The library joins a folded continuation line onto the name before it; where that
        // name decides the framing or the addressee, the line cannot be trusted.
        for (const std::string_view framing : {"content-length", "transfer-encoding", "host"})
            if (istarts_with(name, framing)) facts.bad_name = true;
    }
    return MHD_YES;
}

// Loopback names only, so a page whose own name was rebound to this machine is refused.
bool names_loopback(std::string_view host, int port) {
    std::string_view name = host;
    std::string_view port_text;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        port_text = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (name != "::1") return false;
    } else {
        const auto colon = name.rfind(':');
        if (colon != std::string_view::npos) {
            port_text = name.substr(colon);
            name = name.substr(0, colon);
        }
        if (!iequals(name, "localhost")) {
            in_addr v4{};
            const std::string numeric(name);
            if (inet_pton(AF_INET, numeric.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) return false;
        }
    }
    if (port_text.empty()) return port == 80;
    if (port_text.front() != ':') return false;
    const std::string digits(port_text.substr(1));
    const auto given = parse_length(digits.c_str());
    return given && *given == static_cast<std::uint64_t>(port);
}

// The scheme and authority a Referer names, to compare with where the request went.
std::string_view origin_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    const auto end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

// Paths are matched as sent: "%2F" must not become a separator after the match.
std::size_t keep_escaped(void*, MHD_Connection*, char* text) { return std::strlen(text); }

// Compared through their digests, so neither the time taken nor an early length
// mismatch tells how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected) {
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned la = 0, lb = 0;
    if (EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(expected.data(), expected.size(), b, &lb, EVP_sha256(), nullptr) != 1)
        return false;
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

using Headers = std::vector<std::pair<const char*, const char*>>;

// A refused request with a body up to this size is read through before its answer.
constexpr std::uint64_t kMaxDrained = 2 * kMaxBody;

struct Pending {
    int status;
    json body;
    Headers headers;
};

enum class Phase { Head, Body, Answer };

// One open connection as the warden sees it.
struct Tracked {
    Clock::time_point since;  // start of the current phase
    Phase phase = Phase::Head;
    std::uint64_t received = 0;  // body bytes so far
    std::uint64_t declared = 0;  // the body's stated length
    bool spooled = false;        // the body goes to a file, not memory
    std::uint64_t seen = 0;      // `received` at the warden's last tick
    double rate = 0;             // bytes per second, smoothed over about a second
    bool answered_before = false;
    int cut = 0;                 // the status it was cut with; 0 while not cut
    bool logged = false;
};

// One request, from its request line to the end of its answer.
struct Request {
    Clock::time_point started = Clock::now();
    std::string method = "-";
    std::string path;
    bool begun = false;
    int status = 0;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool close = false;  // the connection ends with this answer
    std::uint64_t received = 0;
    std::optional<Pending> pending;
    Answer (*answer)(std::string_view) = nullptr;
    std::string boundary;
    UploadBody body;
    bool storing = false;      // the body is being kept
    std::uint64_t charged = 0;  // of the memory or spool budget, given back at the end
};

struct Lingering {
    int fd;
    Clock::time_point until;
};

// A connection that has sent nothing yet waits here, without a thread: only its first
// bytes give it one.
struct Parked {
    int fd;
    sockaddr_storage address;
    socklen_t length;
    Clock::time_point since;
    std::optional<Clock::time_point> ready;  // since its first bytes came, while the house is full
};

}  // namespace

struct AnalysisService::Impl {
    LogSink log;
    ServiceLimits limits;
    std::string instance = random_id();
    int listen_fd = -1;
    int port = 0;
    // Bound to loopback: only requests naming a loopback host are for us.
    bool loopback_only = true;
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> serving{false};
    std::atomic<std::uint64_t> buffered{0};
    std::atomic<std::uint64_t> spooled{0};

    std::mutex mutex;  // guards everything below
    std::condition_variable warden_wake;
    bool warden_stop = false;
    std::unordered_map<int, Tracked> open;

    // Threads of ours kept from one connection to the next, each serving one connection at
    // a time through an instance of the library of its own.
    struct Worker {
        Impl* self = nullptr;
        pthread_t thread{};
        std::optional<Parked> job;
        bool ended = false;  // its thread is ending or has ended, and is to be joined
        std::condition_variable wake;
    };
    std::mutex pool_mutex;  // guards the workers, who is idle, and each one's job
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Worker*> idle;
    bool pool_stop = false;
    std::vector<Lingering> lingering;
    std::uint64_t releasing_memory = 0;  // held by uploads already cut, soon given back
    std::uint64_t releasing_spool = 0;
    Clock::time_point last_answer = Clock::now();
    bool trimmed = true;

    ~Impl() {
        if (listen_fd >= 0) close(listen_fd);
        if (wake_fd >= 0) close(wake_fd);
    }

    // --- the warden's bookkeeping, called from the library's threads

    template <typename F>
    void with_tracked(MHD_Connection* connection, F&& change) {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        std::lock_guard lock(mutex);
        const auto it = open.find(info->connect_fd);
        if (it != open.end()) change(it->second);
    }

    void enter(MHD_Connection* connection, Phase phase) {
        with_tracked(connection, [&](Tracked& t) {
            if (t.phase == phase) return;
            t.phase = phase;
            t.since = Clock::now();
        });
    }

    // --- answers

    MHD_Result respond(MHD_Connection* connection, Request& req, int status, const json& body,
                       const Headers& headers = {}) {
        const std::string text = dump(body);
        MHD_Response* response = MHD_create_response_from_buffer(
            text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
        for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
        // An answer before the body has been read ends the connection: what follows on it
        // would be the rest of that body, not a next request.
        if (req.close || req.chunked || (req.length && req.received < *req.length))
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
        MHD_destroy_response(response);
        req.status = status;
        enter(connection, Phase::Answer);
        return queued;
    }

    // Answered once the body, if any, has been read and dropped: an answer queued with
    // the head makes the library end the connection, and a client still sending could be
    // cut off before it reads it. At once when asked, or when the client waits for a go
    // ahead, or the body is too large to read through.
    MHD_Result answer_later(MHD_Connection* connection, Request& req, int status, json body,
                            Headers headers = {}, bool at_once = false) {
        const char* expect = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
        if (at_once || req.chunked || expect != nullptr || req.length.value_or(0) > kMaxDrained)
            return respond(connection, req, status, body, headers);
        req.pending = Pending{status, std::move(body), std::move(headers)};
        enter(connection, Phase::Body);
        return MHD_YES;
    }

    MHD_Result refuse(MHD_Connection* connection, Request& req, int status, std::string reason,
                      Headers headers = {}, bool at_once = false) {
        return answer_later(connection, req, status, error_body(std::move(reason)), std::move(headers), at_once);
    }

    // The request head is complete: everything decided before the body is read.
    MHD_Result begin(MHD_Connection* connection, Request& req) {
        HeadFacts facts;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &note_header, &facts);
        req.chunked = facts.encodings > 0;
        // Where the body ends must be read the same way by every hop, or a request could
        // hide another inside its body: any doubt ends the connection.
        const bool framing_unclear =
            facts.bad_name || facts.lengths_differ || facts.encodings > 1 ||
            (facts.encodings == 1 && (facts.lengths > 0 || !iequals(without_blanks(facts.encoding), "chunked")));
        if (facts.lengths > 0 && !framing_unclear) req.length = parse_length(facts.length);
        if (framing_unclear || (facts.lengths > 0 && !req.length)) {
            req.close = true;
            return refuse(connection, req, 400, "the request is malformed", {}, true);
        }

        if (facts.count > limits.max_header_count)
            return refuse(connection, req, 431, "the request has too many headers", {}, true);
        if (facts.bytes + req.path.size() + req.method.size() > limits.max_head_bytes)
            return refuse(connection, req, 431, "the request head is too large", {}, true);
        if (loopback_only && (facts.hosts != 1 || !names_loopback(facts.host, port)))
            return refuse(connection, req, 421, "the request names another host", {}, true);
        // Quellix and command-line clients send no Origin, Referer or Sec-Fetch-Site; a web
        // page sends at least one, and needs no answer it could read.
        const auto lookup = [&](const char* name) {
            return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
        };
        const char* fetch_site = lookup("Sec-Fetch-Site");
        const char* referer = lookup(MHD_HTTP_HEADER_REFERER);
        const bool from_page =
            lookup(MHD_HTTP_HEADER_ORIGIN) != nullptr ||
            (fetch_site != nullptr && !iequals(without_blanks(fetch_site), "none") &&
             !iequals(without_blanks(fetch_site), "same-origin")) ||
            (referer != nullptr &&
             !iequals(origin_of(without_blanks(referer)), "http://" + std::string(facts.host != nullptr ? facts.host : "")));
        if (from_page) return refuse(connection, req, 403, "requests from web pages are refused", {}, true);
        if (!limits.token.empty()) {
            const char* auth =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
            // The scheme's name is case-insensitive; the token is not.
            constexpr std::size_t kScheme = 7;  // "Bearer "
            const std::string_view given = auth != nullptr ? auth : "";
            if (given.size() < kScheme || strncasecmp(given.data(), "Bearer ", kScheme) != 0 ||
                !same_secret(given.substr(kScheme), limits.token))
                return refuse(connection, req, 401, "the request needs the service's access token",
                              {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer"}}, true);
        }

        if (req.path == kHealthPath) {
            if (req.method != "GET" && req.method != "HEAD")
                return refuse(connection, req, 405, "method not allowed", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
            if (req.chunked || (req.length && *req.length > 0)) return refuse(connection, req, 400, "the request is malformed");
            return answer_later(connection, req, 200,
                                {{"name", kServiceName}, {"version", QUELLIX_VERSION}, {"instance", instance}});
        }
        if (req.path == kExifPath) req.answer = &answer_exif;
        else if (req.path == kDeepfakePath) req.answer = &answer_deepfake;
        else return refuse(connection, req, 404, "no such endpoint");
        if (req.method != "POST")
            return refuse(connection, req, 405, "method not allowed", {{MHD_HTTP_HEADER_ALLOW, "POST"}});

        // Without a length the body could grow past any limit before we see it.
        if (!req.length) return refuse(connection, req, 411, "the upload must state its length");
        if (*req.length > kMaxBody) return refuse(connection, req, 413, "the upload is larger than 50 MiB");
        const char* type = lookup(MHD_HTTP_HEADER_CONTENT_TYPE);
        req.boundary = form_boundary(type != nullptr ? type : "");
        if (req.boundary.empty()) return refuse(connection, req, 400, "the upload has no file part named \"image\"");
        const bool spool = *req.length > limits.spool_above;
        if (!req.body.open(*req.length, spool)) return busy(connection, req);
        req.storing = true;
        with_tracked(connection, [&](Tracked& t) {
            t.declared = *req.length;
            t.spooled = spool;
        });
        enter(connection, Phase::Body);
        return MHD_YES;
    }

    MHD_Result busy(MHD_Connection* connection, Request& req) {
        return refuse(connection, req, 503, "the service is busy; try again shortly",
                      {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}}, true);
    }

    // Called when the body budget of `spool` (or memory) is overdrawn: cuts the upload
    // that holds some of it and sends slowest, longest in its phase first; not `own`.
    // False when no other upload could be cut.
    bool make_room(bool spool, int own) {
        std::lock_guard lock(mutex);
        const std::uint64_t held = spool ? spooled.load() : buffered.load();
        std::uint64_t& releasing = spool ? releasing_spool : releasing_memory;
        const std::uint64_t limit = spool ? limits.max_spooled : limits.max_buffered;
        if (held <= releasing || held - releasing <= limit) return true;
        Tracked* victim = nullptr;
        int victim_fd = -1;
        const auto now = Clock::now();
        for (auto& [fd, t] : open) {
            // An upload younger than its rate's measure is not yet one that held its share long.
            if (fd == own || t.cut != 0 || t.phase != Phase::Body || t.spooled != spool || t.received == 0 ||
                now - t.since < kRateWindow)
                continue;
            if (victim == nullptr || t.rate < victim->rate || (t.rate == victim->rate && t.since < victim->since)) {
                victim = &t;
                victim_fd = fd;
            }
        }
        if (victim == nullptr) return false;
        static const std::string answer = raw_answer(503, "Service Unavailable", "the service is busy; try again shortly",
                                                   "Retry-After: 1\r\n");
        victim->cut = 503;
        releasing += victim->received;
        (void)send(victim_fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutdown(victim_fd, SHUT_RDWR);
        return true;
    }

    // Returns false when the request was refused on the way.
    bool take_body(MHD_Connection* connection, Request& req, const char* data, std::size_t size) {
        req.received += size;
        with_tracked(connection, [&](Tracked& t) { t.received = req.received; });
        if (req.pending || !req.storing) return true;
        const bool spool = req.body.spooled();
        auto& budget = spool ? spooled : buffered;
        const std::uint64_t limit = spool ? limits.max_spooled : limits.max_buffered;
        req.charged += size;
        if (budget.fetch_add(size) + size > limit) {
            const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (!make_room(spool, info != nullptr ? info->connect_fd : -1)) {
                req.storing = false;
                busy(connection, req);
                return false;
            }
        }
        if (!req.body.append(data, size)) {
            req.storing = false;
            busy(connection, req);
            return false;
        }
        return true;
    }

    MHD_Result finish(MHD_Connection* connection, Request& req) {
        if (req.pending) {
            Pending p = std::move(*req.pending);
            return respond(connection, req, p.status, p.body, p.headers);
        }
        const std::string_view body = req.body.contents();
        if (body.size() != req.received) return busy(connection, req);  // the spool could not be read
        const FormPart part = find_image_part(body, req.boundary);
        if (part.error == FormError::malformed) return refuse(connection, req, 400, "the request is malformed");
        if (part.error == FormError::no_image)
            return refuse(connection, req, 400, "the upload has no file part named \"image\"");
        if (part.image.size() > kMaxUpload) return refuse(connection, req, 413, "the upload is larger than 50 MiB");
        enter(connection, Phase::Answer);
        Answer answer;
        try {
            answer = req.answer(part.image);
        } catch (...) {
            answer = {500, error_body("the service failed on this file")};
        }
        return respond(connection, req, answer.status, answer.body);
    }

    // --- the library's callbacks

    static void* on_request_line(void* cls, const char* uri, MHD_Connection*) {
        (void)cls;
        auto* req = new Request;
        req->path = uri;
        return req;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                                 const char* method, const char*, const char* data,
                                 std::size_t* size, void** context) {
        auto& self = *static_cast<Impl*>(cls);
        if (*context == nullptr) *context = new Request;
        auto& req = *static_cast<Request*>(*context);
        if (!req.begun) {
            req.begun = true;
            req.method = method;
            req.path = url;
            return self.begin(connection, req);
        }
        if (*size > 0) {
            if (req.status == 0) (void)self.take_body(connection, req, data, *size);
            *size = 0;
            return MHD_YES;
        }
        if (req.status == 0) return self.finish(connection, req);
        return MHD_YES;
    }

    static void on_completed(void* cls, MHD_Connection* connection, void** context,
                             MHD_RequestTerminationCode) {
        auto& self = *static_cast<Impl*>(cls);
        auto* req = static_cast<Request*>(*context);
        *context = nullptr;
        if (req == nullptr) return;
        if (req->charged > 0) (req->body.spooled() ? self.spooled : self.buffered).fetch_sub(req->charged);
        int status = req->status;
        if (status == 0) {
            // The library answered by itself (a head too large, a malformed request).
            const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
            if (info != nullptr) status = static_cast<int>(info->http_status);
        }
        int cut = 0;
        self.with_tracked(connection, [&](Tracked& t) {
            cut = t.cut;
            if (cut == 503) (t.spooled ? self.releasing_spool : self.releasing_memory) -= t.received;
            t.logged = true;
            t.phase = Phase::Head;
            t.since = Clock::now();
            t.received = 0;
            t.answered_before = true;
        });
        if (cut != 0) status = cut;
        self.log_request(req->method, req->path, status, req->length.value_or(req->received),
                         Clock::now() - req->started);
        {
            std::lock_guard lock(self.mutex);
            self.last_answer = Clock::now();
            self.trimmed = false;
        }
        delete req;
    }

    static void on_connection(void* cls, MHD_Connection* connection, void**,
                              MHD_ConnectionNotificationCode code) {
        if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
        auto& self = *static_cast<Impl*>(cls);
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        bool unlogged_cut = false;
        {
            std::lock_guard lock(self.mutex);
            const auto it = self.open.find(info->connect_fd);
            if (it == self.open.end()) return;
            unlogged_cut = it->second.cut != 0 && !it->second.logged;
            self.open.erase(it);
        }
        // Cut before its request line was complete: still one line for it.
        if (unlogged_cut) self.log_request("-", "-", 408, 0, std::chrono::nanoseconds(0));
    }

    void log_request(const std::string& method, const std::string& path, int status,
                     std::uint64_t size, Clock::duration took) {
        char timing[32];
        std::snprintf(timing, sizeof timing, "%.1f ms",
                      std::chrono::duration<double, std::milli>(took).count());
        log(escape_controls(method + " " + path + " " + (status > 0 ? std::to_string(status) : "-") +
                            " " + std::to_string(size) + " bytes " + timing));
    }

    // --- our two threads

    void turn_away(int fd) {
        static const std::string busy =
            raw_answer(503, "Service Unavailable", "the service is busy; try again shortly");
        (void)send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        std::lock_guard lock(mutex);
        if (lingering.size() >= kMaxLingering) {
            close(fd);
            return;
        }
        lingering.push_back({fd, Clock::now() + kLinger});
    }

    // Whether a new connection may be taken. At the cap, the connection that has waited
    // longest for its request head (over kEvictAfter) is cut to make room: it has cost
    // nothing yet, and idle connections must not lock everyone else out.
    bool make_place_locked() {
        std::size_t live = 0;
        const auto now = Clock::now();
        Tracked* oldest = nullptr;
        int oldest_fd = -1;
        for (auto& [fd, t] : open) {
            if (t.cut != 0) continue;
            ++live;
            // Only one whose bytes have all been read: one the service has not got round
            // to is not idle.
            int unread = 0;
            if (t.phase == Phase::Head && now - t.since > kEvictAfter && (oldest == nullptr || t.since < oldest->since) &&
                ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) {
                oldest = &t;
                oldest_fd = fd;
            }
        }
        if (open.size() >= static_cast<std::size_t>(limits.max_connections) + kClosingSlack) return false;
        if (live < static_cast<std::size_t>(limits.max_connections)) return true;
        if (oldest == nullptr) return false;
        cut_locked(oldest_fd, *oldest);
        return true;
    }

    // Cuts a connection in its head or body: a client that was sending is told why.
    void cut_locked(int fd, Tracked& t) {
        static const std::string late = raw_answer(408, "Request Timeout", "the request arrived too slowly");
        t.cut = 408;
        // A kept-alive connection that merely went quiet is closed without a word.
        if (t.phase == Phase::Body || !t.answered_before)
            (void)send(fd, late.data(), late.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // The library sees the end of input and closes the connection itself.
        shutdown(fd, SHUT_RDWR);
    }

    // False when there is no place for it yet.
    bool hand_over(const Parked& p) {
        {
            std::lock_guard lock(mutex);
            if (!make_place_locked()) return false;
            open[p.fd] = Tracked{p.since};
        }
        if (!give_to_worker(p)) {
            {
                std::lock_guard lock(mutex);
                open.erase(p.fd);
            }
            turn_away(p.fd);
        }
        return true;
    }

    // An idle worker takes the connection; with none idle, a new one is started.
    bool give_to_worker(const Parked& p) {
        std::unique_lock lock(pool_mutex);
        if (!idle.empty()) {
            Worker* w = idle.back();
            idle.pop_back();
            w->job = p;
            lock.unlock();
            w->wake.notify_one();
            return true;
        }
        auto w = std::make_unique<Worker>();
        w->self = this;
        w->job = p;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        if (kThreadStack != 0) pthread_attr_setstacksize(&attr, kThreadStack);
        const int started = pthread_create(&w->thread, &attr, &Impl::worker_main, w.get());
        pthread_attr_destroy(&attr);
        if (started != 0) return false;
        workers.push_back(std::move(w));
        return true;
    }

    static void* worker_main(void* arg) {
        auto& w = *static_cast<Worker*>(arg);
        pthread_setname_np(pthread_self(), "quellix-conn");
        w.self->worker_loop(w);
        return nullptr;
    }

    MHD_Daemon* start_instance() {
        // Run by the worker's own thread. Epoll, unlike the library's select, takes any
        // descriptor number.
        const unsigned flags = MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
        return MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Impl::on_request, this,
            MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_request_line, this,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this,
            MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, this,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionPool,
            // One connection at a time; the cap is ours.
            MHD_OPTION_CONNECTION_LIMIT, 2u,
            MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
            MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr,
            MHD_OPTION_END);
    }

    void worker_loop(Worker& w) {
        MHD_Daemon* daemon = start_instance();
        std::unique_lock lock(pool_mutex);
        for (;;) {
            if (w.job) {
                const Parked p = *w.job;
                w.job.reset();
                lock.unlock();
                serve(daemon, p);
                lock.lock();
                if (daemon == nullptr) break;
                idle.push_back(&w);
            }
            if (pool_stop) break;
            const bool woken =
                w.wake.wait_for(lock, limits.thread_idle_for, [&] { return w.job.has_value() || pool_stop; });
            if (!woken && idle.size() > kIdleWorkersKept) break;
        }
        // At the stop nothing is handed over any more: the acceptor has ended.
        if (const auto it = std::find(idle.begin(), idle.end(), &w); it != idle.end()) idle.erase(it);
        w.ended = true;
        lock.unlock();
        if (daemon != nullptr) MHD_stop_daemon(daemon);
    }

    // Joins the workers that ended while idle, so their stacks are given back.
    void join_ended_workers() {
        std::vector<std::unique_ptr<Worker>> ended;
        {
            std::lock_guard lock(pool_mutex);
            for (auto it = workers.begin(); it != workers.end();) {
                if ((*it)->ended) {
                    ended.push_back(std::move(*it));
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& w : ended) pthread_join(w->thread, nullptr);
    }

    // One connection, from its hand-over until the library has closed it.
    void serve(MHD_Daemon* daemon, const Parked& p) {
        auto address = p.address;
        if (daemon == nullptr) {
            {
                std::lock_guard lock(mutex);
                open.erase(p.fd);
            }
            turn_away(p.fd);
            return;
        }
        // On failure the library has closed the socket itself.
        if (MHD_add_connection(daemon, p.fd, reinterpret_cast<sockaddr*>(&address), p.length) != MHD_YES) {
            std::lock_guard lock(mutex);
            open.erase(p.fd);
            return;
        }
        for (;;) {
            const auto* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
            if (info == nullptr || info->num_connections == 0) break;
            if (MHD_run_wait(daemon, 1000) != MHD_YES) break;
        }
    }

    void accept_loop() {
        static const std::string late = raw_answer(408, "Request Timeout", "the request arrived too slowly");
        std::vector<Parked> parked;
        std::vector<pollfd> fds;
        while (!stop_requested) {
            fds.assign({{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}});
            bool queued = false;
            // One that has sent its first bytes is not watched again: it waits for a place.
            for (const auto& p : parked) {
                fds.push_back({p.ready ? -1 : p.fd, POLLIN, 0});
                queued = queued || p.ready.has_value();
            }
            if (poll(fds.data(), fds.size(), queued ? 5 : parked.empty() ? -1 : 100) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            // Those with something to read, or past the head deadline without a byte.
            const auto now = Clock::now();
            std::vector<Parked> waiting;
            for (std::size_t i = 0; i < parked.size(); ++i) {
                Parked& p = parked[i];
                if (p.ready || (fds[i + 2].revents & POLLIN)) {
                    // A full house is often full for a moment only: a short wait in line
                    // beats a 503.
                    if (!p.ready) p.ready = now;
                    if (hand_over(p)) continue;
                    if (now - *p.ready > kQueueFor) turn_away(p.fd);
                    else waiting.push_back(p);
                } else if (fds[i + 2].revents != 0) {
                    close(p.fd);  // gone without a word
                } else if (now - p.since > limits.head_deadline) {
                    (void)send(p.fd, late.data(), late.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    close(p.fd);
                    log_request("-", "-", 408, 0, std::chrono::nanoseconds(0));
                } else {
                    waiting.push_back(p);
                }
            }
            parked.swap(waiting);
            if (fds[0].revents == 0) continue;
            for (;;) {
                Parked p{};
                p.length = sizeof p.address;
                p.fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&p.address), &p.length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (p.fd < 0) {
                    // Out of descriptors: give the warden time to free some.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    break;
                }
                p.since = Clock::now();
                if (parked.size() >= kMaxParked) turn_away(p.fd);
                else parked.push_back(p);
            }
        }
        for (const auto& p : parked) close(p.fd);
    }

    void warden_loop() {
        std::unique_lock lock(mutex);
        while (!warden_stop) {
            warden_wake.wait_for(lock, kWardenTick);
            const auto now = Clock::now();
            bool busy = false;
            for (auto& [fd, t] : open) {
                if (t.phase != Phase::Head) busy = true;
                if (t.cut != 0) continue;
                const auto in_phase = now - t.since;
                bool too_slow = false;
                if (t.phase == Phase::Head) {
                    too_slow = in_phase > limits.head_deadline;
                } else if (t.phase == Phase::Body) {
                    constexpr double kTick = std::chrono::duration<double>(kWardenTick).count();
                    constexpr double kWindow = std::chrono::duration<double>(kRateWindow).count();
                    t.rate += (static_cast<double>(t.received - t.seen) / kTick - t.rate) * (kTick / kWindow);
                    t.seen = t.received;
                    // A whole upload may take the grace plus its length at the total rate.
                    const auto total = limits.upload_grace +
                                       std::chrono::milliseconds(t.declared * 1000 / std::max<std::size_t>(limits.min_total_rate, 1));
                    if (in_phase > total) {
                        too_slow = true;
                    } else if (in_phase > limits.upload_grace) {
                        const double seconds = std::chrono::duration<double>(in_phase - limits.upload_grace).count();
                        too_slow = static_cast<double>(t.received) < seconds * static_cast<double>(limits.min_upload_rate);
                    }
                }
                if (too_slow) cut_locked(fd, t);
            }
            for (auto it = lingering.begin(); it != lingering.end();) {
                char sink[4096];
                ssize_t n;
                while ((n = recv(it->fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {}
                const bool done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || now > it->until;
                if (done) {
                    close(it->fd);
                    it = lingering.erase(it);
                } else {
                    ++it;
                }
            }
            lock.unlock();
            join_ended_workers();
            lock.lock();
            // The pages freed by a burst of large uploads stay with the process unless
            // handed back; once quiet, hand them back.
            if (!busy && !trimmed && now - last_answer > kTrimWhenIdleFor) {
                trimmed = true;
                lock.unlock();
                release_pooled_buffers();
                malloc_trim(0);
                lock.lock();
            }
        }
        for (const auto& l : lingering) close(l.fd);
        lingering.clear();
    }

    bool any_answering() {
        std::lock_guard lock(mutex);
        for (const auto& [fd, t] : open)
            if (t.phase == Phase::Answer) return true;
        return false;
    }
};

AnalysisService::AnalysisService(LogSink log, ServiceLimits limits) : impl_(std::make_unique<Impl>()) {
    init_image_libraries();
    impl_->log = log ? std::move(log) : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    impl_->limits = std::move(limits);
}

AnalysisService::~AnalysisService() { stop(); }

const std::string& AnalysisService::instance_id() const { return impl_->instance; }

int AnalysisService::bind(const std::string& host, int port) {
    if (impl_->listen_fd >= 0 || port < 0 || port > 65535) return -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // No SO_REUSEPORT: a second service must fail to bind a taken port, not share it.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (host_allows_receive_buffer())
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // A deep backlog: a burst of clients must not wait out a SYN retry.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0) {
        close(fd);
        return -1;
    }
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    impl_->listen_fd = fd;
    impl_->port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    impl_->loopback_only = address.ss_family == AF_INET ? (ntohl(v4->sin_addr.s_addr) >> 24) == 127
                                                        : IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    return impl_->port;
}

bool AnalysisService::listen() {
    Impl& s = *impl_;
    if (s.stop_requested) return true;
    if (s.listen_fd < 0 || s.wake_fd < 0 || s.serving.exchange(true)) return false;
    // Each thread starts its own instance of the library; one that cannot start here
    // could not start there either.
    MHD_Daemon* probe = s.start_instance();
    if (probe == nullptr) return false;
    MHD_stop_daemon(probe);
    std::thread warden([&s] { s.warden_loop(); });
    s.running = true;
    s.accept_loop();
    s.running = false;
    close(s.listen_fd);
    s.listen_fd = -1;

    // Answers being computed are let finish; uploads and idle connections are not.
    const auto give_up = Clock::now() + kFinishGrace;
    while (s.any_answering() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Every connection is ended before its worker is told to stop.
    {
        std::lock_guard lock(s.mutex);
        for (const auto& [fd, t] : s.open) shutdown(fd, SHUT_RDWR);
    }
    const auto closed_by = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < closed_by) {
        {
            std::lock_guard lock(s.mutex);
            if (s.open.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::unique_ptr<Impl::Worker>> workers;
    {
        std::lock_guard lock(s.pool_mutex);
        s.pool_stop = true;
        for (const auto& w : s.workers) w->wake.notify_one();
        workers.swap(s.workers);
    }
    // Each ends once its connection has: answers in flight are finished.
    for (const auto& w : workers) pthread_join(w->thread, nullptr);
    {
        std::lock_guard lock(s.mutex);
        s.warden_stop = true;
    }
    s.warden_wake.notify_all();
    warden.join();
    return true;
}

void AnalysisService::stop() {
    impl_->stop_requested = true;
    const std::uint64_t one = 1;
    if (impl_->wake_fd >= 0) (void)write(impl_->wake_fd, &one, sizeof one);
}

bool AnalysisService::is_running() const { return impl_->running; }

}  // namespace quellix::server
