/*
 * Resolves which service address and access token a program uses, and stores a choice made on the
 * command line. resolve_service gathers the candidates for each value through option, environment
 * and setting, lets choose_value rank them, and hands the winner to normalize_service_url or
 * read_token_file. Failures travel as texts inside the returned structs; the first one ends the
 * resolution, and the address is settled before the token file is touched. The parser must have
 * gone through add_service_options and a parse before that. save_command_line_choice works from
 * the finished selection and its recorded sources.
 */
#include "service/service_selection.h"

#include <algorithm>
#include <cctype>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>

namespace quellix {

namespace {

constexpr const char* service_option = "service";
constexpr const char* token_file_option = "token-file";
// A token is a line of text; anything larger is not a token file.
constexpr qint64 max_token_file_bytes = 64 * 1024;

// The parameter is unsigned so that bytes of 0x80 and above stay above the range: as a signed
// char, 0xC3 would be -61 and count as a control character.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 0x7f can become.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_alnum(unsigned char c) { return std::isalnum(c) != 0; }

// A host name: dot-separated labels of letters, digits, '-' and '_', none empty and none
// starting or ending with '-'; a final dot is allowed.
bool valid_host_name(std::string_view host) {
    if (host.empty()) return false;
    // One final dot is taken off before the labels are split, so "host." passes. "host.." keeps
    // one dot and fails on the empty label after it, and "." alone is caught by the second empty
    // check.
    if (host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return false;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (!is_alnum(c) && c != '-' && c != '_') return false;
        // After the last label end equals host.size(), so start becomes size + 1 and the loop
        // ends. The <= in the loop condition lets an empty label at the very end be seen and
        // refused.
        start = end + 1;
    }
    return true;
}

// Looks at the characters between the brackets and wants at least one colon; dots are allowed for
// forms such as ::ffff:10.0.0.1. The grouping of the digits is not parsed here.
bool valid_ipv6_literal(std::string_view inside) {
    if (inside.empty() || inside.find(':') == std::string_view::npos) return false;
    return std::all_of(inside.begin(), inside.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == ':' || c == '.';
    });
}

// UrlCheck::ok() tests for an empty error, so the reason given here must never be empty.
UrlCheck refused(std::string reason) { return {{}, std::move(reason)}; }

std::optional<std::string> non_empty(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    return value.toStdString();
}

// A missing key and a key with an empty value both come back as nullopt, so either one lets
// choose_value go on to the build default.
std::optional<std::string> setting(const QSettings& settings, const char* key) {
    const QVariant value = settings.value(QString::fromLatin1(key));
    if (!value.isValid()) return std::nullopt;
    return non_empty(value.toString());
}

// QProcessEnvironment::value gives an empty string for a variable that is not set, so unset and
// empty are the same from here on.
std::optional<std::string> environment(const QProcessEnvironment& env, const char* name) {
    return non_empty(env.value(QString::fromLatin1(name)));
}

// Unlike the two helpers above, this keeps an empty value: --service "" is a choice the user made,
// and it must end in an error rather than fall through to the next source.
std::optional<std::string> option(const QCommandLineParser& parser, const char* name) {
    const QString key = QString::fromLatin1(name);
    if (!parser.isSet(key)) return std::nullopt;
    return parser.value(key).toStdString();
}

}  // namespace

ChosenValue choose_value(const ServiceCandidates& c) {
    if (c.command_line) return {c.command_line, ServiceSource::command_line};
    if (c.environment && !c.environment->empty()) return {c.environment, ServiceSource::environment};
    if (c.settings && !c.settings->empty()) return {c.settings, ServiceSource::settings};
    if (c.build_default) return {c.build_default, ServiceSource::build_default};
    return {};
}

UrlCheck normalize_service_url(std::string_view text) {
    if (text.empty()) return refused("the address is empty");
    for (unsigned char c : text)
        if (is_control(c) || c == ' ')
            return refused("the address contains a space or a control character");

    const std::size_t sep = text.find("://");
    // A text without "://" gives an empty scheme, which the next test refuses. The sep + 3 further
    // down therefore never works on npos.
    const std::string scheme = sep == std::string_view::npos ? std::string() : lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return refused("the address must start with http:// or https://");

    std::string_view rest = text.substr(sep + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority_end != std::string_view::npos) {
        // The tail starts with the character that ended the authority. A single "/" is dropped by
        // not being copied; "//", "/x", "?" and "#" are all refused.
        const std::string_view tail = rest.substr(authority_end);
        if (tail != "/")
            return refused("the address must not have a path, query or fragment "
                           "(only scheme, host and port)");
    }
    if (authority.find('@') != std::string_view::npos)
        return refused("the address must not contain a user name or password");
    if (authority.empty()) return refused("the address has no host");

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    // An IPv6 address contains colons itself, so the brackets decide where the host ends. For
    // "[::1]:8000" the host is "[::1]", brackets kept because the URL needs them, and the port
    // text is "8000".
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return refused("the IPv6 address has no closing ]");
        if (!valid_ipv6_literal(authority.substr(1, close - 1)))
            return refused("the IPv6 address is not valid");
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refused("unexpected text after the IPv6 address");
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // The first colon splits host and port. An IPv6 address without brackets fails because of
        // it: "::1" leaves an empty host, and "1::2" leaves the port text ":2", which is not a
        // number.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (host.empty()) return refused("the address has no host");
        if (!valid_host_name(host)) return refused("the host name is not valid");
    }

    std::string url = scheme + "://" + lower(host);
    if (has_port) {
        if (port_text.empty()) return refused("the port is empty");
        // The length limit comes before the conversion so that std::stoi sees five digits at most
        // and cannot overflow. Five digits still reach 99999, hence the range test after it.
        if (port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }))
            return refused("the port must be a number from 1 to 65535");
        const int port = std::stoi(std::string(port_text));
        if (port < 1 || port > 65535) return refused("the port must be a number from 1 to 65535");
        url += ":" + std::to_string(port);
    }
    return {std::move(url), {}};
}

// Trimming comes first, so "abc\r\n" gives "abc", while "abc\ndef" still has its line break inside
// and is refused. None of the error texts quotes the bytes.
TokenCheck check_token(std::string_view bytes) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!bytes.empty() && space(static_cast<unsigned char>(bytes.front()))) bytes.remove_prefix(1);
    while (!bytes.empty() && space(static_cast<unsigned char>(bytes.back()))) bytes.remove_suffix(1);
    if (bytes.empty()) return {{}, "it holds no token"};
    for (unsigned char c : bytes)
        if (is_control(c))
            return {{}, "the token must be one line without control characters"};
    return {std::string(bytes), {}};
}

TokenCheck read_token_file(const QString& path) {
    const std::string name = "\"" + path.toStdString() + "\"";
    QFile file(path);
    // A folder is singled out before the open so that the user reads the plain reason instead of
    // the system's error text.
    if (QFileInfo(path).isDir()) return {{}, "cannot read token file " + name + ": it is a folder"};
    if (!file.open(QIODevice::ReadOnly))
        return {{}, "cannot read token file " + name + ": " + file.errorString().toStdString()};
    // One byte more than the limit is asked for: a file of exactly 65536 bytes passes, and a
    // larger one shows itself by the extra byte without being read whole.
    const QByteArray bytes = file.read(max_token_file_bytes + 1);
    if (bytes.size() > max_token_file_bytes)
        return {{}, "token file " + name + " is too large to hold a token"};
    // QFile::read can return an empty array both at the end of a file and after an error. Without
    // this test a failed read would be reported as a file that holds no token.
    if (file.error() != QFileDevice::NoError)
        return {{}, "cannot read token file " + name + ": " + file.errorString().toStdString()};
    TokenCheck check = check_token(std::string_view(bytes.constData(), bytes.size()));
    if (!check.ok()) check.error = "token file " + name + ": " + check.error;
    return check;
}

QString describe_url_source(ServiceSource source) {
    switch (source) {
        case ServiceSource::command_line: return QStringLiteral("--service");
        case ServiceSource::environment: return QString::fromLatin1(service_url_variable);
        case ServiceSource::settings: return QStringLiteral("the setting ") + QString::fromLatin1(service_url_key);
        case ServiceSource::build_default: return QStringLiteral("the build default");
        case ServiceSource::none: break;
    }
    return QStringLiteral("nowhere");
}

// The build_default case does not come up through resolve_service, which passes no build default
// for the token; it is here so that the switch names every source.
QString describe_token_source(ServiceSource source) {
    switch (source) {
        case ServiceSource::command_line: return QStringLiteral("--token-file");
        case ServiceSource::environment: return QString::fromLatin1(token_file_variable);
        case ServiceSource::settings: return QStringLiteral("the setting ") + QString::fromLatin1(token_file_key);
        case ServiceSource::build_default: return QStringLiteral("the build default");
        case ServiceSource::none: break;
    }
    return QStringLiteral("nowhere");
}

void add_service_options(QCommandLineParser& parser) {
    // The value name at the end is what makes Qt expect a value; without it --service would be a
    // bare flag. The help text takes its variable and key names from the constants used for the
    // lookup, so the two cannot drift apart.
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(service_option),
        QStringLiteral("The analysis service's address, http:// or https:// with a host and an "
                       "optional port (overrides %1 and the setting %2).")
            .arg(QString::fromLatin1(service_url_variable), QString::fromLatin1(service_url_key)),
        QStringLiteral("URL")));
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(token_file_option),
        QStringLiteral("A file holding the service's access token, sent as a bearer token "
                       "(overrides %1 and the setting %2).")
            .arg(QString::fromLatin1(token_file_variable), QString::fromLatin1(token_file_key)),
        QStringLiteral("FILE")));
}

// Exactly one of selection and error is filled on return. The selection is built in a local
// variable and moved into the result at the end, so an early return leaves it empty.
ResolvedService resolve_service(const QCommandLineParser& parser, const QProcessEnvironment& env,
                                const QSettings& settings, std::string build_default) {
    ResolvedService out;
    // The braces fill ServiceCandidates by position and all four fields have the same type, so a
    // swapped pair would compile and silently change the ranking.
    const ChosenValue url = choose_value({option(parser, service_option),
                                          environment(env, service_url_variable),
                                          setting(settings, service_url_key),
                                          std::move(build_default)});
    const UrlCheck checked = normalize_service_url(url.value.value_or(std::string()));
    if (!checked.ok()) {
        const std::string& given = url.value.value_or(std::string());
        // An address with credentials in it is not repeated: they may be a password.
        const QString shown = given.find('@') == std::string::npos
                                  ? QStringLiteral(" \"%1\"").arg(QString::fromStdString(given))
                                  : QString();
        // The three texts go into one arg call, which replaces all markers in a single pass.
        // Chained calls could take a "%2" inside the user's address for a marker.
        out.error = QStringLiteral("invalid service address%1 from %2: %3")
                        .arg(shown, describe_url_source(url.source),
                             QString::fromStdString(checked.error));
        return out;
    }

    ServiceSelection selection;
    selection.url = checked.url;
    selection.url_source = url.source;

    const ChosenValue token_file = choose_value({option(parser, token_file_option),
                                                 environment(env, token_file_variable),
                                                 setting(settings, token_file_key),
                                                 std::nullopt});
    if (token_file.value) {
        selection.token_file = QString::fromStdString(*token_file.value);
        selection.token_source = token_file.source;
        // Only an empty --token-file gets here, since choose_value skips an empty variable or
        // setting.
        if (selection.token_file.isEmpty()) {
            out.error = QStringLiteral("%1 names no file").arg(describe_token_source(token_file.source));
            return out;
        }
        TokenCheck token = read_token_file(selection.token_file);
        if (!token.ok()) {
            out.error = QString::fromStdString(token.error) + QStringLiteral(" (from %1)")
                                                                  .arg(describe_token_source(token_file.source));
            return out;
        }
        selection.token = std::move(token.token);
    }
    out.selection = std::move(selection);
    return out;
}

QString settings_organization() { return QStringLiteral("Quellix"); }
QString settings_application() { return QStringLiteral("Quellix"); }

// The address is stored in its normalised form. The token file's path is made absolute because a
// later run may start in another folder, where a relative path would point elsewhere.
QString save_command_line_choice(const ServiceSelection& selection, QSettings& settings) {
    bool any = false;
    if (selection.url_source == ServiceSource::command_line) {
        settings.setValue(QString::fromLatin1(service_url_key), QString::fromStdString(selection.url));
        any = true;
    }
    if (selection.token_source == ServiceSource::command_line) {
        settings.setValue(QString::fromLatin1(token_file_key),
                          QFileInfo(selection.token_file).absoluteFilePath());
        any = true;
    }
    if (!any) return QStringLiteral("--save needs --service or --token-file to store");
    // QSettings may delay its writes, so sync comes before the status is read; otherwise a file
    // that cannot be written could still look like a success.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("cannot write the settings file \"%1\"").arg(settings.fileName());
    return {};
}

}  // namespace quellix
