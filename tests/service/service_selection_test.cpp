#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service/service_selection.h"

namespace {

using quellix::ServiceSource;

const std::string build_default = "http://default.test:1";

// A parser with the service options, an environment and a settings file, as a program
// would have them.
struct Sources {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("Quellix.conf")), QSettings::IniFormat};
    QProcessEnvironment env;
    QCommandLineParser parser;

    Sources() { quellix::add_service_options(parser); }

    quellix::ResolvedService resolve(QStringList args) {
        args.prepend(QStringLiteral("prog"));
        EXPECT_TRUE(parser.parse(args)) << parser.errorText().toStdString();
        return quellix::resolve_service(parser, env, settings, build_default);
    }

    QString write(const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
};

struct PrecedenceCase {
    const char* name;
    std::optional<const char*> flag, env, setting;
    const char* url;
    ServiceSource source;
};

const PrecedenceCase precedence_cases[] = {
    {"default_only", {}, {}, {}, "http://default.test:1", ServiceSource::build_default},
    {"setting_over_default", {}, {}, "http://set.test:2", "http://set.test:2", ServiceSource::settings},
    {"environment_over_setting", {}, "http://env.test:3", "http://set.test:2", "http://env.test:3",
     ServiceSource::environment},
    {"flag_over_all", "http://flag.test:4", "http://env.test:3", "http://set.test:2",
     "http://flag.test:4", ServiceSource::command_line},
    {"flag_over_default", "https://flag.test", {}, {}, "https://flag.test", ServiceSource::command_line},
    {"empty_environment_is_unset", {}, "", "http://set.test:2", "http://set.test:2",
     ServiceSource::settings},
    {"empty_setting_is_unset", {}, {}, "", "http://default.test:1", ServiceSource::build_default},
    {"value_is_normalised", {}, "HTTP://Env.Test:3/", {}, "http://env.test:3", ServiceSource::environment},
};

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, HighestSetSourceWins) {
    const auto& c = GetParam();
    Sources s;
    if (c.env) s.env.insert(QStringLiteral("QUELLIX_SERVICE_URL"), QString::fromUtf8(*c.env));
    if (c.setting) s.settings.setValue(QStringLiteral("service/url"), QString::fromUtf8(*c.setting));
    QStringList args;
    if (c.flag) args << QStringLiteral("--service") << QString::fromUtf8(*c.flag);

    const auto resolved = s.resolve(args);
    ASSERT_TRUE(resolved.selection) << resolved.error.toStdString();
    EXPECT_EQ(resolved.selection->url, c.url);
    EXPECT_EQ(resolved.selection->url_source, c.source);
    EXPECT_TRUE(resolved.selection->token.empty());
    EXPECT_EQ(resolved.selection->token_source, ServiceSource::none);
}

INSTANTIATE_TEST_SUITE_P(Table, Precedence, ::testing::ValuesIn(precedence_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
    const char* name;
    const char* given;
    const char* url;    // empty when refused
    const char* error;  // a part of the reason when refused
};

const UrlCase url_cases[] = {
    {"plain", "http://127.0.0.1:8000", "http://127.0.0.1:8000", ""},
    {"trailing_slash_dropped", "https://analysis.example.org/", "https://analysis.example.org", ""},
    {"scheme_and_host_lowered", "HTTPS://Analysis.Example.ORG:8443", "https://analysis.example.org:8443", ""},
    {"ipv6_literal", "http://[::1]:9000/", "http://[::1]:9000", ""},
    {"single_label_host", "http://localhost", "http://localhost", ""},
    {"ftp", "ftp://files.example.org", "", "http:// or https://"},
    {"no_scheme", "analysis.example.org:8000", "", "http:// or https://"},
    {"file_scheme", "file:///etc/passwd", "", "http:// or https://"},
    {"path", "http://host.example/api/v1", "", "path"},
    {"double_slash", "http://host.example//", "", "path"},
    {"query", "http://host.example?x=1", "", "query"},
    {"fragment", "http://host.example/#top", "", "fragment"},
    {"missing_host", "http://", "", "no host"},
    {"port_without_host", "http://:8000", "", "no host"},
    {"credentials", "http://user:secret@host.example", "", "user name or password"},
    {"user_only", "https://user@host.example", "", "user name or password"},
    {"empty_port", "http://host.example:", "", "port is empty"},
    {"port_zero", "http://host.example:0", "", "1 to 65535"},
    {"port_too_big", "http://host.example:65536", "", "1 to 65535"},
    {"port_not_number", "http://host.example:80a", "", "1 to 65535"},
    {"space", "http://host .example", "", "space"},
    {"newline", "http://host.example\n", "", "control character"},
    {"empty", "", "", "empty"},
    {"bad_label", "http://-host.example", "", "host name"},
    {"empty_label", "http://a..b", "", "host name"},
    {"unclosed_ipv6", "http://[::1:8000", "", "closing ]"},
    {"not_ipv6", "http://[host]:8000", "", "IPv6"},
};

class Urls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Urls, AreNormalisedOrRefusedWithAReason) {
    const auto& c = GetParam();
    const quellix::UrlCheck check = quellix::normalize_service_url(c.given);
    if (c.url[0]) {
        EXPECT_TRUE(check.ok()) << check.error;
        EXPECT_EQ(check.url, c.url);
    } else {
        EXPECT_FALSE(check.ok()) << check.url;
        EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Urls, ::testing::ValuesIn(url_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceSelection, BadAddressNamesItsSourceAndHidesCredentials) {
    Sources s;
    s.settings.setValue(QStringLiteral("service/url"), QStringLiteral("ftp://files.example"));
    auto bad_setting = s.resolve({});
    ASSERT_FALSE(bad_setting.selection);
    EXPECT_TRUE(bad_setting.error.contains(QStringLiteral("service/url"))) << bad_setting.error.toStdString();
    EXPECT_TRUE(bad_setting.error.contains(QStringLiteral("ftp://files.example")));

    Sources t;
    t.env.insert(QStringLiteral("QUELLIX_SERVICE_URL"), QStringLiteral("http://me:hunter2@host"));
    auto with_password = t.resolve({});
    ASSERT_FALSE(with_password.selection);
    EXPECT_TRUE(with_password.error.contains(QStringLiteral("QUELLIX_SERVICE_URL")));
    EXPECT_FALSE(with_password.error.contains(QStringLiteral("hunter2"))) << with_password.error.toStdString();
}

struct TokenCase {
    const char* name;
    std::string bytes;
    const char* token;  // empty when refused
};

const TokenCase token_cases[] = {
    {"final_newline_dropped", "abc.DEF-123\n", "abc.DEF-123"},
    {"windows_line_end", "abc\r\n", "abc"},
    {"surrounding_space", "  abc \t\n\n", "abc"},
    {"empty", "", ""},
    {"only_newlines", "\n\r\n", ""},
    {"two_lines", "secretpart1\nsecretpart2\n", ""},
    {"carriage_return_inside", "secretpart1\rX-Evil: 1", ""},
    {"control_character", std::string("secret\x01part"), ""},
    {"nul", std::string("secret\0part", 11), ""},
    {"delete", "secret\x7fpart", ""},
};

class Tokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, AreOneLineOrRefusedWithoutRepeatingThem) {
    const auto& c = GetParam();
    const quellix::TokenCheck check = quellix::check_token(c.bytes);
    if (c.token[0]) {
        EXPECT_TRUE(check.ok()) << check.error;
        EXPECT_EQ(check.token, c.token);
    } else {
        EXPECT_FALSE(check.ok());
        EXPECT_FALSE(check.error.empty());
        EXPECT_EQ(check.error.find("secret"), std::string::npos) << check.error;
        EXPECT_TRUE(check.token.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Tokens, ::testing::ValuesIn(token_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TokenPrecedenceCase {
    const char* name;
    bool flag, env, setting;
    const char* token;
    ServiceSource source;
};

const TokenPrecedenceCase token_precedence_cases[] = {
    {"none", false, false, false, "", ServiceSource::none},
    {"setting", false, false, true, "from-setting", ServiceSource::settings},
    {"environment_over_setting", false, true, true, "from-env", ServiceSource::environment},
    {"flag_over_all", true, true, true, "from-flag", ServiceSource::command_line},
};

class TokenPrecedence : public ::testing::TestWithParam<TokenPrecedenceCase> {};

TEST_P(TokenPrecedence, HighestSetSourceIsRead) {
    const auto& c = GetParam();
    Sources s;
    QStringList args;
    if (c.flag) args << QStringLiteral("--token-file") << s.write(QStringLiteral("f"), "from-flag\n");
    if (c.env)
        s.env.insert(QStringLiteral("QUELLIX_SERVICE_TOKEN_FILE"), s.write(QStringLiteral("e"), "from-env\n"));
    if (c.setting)
        s.settings.setValue(QStringLiteral("service/token_file"), s.write(QStringLiteral("s"), "from-setting"));

    const auto resolved = s.resolve(args);
    ASSERT_TRUE(resolved.selection) << resolved.error.toStdString();
    EXPECT_EQ(resolved.selection->token, c.token);
    EXPECT_EQ(resolved.selection->token_source, c.source);
}

INSTANTIATE_TEST_SUITE_P(Table, TokenPrecedence, ::testing::ValuesIn(token_precedence_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceSelection, UnusableTokenFilesAreRefusedWithTheirNameOnly) {
    Sources s;
    const QString missing = s.dir.filePath(QStringLiteral("no-such-token"));
    const QString two_lines = s.write(QStringLiteral("two"), "secretA\nsecretB\n");
    const QString huge = s.write(QStringLiteral("huge"), QByteArray(100 * 1024, 'x'));
    for (const QString& file : {missing, two_lines, huge, s.dir.path()}) {
        Sources t;
        const auto resolved = t.resolve({QStringLiteral("--token-file"), file});
        ASSERT_FALSE(resolved.selection) << file.toStdString();
        EXPECT_TRUE(resolved.error.contains(file)) << resolved.error.toStdString();
        EXPECT_TRUE(resolved.error.contains(QStringLiteral("--token-file")));
        EXPECT_FALSE(resolved.error.contains(QStringLiteral("secret"))) << resolved.error.toStdString();
    }
}

TEST(ServiceSelection, SaveStoresWhatTheCommandLineGaveAndNeverTheToken) {
    Sources s;
    const QString token = s.write(QStringLiteral("token"), "the-secret\n");
    const auto resolved =
        s.resolve({QStringLiteral("--service"), QStringLiteral("https://Saved.Example/"),
                   QStringLiteral("--token-file"), token});
    ASSERT_TRUE(resolved.selection);
    EXPECT_EQ(quellix::save_command_line_choice(*resolved.selection, s.settings), QString());

    QSettings again(s.settings.fileName(), QSettings::IniFormat);
    EXPECT_EQ(again.value(QStringLiteral("service/url")).toString(), QStringLiteral("https://saved.example"));
    EXPECT_EQ(again.value(QStringLiteral("service/token_file")).toString(), token);
    QFile file(s.settings.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("the-secret"));
}

TEST(ServiceSelection, SaveWithNothingFromTheCommandLineIsRefused) {
    Sources s;
    s.env.insert(QStringLiteral("QUELLIX_SERVICE_URL"), QStringLiteral("http://env.test"));
    const auto resolved = s.resolve({});
    ASSERT_TRUE(resolved.selection);
    EXPECT_FALSE(quellix::save_command_line_choice(*resolved.selection, s.settings).isEmpty());
    EXPECT_FALSE(s.settings.contains(QStringLiteral("service/url")));
}

}  // namespace
