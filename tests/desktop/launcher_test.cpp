// quellix-launch against a stand-in window and the real quellix-service (or stand-ins for
// it): when it starts a private service, what it hands Quellix, that it trusts no listener
// it did not start, what it says, what it stops.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/http_server.h"
#include "support/qt_wait.h"

namespace {

using namespace std::chrono_literals;
using quellix::testing::ChildProcess;
using quellix::testing::wait_until;

constexpr auto kLong = 30s;  // generous: CI may be loaded

// A port nothing listens on right now.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// A listener that takes connections into its backlog and never says a word.
struct SilentListener {
    int fd = -1;
    int port = -1;
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd); }
};

// The /health answer at `url`, or null when nothing quellix-service answers.
nlohmann::json health(const std::string& url, const std::string& token = {}) {
    httplib::Client client(url);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    if (!token.empty()) client.set_bearer_token_auth(token);
    const auto res = client.Get("/health");
    if (!res || res->status != 200) return nullptr;
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (!body.is_object() || body.value("name", "") != "quellix-service") return nullptr;
    return body;
}

bool answers(int port) {
    httplib::Client client("http://127.0.0.1:" + std::to_string(port));
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    return static_cast<bool>(client.Get("/health"));
}

// The address Quellix uses when nothing is named, as this build has it.
std::string quellix_default_url() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QUELLIX_SERVICE_URL");
    env.insert("XDG_CONFIG_HOME", "/nonexistent/quellix-launch-test");
    QTemporaryDir dir;
    ChildProcess quellix;
    if (!quellix.start(QUELLIX_BINARY, {"--print-service"}, dir.filePath("out"), dir.filePath("err"), env) ||
        !quellix.wait_for_exit(30s))
        return {};
    QFile out(dir.filePath("out"));
    return out.open(QIODevice::ReadOnly) ? QString::fromUtf8(out.readAll()).trimmed().toStdString() : std::string();
}

QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void write_script(const QString& path, const QString& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// The stand-in window: hands --print-service and --print-service-source to the real
// Quellix, otherwise records its arguments and the address the real Quellix would use with
// them, then stays open until the test removes its "open" file, and ends with status 7.
constexpr const char* kWindow = R"(#!/usr/bin/env bash
for a in "$@"; do
    case "$a" in --print-service|--print-service-source) exec "$REAL_QUELLIX" "$@" ;; esac
done
echo $$ > "$REC/window-pid"
printf '%s\n' "$@" > "$REC/args"
"$REAL_QUELLIX" --print-service "$@" > "$REC/url.part" 2>/dev/null
mv "$REC/url.part" "$REC/url"
while [ -e "$REC/open" ]; do sleep 0.05; done
exit 7
)";

// The service as started: the real one, each start's process id recorded.
constexpr const char* kRecordedService = R"(#!/bin/sh
echo $$ >> "$REC/service-pids"
exec "$REAL_SERVICE" "$@"
)";

constexpr const char* kFailingService = R"(#!/bin/sh
echo $$ >> "$REC/service-pids"
echo "quellix-service: cannot load its analysis models" >&2
exit 3
)";

// Says it listens where another program does, and repeats that program's id.
constexpr const char* kImpersonatingService = R"(#!/bin/sh
echo $$ >> "$REC/service-pids"
echo "quellix-service listening on http://127.0.0.1:$FOREIGN_PORT instance 0123456789abcdef0123456789abcdef"
exec sleep 60
)";

constexpr const char* kForeignHealth =
    R"({"name":"quellix-service","version":"1.0.0","instance":"0123456789abcdef0123456789abcdef"})";

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        rec_ = root_.path();
        write_script(rec_ + "/quellix", kWindow);
        write_script(rec_ + "/service", kRecordedService);
    }

    void TearDown() override {
        launcher_.reset();
        // Only a recorded service that is still this test's: a reaped id may be reused, by
        // another test's service too, so its environment must name this test's folder.
        for (const QString& pid : service_pids()) {
            QFile environ("/proc/" + pid + "/environ");
            if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(("REC=" + rec_).toUtf8()))
                ::kill(pid.toInt(), SIGKILL);
        }
    }

    QString log_path() const { return rec_ + "/state/quellix-service.log"; }
    QString settings_path() const { return rec_ + "/config/Quellix/Quellix.conf"; }
    QStringList service_pids() const {
        return read_text(rec_ + "/service-pids").split('\n', Qt::SkipEmptyParts);
    }
    QStringList window_args() const { return read_text(rec_ + "/args").split('\n', Qt::SkipEmptyParts); }
    std::string window_url() const { return read_text(rec_ + "/url").trimmed().toStdString(); }
    // The value after `flag` in the window's arguments, empty when not there.
    QString window_arg(const QString& flag) const {
        const QStringList args = window_args();
        const int at = static_cast<int>(args.indexOf(flag));
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
    }

    // `saved`: the address in Quellix's settings, none unless given.
    void launch(const QStringList& args, const QString& service_url_env = {}, const QString& saved = {},
                const QStringList& extra_env = {}) {
        if (!saved.isEmpty()) {
            QSettings settings(settings_path(), QSettings::IniFormat);
            settings.setValue("service/url", saved);
        }
        QFile open(rec_ + "/open");
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QUELLIX_SERVICE_URL");
        env.remove("QUELLIX_SERVICE_TOKEN_FILE");
        if (!service_url_env.isEmpty()) env.insert("QUELLIX_SERVICE_URL", service_url_env);
        // The real service and Quellix under ThreadSanitizer: libvips and exiv2 are not built
        // with it, and the service's suppressions say so.
        if (env.contains("TSAN_OPTIONS"))
            env.insert("TSAN_OPTIONS", "halt_on_error=1:suppressions=" QUELLIX_SERVICE_TSAN_SUPPRESSIONS);
        env.insert("HOME", rec_);
        env.insert("XDG_CONFIG_HOME", rec_ + "/config");
        env.insert("XDG_RUNTIME_DIR", rec_ + "/runtime");
        QDir().mkpath(rec_ + "/runtime");
        env.insert("REC", rec_);
        env.insert("REAL_QUELLIX", QUELLIX_BINARY);
        env.insert("REAL_SERVICE", QUELLIX_SERVICE_BINARY);
        env.insert("QUELLIX_LAUNCH_QUELLIX", rec_ + "/quellix");
        env.insert("QUELLIX_LAUNCH_SERVICE", rec_ + "/service");
        env.insert("QUELLIX_LAUNCH_DATA", rec_);
        env.insert("QUELLIX_LAUNCH_LOG", log_path());
        for (const QString& e : extra_env) env.insert(e.section('=', 0, 0), e.section('=', 1));
        launcher_ = std::make_unique<ChildProcess>();
        ASSERT_TRUE(launcher_->start(QUELLIX_LAUNCHER, args, rec_ + "/launcher.out", rec_ + "/launcher.err", env));
        ASSERT_TRUE(wait_until([&] { return QFile::exists(rec_ + "/url"); }, kLong))
            << "the window never opened: " << launcher_stderr().toStdString();
    }

    // Closes the window; returns the launcher's exit status.
    int close_window() {
        QFile::remove(rec_ + "/open");
        if (!launcher_->wait_for_exit(30s)) return -1;
        return launcher_->exit_code();
    }

    QString launcher_stderr() const { return read_text(rec_ + "/launcher.err"); }

    QTemporaryDir root_;
    QString rec_;
    std::unique_ptr<ChildProcess> launcher_;
};

TEST_F(LauncherTest, TheBuildDefaultGetsAPrivateServiceWithAFreshTokenThatGoesWithIt) {
    launch({});
    const QString url = window_arg("--service");
    const QString token_file = window_arg("--token-file");
    ASSERT_FALSE(url.isEmpty()) << window_args().join(' ').toStdString();
    EXPECT_EQ(window_url(), url.toStdString());
    EXPECT_NE(url.toStdString(), quellix_default_url());
    EXPECT_TRUE(url.startsWith("http://127.0.0.1:")) << url.toStdString();

    // Only its owner reads the token, in a folder only its owner opens.
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(token_file.toLocal8Bit().constData(), &file), 0) << token_file.toStdString();
    ASSERT_EQ(::stat(QFileInfo(token_file).path().toLocal8Bit().constData(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    const std::string token = read_text(token_file).trimmed().toStdString();
    EXPECT_EQ(token.size(), 64u);

    // It wants the token, and is the one the launcher started, by the id it printed.
    EXPECT_TRUE(health(url.toStdString()).is_null());
    const auto answer = health(url.toStdString(), token);
    ASSERT_FALSE(answer.is_null());
    EXPECT_NE(read_text(log_path()).indexOf(QString::fromStdString(answer["instance"].get<std::string>())), -1);
    EXPECT_EQ(service_pids().size(), 1);
    EXPECT_EQ(read_text(log_path()).indexOf(QString::fromStdString(token)), -1) << "the token was logged";

    EXPECT_EQ(close_window(), 7);
    EXPECT_FALSE(answers(url.section(':', 2).toInt()));
    EXPECT_FALSE(QFileInfo::exists(token_file));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(token_file).path()));
    EXPECT_TRUE(launcher_stderr().isEmpty()) << launcher_stderr().toStdString();
}

TEST_F(LauncherTest, AListenerAtTheDefaultAddressIsNeverAskedNorUsed) {
    // An impersonator on the default port, answering /health as quellix-service would.
    const std::string default_url = quellix_default_url();
    const int default_port = std::stoi(default_url.substr(default_url.rfind(':') + 1));
    httplib::Server impostor;
    std::atomic<int> asked{0};
    impostor.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content(kForeignHealth, "application/json");
    });
    impostor.Post(".*", [&](const httplib::Request&, httplib::Response&) { ++asked; });
    if (!impostor.bind_to_port("127.0.0.1", default_port)) GTEST_SKIP() << "the default port is taken";
    std::thread serving([&] { impostor.listen_after_bind(); });

    launch({});
    const std::string url = window_url();
    EXPECT_NE(url, default_url);
    EXPECT_FALSE(window_arg("--token-file").isEmpty());
    EXPECT_EQ(close_window(), 7);
    impostor.stop();
    serving.join();
    EXPECT_EQ(asked.load(), 0);
}

TEST_F(LauncherTest, AnImpersonatingStartIsRefusedAndAnalysesGoNowhere) {
    quellix::testing::HttpServer foreign;
    foreign.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kForeignHealth, "application/json");
    });
    write_script(rec_ + "/service", kImpersonatingService);
    launch({}, {}, {}, {"FOREIGN_PORT=" + QString::number(foreign.port())});
    EXPECT_EQ(window_url(), "http://127.0.0.1:1");
    EXPECT_TRUE(window_arg("--token-file").isEmpty());
    EXPECT_NE(launcher_stderr().indexOf("does not answer as itself; not used"), -1) << launcher_stderr().toStdString();
    EXPECT_EQ(close_window(), 7);
    for (const auto& seen : foreign.requests()) EXPECT_EQ(seen.method + " " + seen.path, "GET /health");
}

TEST_F(LauncherTest, AFailedStartIsShownAndLoggedAndTheWindowStillOpens) {
    write_script(rec_ + "/service", kFailingService);
    launch({});
    EXPECT_EQ(window_url(), "http://127.0.0.1:1");
    EXPECT_EQ(close_window(), 7);
    const QString err = launcher_stderr();
    EXPECT_NE(err.indexOf("quellix-service did not start (exit status 3); see " + log_path()), -1)
        << err.toStdString();
    EXPECT_NE(err.indexOf("cannot load its analysis models"), -1) << err.toStdString();
    const QString log = read_text(log_path());
    EXPECT_NE(log.indexOf("quellix-service did not start (exit status 3)"), -1) << log.toStdString();
    EXPECT_NE(log.indexOf("cannot load its analysis models"), -1) << log.toStdString();
    EXPECT_EQ(service_pids().size(), 1);  // tried once, not in a loop
}

TEST_F(LauncherTest, AServiceThatEndsWhileTheWindowIsOpenIsStartedAgainAFewTimes) {
    launch({});
    ASSERT_EQ(service_pids().size(), 1);
    const std::string url = window_url();
    const std::string token = read_text(window_arg("--token-file")).trimmed().toStdString();
    const std::string first = health(url, token).value("instance", "");
    ASSERT_FALSE(first.empty());

    // Each start is waited for until the launcher has checked it, by its own word.
    const auto back = [&](int times) {
        return wait_until([&] { return launcher_stderr().count("quellix-service is back on " +
                                                               QString::fromStdString(url)) == times; },
                          kLong);
    };
    ::kill(service_pids().back().toInt(), SIGKILL);
    ASSERT_TRUE(back(1)) << launcher_stderr().toStdString();
    EXPECT_EQ(service_pids().size(), 2);
    // The same address and the same token, which the window still holds.
    EXPECT_NE(health(url, token).value("instance", ""), first);
    EXPECT_NE(launcher_stderr().indexOf("quellix-service ended while Quellix was open (exit status 137); "
                                        "starting it again"),
              -1)
        << launcher_stderr().toStdString();

    // One that keeps ending is given up on, said once, and not started in a loop.
    for (int times = 2; times <= 3; ++times) {
        ::kill(service_pids().back().toInt(), SIGKILL);
        ASSERT_TRUE(back(times)) << launcher_stderr().toStdString();
    }
    ::kill(service_pids().back().toInt(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return read_text(log_path()).contains("3 times; analyses will fail"); }, kLong))
        << read_text(log_path()).toStdString();
    EXPECT_NE(launcher_stderr().indexOf("3 times; analyses will fail until Quellix is started again"), -1);
    EXPECT_EQ(service_pids().size(), 4);
    EXPECT_EQ(close_window(), 7);
}

TEST_F(LauncherTest, StoppingTheLauncherStopsTheWindowAndItsService) {
    launch({});
    const std::string url = window_url();
    ASSERT_FALSE(health(url, read_text(window_arg("--token-file")).trimmed().toStdString()).is_null());
    launcher_->terminate();
    ASSERT_TRUE(launcher_->wait_for_exit(30s));
    EXPECT_EQ(launcher_->exit_code(), 143);
    EXPECT_FALSE(answers(std::stoi(url.substr(url.rfind(':') + 1))));
    // The window was told too: its stand-in is gone although its "open" file is still there.
    const pid_t window = read_text(rec_ + "/window-pid").trimmed().toInt();
    ASSERT_GT(window, 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(window, 0) != 0; }, kLong));
}

TEST_F(LauncherTest, ANamedRunningServiceIsUsedAsItIsAndLeftRunning) {
    ChildProcess running;
    const QString out = rec_ + "/running.out";
    ASSERT_TRUE(running.start(QUELLIX_SERVICE_BINARY, {"--port", "0"}, out, rec_ + "/running.err"));
    ASSERT_TRUE(wait_until([&] { return read_text(out).contains('\n'); }, kLong));
    const QString first = read_text(out).section('\n', 0, 0).trimmed();
    const QString url = "http://127.0.0.1:" + first.section(':', 2).section(' ', 0, 0);

    launch({}, {}, url);
    EXPECT_EQ(window_url(), url.toStdString());
    EXPECT_TRUE(window_args().isEmpty());
    EXPECT_TRUE(service_pids().isEmpty());
    EXPECT_EQ(close_window(), 7);
    EXPECT_FALSE(health(url.toStdString()).is_null());
    running.terminate();
    EXPECT_TRUE(running.wait_for_exit(10s));
}

// A private service only for the build default; any address someone named is theirs.
struct Choice {
    const char* name;
    QStringList args;    // %1 stands for a free port
    QString env;         // QUELLIX_SERVICE_URL
    QString saved;       // the settings' address
    bool starts;
};

class ChoiceTest : public LauncherTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(ChoiceTest, APrivateServiceOnlyWhenNothingIsNamed) {
    const Choice& c = GetParam();
    const QString port = QString::number(free_port());
    const QString fallback = QString::fromStdString(quellix_default_url());
    QStringList args;
    for (const QString& a : c.args) args << QString(a).replace("%1", port).replace("%d", fallback);
    launch(args, QString(c.env).replace("%1", port).replace("%d", fallback),
           QString(c.saved).replace("%1", port).replace("%d", fallback));
    EXPECT_EQ(service_pids().size(), c.starts ? 1 : 0);
    if (c.starts) {
        EXPECT_EQ(window_args().filter("--save"), QStringList());  // this run's service is not saved
        EXPECT_FALSE(window_arg("--token-file").isEmpty());
    } else {
        EXPECT_EQ(window_args(), args);
    }
    EXPECT_EQ(close_window(), 7);
    if (c.starts) {
        EXPECT_EQ(QSettings(settings_path(), QSettings::IniFormat).value("service/url").toString(), c.saved);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ChoiceTest,
    ::testing::Values(
        Choice{"NothingNamed", {}, {}, {}, true},
        Choice{"TheDefaultNamedInTheSettings", {}, {}, "%d", false},
        Choice{"TheDefaultNamedByEnvironment", {}, "%d", {}, false},
        Choice{"TheDefaultNamedByFlag", {"--service", "%d"}, {}, {}, false},
        Choice{"LoopbackBySettings", {}, {}, "http://127.0.0.1:%1", false},
        Choice{"LoopbackByFlag", {"--service", "http://localhost:%1/"}, {}, {}, false},
        Choice{"OtherHost", {"--service", "https://analysis.example:8443"}, {}, {}, false},
        Choice{"BadAddressLeftToQuellix", {"--service", "ftp://127.0.0.1:%1"}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
