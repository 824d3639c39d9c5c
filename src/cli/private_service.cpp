/*
 * Starts a quellix-service child on a free loopback port, checks that it is the one just started,
 * and stops it again. start() puts a fresh token in a temporary file, forks and execs the program,
 * takes address and instance id from its first stdout line, then asks for its health with a wrong
 * and with the right token. A drainer thread empties both pipes so the child does not block on a
 * full one, and keeps the end of stderr for said(). stop() ends the child first, which lets the
 * drainer finish.
 */
#include "cli/private_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <vector>

#include "service/quellix_api.h"

namespace quellix::scan {

namespace {

constexpr std::size_t tail_bytes = 2048;

// Turns 32 random bytes into 64 hex digits, so a byte 0xa7 becomes "a7". An empty result means the
// system gave no random data; start() then gives up.
std::string fresh_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// A private folder and a 0600 token file in it; both go once the service has read it.
struct TokenFile {
    std::string dir;
    std::string path;
    ~TokenFile() {
        // The file goes before the folder, since rmdir() removes only an empty one. Both names are
        // set once the thing exists, so a make() that failed halfway cleans up just what it
        // created.
        if (!path.empty()) ::unlink(path.c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
    bool make(const std::string& token, std::string& error) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string base = runtime && *runtime && ::access(runtime, W_OK) == 0 ? runtime : "/tmp";
        std::string tmpl = base + "/quellix-scan-XXXXXX";
        // mkdtemp() writes the chosen name over the X's in `tmpl` and creates the folder for this
        // user alone.
        if (!::mkdtemp(tmpl.data())) {
            error = "cannot make a private folder in " + base + ": " + std::strerror(errno);
            return false;
        }
        dir = tmpl;
        const std::string file = dir + "/token";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot write the service's token file: " + std::string(std::strerror(errno));
            return false;
        }
        path = file;
        const std::string text = token + "\n";
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!ok) error = "cannot write the service's token file";
        return ok;
    }
};

// Reads the first line from `fd` within `seconds`; empty when none came.
std::string first_line(int fd, double seconds) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (text.find('\n') == std::string::npos && text.size() < 4096) {
        // The time left is worked out anew on each pass, so output in small pieces cannot stretch
        // the limit: after 12 of 30 seconds, 18 remain.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // If 4096 bytes came without a line end, find() gives npos and the whole text is returned.
    // Bytes after the first line are dropped.
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::string find_service_program() {
    if (const char* named = std::getenv("QUELLIX_SCAN_SERVICE"); named && *named) return named;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (const auto& candidate : {self.parent_path() / "quellix-service",
                                  self.parent_path() / ".." / ".." / "server" / "quellix-service"}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
    }
    return {};
}

std::unique_ptr<PrivateService> PrivateService::start(const std::string& program, std::string& error) {
    std::unique_ptr<PrivateService> service(new PrivateService());
    service->token_ = fresh_token();
    if (service->token_.empty()) {
        error = "cannot draw an access token";
        return nullptr;
    }
    // Removed on every return from here on; on success that is after both health calls.
    TokenFile token_file;
    if (!token_file.make(service->token_, error)) return nullptr;

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return nullptr;
    }
    // Port 0 lets the system pick a free port, which the child then reports. The token travels in
    // a file because command lines can be read by other users. argv points into these strings, so
    // `args` must not change before the fork.
    std::vector<std::string> args{program, "--host", "127.0.0.1", "--port", "0", "--token-file", token_file.path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl() took effect, its death signal would not come; a
        // changed parent id reveals that. The signal is tied to the thread that forked, so start()
        // has to be called from one that lives as long as the service is needed.
        if (::getppid() != parent) ::_exit(127);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // A signal mask survives exec, so signals blocked in the caller would stay blocked in the
        // service.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved at once, because the close() calls below may overwrite errno. The parent gives up its
    // write ends there, or the pipes would not show an end when the child exits.
    const int fork_errno = errno;
    if (null_fd >= 0) ::close(null_fd);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        error = std::string("cannot start ") + program + ": " + std::strerror(fork_errno);
        return nullptr;
    }
    service->pid_ = pid;
    service->out_ = out[0];
    service->err_ = err[0];

    const std::string line = first_line(service->out_, 30);
    // Started after first_line() has returned, so two readers do not compete for stdout.
    service->drainer_ = std::thread([s = service.get()] { s->drain(); });
    static const std::regex listening(R"(^quellix-service listening on (http://127\.0\.0\.1:[0-9]+) instance ([0-9a-f]{32})$)");
    std::smatch m;
    if (!std::regex_match(line, m, listening)) {
        // Stopping first joins the drainer, so said() sees all that was read from stderr.
        service->stop();
        error = "quellix-service (" + program + ") did not start" + service->said();
        return nullptr;
    }
    service->url_ = m[1];
    // The answer must come from this very start, and from a listener that checks the token:
    // one that answers a wrong token is not ours, whatever id it repeats.
    const ServiceHealth wrong = QuellixAPI(service->url_, fresh_token()).health(10);
    const ServiceHealth health = QuellixAPI(service->url_, service->token_).health(10);
    if (wrong.status != 401 || !health.ok || health.instance != m[2].str()) {
        error = "the quellix-service started at " + service->url_ + " does not answer as itself" +
                (health.ok ? std::string() : ": " + health.problem);
        // Dropping `service` here runs its destructor, which stops the child.
        return nullptr;
    }
    return service;
}

void PrivateService::drain() {
    std::vector<pollfd> fds{{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll() skips negative descriptors, and the loop ends when both are. Only this
                // copy changes; stop() closes the real ones.
                fds[i].fd = -1;
                continue;
            }
            if (i == 1) {
                std::lock_guard lock(mutex_);
                tail_.append(buffer, static_cast<std::size_t>(n));
                // Keeps the newest bytes: 2000 held plus 500 read drops the first 452 and leaves
                // 2048.
                if (tail_.size() > tail_bytes) tail_.erase(0, tail_.size() - tail_bytes);
            }
        }
    }
}

// Gives the last line of stderr as a suffix for an error message: "a\nb\n" becomes ": b", and no
// output gives an empty string.
std::string PrivateService::said() {
    std::lock_guard lock(mutex_);
    std::string text = tail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (const auto last = text.rfind('\n'); last != std::string::npos) text.erase(0, last + 1);
    return text.empty() ? std::string() : ": " + text;
}

PrivateService::~PrivateService() { stop(); }

// May be called again: pid_ and both descriptors are set to -1, so the destructor finds nothing
// left after a stop() in start().
void PrivateService::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        // 100 tries of 50 ms give the child about 5 seconds to end by itself before it is killed.
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped) ::usleep(50'000);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // The join comes before the closes, so the drainer does not poll a descriptor number that has
    // been closed or reused.
    if (drainer_.joinable()) drainer_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
}

}  // namespace quellix::scan
