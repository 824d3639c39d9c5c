// quellix-launch against a stand-in window and the real quellix-service (or stand-ins for
// it), on a loopback port the test picks as "this machine's default address": which
// listener it trusts, what it starts, what it tells Quellix, what it says, what it stops.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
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
nlohmann::json health(const std::string& url) {
    httplib::Client client(url);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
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

// The stand-in window: hands --print-service to the real Quellix, otherwise records its
// arguments and the address the real Quellix would use with them, then stays open until
// the test removes its "open" file, and ends with status 7.
constexpr const char* kWindow = R"(#!/usr/bin/env bash
for a in "$@"; do [ "$a" = --print-service ] && exec "$REAL_QUELLIX" "$@"; done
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

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        rec_ = root_.path();
        write_script(rec_ + "/quellix", kWindow);
        write_script(rec_ + "/service", kRecordedService);
        local_port_ = free_port();
        ASSERT_GT(local_port_, 0);
    }

    void TearDown() override {
        launcher_.reset();
        // Only a recorded service that is still the service: a reaped id may be reused.
        for (const QString& pid : service_pids())
            if (read_text("/proc/" + pid + "/cmdline").contains(QUELLIX_SERVICE_BINARY)) ::kill(pid.toInt(), SIGKILL);
    }

    std::string local_url() const { return "http://127.0.0.1:" + std::to_string(local_port_); }
    QString log_path() const { return rec_ + "/state/quellix-service.log"; }
    QString settings_path() const { return rec_ + "/config/Quellix/Quellix.conf"; }
    QStringList service_pids() const {
        return read_text(rec_ + "/service-pids").split('\n', Qt::SkipEmptyParts);
    }
    QStringList window_args() const { return read_text(rec_ + "/args").split('\n', Qt::SkipEmptyParts); }
    std::string window_url() const { return read_text(rec_ + "/url").trimmed().toStdString(); }

    // `saved`: the address in Quellix's settings, the default address unless given.
    void launch(const QStringList& args, const QString& service_url_env = {},
                const QString& saved = {}) {
        {
            QSettings settings(settings_path(), QSettings::IniFormat);
            settings.setValue("service/url", saved.isEmpty() ? QString::fromStdString(local_url()) : saved);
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
        env.insert("REC", rec_);
        env.insert("REAL_QUELLIX", QUELLIX_BINARY);
        env.insert("REAL_SERVICE", QUELLIX_SERVICE_BINARY);
        env.insert("QUELLIX_LAUNCH_QUELLIX", rec_ + "/quellix");
        env.insert("QUELLIX_LAUNCH_SERVICE", rec_ + "/service");
        env.insert("QUELLIX_LAUNCH_DATA", rec_);
        env.insert("QUELLIX_LAUNCH_LOG", log_path());
        env.insert("QUELLIX_LAUNCH_LOCAL_URL", QString::fromStdString(local_url()));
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
    int local_port_ = -1;
    std::unique_ptr<ChildProcess> launcher_;
};

TEST_F(LauncherTest, NothingAtTheDefaultAddressStartsTheServiceThereAndStopsItAfter) {
    launch({});
    EXPECT_EQ(window_url(), local_url());
    EXPECT_TRUE(window_args().isEmpty());
    const auto answer = health(local_url());
    ASSERT_FALSE(answer.is_null());
    // The one that answers is the one the launcher started, by the id it printed.
    EXPECT_NE(read_text(log_path()).indexOf(QString::fromStdString(answer["instance"].get<std::string>())), -1);
    EXPECT_EQ(service_pids().size(), 1);

    EXPECT_EQ(close_window(), 7);
    EXPECT_FALSE(answers(local_port_));
    EXPECT_TRUE(launcher_stderr().isEmpty()) << launcher_stderr().toStdString();
}

TEST_F(LauncherTest, ARunningQuellixServiceIsUsedAndLeftRunning) {
    ChildProcess running;
    const QString out = rec_ + "/running.out";
    ASSERT_TRUE(running.start(QUELLIX_SERVICE_BINARY, {"--port", "0"}, out, rec_ + "/running.err"));
    ASSERT_TRUE(wait_until([&] { return read_text(out).contains('\n'); }, kLong));
    const QString first = read_text(out).section('\n', 0, 0).trimmed();
    const QString port = first.section(':', 2).section(' ', 0, 0);
    local_port_ = port.toInt();
    ASSERT_GT(local_port_, 0) << first.toStdString();

    launch({});
    EXPECT_EQ(window_url(), local_url());
    EXPECT_TRUE(window_args().isEmpty());
    EXPECT_TRUE(service_pids().isEmpty());
    EXPECT_EQ(close_window(), 7);
    EXPECT_FALSE(health(local_url()).is_null());
    running.terminate();
    EXPECT_TRUE(running.wait_for_exit(10s));
}

// Whatever holds the default address without being quellix-service gets no image: the
// launcher starts its own on a free port and points the window there, for this run only.
struct Foreign {
    const char* name;
    int status;        // of its /health answer; 0: a listener that never answers
    const char* body;
};

class ForeignListenerTest : public LauncherTest, public ::testing::WithParamInterface<Foreign> {};

TEST_P(ForeignListenerTest, GetsNoImageAndTheServiceStartsOnAFreePort) {
    const Foreign& f = GetParam();
    std::unique_ptr<quellix::testing::HttpServer> web;
    std::unique_ptr<SilentListener> silent;
    if (f.status == 0) {
        silent = std::make_unique<SilentListener>();
        local_port_ = silent->port;
    } else {
        web = std::make_unique<quellix::testing::HttpServer>();
        web->on("GET", "/health", [&f](const httplib::Request&, httplib::Response& res) {
            res.status = f.status;
            res.set_content(f.body, "application/json");
        });
        local_port_ = web->port();
    }
    ASSERT_GT(local_port_, 0);

    // --save with the default: the free port must not become the saved choice.
    launch({"--service", QString::fromStdString(local_url()), "--save"});
    const std::string used = window_url();
    EXPECT_NE(used, local_url());
    EXPECT_EQ(window_args().filter("--save"), QStringList());
    EXPECT_EQ(window_args().back().toStdString(), used);
    EXPECT_FALSE(health(used).is_null()) << used;
    EXPECT_NE(launcher_stderr().indexOf(QString::fromStdString(
                  "something other than quellix-service holds " + local_url() + "; Quellix uses " + used)),
              -1)
        << launcher_stderr().toStdString();
    EXPECT_EQ(QSettings(settings_path(), QSettings::IniFormat).value("service/url").toString().toStdString(),
              local_url());

    EXPECT_EQ(close_window(), 7);
    EXPECT_FALSE(answers(std::stoi(used.substr(used.rfind(':') + 1))));
    if (web) {
        for (const auto& seen : web->requests()) EXPECT_EQ(seen.method + " " + seen.path, "GET /health");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ForeignListenerTest,
    ::testing::Values(Foreign{"NotFound", 404, R"({"detail":"Not Found"})"},
                      Foreign{"AnotherProgram", 200, R"({"name":"image-cache","instance":"0123456789abcdef0123456789abcdef"})"},
                      Foreign{"Silent", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, AFailedStartIsShownAndLoggedAndTheWindowStillOpens) {
    write_script(rec_ + "/service", kFailingService);
    launch({});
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
    const std::string first = health(local_url()).value("instance", "");
    ASSERT_FALSE(first.empty());

    // Each start is waited for until the launcher has checked it, by its own word.
    const auto back = [&](int times) {
        return wait_until([&] { return launcher_stderr().count("quellix-service is back on " +
                                                               QString::fromStdString(local_url())) == times; },
                          kLong);
    };
    ::kill(service_pids().back().toInt(), SIGKILL);
    ASSERT_TRUE(back(1)) << launcher_stderr().toStdString();
    EXPECT_EQ(service_pids().size(), 2);
    EXPECT_NE(health(local_url()).value("instance", ""), first);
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
    ASSERT_FALSE(health(local_url()).is_null());
    launcher_->terminate();
    ASSERT_TRUE(launcher_->wait_for_exit(30s));
    EXPECT_EQ(launcher_->exit_code(), 143);
    EXPECT_FALSE(answers(local_port_));
    // The window was told too: its stand-in is gone although its "open" file is still there.
    const pid_t window = read_text(rec_ + "/window-pid").trimmed().toInt();
    ASSERT_GT(window, 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(window, 0) != 0; }, kLong));
}

// Only the default address gets a local service; any other choice is the user's own.
struct Choice {
    const char* name;
    QStringList args;    // %1 stands for the default port, %2 for another free one
    QString env;         // QUELLIX_SERVICE_URL
    QString saved;       // the settings' address
    bool starts;
};

class ChoiceTest : public LauncherTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(ChoiceTest, ServiceStartsOnlyForTheDefaultAddress) {
    const Choice& c = GetParam();
    const QString other = QString::number(free_port());
    const QString port = QString::number(local_port_);
    QStringList args;
    for (const QString& a : c.args) args << QString(a).replace("%1", port).replace("%2", other);
    launch(args, QString(c.env).replace("%1", port).replace("%2", other),
           QString(c.saved).replace("%1", port).replace("%2", other));
    EXPECT_EQ(window_args(), args);
    EXPECT_EQ(service_pids().size(), c.starts ? 1 : 0);
    EXPECT_EQ(answers(local_port_), c.starts);
    EXPECT_EQ(close_window(), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ChoiceTest,
    ::testing::Values(
        Choice{"DefaultBySettings", {}, {}, "http://127.0.0.1:%1", true},
        Choice{"DefaultByEnvironment", {}, "http://127.0.0.1:%1", "http://127.0.0.1:%2", true},
        Choice{"DefaultAsLocalhost", {"--service", "http://localhost:%1/"}, {}, "http://127.0.0.1:%2", true},
        Choice{"OtherBySettings", {}, {}, "http://127.0.0.1:%2", false},
        Choice{"OtherPortByFlag", {"--service", "http://127.0.0.1:%2"}, {}, {}, false},
        Choice{"OtherPortByEnvironment", {}, "http://127.0.0.1:%2", {}, false},
        Choice{"OtherHost", {"--service", "https://analysis.example:8443"}, {}, {}, false},
        Choice{"HttpsOnTheDefaultPort", {"--service", "https://127.0.0.1:%1"}, {}, {}, false},
        Choice{"FlagBeatsTheDefaultByEnvironment", {"--service", "http://127.0.0.1:%2"}, "http://127.0.0.1:%1", {}, false},
        Choice{"BadAddressLeftToQuellix", {"--service", "ftp://127.0.0.1:%1"}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
