// How long a cancelled analysis takes to give up, from the moment the flag is set to the
// moment analyze_image returns (its connection and file closed), while the upload is held
// by a service that reads none of it, and while the service sits on the answer. Prints
// figures; the goal is 200 ms.
//
//   quellix-bench-cancel [rounds, default 20]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/quellix_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener that accepts and then, per `read_all`, either reads everything it is
// sent (so the client waits for an answer that never comes) or reads nothing (so the
// client's upload fills the socket buffers and stalls).
class SilentService {
public:
    explicit SilentService(bool read_all) : read_all_(read_all) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::exit(1);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentService() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool took_a_request() const { return accepted_.load(); }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            accepted_ = true;
            char buffer[65536];
            if (read_all_)
                while (::recv(c, buffer, sizeof buffer, 0) > 0) {
                }
            else
                while (!stop_ && ::recv(c, buffer, 1, MSG_PEEK) > 0 && !stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::close(c);
        }
    }
    bool read_all_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quellix-bench-cancel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string small = (dir / "small.jpg").string();
    const std::string large = (dir / "large.jpg").string();
    std::ofstream(small, std::ios::binary) << std::string(64 * 1024, 'x');
    std::ofstream(large, std::ios::binary) << std::string(64u << 20, 'x');

    struct Phase {
        const char* name;
        bool read_all;
        const std::string* file;
    };
    const Phase phases[] = {
        {"during the upload (64 MiB, not read)", false, &large},
        {"waiting for the answer", true, &small},
    };
    std::printf("cancel latency over %d rounds (flag set -> analyze_image returns); goal 200 ms\n",
                rounds);
    std::printf("%-40s %10s %10s %10s\n", "phase", "median", "p90", "max");
    for (const Phase& phase : phases) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            SilentService service(phase.read_all);
            const QuellixAPI api(service.base_url());
            std::atomic<bool> cancel{false};
            Clock::time_point done;
            std::thread call([&] {
                api.analyze_image(*phase.file, 30, &cancel);
                done = Clock::now();
            });
            while (!service.took_a_request()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the transfer settles
            const auto set = Clock::now();
            cancel = true;
            call.join();
            ms.push_back(std::chrono::duration<double, std::milli>(done - set).count());
        }
        std::printf("%-40s %7.1f ms %7.1f ms %7.1f ms\n", phase.name, percentile(ms, 0.5),
                    percentile(ms, 0.9), *std::max_element(ms.begin(), ms.end()));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
