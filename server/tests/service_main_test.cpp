// The quellix-service executable itself: its flags, and a clean stop on SIGINT and SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/qt_wait.h"

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;  // its stdout
    FILE* err = nullptr;  // its stderr
};

Child spawn_service(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv{const_cast<char*>(QUELLIX_SERVICE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, QUELLIX_SERVICE_BINARY, &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    child.out = fdopen(out[0], "r");
    child.err = fdopen(err[0], "r");
    return child;
}

std::string read_all(FILE* f) {
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    return text;
}

// Exit status once the child ends, within a bounded wait; -1 if it did not end.
int wait_for_exit(pid_t pid) {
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

TEST(ServiceExecutable, RefusesBadFlagsWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"}, {"--port", "-1"},         {"--port", "80a"}, {"--port"},
        {"--host", "example.org"}, {"--host", "999.1.1.1"}, {"--verbose"},
    };
    for (const auto& args : cases) {
        Child child = spawn_service(args);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(wait_for_exit(child.pid), 2) << args[0];
        const std::string err = read_all(child.err);
        EXPECT_NE(err.find("usage: quellix-service"), std::string::npos) << err;
        std::fclose(child.out);
        std::fclose(child.err);
    }
}

TEST(ServiceExecutable, ServesOnTheChosenPortAndStopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        Child child = spawn_service({"--host", "127.0.0.1", "--port", "0"});
        ASSERT_GT(child.pid, 0);
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
        int port = 0;
        ASSERT_EQ(std::sscanf(line, "quellix-service listening on http://127.0.0.1:%d", &port), 1) << line;

        httplib::Client client("127.0.0.1", port);
        const auto answer = client.Get("/");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);

        kill(child.pid, signal);
        EXPECT_EQ(wait_for_exit(child.pid), 0) << signal;
        const std::string err = read_all(child.err);
        EXPECT_NE(err.find("GET / 404"), std::string::npos) << err;
        std::fclose(child.out);
        std::fclose(child.err);
    }
}

TEST(ServiceExecutable, ReportsAPortInUse) {
    httplib::Server holder;
    const int taken = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(taken, 0);
    Child child = spawn_service({"--port", std::to_string(taken)});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_for_exit(child.pid), 1);
    const std::string err = read_all(child.err);
    EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
    std::fclose(child.out);
    std::fclose(child.err);
}

}  // namespace
