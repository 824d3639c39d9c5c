// quellix-service: the local analysis service. Listens on 127.0.0.1:8000 unless told
// otherwise; SIGINT and SIGTERM stop it after the requests in flight.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>

#include "analysis_service.h"

namespace {

constexpr const char* kUsage =
    "usage: quellix-service [--host ADDRESS] [--port PORT]\n"
    "  --host ADDRESS  IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --port PORT     0 to 65535; 0 picks a free port (default 8000)\n";

bool valid_host(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1 || host == "localhost";
}

bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    port = std::stoi(text);
    return port <= 65535;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "quellix-service: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg != "--host" && arg != "--port") return usage_error("unknown argument " + std::string(arg));
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--host") {
            if (!valid_host(value)) return usage_error("not an IP address: " + value);
            host = value;
        } else if (!parse_port(value, port)) {
            return usage_error("not a port number: " + value);
        }
    }

    // Signals are taken by one thread with sigwait, so stopping needs no async-safe tricks;
    // every other thread inherits the block.
    // A launcher that started us in the background may have left SIGINT ignored; an
    // ignored signal never reaches sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    quellix::server::AnalysisService service;
    const int bound = service.bind(host, port);
    if (bound < 0) {
        std::fprintf(stderr, "quellix-service: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("quellix-service listening on http://%s:%d\n", shown_host.c_str(), bound);
    std::fflush(stdout);

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        std::fprintf(stderr, "quellix-service: stopping\n");
        service.stop();
    });
    const bool served = service.listen();
    if (!served) {
        // Wake the waiter so it can be joined.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    return served ? 0 : 1;
}
