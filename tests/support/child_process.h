#pragma once

// A program run as a child of a test, its output going to files the test reads as it likes.
// posix_spawn rather than QProcess: under ThreadSanitizer QProcess's vfork-style clone is
// taken for a fork of the test itself, which then refuses new threads and stops checking the
// thread that started the child.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "support/qt_wait.h"

extern char** environ;

namespace quellix::testing {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (running()) {
            kill();
            wait_for_exit(std::chrono::seconds(10));
        }
    }

    // Starts `program` with `args`; its standard output and error are written to the given
    // files (created or emptied). A default environment is this process's own.
    bool start(const QString& program, const QStringList& args, const QString& out_path,
               const QString& err_path, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        std::vector<QByteArray> argv_bytes{QFile::encodeName(program)};
        for (const QString& a : args) argv_bytes.push_back(a.toLocal8Bit());
        std::vector<QByteArray> env_bytes;
        for (const QString& e : env.toStringList()) env_bytes.push_back(e.toLocal8Bit());
        std::vector<char*> argv, envp;
        for (QByteArray& a : argv_bytes) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray& e : env_bytes) envp.push_back(e.data());
        envp.push_back(nullptr);
        const QByteArray out = QFile::encodeName(out_path), err = QFile::encodeName(err_path);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
        ended_ = false;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0 || ended_) return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return !ended_;
    }

    // Processes Qt events while waiting; returns whether the child has ended.
    bool wait_for_exit(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return false;
        return wait_until([&] { return !running(); }, timeout);
    }

    // The status it exited with; -1 while it runs or when a signal ended it.
    int exit_code() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

    void terminate() {
        if (running()) ::kill(pid_, SIGTERM);
    }
    void kill() {
        if (running()) ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

}  // namespace quellix::testing
