// The real quellix-scan program, run as a child process against a loopback server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "common/payload.h"
#include "history/history_store.h"
#include "service/analysis_json.h"
#include "support/http_server.h"

// Each test builds a scratch folder of small files, runs the scanner on it as a separate process,
// and judges it from outside by its exit status, the text on its two streams and the requests a
// fake server saw. The usual path is start, which spawns the child with pipes, then finish, which
// drains and reaps it, then a parser that turns the output into records or rows to compare. The
// fake service picks its answer from the uploaded bytes, so a file's content scripts its outcome.
// Tests that need a raw misbehaving peer, or the service's own binary, bring it up through classes
// that tear it down on scope exit.
extern char** environ;

namespace fs = std::filesystem;
using quellix::testing::HttpServer;

namespace {

// The tests expect each readable file to be posted to both of these endpoints, one for the verdict
// and one for the metadata, so request counts come out as twice the number of files times the
// tries.
constexpr const char* deepfake_path = "/apilinl/api/v1/deep_fake";
constexpr const char* exif_path = "/apilinl/api/v1/exif_data";

// Owns one uniquely named folder for the length of a test. The destructor deletes the whole tree,
// so keep one instance per folder and let any child that uses it end first.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, which is why the template sits in a
        // mutable string that is then kept as the path.
        std::string tmpl = (fs::temp_directory_path() / "quellix-scan-cli-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        // Removal reports through an error code because a destructor that threw during a failing
        // test would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Returns a plain string, not a path, so that the result can go straight into an argument list
    // or be joined to other text.
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }
    // Creates missing parent folders and replaces an existing file. The stream is a temporary, so
    // it is flushed and closed when the statement ends and a child started next sees the full
    // content.
    void write(const std::string& relative, const std::string& bytes) const {
        const fs::path p = path_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

private:
    fs::path path_;
};

// Handle on a spawned process. The two descriptors are the read ends of its pipes; finish closes
// both and reaps the pid, so a Child is passed to it once.
struct Child {
    pid_t pid = -1;
    int out = -1;  // stdout, or -1 when it goes to a file
    int err = -1;
};

// This process's environment with `changes` ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    // Built in two passes: inherited entries that no change names are copied, then the changes are
    // added. A bare name therefore removes a variable simply by blocking its copy and adding
    // nothing.
    std::vector<std::string> env;
    // An entry without '=' gives npos here, and substr then returns the entry unchanged, so "NAME"
    // and "NAME=value" compare as the same variable.
    auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (std::none_of(changes.begin(), changes.end(), [&](const std::string& c) { return named(c) == named(entry); }))
            env.push_back(entry);
    }
    // Later changes of a name win over earlier ones.
    for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
        // The walk runs backwards, so the range from rbegin to c holds the changes that came later
        // in the list. With {"A=1", "A=2"}, "A=2" is added first and "A=1" is then skipped. A
        // later bare "A" also cancels an earlier "A=1".
        const bool later = std::any_of(changes.rbegin(), c, [&](const std::string& o) { return named(o) == named(*c); });
        if (!later && c->find('=') != std::string::npos) env.push_back(*c);
    }
    return env;
}

// Starts quellix-scan with `args`; stdout and stderr are pipes unless `err_fd` is given.
Child start(const std::vector<std::string>& args, int err_fd = -1, const std::vector<std::string>& env_changes = {}) {
    // Both pipes are close-on-exec, so the child keeps just the duplicates made for its standard
    // streams. A stray copy of a write end in the child, or in another child running at the same
    // time, would delay end of file.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // With err_fd given, the error pipe is still created but the child never gets its write end.
    // Once the parent closes its own copy, finish reads end of file there at once and err stays
    // empty.
    posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : err[1], STDERR_FILENO);
    std::vector<std::string> argv_text{QUELLIX_SCAN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, so they are taken after the last insert; growing the
    // vector later would leave them dangling. The environment below follows the same order, and
    // both arrays need a closing null.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    // The settings of whoever runs the tests stay out, unless a test names its own.
    std::vector<std::string> changes{"XDG_CONFIG_HOME=/nonexistent/quellix-scan-test"};
    // The test's changes go after the default, and environment_with lets the later one win, so a
    // test can put its own XDG_CONFIG_HOME in place of the nonexistent folder.
    changes.insert(changes.end(), env_changes.begin(), env_changes.end());
    std::vector<std::string> env_text = environment_with(changes);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&child.pid, QUELLIX_SCAN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Checked after the parent has closed its write ends. Those closes matter on success too:
    // while the parent held a write end, finish would wait for an end of file that could not come.
    if (rc != 0) throw std::runtime_error("posix_spawn");
    child.out = out[0];
    child.err = err[0];
    return child;
}

// What a run left behind once it was reaped. A status of -1 means a signal ended it, which the
// SIGKILL case relies on to tell a killed scan from one that exited.
struct Finished {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
};

// Reads both pipes to their end and waits for the child, at most `limit`.
Finished finish(Child child, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Finished f;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are polled together. Reading one to its end before the other could deadlock, with
    // the child blocked on a full pipe that nobody drains.
    std::vector<pollfd> fds{{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    // A closed stream is marked by fd -1, which poll skips, so the loop ends when both streams
    // have reached end of file.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            // Recorded as a non-fatal failure so that the code below still closes the pipes and
            // reaps the killed child.
            ADD_FAILURE() << "quellix-scan did not finish in time";
            break;
        }
        // The 100 ms wait bounds how late the deadline is noticed when the child is quiet. A
        // time-out and an interrupted poll both just go round again.
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up is handled by reading, not by closing, since bytes written before the
            // child exited may still sit in the pipe. The stream is closed when read returns 0 or
            // an error.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? f.out : f.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    // The child is waited for on both ways out of the loop, which leaves no zombie and makes the
    // status final before it is decoded.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

// The plain case: run to the end with both streams captured. Tests that must signal a running
// child or hand it a terminal call start and finish themselves.
Finished scan(const std::vector<std::string>& args, const std::vector<std::string>& env_changes = {}) {
    return finish(start(args, -1, env_changes));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Records by path; every line must be one complete JSON object.
std::map<std::string, Payload> records_by_path(const std::string& jsonl, const fs::path& base) {
    // Keys are paths relative to base, so with base /tmp/x the record for /tmp/x/in/a.jpg is found
    // as "in/a.jpg". A path that appears twice keeps its last record, so the size of the map
    // counts distinct files, not lines.
    std::map<std::string, Payload> records;
    if (!jsonl.empty()) {
        // Checked separately because getline returns an unterminated last line just like a
        // complete one, which would hide an output cut short.
        EXPECT_EQ(jsonl.back(), '\n') << "the last record is cut";
    }
    for (const auto& line : lines_of(jsonl)) {
        auto parsed = quellix::parse_json(line);
        EXPECT_TRUE(parsed && parsed->is_object()) << "not a JSON object: " << line;
        if (!parsed) continue;
        records[fs::path((*parsed)["path"].get<std::string>()).lexically_relative(base).string()] = *parsed;
    }
    return records;
}

// RFC 4180 rows.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    // Starts with one row holding one empty field, so characters can be appended without asking
    // whether a row exists. A comma opens a new field and a newline outside quotes opens a new row
    // in the same shape.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote, and the index moves past the
            // second. So "we,i""rd.jpg" in quotes reads as we,i"rd.jpg, with its comma kept in the
            // field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                rows.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // The newline that ends the last record has already opened an empty row. It is dropped here so
    // that the row count is the header plus the records.
    if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
    return rows;
}

// What quellix-scan checks before a run: the service says it is quellix-service.
void answer_health(HttpServer& server) {
    // Without this answer the scan stops before any upload, so servers meant to receive files need
    // it as well as their POST handlers.
    server.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"quellix-service","version":"test","instance":"0123456789abcdef0123456789abcdef"})",
                        "application/json");
    });
}

// The service's answers are chosen by the uploaded bytes: "score:X" answers raw_score X,
// "fail" answers 500; the metadata endpoint always answers the same camera.
void serve_by_content(HttpServer& server, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                      std::atomic<int>* in_flight = nullptr, std::atomic<int>* most = nullptr) {
    // Builds one handler per endpoint from a shared body. Everything is captured by copy, pointers
    // included, so the counters a caller passes must stay alive while requests are served, and
    // in_flight must come together with most.
    auto handler = [=](bool verdict) {
        return [=](const httplib::Request& req, httplib::Response& res) {
            if (in_flight) {
                // Raises the recorded peak without a lock. A failed exchange reloads seen, so the
                // loop either stores this thread's count or stops because another thread has
                // stored one at least as high.
                const int now = ++*in_flight;
                int seen = most->load();
                while (now > seen && !most->compare_exchange_weak(seen, now)) {
                }
            }
            std::this_thread::sleep_for(delay);
            // The upload is looked up as the multipart field "image". A request without it counts
            // as empty content and takes the default answer.
            const std::string bytes = req.files.count("image") ? req.files.find("image")->second.content : "";
            if (bytes == "fail") {
                res.status = 500;
                res.set_content("boom", "text/plain");
            } else if (verdict) {
                // The text after "score:" is pasted into the JSON unchecked, which lets a test add
                // fields or a wrong type. Content without that prefix, such as "abc", scores 0.1.
                const std::string score = bytes.rfind("score:", 0) == 0 ? bytes.substr(6) : "0.1";
                res.set_content(R"({"raw_score": )" + score + R"(, "confidence": 0.75, "threshold": 0.5})",
                                "application/json");
            } else {
                // The raw string needs its own delimiter because the text contains a closing
                // parenthesis followed by a quote. The Software value looks like a spreadsheet
                // formula so that the CSV test can check how it is written out.
                res.set_content(R"json({"Make": "Canon", "Model": "R5", "DateTimeOriginal": "2024:01:02",
                                        "Software": "=HYPERLINK(\"http://x\")"})json",
                                "application/json");
            }
            // Lowered before the handler returns, thus before the client has its answer. A client
            // that waits for one answer before its next call is therefore not counted twice.
            if (in_flight) --*in_flight;
        };
    };
    server.on("POST", deepfake_path, handler(true));
    server.on("POST", exif_path, handler(false));
    answer_health(server);
}

// Collects the file names sent to one endpoint. Names carry no folder, and being a set it hides
// repeats, so it tells which files were sent but not how often.
std::set<std::string> uploaded_names(const HttpServer& server, const char* path) {
    std::set<std::string> names;
    for (const auto& r : server.requests()) {
        if (r.path != path) continue;  // the start's /health among them
        for (const auto& part : r.files) names.insert(part.filename);
    }
    return names;
}

}  // namespace

TEST(ScanCli, FolderTreeGivesOneRecordPerImageAndFailuresWithoutUploads) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    dir.write("in/a.jpg", "abc");
    dir.write("in/B.JPEG", "score:0.55");
    dir.write("in/notes.txt", "score:0.9");
    dir.write("in/nested/c.webp", "score:0.2");
    dir.write("in/nested/deeper/d.PNG", "score:0.1");
    dir.write("elsewhere/e.jpg", "score:0.9");
    // A link to a folder that holds an image with a score of 0.9. If the walk followed it, e.jpg
    // would turn up in both the records and the uploads.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "in/linked");
    fs::create_symlink(dir.path() / "deleted.jpg", dir.path() / "in/gone.jpg");  // its file was deleted
    // A named pipe with an image suffix: opening it for reading in the ordinary way would block
    // for want of a writer, so a scan that did not single it out would hang until finish gave up.
    ASSERT_EQ(::mkfifo((dir / "in/pipe.gif").c_str(), 0600), 0);               // can never be read

    for (const bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "--recursive" : "top folder only");
        std::vector<std::string> args{"--service", server.base_url(), "--jobs", "3", dir / "in"};
        // The flag goes to the front because the folder is already the last argument.
        if (recursive) args.insert(args.begin(), "--recursive");
        const Finished f = scan(args);
        EXPECT_EQ(f.status, 1) << f.err;  // B is SUSPICIOUS: a finding wins over the failures
        EXPECT_EQ(f.err, "");             // not a terminal: no progress
        const auto records = records_by_path(f.out, dir.path());

        // The dangling link and the pipe must still get records, while notes.txt gets none even
        // though its content would score as flagged. The .JPEG and .PNG names check that suffixes
        // match in either case.
        std::set<std::string> expected{"in/a.jpg", "in/B.JPEG", "in/gone.jpg", "in/pipe.gif"};
        if (recursive) expected.insert({"in/nested/c.webp", "in/nested/deeper/d.PNG"});
        std::set<std::string> got;
        for (const auto& [path, record] : records) got.insert(path);
        EXPECT_EQ(got, expected);
        // Leaves this round when the set is wrong, since at() below would throw on a missing path
        // and hide the clearer mismatch above.
        if (records.size() != expected.size()) continue;

        const Payload& a = records.at("in/a.jpg");
        EXPECT_EQ(a["size"], 3);
        // The known SHA-256 of the three bytes "abc", so the hash is checked against a fixed value
        // and not against a second computation.
        EXPECT_EQ(a["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(a["verdict"], "authentic");
        // The content has no "score:" prefix, so this is the fake service's default of 0.1.
        EXPECT_EQ(a["raw_score"], 0.1);
        EXPECT_EQ(a["confidence"], 0.75);
        EXPECT_EQ(a["risk_factors"], Payload::array());
        EXPECT_EQ(a["metadata"]["camera"], "Canon R5");
        EXPECT_EQ(a["metadata"]["date"], "2024:01:02");
        EXPECT_TRUE(a["error"].is_null());
        EXPECT_EQ(records.at("in/B.JPEG")["verdict"], "suspicious");

        for (const char* failed : {"in/gone.jpg", "in/pipe.gif"}) {
            const Payload& r = records.at(failed);
            EXPECT_EQ(r["verdict"], "unavailable") << failed;
            EXPECT_TRUE(r["sha256"].is_null()) << failed;
            EXPECT_EQ(r["attempts"], 0) << failed;  // nothing was sent
            EXPECT_TRUE(r["error"].is_string()) << failed;
        }
        EXPECT_NE(records.at("in/gone.jpg")["error"].get<std::string>().find("No such file"), std::string::npos);
    }
    // Nothing that could not be read was sent, and the linked folder was never entered.
    const std::set<std::string> sent = uploaded_names(server, deepfake_path);
    // The server has gathered requests over both rounds, so this is the union: the two top-level
    // files from each round and the two nested ones from the recursive round.
    EXPECT_EQ(sent, (std::set<std::string>{"a.jpg", "B.JPEG", "c.webp", "d.PNG"}));
    EXPECT_EQ(uploaded_names(server, exif_path), sent);
}

TEST(ScanCli, UnreadableFileFailsWithItsReason) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    dir.write("locked.jpg", "abc");
    ::chmod((dir / "locked.jpg").c_str(), 0);
    // Root ignores permission bits, and the test would then prove nothing. Asking access is more
    // direct than checking the user id.
    if (::access((dir / "locked.jpg").c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads any file";
    const Finished f = scan({"--service", server.base_url(), dir / "locked.jpg"});
    EXPECT_EQ(f.status, 3);
    const auto records = records_by_path(f.out, dir.path());
    ASSERT_EQ(records.count("locked.jpg"), 1u) << f.out;
    EXPECT_EQ(records.at("locked.jpg")["verdict"], "unavailable");
    EXPECT_NE(records.at("locked.jpg")["error"].get<std::string>().find("Permission denied"), std::string::npos);
    // With the single file unreadable there is nothing to send, and the test expects no request
    // whatsoever.
    EXPECT_EQ(server.request_count(), 0u);
}

// Fixes the ranking of outcomes: 1 if any file is flagged, otherwise 3 if any file failed,
// otherwise 0. Suspicious and deepfake count as flagged; authentic, likely authentic and
// inconclusive do not.
TEST(ScanCli, ExitStatusFollowsTheWorstOutcome) {
    HttpServer server;
    serve_by_content(server);
    // One file is written per content string. The text after "score:" lands inside the JSON, so
    // the inconclusive case produces "raw_score": 0.9, "conclusive": false, and the unbandable
    // case produces a string where a number belongs.
    struct Case {
        const char* name;
        std::vector<std::string> contents;
        int status;
    } cases[] = {
        {"all authentic", {"score:0.1", "score:0.29"}, 0},
        {"likely authentic is not flagged", {"score:0.1", "score:0.3"}, 0},
        {"inconclusive is not flagged", {"score:0.9, \"conclusive\": false"}, 0},
        {"an answer that cannot be banded fails", {"score:\"high\""}, 3},
        {"suspicious", {"score:0.1", "score:0.5"}, 1},
        {"deepfake", {"score:0.7"}, 1},
        {"a failed call", {"score:0.1", "fail"}, 3},
        {"flagged and failed", {"fail", "score:0.95"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Files are named by position, 0.jpg, 1.jpg and so on, so the record count below can be
        // compared with the number of contents.
        for (std::size_t i = 0; i < c.contents.size(); ++i) dir.write(std::to_string(i) + ".jpg", c.contents[i]);
        const Finished f = scan({"--service", server.base_url(), dir.path().string()});
        EXPECT_EQ(f.status, c.status) << f.out << f.err;
        EXPECT_EQ(records_by_path(f.out, dir.path()).size(), c.contents.size());
    }
}

TEST(ScanCli, AServiceThatCannotBeUsedIsOneLineAndNoRecords) {
    int port = 0;
    {
        // The server lives just long enough to be given a port. Once it is gone nothing listens
        // there, and a connection is refused.
        HttpServer gone;
        port = gone.port();
    }
    HttpServer not_found;  // answers nothing at all: 404 everywhere
    HttpServer other;
    other.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"image-cache","instance":"0123456789abcdef0123456789abcdef"})", "application/json");
    });
    HttpServer locked;
    locked.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    HttpServer silent;
    // Accepts the request and holds the answer back, so the one-second --timeout given below is
    // what ends the wait.
    silent.on("GET", "/health", silent.hang());
    struct Case {
        std::string url;
        const char* why;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port), "connection refused"},
        {not_found.base_url(), "HTTP 404, not quellix-service"},
        {other.base_url(), "not quellix-service"},
        {locked.base_url(), "access token"},
        {silent.base_url(), "no answer within 1 s"},
    };
    TempDir dir;
    dir.write("a.jpg", "abc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string out = dir / "records.jsonl";
        const Finished f = scan({"--service", c.url, "--timeout", "1", "--output", out, dir / "a.jpg"});
        EXPECT_EQ(f.status, 3);
        EXPECT_EQ(f.out, "");
        // The service has to be checked before the output is opened, so that a failed start does
        // not leave an empty file or wipe earlier results.
        EXPECT_FALSE(fs::exists(out)) << "an output file was made";
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        // Requires the message to begin the stream; together with the single newline counted
        // above, it is the whole of what the user sees.
        EXPECT_EQ(f.err.rfind("quellix-scan: cannot use the service at " + c.url + ": ", 0), 0u) << f.err;
        EXPECT_NE(f.err.find(c.why), std::string::npos) << f.err;
    }
    // For the servers that did answer, the health question must be the whole conversation: no
    // image may reach something that did not prove to be the service.
    for (const HttpServer* s : {&not_found, &other, &locked})
        for (const auto& r : s->requests()) EXPECT_EQ(r.method + " " + r.path, "GET /health");
    // Lets the held request go so that its handler can end before the server object is destroyed.
    silent.release();
}

TEST(ScanCli, ABusyServiceFailsAFileOnlyAfterItsLastTry) {
    HttpServer server;
    answer_health(server);
    TempDir dir;
    dir.write("a.jpg", "abc");
    const std::string url = server.base_url();
    server.on("POST", deepfake_path, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server.on("POST", exif_path, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    const Finished f = scan({"--service", url, dir / "a.jpg"});
    EXPECT_EQ(f.status, 3);
    const auto records = records_by_path(f.out, dir.path());
    ASSERT_EQ(records.size(), 1u);
    const Payload& r = records.begin()->second;
    EXPECT_EQ(r["verdict"], "unavailable");
    // Counts tries per call, not requests: both endpoints were tried four times, yet the record
    // says 4 and not 8.
    EXPECT_EQ(r["attempts"], 4);
    EXPECT_EQ(r["error"], "The service is not available at the moment (HTTP 503).");
    EXPECT_EQ(r["error_detail"], "HTTP 503");
    // The file itself was read.
    EXPECT_EQ(r["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::size_t posts = 0;
    // Adds the comparison as 0 or 1, which leaves the opening health check out of the total.
    for (const auto& seen : server.requests()) posts += seen.method == "POST";
    EXPECT_EQ(posts, 8u);  // four tries of each endpoint
}

// Sets out which statuses are worth another try: 502, 503 and 504 are, while 429 and 500 are taken
// as final on the first answer.
TEST(ScanCli, RetriesCureWhatASecondTryCanAndNothingElse) {
    struct Case {
        const char* name;
        std::vector<int> statuses;  // the verdict endpoint's answers in turn, then 200
        // The expected number is not the sum over both endpoints. In "busy once" the verdict call
        // is tried twice and the metadata call once, and the record must say 2.
        int attempts;
        const char* verdict;
        bool retry_after;  // the first answer asks for a 1 s pause
    } cases[] = {
        {"busy once", {503}, 2, "authentic", false},
        {"bad gateway, then gateway time-out", {502, 504}, 3, "authentic", false},
        {"Retry-After is waited out", {503}, 2, "authentic", true},
        {"three failures, the fourth try answers", {503, 502, 503}, 4, "authentic", false},
        {"a 4xx is an answer", {429}, 1, "unavailable", false},
        {"a 500 is an answer", {500}, 1, "unavailable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        serve_by_content(server);
        // Shared ownership lets the handler kept by the server and the checks below use the same
        // counter. It is atomic because the handler runs on a server thread.
        auto calls = std::make_shared<std::atomic<int>>(0);
        // Registered after serve_by_content for the same path; the test relies on this later
        // handler being the one that answers. The metadata endpoint keeps its normal answer.
        server.on("POST", deepfake_path, [c, calls](const httplib::Request&, httplib::Response& res) {
            const int n = (*calls)++;
            // The counter's old value indexes the list. With {502, 504}, calls 0 and 1 get those
            // statuses and call 2 falls through to the good answer, which makes three attempts.
            if (n < static_cast<int>(c.statuses.size())) {
                res.status = c.statuses[static_cast<std::size_t>(n)];
                if (c.retry_after && n == 0) res.set_header("Retry-After", "1");
                res.set_content("not now", "text/plain");
                return;
            }
            res.set_content(R"({"raw_score": 0.1, "confidence": 0.75})", "application/json");
        });
        TempDir dir;
        dir.write("a.jpg", "abc");
        const auto started = std::chrono::steady_clock::now();
        const Finished f = scan({"--service", server.base_url(), dir / "a.jpg"});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto records = records_by_path(f.out, dir.path());
        ASSERT_EQ(records.size(), 1u) << f.out << f.err;
        const Payload& r = records.begin()->second;
        EXPECT_EQ(r["attempts"], c.attempts);
        EXPECT_EQ(r["verdict"], c.verdict);
        EXPECT_EQ(calls->load(), std::min<int>(c.attempts, 4));
        // Only a lower bound is checked, as a slow machine may take longer but a scan that ignored
        // the header could finish sooner.
        if (c.retry_after) {
            EXPECT_GE(seconds, 1.0);
        }
    }
}

TEST(ScanCli, BadArgumentsExitWithTwoAndSayWhy) {
    TempDir dir;
    dir.write("a.jpg", "abc");
    const std::string image = dir / "a.jpg";
    // None of these cases names a service, so each argument has to be refused without depending on
    // one. 0 and 257 sit outside the range accepted for --jobs, and the last case shows that an
    // output that cannot be opened counts as a usage error.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "no PATH"},
        {{"--jobs", "0", image}, "--jobs"},
        {{"--jobs", "257", image}, "--jobs"},
        {{"--jobs", "four", image}, "--jobs"},
        {{"--format", "xml", image}, "--format"},
        {{"--bogus", image}, "bogus"},
        {{"--jobs"}, "jobs"},
        {{"--output", dir / "no/such/folder/out.jsonl", image}, "cannot write"},
    };
    for (const auto& c : cases) {
        const Finished f = scan(c.args);
        EXPECT_EQ(f.status, 2) << c.says;
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_EQ(f.out, "") << c.says;
    }
}

TEST(ScanCli, NothingToScreenSaysSoAndExitsWithTwo) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    // A text file stays out even when it is named directly on the command line, so a run given
    // nothing else has no work.
    dir.write("notes.txt", "not an image");
    dir.write("only-text/readme.md", "x");
    dir.write("nested/deeper/a.jpg", "score:0.1");  // below a folder walked without --recursive
    fs::create_directories(dir / "empty");
    const struct {
        std::vector<std::string> paths;
        // Several paths are joined by a comma and a space, in the order given.
        std::string named;  // as the message lists them
    } cases[] = {
        {{dir / "notes.txt"}, dir / "notes.txt"},
        {{dir / "empty"}, dir / "empty"},
        {{dir / "only-text", dir / "notes.txt"}, (dir / "only-text") + ", " + (dir / "notes.txt")},
        {{dir / "nested"}, dir / "nested"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--service", server.base_url()};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        const Finished f = scan(args);
        EXPECT_EQ(f.status, 2) << c.named;
        EXPECT_NE(f.err.find("quellix-scan: no image files to screen in " + c.named + "\n"), std::string::npos) << f.err;
        EXPECT_EQ(f.out, "");
    }
    // The decision has to come before the health check: an empty run must fail the same way
    // whether or not the service is up.
    EXPECT_TRUE(server.requests().empty()) << "the service was asked although nothing was to be screened";
    // One image file is enough to screen; the text file beside it is still left out.
    const Finished one = scan({"--service", server.base_url(), dir / "notes.txt", dir / "nested/deeper/a.jpg"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err.find("no image files"), std::string::npos) << one.err;
}

// Looks for the option names, one suffix, one environment variable and the interrupt status, not
// for the full text, so the wording of the help can change freely.
TEST(ScanCli, HelpAndVersion) {
    const Finished help = scan({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--service", "--token-file", "--jobs", "--format", "--output", "--recursive", "Exit status", "130",
                             ".webp", "QUELLIX_SERVICE_URL"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const Finished version = scan({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quellix-scan ", 0), 0u) << version.out;
}

TEST(ScanCli, CsvToAFileHasAHeaderAndQuotedFields) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    // A comma and a quote in the name force the path field to be quoted and its quote to be
    // doubled; without that the row would split into too many fields.
    dir.write("in/we,i\"rd.jpg", "score:0.8");
    dir.write("in/fine.png", "fail");
    const std::string out = dir / "records.csv";
    const Finished f = scan({"--service", server.base_url(), "--format", "csv", "--output", out, dir / "in"});
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_EQ(f.out, "");
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto rows = csv_rows(text);
    ASSERT_EQ(rows.size(), 3u) << text;
    const std::vector<std::string> header{"path", "size", "sha256", "verdict", "raw_score", "confidence",
                                          "risk_factors", "camera", "date", "dimensions", "software",
                                          "credentials_state", "evidence", "attempts", "error", "error_detail"};
    EXPECT_EQ(rows[0], header);
    // Two files may finish in either order, so rows are looked up by file name instead of by
    // position.
    std::map<std::string, std::vector<std::string>> by_name;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), header.size()) << text;
        by_name[fs::path(rows[i][0]).filename().string()] = rows[i];
    }
    const auto& weird = by_name.at("we,i\"rd.jpg");
    // "score:0.8" is nine bytes long, which is the size column. The score of 0.8 is in the
    // deepfake band, as 0.7 already was in the exit status test.
    EXPECT_EQ(weird[1], "9");
    EXPECT_EQ(weird[3], "deepfake");
    EXPECT_EQ(weird[4], "0.8");
    EXPECT_EQ(weird[5], "0.75");
    EXPECT_EQ(weird[6], "High deepfake probability detected");
    EXPECT_EQ(weird[7], "Canon R5");
    // The leading apostrophe is added when the CSV is written; the service sent the value starting
    // with the equals sign.
    EXPECT_EQ(weird[10], "'=HYPERLINK(\"http://x\")");  // a spreadsheet shows it, never runs it
    EXPECT_EQ(weird[13], "1");
    EXPECT_EQ(weird[14], "");
    const auto& failed = by_name.at("fine.png");
    EXPECT_EQ(failed[3], "unavailable");
    // Both calls failed alike: said once, in words, and raw beside it.
    EXPECT_EQ(failed[14], "The service failed while analysing the file (HTTP 500).");
    EXPECT_EQ(failed[15], "HTTP 500: boom");
}

// The counters see requests, not files. Both endpoints feed the same counter, so a peak of at most
// the job count also means that a file's two calls run one after the other and not side by side.
TEST(ScanCli, JobsBoundTheFilesInFlight) {
    for (const int jobs : {1, 8}) {
        SCOPED_TRACE(jobs);
        HttpServer server(32);  // room for far more requests at once than are allowed
        std::atomic<int> in_flight{0};
        std::atomic<int> most{0};
        // The 25 ms delay holds each request open long enough to overlap with others. With one job
        // the 48 calls take at least 1.2 s, which keeps the test short.
        serve_by_content(server, std::chrono::milliseconds(25), &in_flight, &most);
        TempDir dir;
        for (int i = 0; i < 24; ++i) dir.write("f" + std::to_string(i) + ".jpg", "score:0.1");
        const Finished f = scan({"--service", server.base_url(), "--jobs", std::to_string(jobs), dir.path().string()});
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(records_by_path(f.out, dir.path()).size(), 24u);
        EXPECT_LE(most.load(), jobs);
        // The bound is used, not just respected: files do overlap when allowed to.
        if (jobs > 1) {
            EXPECT_GT(most.load(), 1);
        }
    }
}

TEST(ScanCli, InterruptFinishesFilesInFlightAndLeavesValidOutput) {
    HttpServer server;
    // Slow answers make room for the signal. At two calls of 300 ms per file and two jobs, 30
    // files need about 9 s, so a signal after two records arrives well before the end.
    serve_by_content(server, std::chrono::milliseconds(300));
    TempDir dir;
    for (int i = 0; i < 30; ++i) dir.write("in/f" + std::to_string(i) + ".jpg", "score:0.1");
    const std::string out = dir / "records.jsonl";
    Child child = start({"--service", server.base_url(), "--jobs", "2", "--output", out, dir / "in"});

    // Interrupt once the first records are in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // The file is reopened on each round. Before the scan has created it the stream just fails
        // to open and the text is empty, which counts as no records yet.
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (std::count(text.begin(), text.end(), '\n') >= 2) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no records appeared";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sent to the child alone and not to a process group, so the test program does not receive it
    // too.
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    const Finished f = finish(child);
    EXPECT_EQ(f.status, 130) << f.err;
    EXPECT_NE(f.err.find("stopping"), std::string::npos) << f.err;

    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto records = records_by_path(text, dir.path());
    EXPECT_GE(records.size(), 2u);
    // If all 30 were there the signal came too late or was ignored, and the comparisons below
    // would prove nothing about stopping.
    EXPECT_LT(records.size(), 30u);
    // Every file that was started was finished and written, and no new one was begun.
    std::set<std::string> written;
    for (const auto& [path, record] : records) {
        written.insert(fs::path(path).filename().string());
        EXPECT_EQ(record["verdict"], "authentic") << path;
    }
    // Equality checks both directions: a file sent but not written would be a lost result, and a
    // record without an upload would be a made-up one.
    EXPECT_EQ(uploaded_names(server, deepfake_path), written);
    EXPECT_EQ(uploaded_names(server, exif_path), written);
}

TEST(ScanCli, ProgressOnlyOnATerminal) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    for (int i = 0; i < 3; ++i) dir.write("f" + std::to_string(i) + ".jpg", "score:0.1");
    int master = -1, slave = -1;
    // The scan decides by whether its error stream is a terminal, so a pseudo-terminal stands in
    // for one. The parent must drop its copy of the slave after the start, or the reader would
    // never see the end.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Child child = start({"--service", server.base_url(), dir.path().string()}, slave);
    ::close(slave);
    std::string terminal;
    // The terminal is drained while the child runs. Its buffer is small, and a child blocked on
    // writing progress would not finish. The text is touched by this thread alone until the join.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) terminal.append(buffer, static_cast<std::size_t>(n));
    });
    const Finished f = finish(child);
    reader.join();  // the pty reads EIO once the child's side is closed
    ::close(master);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(records_by_path(f.out, dir.path()).size(), 3u);  // records stay on stdout
    EXPECT_NE(terminal.find("files/s"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("Screened 3 files"), std::string::npos) << terminal;
}

// Checks the order of precedence, which is the flag, then the environment, then the saved
// settings. The losing source often holds an unusable address, so reading it by mistake would fail
// the run.
TEST(ScanCli, ServiceIsChosenLikeTheWindowsAndBadAddressesStopBeforeScanning) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    dir.write("a.jpg", "abc");
    // Overrides the nonexistent settings folder that start puts in by default, so the file written
    // below is the one the scan reads.
    const std::string config = "XDG_CONFIG_HOME=" + (dir / "config");
    // The window's settings file, as the scan must find it.
    const auto saved_url = [&](const std::string& url) {
        dir.write("config/Quellix/Quellix.conf", "[service]\nurl=" + url + "\n");
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        // Left empty, the settings file is still written with a blank url, and the scan must treat
        // that as nothing saved.
        std::string setting = "";  // the saved service/url, if any
    } cases[] = {
        {"from the settings", {}, {config}, 0, server.base_url()},
        {"the environment wins over the settings", {}, {config, "QUELLIX_SERVICE_URL=" + server.base_url()}, 0,
         "ftp://elsewhere"},
        {"the flag wins over the settings", {"--service", server.base_url()}, {config}, 0, "ftp://elsewhere"},
        {"bad settings", {}, {config}, 2, "http://127.0.0.1:1/path"},
        {"from the environment", {}, {config, "QUELLIX_SERVICE_URL=" + server.base_url()}, 0},
        {"the flag wins over the environment", {"--service", server.base_url()},
         {config, "QUELLIX_SERVICE_URL=ftp://elsewhere"}, 0},
        {"trailing slash dropped", {"--service", server.base_url() + "/"}, {config}, 0},
        {"not http", {"--service", "ftp://127.0.0.1:1"}, {config}, 2},
        {"a path", {"--service", server.base_url() + "/api"}, {config}, 2},
        {"no host", {"--service", "http://:80"}, {config}, 2},
        {"credentials", {"--service", "http://user:pw@127.0.0.1:1"}, {config}, 2},
        {"bad environment", {}, {config, "QUELLIX_SERVICE_URL=localhost:8000"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the file for every case, which replaces the address saved by the one before it.
        saved_url(c.setting);
        std::vector<std::string> args = c.args;
        args.push_back(dir / "a.jpg");
        // The server is shared by the cases, so a refused address is shown by an unchanged count
        // and not by a count of zero.
        const std::size_t before = server.request_count();
        const Finished f = scan(args, c.env);
        EXPECT_EQ(f.status, c.status) << f.err;
        if (c.status == 2) {
            EXPECT_EQ(f.out, "");
            EXPECT_NE(f.err.find("service address"), std::string::npos) << f.err;
            EXPECT_EQ(server.request_count(), before);
        } else {
            EXPECT_EQ(records_by_path(f.out, dir.path()).at("a.jpg")["verdict"], "authentic");
        }
    }
}

TEST(ScanCli, TokenFileIsSentAsABearerToken) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    dir.write("a.jpg", "abc");
    // The file ends in a newline, as an editor would leave it. The header compared below has none,
    // so the scan must strip it.
    dir.write("token", "s3cret-token\n");
    const Finished f = scan({"--service", server.base_url(), "--token-file", dir / "token", dir / "a.jpg"},
                            {"XDG_CONFIG_HOME=" + (dir / "config")});
    EXPECT_EQ(f.status, 0) << f.err;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);  // the start's /health, then both endpoints
    // The health check carries the token as well as the uploads, since a service behind a token
    // may refuse that first question too.
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer s3cret-token");
    EXPECT_EQ(f.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(f.err.find("s3cret"), std::string::npos);
}

namespace {

// A service that answers /health as quellix-service and then answers each upload in a
// hostile way, chosen by the uploaded bytes: "drip" sends its head and then a byte every
// 100 ms for ever, "silent" never answers at all, "huge" declares and streams a body of 1 GiB, "endless" streams chunks
// for ever. Raw sockets, since the point is answers no well-behaved server gives.
class HostileServer {
public:
    HostileServer() {
        // The port is left at zero in the address, so the system picks a free one, and getsockname
        // fetches it after the bind. Tests running side by side then do not collide.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                // Checked under the same lock that guards the list, so a connection accepted
                // during shutdown is closed instead of gaining a new thread.
                if (quit_) {
                    ::close(c);
                    return;
                }
                connections_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~HostileServer() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown wakes the blocked accept. The acceptor is joined first so that the list of
        // connection threads can no longer grow while it is walked below. No lock is held during
        // the joins, because those threads take it to read the flag.
        acceptor_.join();
        ::close(fd_);
        for (auto& t : connections_) t.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int silent_calls() const { return silent_calls_.load(); }

private:
    bool quitting() {
        std::lock_guard lock(mutex_);
        return quit_;
    }
    static bool send_all(int c, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error. The scan hangs up on
        // these answers, and the default SIGPIPE would end the whole test program.
        return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Serves one request per connection. It reads the request in full before choosing an answer,
    // since the choice depends on the uploaded content, which may arrive in a later packet than
    // the head.
    void serve(int c) {
        std::string request;
        char buffer[65536];
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            // The end of the head is looked for in all the text so far, so a blank line split
            // across two packets is still found. Once found, this block is skipped and the length
            // stays fixed.
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = request.substr(0, head_end);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const auto cl = lower.find("content-length:");
                // 15 is the length of "content-length:", and stoul skips the space after it. A
                // request without the header keeps length 0 and is complete at the end of its
                // head.
                if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
            }
            if (head_end != std::string::npos && request.size() >= head_end + 4 + length) break;
        }
        // Answered properly so that the scan gets past its start. The connection is declared
        // closed because this thread serves no second request on it.
        if (request.rfind("GET /health", 0) == 0) {
            const std::string body = R"({"name":"quellix-service","instance":"0123456789abcdef0123456789abcdef"})";
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        } else if (request.find("drip") != std::string::npos) {
            // At one byte per 100 ms the declared 100000 bytes would take almost three hours. Data
            // keeps arriving, so a limit on idle time alone would never end the call.
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
            while (!quitting() && send_all(c, " ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (request.find("silent") != std::string::npos) {
            // Counted before the wait begins, so the total includes calls the client gives up on.
            ++silent_calls_;
            while (!quitting()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (request.find("huge") != std::string::npos) {
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n");
            const std::string block(65536, ' ');
            // Ends when the client hangs up, which makes the send fail, or when the server is
            // being torn down.
            while (!quitting() && send_all(c, block)) {
            }
        } else {
            // Taken by any upload that matches none of the words above. No length is declared, so
            // the client cannot tell from the head that the body will be too large.
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
            // Each chunk states its size in hexadecimal: 400 is the 1024 spaces that follow. The
            // closing chunk of size zero is never sent.
            while (!quitting() && send_all(c, "400\r\n" + std::string(1024, ' ') + "\r\n"))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = -1;
    std::mutex mutex_;
    bool quit_ = false;
    std::atomic<int> silent_calls_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace

TEST(ScanCli, HostileAnswersEndEachCallWithinTwiceItsTimeOut) {
    HostileServer server;
    TempDir dir;
    for (const char* kind : {"drip", "huge", "endless"}) dir.write(std::string(kind) + ".jpg", kind);
    // A terminal is needed here because the summary line with the call figures, checked at the
    // end, is read from it.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto started = std::chrono::steady_clock::now();
    // Three jobs for three files, so that the files overlap and the time limit below does not have
    // to grow with their number.
    Child child = start({"--service", server.base_url(), "--timeout", "1", "--jobs", "3", dir.path().string()}, slave);
    ::close(slave);
    std::string terminal;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) terminal.append(buffer, static_cast<std::size_t>(n));
    });
    const Finished f = finish(child, std::chrono::seconds(30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reader.join();
    ::close(master);
    EXPECT_EQ(f.status, 3);
    const auto records = records_by_path(f.out, dir.path());
    ASSERT_EQ(records.size(), 3u) << f.out;
    for (const auto& [path, record] : records) {
        SCOPED_TRACE(path);
        EXPECT_EQ(record["verdict"], "unavailable");
        // An answer that began is not tried again: the service did answer, badly.
        EXPECT_EQ(record["attempts"], 1);
        const std::string error = record["error"].get<std::string>();
        // Cut by the whole answer's limit, twice the time-out, and the record says which.
        EXPECT_TRUE(error == "No answer came within 2 s." || error == "The service's answer was too large to read.")
            << error;
    }
    // Two calls per file, all files at once: each call within 2 s.
    EXPECT_LT(seconds, 2 * 2 + 3.0);
    // Three files with two calls each make six tries. A retry would show in either figure.
    EXPECT_NE(terminal.find("Calls: 6 tries, 0 retried"), std::string::npos) << terminal;
    // The figures give the slowest call, which stays within twice the time-out.
    const auto at = terminal.find("slowest ");
    ASSERT_NE(at, std::string::npos) << terminal;
    // Skips the eight characters of "slowest " and lets stod stop at the first character that is
    // not part of the number. The 0.2 above the 2 s limit allows for scheduling.
    EXPECT_LE(std::stod(terminal.substr(at + 8)), 2.2) << terminal;
}

#ifdef QUELLIX_SERVICE_BINARY
namespace {

// Under ThreadSanitizer the real service gets its own suppressions: libvips and exiv2 are
// not built with it. Empty when not under it.
std::vector<std::string> service_sanitizer_env() {
    // The variable is present when the tests themselves run under the sanitizer. The entry
    // returned replaces it for the service, because environment_with drops the inherited one.
    if (!std::getenv("TSAN_OPTIONS")) return {};
    return {"TSAN_OPTIONS=halt_on_error=1:suppressions=" QUELLIX_SERVICE_TSAN_SUPPRESSIONS};
}

// A small uncompressed BMP whose pixels carry `seed`, so every file has its own hash.
std::string bmp(unsigned seed) {
    // At 4 pixels of 3 bytes a row is 12 bytes, already a multiple of four, so the format asks for
    // no padding. That gives 48 bytes of pixels and 102 in total.
    const int w = 4, h = 4, row = w * 3;
    const std::uint32_t pixels = row * h, size = 54 + pixels;
    std::string b(size, '\0');
    // Writes the lowest n bytes of v, least significant first, as the format requires. For example
    // 102 in four bytes becomes 66 00 00 00 in hexadecimal.
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    b[0] = 'B', b[1] = 'M';
    // The pixels start at 54, which is the 14-byte file header plus the 40-byte information
    // header.
    put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4);
    put(26, 1, 2), put(28, 24, 2), put(34, pixels, 4);
    // Multiplying by an odd number keeps the low byte distinct for seeds 0 to 255, so the first
    // pixel byte already separates the files. Seed 1 starts with 131, 138; seed 2 starts with 6,
    // 13.
    for (std::uint32_t i = 0; i < pixels; ++i) b[54 + i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
    return b;
}

// The real service, in the foreground of a child: its address once it listens.
struct RealService {
    pid_t pid = -1;
    std::string url;
    explicit RealService(int port = 0) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Held in named, mutable strings because the argument array needs char pointers that stay
        // valid through the spawn.
        std::string program = QUELLIX_SERVICE_BINARY, port_text = std::to_string(port);
        std::string flag = "--port";
        char* argv[] = {program.data(), flag.data(), port_text.data(), nullptr};
        std::vector<std::string> env_text = environment_with(service_sanitizer_env());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        std::string line;
        char c;
        // Reads byte by byte up to the first newline, waiting up to 30 s for each. If the service
        // exits early, the read returns 0 and the loop ends.
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
        ::close(out[0]);
        const auto at = line.find("http://");
        if (at != std::string::npos) url = line.substr(at, line.find(' ', at) - at);
    }
    void kill_now() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // Forgets the reaped pid so that the destructor does not signal a number the system
            // may have given to another process.
            pid = -1;
        }
    }
    ~RealService() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ScanCli, KilledServiceThenStoppedScanThenResumeGivesEveryFileExactlyOnce) {
    // Ctrl+C lets the files in flight finish; SIGKILL may cut the last record mid-line.
    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGKILL");
        TempDir dir;
        constexpr int files = 150;
        // Each image has its own seed. The service binary decodes what it gets, so these are
        // proper images and not the scripted texts used with the fake server.
        for (int i = 0; i < files; ++i) dir.write("in/f" + std::to_string(i) + ".bmp", bmp(static_cast<unsigned>(i)));
        const std::string out = dir / "records.jsonl";
        auto service = std::make_unique<RealService>();
        ASSERT_FALSE(service->url.empty());
        const std::string port = service->url.substr(service->url.rfind(':') + 1);
        const std::vector<std::string> args{"--service", service->url, "--jobs", "4", "--output", out, dir / "in"};
        Child child = start(args);

        const auto records_in = [&] {
            const std::string text = read_all(out);
            // Counts newlines, so a record that is still being written, or was cut by the kill, is
            // not counted.
            return std::count(text.begin(), text.end(), '\n');
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (records_in() < 20) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no records appeared";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        service->kill_now();  // mid-run, calls in flight
        // Gives calls time to fail against the dead service, so the first run can leave failed
        // records behind as well as good ones before it is stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(child.pid, signal), 0);
        const Finished first = finish(child);
        // After SIGINT the scan exits by itself with 130. SIGKILL leaves no exit status, which
        // finish reports as -1.
        EXPECT_EQ(first.status, signal == SIGINT ? 130 : -1) << first.err;
        EXPECT_LT(records_in(), files);

        // The same command plus --resume, once the service is back on its address.
        service = std::make_unique<RealService>(std::stoi(port));
        ASSERT_FALSE(service->url.empty()) << "the port could not be had again";
        std::vector<std::string> again = args;
        // The file to resume from is also the output still named in the copied arguments, so the
        // scan has to take in the old records before it writes over them.
        again.insert(again.begin(), {"--resume", out});
        const Finished second = scan(again);
        EXPECT_EQ(second.status, 0) << second.err;

        const std::string text = read_all(out);
        std::map<std::string, int> seen;
        for (const auto& line : lines_of(text)) {
            const auto record = quellix::parse_json(line);
            // Any torn last line from the killed run must be gone by now; a leftover fragment
            // would fail to parse here.
            ASSERT_TRUE(record && record->is_object()) << line;
            ++seen[fs::path((*record)["path"].get<std::string>()).filename().string()];
            // A file that failed while the service was down must have been screened again and its
            // failed record must not remain beside the new one.
            EXPECT_TRUE((*record)["error"].is_null()) << line;
            EXPECT_EQ((*record)["verdict"], "inconclusive") << line;
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(files));
        // Lines are counted here by name instead of going through records_by_path, whose map would
        // merge duplicates.
        for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    }
}

TEST(ScanCli, TheBuildDefaultGetsAPrivateServiceOfItsOwn) {
    TempDir dir;
    dir.write("in/a.bmp", bmp(1));
    dir.write("in/b.bmp", bmp(2));
    // An impersonator: prints a listening line for a listener it did not start.
    HttpServer foreign;
    answer_health(foreign);
    serve_by_content(foreign);
    // The script prints the same instance value that the foreign server reports, so a matching
    // value alone must not convince the scan. The exec keeps the started process itself alive, as
    // a running service would be.
    dir.write("impersonator", "#!/bin/sh\necho 'quellix-service listening on " + foreign.base_url() +
                                   " instance 0123456789abcdef0123456789abcdef'\nexec sleep 30\n");
    dir.write("failing", "#!/bin/sh\necho 'quellix-service: cannot listen on 127.0.0.1:0' >&2\nexit 1\n");
    ::chmod((dir / "impersonator").c_str(), 0700);
    ::chmod((dir / "failing").c_str(), 0700);
    struct Case {
        const char* name;
        std::string program;
        int status;
        const char* says;
    } cases[] = {
        {"the real service", QUELLIX_SERVICE_BINARY, 0, "using a private quellix-service at http://127.0.0.1:"},
        {"one that fails", dir / "failing", 3, "did not start: quellix-service: cannot listen on 127.0.0.1:0"},
        {"an impersonator", dir / "impersonator", 3, "does not answer as itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bare names remove the variables, so no address or token from the caller's environment
        // steers the scan. Without --service it then has to start the program named in the last
        // entry.
        std::vector<std::string> env{"QUELLIX_SERVICE_URL", "QUELLIX_SERVICE_TOKEN_FILE",
                                     "QUELLIX_SCAN_SERVICE=" + c.program};
        for (const auto& e : service_sanitizer_env()) env.push_back(e);  // the scan hands it on
        const Finished f = scan({dir / "in"}, env);
        EXPECT_EQ(f.status, c.status) << f.err;
        // Success and failure alike must stay at one line, so the words of a service that failed
        // to start have to be folded into the scan's own message.
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_EQ(records_by_path(f.out, dir.path() / "in").size(), c.status == 0 ? 2u : 0u) << f.out;
        if (c.status == 0) {
            // Stopped at the end: its address no longer answers.
            const auto at = f.err.find("http://");
            // The address runs up to the comma that follows it in the message.
            const std::string url = f.err.substr(at, f.err.find(',', at) - at);
            httplib::Client client(url);
            client.set_connection_timeout(1);
            // The result is false when no connection or answer was had, which shows that the
            // private service did not outlive the scan.
            EXPECT_FALSE(client.Get("/health")) << url;
        }
    }
    // The impersonator's listener was asked who it is, and got no image.
    for (const auto& r : foreign.requests()) EXPECT_EQ(r.method + " " + r.path, "GET /health");
}
#endif

namespace {

// --history: every file that reached the service is recorded in the window's history, and
// two scans writing it at once lose nothing.
TEST(ScanCli, HistoryRecordsEveryScreenedFileAndTwoScansAtOnceLoseNothing) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    constexpr int per_scan = 40;
    for (int i = 0; i < per_scan; ++i) {
        dir.write("one/" + std::to_string(i) + ".jpg", "score:0.6");
        dir.write("two/" + std::to_string(i) + ".png", "score:0.1");
    }
    fs::create_symlink(dir.path() / "deleted.jpg", dir.path() / "one/gone.jpg");  // never reaches the service
    // Both scans get the same data folder and so write the same history file, which is the
    // contention this test is after.
    const std::string data = "XDG_DATA_HOME=" + (dir / "data");
    std::vector<Child> scans;
    // Both children are started before either is waited for, so that their writes can overlap.
    for (const char* folder : {"one", "two"})
        scans.push_back(start({"--history", "--jobs", "4", "--service", server.base_url(), dir / folder}, -1, {data}));
    for (Child& child : scans) {
        const Finished f = finish(child);
        EXPECT_TRUE(f.status == 1 || f.status == 0 || f.status == 3) << f.err;
        EXPECT_EQ(f.err.find("history"), std::string::npos) << f.err;
    }

    // argc and argv are locals declared before the application object because it keeps referring
    // to them for as long as it lives.
    int argc = 1;
    char name[] = "scan_cli_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    quellix::history::Store store(QString::fromStdString(dir / "data/Quellix/history.sqlite"));
    ASSERT_TRUE(store.ok()) << store.error().toStdString();
    // 40 files from each folder make 80. The dangling link got no answer to keep, and would make
    // it 81 if it were recorded.
    EXPECT_EQ(store.count(), 2 * per_scan);
    quellix::history::Query suspicious;
    suspicious.verdict = QStringLiteral("suspicious");
    // Well above the 40 expected matches, so the limit cannot be what shapes the count.
    suspicious.limit = 1000;
    const auto flagged = store.search(suspicious);
    ASSERT_EQ(flagged.size(), std::size_t(per_scan));
    const auto e = store.entry(flagged.front().id);
    ASSERT_TRUE(e);
    // The files in "one" score 0.6 and are suspicious, while those in "two" score 0.1, so a
    // flagged entry must come from the first folder.
    EXPECT_TRUE(e->path.startsWith(QString::fromStdString(dir / "one/")));
    EXPECT_EQ(e->service, QString::fromStdString(server.base_url()));
    EXPECT_EQ(e->sha256.size(), 64);
    // The stored answers are parsed back through the same types the program uses, and the score
    // must come out as the service sent it.
    const auto answers = quellix::analysis_from_json(Payload::parse(e->answers));
    ASSERT_TRUE(answers && answers->deepfake_analysis && answers->deepfake_analysis->data);
    EXPECT_EQ((*answers->deepfake_analysis->data)["raw_score"], 0.6);
}

TEST(ScanCli, AHistoryThatCannotBeKeptStopsTheRunBeforeAnyUpload) {
    HttpServer server;
    serve_by_content(server);
    TempDir dir;
    dir.write("a.jpg", "abc");
    // A regular file takes the place of the data folder, so no folder can be created under it.
    // Unlike a permission bit, this also stops root.
    dir.write("data", "a file where the data folder should be");
    const Finished f = scan({"--history", "--service", server.base_url(), dir / "a.jpg"}, {"XDG_DATA_HOME=" + (dir / "data")});
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.err.find("cannot keep the history"), std::string::npos) << f.err;
    EXPECT_EQ(f.out, "");
    // Looks at uploads alone, so the test leaves open whether the service was asked for its health
    // first.
    EXPECT_TRUE(uploaded_names(server, deepfake_path).empty());
}

}  // namespace

TEST(ScanCli, ASilentServiceIsTriedAgainAndTheRecordSaysHowOften) {
    HostileServer server;
    TempDir dir;
    dir.write("silent.jpg", "silent");
    // The half-second time-out keeps the test bearable, as eight calls each have to run into it.
    const Finished f = scan({"--service", server.base_url(), "--timeout", "0.5", dir / "silent.jpg"});
    EXPECT_EQ(f.status, 3);
    const auto records = records_by_path(f.out, dir.path());
    ASSERT_EQ(records.size(), 1u) << f.out;
    const Payload& r = records.begin()->second;
    // No byte of an answer came: each call was tried four times, and then it failed.
    EXPECT_EQ(r["attempts"], 4);
    EXPECT_EQ(r["verdict"], "unavailable");
    // Two endpoints with four tries each. Compare the drip, huge and endless answers, where bytes
    // had arrived and one try was expected.
    EXPECT_EQ(server.silent_calls(), 8);
}
