// The parts of quellix-scan as plain functions: the walk, the digest, the records and their
// CSV and JSON forms, the exit status and the progress line; and the engine's cancel
// against a loopback server.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_digest.h"
#include "cli/file_walk.h"
#include "cli/progress.h"
#include "cli/resume.h"
#include "cli/scan_record.h"
#include "cli/scan_run.h"
#include "common/image_types.h"
#include "support/http_server.h"

namespace fs = std::filesystem;
using namespace quellix::scan;
using quellix::digest_file;
using quellix::FileDigest;

namespace {

// Checks each part mostly by running tables of inputs against expected results. Tests that need
// files build them under a TempDir, a fresh folder that is deleted when the object goes out of
// scope. Folder walks are drained through walk_all into a set of short names, while service
// answers are built in memory with ok, http_error and no_answer and turned into records by
// analysed_record. Those records are then checked directly or through their jsonl_line and
// csv_line text. The resume test goes the other way, from stored record lines back to the files
// that count as done. The tests share no state, so they can run in any order.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable string of our own; the name it makes is unique, which keeps test runs side by
        // side from colliding.
        std::string tmpl = (fs::temp_directory_path() / "quellix-scan-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    // Cleanup uses the error_code overloads so that nothing throws out of a destructor. The
    // permissions call touches only the top folder, not what lies below it, so a test that closes
    // a subfolder has to open it again itself.
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Creates the parent folders on the way and returns the full path. The stream is a temporary
    // that closes at the end of its statement, so the bytes have left the stream's buffer before
    // the path is handed back. Writing the same name again replaces the old contents.
    fs::path write(const std::string& relative, const std::string& bytes) const {
        const fs::path p = path_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    fs::path path_;
};

// Collects into a set because the order in which a folder lists its entries is not defined. The
// cost is that a file yielded twice would show up once, so these tests do not detect duplicates.
std::set<std::string> walk_all(std::vector<std::string> paths, bool recursive, const fs::path& base,
                               std::vector<std::string>* notes = nullptr) {
    // The callback receives the walk's messages about paths it passes over; they are dropped when
    // the caller gave no vector.
    FileWalk walk(std::move(paths), recursive, [&](const std::string& text) {
        if (notes) notes->push_back(text);
    });
    std::set<std::string> seen;
    while (auto item = walk.next()) {
        // lexically_relative works on the text alone and resolves no links, so a file reached
        // through a link keeps the link's name, as in "link/f.jpg".
        std::string shown = fs::path(item->path).lexically_relative(base).string();
        // An item that carries an error is marked, so that "top/closed !" in an expected set means
        // reported as unreadable, not merely listed.
        if (!item->error.empty()) shown += " !";
        seen.insert(shown);
    }
    return seen;
}

Payload answer(const char* json) { return Payload::parse(json); }

// The members are, in order, success, HTTP status, parsed payload and error text. A successful
// call has a payload and no error.
EndpointResult ok(const char* json) { return {true, 200, answer(json), std::nullopt}; }
// The response body travels as the error text, and there is no payload.
EndpointResult http_error(int status, std::string body) { return {false, status, std::nullopt, std::move(body)}; }
// Models a call that never got an HTTP response: no status and no payload, only a message.
EndpointResult no_answer(std::string message) { return {false, std::nullopt, std::nullopt, std::move(message)}; }

}  // namespace

// Only the last extension counts, so "a.jpg.txt" is refused, and the dot is required, so "jpg" and
// "a_jpg" are refused too.
TEST(ImageExtension, TakesTheFilterTypesInAnyCaseOnly) {
    struct Case {
        const char* name;
        bool taken;
    } cases[] = {
        {"a.jpg", true},        {"a.JPG", true},     {"a.JpEg", true},  {"dir.d/a.webp", true},
        {"a.gif", true},        {"a.bmp", true},     {"a.PNG", true},   {"a.txt", false},
        {"jpg", false},         {"a.jpg.txt", false}, {"a.", false},    {".jpgx", false},
        {"a.tiff", false},      {"a_jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quellix::has_image_extension(c.name), c.taken) << c.name;
}

TEST(FileWalk, TakesImagesFromFoldersAndDescendsOnlyWhenRecursive) {
    TempDir tmp;
    tmp.write("top/a.jpg", "x");
    tmp.write("top/b.TXT", "x");
    tmp.write("top/sub/c.png", "x");
    tmp.write("top/sub/deeper/d.GIF", "x");
    fs::create_directories(tmp.path() / "top/folder.jpg");  // a folder with an image name
    tmp.write("top/folder.jpg/e.bmp", "x");
    tmp.write("outside/f.jpg", "x");
    // A link to a folder met during the walk is not entered, even in a recursive walk; f.jpg is
    // therefore in neither expected set under "top/link". Not entering such links also keeps a
    // link to a parent folder from looping the walk.
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "top/link");
    fs::create_symlink(tmp.path() / "outside/f.jpg", tmp.path() / "top/alias.jpg");
    // A link whose target is missing is still yielded, without an error mark, because its name is
    // an image name; the failure is left to whoever opens it.
    fs::create_symlink(tmp.path() / "missing.jpg", tmp.path() / "top/dangling.jpg");

    const std::string top = (tmp.path() / "top").string();
    // Without recursion only direct entries of "top" appear, and folder.jpg is absent because it
    // is a folder in spite of its name.
    EXPECT_EQ(walk_all({top}, false, tmp.path()),
              (std::set<std::string>{"top/a.jpg", "top/alias.jpg", "top/dangling.jpg"}));
    // With recursion folder.jpg is entered like any other folder and gives e.bmp, but is still not
    // yielded itself.
    EXPECT_EQ(walk_all({top}, true, tmp.path()),
              (std::set<std::string>{"top/a.jpg", "top/alias.jpg", "top/dangling.jpg", "top/sub/c.png",
                                     "top/sub/deeper/d.GIF", "top/folder.jpg/e.bmp"}));
}

TEST(FileWalk, CommandLinePathsAreFilteredAndFollowed) {
    TempDir tmp;
    tmp.write("outside/f.jpg", "x");
    tmp.write("notes.txt", "x");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "link");
    std::vector<std::string> notes;
    // The folder link here is named by the caller, which is why it is entered even though
    // recursion is off. The text file goes through the same name filter as folder entries do.
    const auto seen = walk_all({(tmp.path() / "link").string(), (tmp.path() / "notes.txt").string(),
                                (tmp.path() / "gone.png").string()},
                               false, tmp.path(), &notes);
    // The named link is followed; the missing image is handed on to fail on its own.
    EXPECT_EQ(seen, (std::set<std::string>{"link/f.jpg", "gone.png"}));
    // Exactly one note: the file of the wrong type is mentioned, while the missing image and the
    // link cause none.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("notes.txt"), std::string::npos);
}

TEST(FileWalk, AnUnreadableSubfolderIsReportedAndTheWalkGoesOn) {
    TempDir tmp;
    tmp.write("top/a.jpg", "x");
    tmp.write("top/closed/b.jpg", "x");
    tmp.write("top/open/c.jpg", "x");
    fs::permissions(tmp.path() / "top/closed", fs::perms::none);
    // A privileged user such as root can read a folder whatever its mode bits say, so the expected
    // error would not occur.
    if (::access((tmp.path() / "top/closed").c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads any folder";
    // The check is an EXPECT and not an ASSERT so that a mismatch still reaches the line below
    // that opens the folder again.
    EXPECT_EQ(walk_all({(tmp.path() / "top").string()}, true, tmp.path()),
              (std::set<std::string>{"top/a.jpg", "top/closed !", "top/open/c.jpg"}));
    // TempDir restores rights on its top folder only; with "closed" left shut, its contents could
    // not be listed and removed.
    fs::permissions(tmp.path() / "top/closed", fs::perms::owner_all);
}

TEST(FileDigest, SizeAndSha256OfKnownContents) {
    TempDir tmp;
    struct Case {
        std::string bytes;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one read, so the pieces must join up.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the digest must come from the contents as they
        // are now and not from anything remembered by path.
        const FileDigest d = digest_file(tmp.write("f.jpg", c.bytes).string());
        ASSERT_TRUE(d.ok()) << d.error;
        EXPECT_EQ(d.size, c.bytes.size());
        EXPECT_EQ(d.sha256, c.sha256);
    }
}

TEST(FileDigest, WhatCannotBeReadFailsAtOnceWithAReason) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "dir.jpg");
    const fs::path fifo = tmp.path() / "pipe.jpg";
    // A named pipe with no process at its other end: it has an image name and exists, yet opening
    // it for reading would normally wait for a writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* reason;
    } cases[] = {
        {tmp.path() / "missing.jpg", "No such file or directory"},
        {tmp.path() / "dir.jpg", "Is a directory"},
        {fifo, "not a regular file"},  // no writer: a blocking open would never return
    };
    for (const auto& c : cases) {
        const FileDigest d = digest_file(c.path.string());
        EXPECT_FALSE(d.ok()) << c.path;
        // Matched as a part of the message, so the text may hold more than the reason itself.
        EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
        // On failure the digest stays empty, so a partial or stale value cannot pass for a real
        // one.
        EXPECT_TRUE(d.sha256.empty());
    }
}

TEST(ScanRecord, VerdictScoresAndErrorsFromEachKindOfAnswer) {
    // A metadata answer that reads well, so in the rows that use it any error comes from the
    // verdict side alone.
    const EndpointResult metadata = ok(R"({"Make": "Canon", "Model": "R5", "DateTime": "2024:05:01"})");
    struct Case {
        const char* name;
        AnalysisResult result;
        const char* verdict;
        // Compared as dumped text, which tells "null" (no score) apart from "0" (a score of zero).
        const char* raw_score;   // compact JSON
        const char* confidence;
        bool flagged;
        // The readable message for the user. When the two calls fail with the same message it
        // appears once without a call name; otherwise each message is prefixed with its call and
        // they are joined by a space.
        const char* error;
        // The raw status and body or transport message, joined by a newline when both calls failed
        // differently. It stays empty when the call succeeded but its answer could not be read.
        const char* error_detail = "";
    } cases[] = {
        {"authentic", {ok(R"({"raw_score": 0.1, "confidence": 0.9})"), metadata, {}},
         "authentic", "0.1", "0.9", false, ""},
        {"likely authentic at the edge", {ok(R"({"raw_score": 0.3})"), metadata, {}},
         "likely_authentic", "0.3", "0", false, ""},
        {"suspicious at the edge", {ok(R"({"raw_score": 0.5, "confidence": 1})"), metadata, {}},
         "suspicious", "0.5", "1", true, ""},
        {"deepfake at the edge", {ok(R"({"raw_score": 0.7})"), metadata, {}},
         "deepfake", "0.7", "0", true, ""},
        {"no score counts as zero", {ok("{}"), metadata, {}}, "authentic", "0", "0", false, ""},
        {"service finds no evidence either way",
         {ok(R"({"raw_score": 0.8, "confidence": 0.4, "conclusive": false})"), metadata, {}},
         "inconclusive", "0.8", "0.4", false, ""},
        // The window shows these as failure lines, so they are failures here too.
        {"score not a number", {ok(R"({"raw_score": "high", "confidence": "x"})"), metadata, {}},
         "unavailable", "null", "null", false,
         "Deepfake analysis: The service's answer could not be read as a verdict.", ""},
        {"payload not an object", {EndpointResult{true, 200, Payload("busy"), std::nullopt}, metadata, {}},
         "unavailable", "null", "null", false,
         "Deepfake analysis: The service's answer could not be read as a verdict.", ""},
        {"metadata not an object", {ok(R"({"raw_score": 0.2})"), ok(R"({"exif_data": [1]})"), {}},
         "authentic", "0.2", "0", false, "Metadata extraction: The service's answer could not be read as metadata.",
         ""},
        {"verdict call failed", {http_error(500, "boom"), metadata, {}}, "unavailable", "null", "null", false,
         "Deepfake analysis: The service failed while analysing the file (HTTP 500).",
         "Deepfake analysis: HTTP 500: boom"},
        {"metadata call failed", {ok(R"({"raw_score": 0.9})"), no_answer("Request timed out after 60 seconds"), {}},
         "deepfake", "0.9", "0", true, "Metadata extraction: No answer came within 60 s.",
         "Metadata extraction: Request timed out after 60 seconds"},
        {"both failed alike",
         {no_answer("Connection failed. Please check if server is running."),
          no_answer("Connection failed. Please check if server is running."), {}},
         "unavailable", "null", "null", false, "Nothing is listening at http://127.0.0.1:8000.",
         "Connection failed. Please check if server is running."},
        {"both refused alike",
         {http_error(413, R"({"error":"the upload is larger than 50 MiB"})"),
          http_error(413, R"({"error":"the upload is larger than 50 MiB"})"), {}},
         "unavailable", "null", "null", false,
         "The service refused the file: it is larger than the 50 MiB the service accepts.",
         R"(HTTP 413: {"error":"the upload is larger than 50 MiB"})"},
        {"both failed differently", {http_error(404, "Not Found"), http_error(503, ""), {}}, "unavailable", "null",
         "null", false,
         "Deepfake analysis: http://127.0.0.1:8000 answered, but not as an analysis service (HTTP 404). "
         "Metadata extraction: The service is not available at the moment (HTTP 503).",
         "Deepfake analysis: HTTP 404: Not Found\nMetadata extraction: HTTP 503"},
        {"escaped failure", {std::nullopt, std::nullopt, "out of memory"}, "unavailable", "null", "null", false,
         "out of memory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanRecord r = analysed_record("x.jpg", 7, "ab", c.result, "http://127.0.0.1:8000");
        EXPECT_STREQ(verdict_name(r), c.verdict);
        EXPECT_EQ(r.raw_score.dump(), c.raw_score);
        EXPECT_EQ(r.confidence.dump(), c.confidence);
        EXPECT_EQ(r.flagged(), c.flagged);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.error_detail, c.error_detail);
        // A record counts as failed exactly when it has an error text. That is independent of
        // flagged: a score of 0.9 with a timed-out metadata call is both flagged and failed.
        EXPECT_EQ(r.failed(), std::string(c.error) != "");
    }
}

TEST(ScanRecord, AHugeErrorPageIsCut) {
    const ScanRecord r = analysed_record("x.jpg", 1, "ab", {http_error(500, std::string(100000, 'e')), ok("{}"), {}});
    EXPECT_EQ(r.error, "Deepfake analysis: The service failed while analysing the file (HTTP 500).");
    // The body of 100000 characters is cut so that the detail, its prefix included, stays under
    // 4100; the short message above is unaffected.
    EXPECT_LT(r.error_detail.size(), 4100u);
    // rfind with position 0 is a test for a prefix: the beginning of the page is what survives the
    // cut.
    EXPECT_EQ(r.error_detail.rfind("Deepfake analysis: HTTP 500: eee", 0), 0u);
}

TEST(ScanRecord, JsonLineCarriesEveryField) {
    // The metadata sits under "exif_data" here, while other tests give the same tags at the top
    // level; both shapes are read. No date tag is given, which is what produces both the "No
    // creation date" factor and the "N/A" date below.
    const AnalysisResult result{
        ok(R"({"raw_score": 0.62, "confidence": 0.8, "is_deepfake": true})"),
        ok(R"({"exif_data": {"Make": "Canon", "Model": "EOS R5", "ImageWidth": 640, "ImageHeight": 480,
                             "Software": "GIMP 2.10"}})"),
        {}};
    // The path holds a quote and a non-ASCII letter, so it only comes back equal if the writer
    // escapes the one and leaves the other intact.
    const std::string line = jsonl_line(analysed_record("dir/ä \"q\".jpg", 1234, "00ff", result));
    ASSERT_EQ(line.back(), '\n');
    // The only newline is the last character. Readers split the file by lines, so a raw newline
    // inside a record would break it into two unreadable halves.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const Payload j = Payload::parse(line);
    EXPECT_EQ(j["path"], "dir/ä \"q\".jpg");
    EXPECT_EQ(j["size"], 1234);
    EXPECT_EQ(j["sha256"], "00ff");
    EXPECT_EQ(j["verdict"], "suspicious");
    EXPECT_EQ(j["raw_score"], 0.62);
    EXPECT_EQ(j["confidence"], 0.8);
    EXPECT_EQ(j["risk_factors"], Payload::parse(R"([
        {"text": "High deepfake probability detected", "emoji": "⚠️"},
        {"text": "No creation date in metadata", "emoji": "⚠️"},
        {"text": "Image editing software detected", "emoji": "ℹ️"}])"));
    EXPECT_EQ(j["metadata"], Payload::parse(R"({"camera": "Canon EOS R5", "date": "N/A",
        "dimensions": "640 x 480", "software": "GIMP 2.10"})"));
    // No error is written as null and not as an empty string.
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_TRUE(j["error_detail"].is_null());

    // Only the verdict call failed here, so the call's name stays in front of both texts, unlike
    // the case where both calls are refused alike.
    const Payload refused = Payload::parse(jsonl_line(analysed_record(
        "big.jpg", 1, "ab", {http_error(413, R"({"error":"the upload is larger than 50 MiB"})"), ok("{}"), {}})));
    EXPECT_EQ(refused["error"], "Deepfake analysis: The service refused the file: it is larger than the 50 MiB the "
                                "service accepts.");
    EXPECT_EQ(refused["error_detail"], R"(Deepfake analysis: HTTP 413: {"error":"the upload is larger than 50 MiB"})");

    // A file that was never read has no size and no digest, and these are null so that they cannot
    // be mistaken for an empty file.
    const Payload failed = Payload::parse(jsonl_line(failed_record("gone.jpg", "Cannot open: No such file")));
    EXPECT_EQ(failed["verdict"], "unavailable");
    EXPECT_TRUE(failed["size"].is_null());
    EXPECT_TRUE(failed["sha256"].is_null());
    EXPECT_EQ(failed["error"], "Cannot open: No such file");
}

TEST(ScanRecord, CarriesWhatTheVerdictAnswerSaid) {
    const AnalysisResult result{
        ok(R"({"raw_score": 0.6, "confidence": 0.7,
               "signals": [{"found_in": "C2PA manifest", "says": "changed after it was signed",
                            "evidence": "tampered", "signature_validated": true},
                           {"found_in": "XMP", "says": "unsigned marker: anyone can write it",
                            "evidence": "informational", "signed": false},
                           {"says": 42}, "not an object"],
               "content_credentials": {"state": "invalid", "codes": ["assertion.dataHash.mismatch"],
                                       "signer": "Example News", "alg": "ES256"},
               "compression": {"format": "jpeg", "quality": 90, "double_compressed": {"detected": false}},
               "watermark": {"found": null, "bits_matched": 20, "bits": 48}})"),
        ok(R"({"Make": "Canon", "DateTime": "2024"})"), {}};
    const ScanRecord r = analysed_record("x.jpg", 1, "ab", result);
    const Payload j = Payload::parse(jsonl_line(r));
    // The signals are rebuilt into a fixed shape instead of being copied. "signature_validated"
    // and "signed" both end up as "signed", a member that is missing or of the wrong type ("says":
    // 42) becomes null, and an array entry that is not an object is dropped, so four entries give
    // three.
    EXPECT_EQ(j["signals"], Payload::parse(R"([
        {"found_in": "C2PA manifest", "says": "changed after it was signed", "evidence": "tampered", "signed": true},
        {"found_in": "XMP", "says": "unsigned marker: anyone can write it", "evidence": "informational",
         "signed": false},
        {"found_in": null, "says": null, "evidence": null, "signed": null}])"));
    // Only state, codes and signer are carried over; "alg" is left out.
    EXPECT_EQ(j["content_credentials"],
              Payload::parse(R"({"state": "invalid", "codes": ["assertion.dataHash.mismatch"], "signer": "Example News"})"));
    EXPECT_EQ(j["compression"]["quality"], 90);
    EXPECT_EQ(j["compression"]["double_compressed"], Payload::parse(R"({"detected": false})"));
    EXPECT_EQ(j["watermark"]["bits"], 48);

    const auto fields = csv_line(r);
    // The credentials state and the evidence column stand side by side. The evidence joins the
    // "says" texts with " | ", and the third signal, which has no usable text, adds nothing, not
    // even a separator.
    EXPECT_NE(fields.find(",invalid,changed after it was signed | unsigned marker: anyone can write it,"),
              std::string::npos)
        << fields;
}

TEST(ScanRecord, LeavesOutWhatTheAnswerDidNotHave) {
    const Payload plain = Payload::parse(jsonl_line(analysed_record("x.jpg", 1, "ab", {ok(R"({"raw_score": 0.1})"),
                                                                                     ok("{}"), {}})));
    // Signals and credentials are present in every case, as an empty array and null, while
    // compression and watermark are left out altogether; a reader has to test for those two before
    // using them.
    EXPECT_EQ(plain["signals"], Payload::array());
    EXPECT_TRUE(plain["content_credentials"].is_null());
    EXPECT_FALSE(plain.contains("compression"));
    EXPECT_FALSE(plain.contains("watermark"));

    // A failed call carries nothing of an answer, whatever its body looked like.
    const Payload failed = Payload::parse(jsonl_line(analysed_record(
        "x.jpg", 1, "ab", {http_error(500, R"({"signals": [{"says": "x"}]})"), ok("{}"), {}})));
    EXPECT_EQ(failed["signals"], Payload::array());
    EXPECT_EQ(failed["verdict"], "unavailable");
}

// JSON text must be valid UTF-8, but a POSIX file name may hold almost any bytes. Each offending
// byte is therefore shown as a \x escape, and the true name is kept beside it in base64: the two
// bytes c0 af give the text "\xc0\xaf" and the path_bytes "wK8=".
TEST(ScanRecord, PathThatIsNotUtf8IsEscapedAndKeptAsBytes) {
    struct Case {
        std::string path;
        std::string text;   // the jsonl path and the CSV field
        std::string bytes;  // path_bytes; empty when the member is left out
    } cases[] = {
        {"plain/ä.jpg", "plain/ä.jpg", ""},
        {"bad\xff\xfe.jpg", "bad\\xff\\xfe.jpg", "YmFk//4uanBn"},
        {"latin1-\xe9t\xe9.png", "latin1-\\xe9t\\xe9.png", "bGF0aW4xLel06S5wbmc="},
        // Overlong forms and UTF-16 surrogates are not UTF-8 either.
        {"\xc0\xaf", "\\xc0\\xaf", "wK8="},
        {"\xed\xa0\x80x", "\\xed\\xa0\\x80x", "7aCAeA=="},
        {"cut\xe2\x82", "cut\\xe2\\x82", "Y3V04oI="},
        {"ok\xe2\x82\xac\xf0\x9f\x98\x80", "ok\xe2\x82\xac\xf0\x9f\x98\x80", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Payload j = Payload::parse(jsonl_line(failed_record(c.path, "x")));
        EXPECT_EQ(j["path"], c.text);
        if (c.bytes.empty()) {
            // A valid name has no second form, so the presence of path_bytes is itself the sign
            // that "path" was escaped.
            EXPECT_FALSE(j.contains("path_bytes"));
        } else {
            EXPECT_EQ(j["path_bytes"], c.bytes);
            EXPECT_EQ(record_file_path(jsonl_line(failed_record(c.path, "x"))), c.path);  // maps back
        }
        // The path is the first column; taking one character more than the text includes the
        // comma, which proves the field ends there and was not quoted.
        EXPECT_EQ(csv_line(failed_record(c.path, "x")).substr(0, c.text.size() + 1), c.text + ",");
    }
}

TEST(ScanRecord, EveryMetadataRowHasACsvColumn) {
    // Every row the rules can show must land in a column, or CSV would drop it silently.
    const auto rows = quellix::report::key_rows(Payload::parse(
        R"({"Make": "a", "Model": "b", "DateTimeOriginal": "c", "ImageWidth": 1, "ImageHeight": 2, "Software": "d"})"));
    // Make and Model share a row, as do width and height, so the six tags give one row per column.
    // The assertion also keeps the index in the loop below within both lists.
    ASSERT_EQ(rows.size(), metadata_columns().size());
    // Compared position by position, so a change of order fails as well as a missing column.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(metadata_key(rows[i].caption), metadata_columns()[i]);
}

// A field that starts with =, +, -, @ or a tab gets a leading apostrophe, because a spreadsheet
// could otherwise evaluate it as a formula. Quoting comes after that: =HYPERLINK("x") first gains
// the apostrophe and is then wrapped with its inner quotes doubled. An = further in, as in a=b, is
// harmless and left alone.
TEST(Csv, FieldsAreQuotedAndFormulasDisarmed) {
    struct Case {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@sum", "'@sum"},
        {"\tx", "'\tx"},
        {"a=b", "a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.field) << c.text;
}

TEST(Csv, HeaderAndRowLineUp) {
    EXPECT_EQ(csv_header(),
              "path,size,sha256,verdict,raw_score,confidence,risk_factors,camera,date,dimensions,software,"
              "credentials_state,evidence,attempts,error,error_detail\n");
    const AnalysisResult result{ok(R"({"raw_score": -0.25, "confidence": 0.5})"),
                                ok(R"({"Make": "Nikon", "DateTime": "2020", "Software": "Edited, twice"})"), {}};
    // The score -0.25 keeps its minus sign without an apostrophe, so the number stays a number
    // although a text field starting with "-" would be changed. Missing halves are filled in
    // separately, giving "Nikon N/A" and "N/A x N/A". The 1 is the attempts column, with empty
    // credentials and evidence before it.
    EXPECT_EQ(csv_line(analysed_record("a.jpg", 10, "beef", result)),
              "a.jpg,10,beef,authentic,-0.25,0.5,Image editing software detected,Nikon N/A,2020,"
              "N/A x N/A,\"Edited, twice\",,,1,,\n");
    // A file that was never sent has 0 attempts, and its scores are empty fields, not zeros.
    EXPECT_EQ(csv_line(failed_record("b.jpg", "Cannot open: Permission denied")),
              "b.jpg,,,unavailable,,,,,,,,,,0,Cannot open: Permission denied,\n");
}

// The rows fix an order of precedence: an interruption gives 130 whatever else happened, then a
// finding gives 1, then a failed file or an output error gives 3, and only a run with none of
// these gives 0. An empty run counts as success.
TEST(ExitStatus, FindingsFailuresAndInterruption) {
    struct Case {
        std::size_t screened, flagged, failed;
        bool interrupted;
        const char* output_error;
        int status;
    } cases[] = {
        {3, 0, 0, false, "", 0},
        {0, 0, 0, false, "", 0},
        {3, 1, 0, false, "", 1},
        {3, 0, 1, false, "", 3},
        {3, 1, 1, false, "", 1},  // a finding is not hidden behind a failure
        {3, 0, 0, false, "No space left on device", 3},
        {3, 1, 1, true, "", 130},
    };
    for (const auto& c : cases) {
        ScanOutcome outcome;
        outcome.screened = c.screened;
        outcome.flagged = c.flagged;
        outcome.failed = c.failed;
        outcome.interrupted = c.interrupted;
        outcome.output_error = c.output_error;
        EXPECT_EQ(exit_status(outcome), c.status)
            << c.flagged << " flagged, " << c.failed << " failed, interrupted " << c.interrupted;
    }
}

// A cancel that comes after a worker took its next file, but before that file is sent,
// sends nothing more: the file is left for a later run.
TEST(ScanEngine, ACancelBetweenTwoFilesSendsNothingMore) {
    quellix::testing::HttpServer server;
    server.answer("/apilinl/api/v1/deep_fake", 200, R"({"raw_score":0.1,"confidence":0.8,"threshold":0.5})");
    server.answer("/apilinl/api/v1/exif_data", 200, R"({"exif_data":{}})");
    TempDir dir;
    const fs::path first = dir.write("a.jpg", "first");
    const fs::path second = dir.write("b.jpg", "second");
    // The two files are named one by one, so the walk yields them in this order and the hook can
    // tell the first from the second.
    FileWalk walk({first.string(), second.string()}, false);
    RecordOutput none(-1, Format::jsonl);
    std::atomic<bool> cancel{false};
    ScanSettings settings;
    // One worker makes the order certain: a.jpg is finished before b.jpg reaches the hook.
    settings.jobs = 1;
    // The scan gets a pointer to the flag, so the flag must outlive run_scan; it is atomic because
    // the hook can set it on a different thread from the one that reads it.
    settings.cancel = &cancel;
    ScanHooks hooks;
    // The hook returns false for both files, so it never skips b.jpg itself. Its side effect is
    // what matters: it raises the cancel at the moment b.jpg has been taken but not yet sent.
    hooks.skip = [&](const WalkItem& item) {
        if (item.path != first.string()) cancel = true;
        return false;
    };
    const ScanOutcome outcome = run_scan(walk, QuellixAPI(server.base_url()), none, settings, hooks);
    EXPECT_EQ(outcome.screened, 1u);
    EXPECT_TRUE(outcome.interrupted);
    // One file costs two requests, one to each endpoint; a third would mean that part of b.jpg had
    // been sent.
    ASSERT_EQ(server.request_count(), 2u);
    for (const auto& seen : server.requests()) EXPECT_EQ(seen.files.at(0).filename, "a.jpg");
}

TEST(Progress, LineShowsCountsRateAndTimeLeft) {
    // 50 files in 10 s is 5.0 files/s, and the remaining 150 at that rate take 30 s. The bar has
    // 40 cells, so a quarter done fills 10 of them, followed by the arrow head.
    EXPECT_EQ(Progress::render(50, 200, true, 10, 80),
              "[==========>                             ] 50/200  5.0 files/s  0:30 left");
    // While the count runs, the total is a floor and no time is promised.
    EXPECT_EQ(Progress::render(5, 64, false, 1, 80),
              "[===>                                    ] 5/>=64  5.0 files/s");
    // A full bar has no arrow head, since there is no cell left for it.
    EXPECT_EQ(Progress::render(200, 200, true, 4, 80),
              "[========================================] 200/200  50.0 files/s  0:00 left");
    // A narrow terminal drops the bar, never the figures' start.
    EXPECT_EQ(Progress::render(1, 10, true, 1, 30), " 1/10  1.0 files/s  0:09 left");
}

TEST(Retry, OnlyFailuresASecondTryCanCure) {
    const auto answer = [](int status) {
        EndpointResult r;
        r.success = status == 200;
        r.status_code = status;
        if (!r.success) r.error = "x";
        return r;
    };
    // This local hides the helper function of the same name. It has no status code, so the rows
    // that use it are decided by the CallFacts alone.
    EndpointResult no_answer;
    no_answer.error = "x";
    // The third fact matters only together with a time-out: once bytes of an answer have arrived
    // the service has already done work on the file, and the call is not repeated.
    const auto facts = [](bool refused, bool timed_out, bool began) {
        CallFacts f;
        f.connection_failed = refused;
        f.timed_out = timed_out;
        f.answer_began = began;
        return f;
    };
    struct Case {
        const char* name;
        EndpointResult result;
        CallFacts facts;
        bool retry;
    } cases[] = {
        {"success", answer(200), {}, false},
        {"bad gateway", answer(502), {}, true},
        {"busy", answer(503), {}, true},
        {"gateway time-out", answer(504), {}, true},
        {"server error is an answer", answer(500), {}, false},
        {"not found", answer(404), {}, false},
        {"unauthorised", answer(401), {}, false},
        {"too large", answer(413), {}, false},
        {"too many requests is a 4xx", answer(429), {}, false},
        {"refused or reset", no_answer, facts(true, false, false), true},
        {"time-out before any byte", no_answer, facts(false, true, false), true},
        {"time-out during the answer", no_answer, facts(false, true, true), false},
        {"another failure (file unreadable)", no_answer, facts(false, false, false), false},
    };
    // With a status, only 502, 503 and 504 are tried again; 500 and the 4xx codes listed are taken
    // as final answers.
    for (const auto& c : cases) EXPECT_EQ(worth_retry(c.result, c.facts), c.retry) << c.name;
}

// The base is 0.5 s, doubled with each retry and held at 8 s, and the jitter scales it to between
// half and all of that. Retry 3 has a base of 2 s, and a unit of 0.5 gives 2 * 0.75 = 1.5 s.
// Retry-After, capped at 60 s, can only lengthen the result: with 3 s asked and 0.25 s computed, 3
// s wins.
TEST(Retry, DelaysGrowWithJitterAndHonourRetryAfter) {
    const RetryPolicy policy;  // 0.5 s first, 8 s at most, Retry-After up to 60 s
    struct Case {
        int retry;
        std::optional<double> retry_after;
        // The random draw from 0 to 1, passed in so that the expected delays are exact.
        double unit;
        double delay;
    } cases[] = {
        {1, {}, 0.0, 0.25}, {1, {}, 1.0, 0.5}, {2, {}, 1.0, 1.0}, {3, {}, 0.5, 1.5},
        {10, {}, 1.0, 8.0},         // capped
        {1, 3.0, 0.0, 3.0},         // the service asked for longer
        {3, 0.0, 1.0, 2.0},         // Retry-After: 0 does not cut the backoff
        {1, 100000.0, 0.0, 60.0},   // an absurd ask is capped
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(retry_delay(c.retry, policy, c.retry_after, c.unit), c.delay) << c.retry << " " << c.unit;
}

TEST(Resume, KeepsOnlyRecordsThatStillHoldAndRewritesTheRest) {
    TempDir dir;
    const fs::path same = dir.write("same.jpg", "abc");
    // Holds 11 bytes, while its record below claims 3 bytes and the digest of "abc", so the record
    // no longer matches the file.
    const fs::path changed = dir.write("changed.jpg", "new content");
    const fs::path failed = dir.write("failed.jpg", "abc");
    // A name that is not UTF-8, so its record can only be matched through path_bytes.
    const fs::path odd = dir.write("odd\xff.jpg", "abc");
    const std::string gone = (dir.path() / "gone.jpg").string();
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Starts from a failed record and turns it into a completed one by clearing the error and
    // filling in size, digest and verdict. The digest is that of "abc" for every path, which is
    // true for same and odd but not for changed.
    const auto good = [&](const std::string& path, std::uintmax_t size) {
        ScanRecord r = failed_record(path, "x");
        r.error.clear();
        r.size = size;
        r.sha256 = abc;
        r.verdict = quellix::report::VerdictKind::authentic;
        return jsonl_line(r);
    };
    // Besides good records, the old output holds one of each kind that must go: a stale one, a
    // failed one, a repeat of an earlier one, a line that is not JSON, and a last line cut after
    // 30 characters with no newline.
    const std::string old_text = good(same.string(), 3) + good(changed.string(), 3) +
                                 jsonl_line(failed_record(failed.string(), "Connection failed")) + good(odd.string(), 3) +
                                 good(gone, 3) + good(same.string(), 3) + "not json\n" +
                                 good(failed.string(), 3).substr(0, 30);  // cut mid-write
    const fs::path out = dir.write("out.jsonl", old_text);

    std::string error;
    const auto state = ResumeState::load(out.string(), 3, error);
    // Stops here on failure, since the lines below dereference the result.
    ASSERT_TRUE(state) << error;
    EXPECT_TRUE(state->done(same.string()));
    EXPECT_TRUE(state->done(odd.string()));  // found again by its raw bytes
    EXPECT_TRUE(state->done(gone));          // cannot be screened again: its record stays
    EXPECT_FALSE(state->done(changed.string()));
    // Neither of its two lines counts: the first records an error and the second is cut short, so
    // the file will be screened again.
    EXPECT_FALSE(state->done(failed.string()));
    // same, odd and gone; the repeated line for same is not counted twice.
    EXPECT_EQ(state->kept(), 3u);

    std::ifstream in(out, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Loading has already rewritten the file: the kept lines remain byte for byte and in their old
    // order, with the repeat removed and the cut tail gone, so new records can be appended on a
    // fresh line.
    EXPECT_EQ(now, good(same.string(), 3) + good(odd.string(), 3) + good(gone, 3));

    // A clean file is left as it is; a missing one is an empty start.
    const auto again = ResumeState::load(out.string(), 1, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->dropped(), 0u);
    const auto fresh = ResumeState::load((dir.path() / "none.jsonl").string(), 1, error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_EQ(fresh->kept(), 0u);
    // Loading must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(dir.path() / "none.jsonl"));
}
