// quellix-service: the local analysis service. Listens on 127.0.0.1:8000 unless told
// otherwise; SIGINT and SIGTERM stop it at any moment, after the answers in flight.

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "analysis_service.h"
#include "provenance.h"

namespace {

// Blocks this large or larger are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 1 << 20;
constexpr int kArenaMax = 4;
// Each connection holds its socket and its library instance's two descriptors, and those
// waiting for a place or being turned away hold theirs: more than the soft limit of 1024
// many desktops keep. The soft limit is raised towards the hard one, up to this.
constexpr rlim_t kOpenFilesWanted = 8192;

void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kOpenFilesWanted : std::min(limit.rlim_max, kOpenFilesWanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

constexpr const char* kUsage =
    "usage: quellix-service [--host ADDRESS] [--port PORT] [--token-file FILE]\n"
    "                       [--trust-anchors FILE]...\n"
    "  --host ADDRESS     IPv4 or IPv6 address to listen on (default 127.0.0.1); beyond\n"
    "                     this machine it needs --token-file\n"
    "  --port PORT        0 to 65535; 0 picks a free port (default 8000)\n"
    "  --token-file FILE  every request must carry \"Authorization: Bearer <token>\" with\n"
    "                     the token this file holds\n"
    "  --trust-anchors FILE  PEM certificates trusted as Content Credentials signers,\n"
    "                     besides the installed C2PA trust list (repeatable)\n";

bool valid_host(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1 || host == "localhost";
}

bool is_loopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return host == "::1" || host == "localhost";
}

bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    port = std::stoi(text);
    return port <= 65535;
}

// The token is the file's text without surrounding white space; empty when unreadable.
std::string read_token(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::string token = text.str();
    const auto first = token.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = token.find_last_not_of(" \t\r\n");
    return token.substr(first, last - first + 1);
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "quellix-service: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, so that no stop request is lost however early it comes: the signals
    // are blocked in every thread and read from a descriptor. A launcher that started us
    // in the background may have left SIGINT ignored; an ignored signal is never queued.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);
    // Uploads and decode buffers are megabytes and come and go with each request. glibc
    // otherwise raises its mmap threshold after the first large free, and serves them from
    // per-thread arenas whose free tops it never hands back (malloc_trim leaves them too).
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // Each connection has its own thread, and glibc would give each its own arena (64 MiB
    // of address space reserved): a host that caps address space would run out long
    // before the connection cap. The large blocks are mapped on their own anyway.
    mallopt(M_ARENA_MAX, kArenaMax);
    raise_open_files_limit();
    if (signal_fd < 0) {
        std::perror("quellix-service: signalfd");
        return 1;
    }

    std::string host = "127.0.0.1";
    int port = 8000;
    std::string token_file;
    std::vector<std::string> trust_anchors;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg != "--host" && arg != "--port" && arg != "--token-file" && arg != "--trust-anchors")
            return usage_error("unknown argument " + std::string(arg));
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--host") {
            if (!valid_host(value)) return usage_error("not an IP address: " + value);
            host = value;
        } else if (arg == "--trust-anchors") {
            trust_anchors.push_back(value);
        } else if (arg == "--port") {
            if (!parse_port(value, port)) return usage_error("not a port number: " + value);
        } else {
            token_file = value;
        }
    }

    std::string trust_error, trust_summary;
    if (!quellix::server::configure_content_credentials(trust_anchors, &trust_error, &trust_summary))
        return usage_error("trust anchors: " + trust_error);
    // Which lists are in force is the first thing to check when a signer reads untrusted.
    std::fprintf(stderr,
                 "quellix-service: Content Credentials trust: %s; offline, so revocation is not "
                 "checked and remote manifests are not fetched\n",
                 trust_summary.c_str());

    quellix::server::ServiceLimits limits;
    if (!token_file.empty()) {
        limits.token = read_token(token_file);
        if (limits.token.empty()) return usage_error("no access token in " + token_file);
    }
    if (!is_loopback(host)) {
        if (limits.token.empty())
            return usage_error("--host " + host + " reaches beyond this machine and needs --token-file");
        std::fprintf(stderr,
                     "quellix-service: warning: listening on %s, reachable from other machines; "
                     "only requests with the access token are served\n",
                     host.c_str());
    }

    quellix::server::AnalysisService service({}, limits);
    const int bound = service.bind(host, port);
    if (bound < 0) {
        std::fprintf(stderr, "quellix-service: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("quellix-service listening on http://%s:%d instance %s\n", shown_host.c_str(), bound,
                service.instance_id().c_str());
    std::fflush(stdout);

    const int done_fd = eventfd(0, EFD_CLOEXEC);
    std::thread waiter([&] {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {}
        if (fds[0].revents != 0) {
            std::fprintf(stderr, "quellix-service: stopping\n");
            service.stop();
        }
    });
    const bool served = service.listen();
    const std::uint64_t one = 1;
    (void)write(done_fd, &one, sizeof one);
    waiter.join();
    return served ? 0 : 1;
}
