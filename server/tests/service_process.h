#pragma once

// The built quellix-service as a child process, for tests that drive the executable.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/qt_wait.h"

extern char** environ;

namespace quellix::server::testing {

// posix_spawn rather than QProcess: ThreadSanitizer follows it, while a fork from a process
// with threads is not supported there.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;  // its stdout
    FILE* err = nullptr;  // its stderr
};

// `address_limit_kib` > 0: under `ulimit -v` of that many KiB, as some hosts set it;
// `open_files_soft` > 0: under that soft `ulimit -n`, the hard one left as it is.
inline Child spawn_service(const std::vector<std::string>& args, long address_limit_kib = 0,
                           long open_files_soft = 0) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::string limit;
    if (address_limit_kib > 0) limit += "ulimit -v " + std::to_string(address_limit_kib) + " && ";
    if (open_files_soft > 0) limit += "ulimit -Sn " + std::to_string(open_files_soft) + " && ";
    limit += "exec \"$0\" \"$@\"";
    std::vector<char*> argv;
    if (address_limit_kib > 0 || open_files_soft > 0)
        for (const char* word : {"/bin/sh", "-c", limit.c_str()}) argv.push_back(const_cast<char*>(word));
    argv.push_back(const_cast<char*>(QUELLIX_SERVICE_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    child.out = fdopen(out[0], "r");
    child.err = fdopen(err[0], "r");
    return child;
}

inline std::string read_all(FILE* f) {
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    return text;
}

// The port on the service's first line ("quellix-service listening on http://127.0.0.1:PORT
// ..."); 0 when no such line comes.
inline int listening_port(FILE* out) {
    char line[256] = {};
    int port = 0;
    if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) return 0;
    return std::sscanf(line, "quellix-service listening on http://127.0.0.1:%d", &port) == 1 ? port : 0;
}

// Exit status once the child ends, within a bounded wait; -1 if it did not end.
inline int wait_for_exit(pid_t pid) {
    int status = 0;
    const bool ended = quellix::testing::wait_until(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quellix::server::testing
