#pragma once

// Which analysis service a program talks to, and with which access token. Shared by every
// program (the window and the command line) so they resolve the service the same way:
//
//   --service URL  >  QUELLIX_SERVICE_URL  >  setting service/url  >  the build default
//   --token-file F >  QUELLIX_SERVICE_TOKEN_FILE > setting service/token_file > none
//
// The rules are pure functions (choose_value, normalize_service_url, check_token); the Qt
// layer below them only gathers the candidates from a parser, the environment and a
// settings store. No widgets here.

#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "service/quellix_api.h"

class QCommandLineParser;
class QProcessEnvironment;
class QSettings;

namespace quellix {

enum class ServiceSource { command_line, environment, settings, build_default, none };

// One candidate value from each place; nullopt where the place does not set it.
struct ServiceCandidates {
    std::optional<std::string> command_line;
    std::optional<std::string> environment;
    std::optional<std::string> settings;
    std::optional<std::string> build_default;
};

struct ChosenValue {
    std::optional<std::string> value;
    ServiceSource source = ServiceSource::none;
};

// The highest-ranked candidate. An empty environment variable or setting counts as unset;
// an empty command-line value is kept (and then refused by the check that follows).
ChosenValue choose_value(const ServiceCandidates& candidates);

struct UrlCheck {
    std::string url;    // normalised: lower-case scheme and host, no trailing slash
    std::string error;  // empty when the address is usable
    bool ok() const { return error.empty(); }
};

// http or https, a host, an optional port; no path, query, fragment or credentials. One
// trailing slash is dropped.
UrlCheck normalize_service_url(std::string_view text);

struct TokenCheck {
    std::string token;
    std::string error;  // never contains any part of the token
    bool ok() const { return error.empty(); }
};

// The token in a token file's bytes: surrounding white space (a final line break) is
// dropped; what remains must be non-empty and hold no line break or control character.
TokenCheck check_token(std::string_view file_bytes);

// Reads and checks a token file. Errors name the file, never its content.
TokenCheck read_token_file(const QString& path);

// The service in use, resolved.
struct ServiceSelection {
    std::string url;
    ServiceSource url_source = ServiceSource::build_default;
    QString token_file;  // empty when no token is used
    ServiceSource token_source = ServiceSource::none;
    std::string token;   // the secret itself; goes nowhere but the client

    QuellixAPI client() const { return QuellixAPI(url, token); }
};

// Where a value came from, for messages: "--service", "QUELLIX_SERVICE_URL", ...
QString describe_url_source(ServiceSource source);
QString describe_token_source(ServiceSource source);

inline constexpr const char* service_url_variable = "QUELLIX_SERVICE_URL";
inline constexpr const char* token_file_variable = "QUELLIX_SERVICE_TOKEN_FILE";
inline constexpr const char* service_url_key = "service/url";
inline constexpr const char* token_file_key = "service/token_file";

// Adds --service URL and --token-file FILE to a program's parser.
void add_service_options(QCommandLineParser& parser);

struct ResolvedService {
    std::optional<ServiceSelection> selection;
    QString error;  // set when selection is empty; says which source was wrong
};

// Resolves the service from a parser that has add_service_options and has parsed, the
// environment and the settings store; reads the token file if one is named.
ResolvedService resolve_service(const QCommandLineParser& parser, const QProcessEnvironment& env,
                                const QSettings& settings,
                                std::string build_default = default_service_url);

// Quellix's own settings store (~/.config/Quellix/Quellix.conf on Linux).
QString settings_organization();
QString settings_application();

// Stores what the command line chose (--service, --token-file) in `settings`; the token
// file as an absolute path, never the token. Returns an error text, empty on success.
QString save_command_line_choice(const ServiceSelection& selection, QSettings& settings);

}  // namespace quellix
