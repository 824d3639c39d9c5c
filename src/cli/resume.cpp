/*
 * Works out which records of an earlier JSON Lines output still hold, and trims that file to them.
 * ResumeState::load turns each usable line into a Candidate, hashes the named files on several
 * threads, then collects the kept paths in done_ in one thread, in the old file's order. The file
 * is rewritten only when something was dropped.
 */
#include "cli/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/file_digest.h"
#include "common/payload.h"

namespace quellix::scan {

namespace {

// Gathers six bits per character and emits a byte once eight are waiting: "TWE=" gives "Ma".
// Decoding ends at the first '=', and leftover bits are discarded; a character outside the
// alphabet fails the whole text.
std::optional<std::string> from_base64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        else if (c >= '0' && c <= '9') d = c - '0' + 52;
        else if (c == '+') d = 62;
        else if (c == '/') d = 63;
        else if (c == '=') break;
        else return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

struct Candidate {
    std::string line;
    std::string path;
    std::uintmax_t size = 0;
    std::string sha256;
    bool keep = false;
};

bool write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> record_file_path(const std::string& jsonl_line) {
    const auto parsed = parse_json(jsonl_line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // path_bytes comes first because the path beside it is then escaped text, which does not name
    // the file on disk.
    const auto bytes = parsed->find("path_bytes");
    if (bytes != parsed->end() && bytes->is_string()) return from_base64(bytes->get<std::string>());
    const auto path = parsed->find("path");
    if (path == parsed->end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

std::optional<ResumeState> ResumeState::load(const std::string& path, int jobs, std::string& error) {
    ResumeState state;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return state;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<Candidate> candidates;
    std::string line;
    bool cut = false;
    while (std::getline(in, line)) {
        // getline meets the end of the file with text in hand only when the last line has no line
        // break. Such a line is dropped even if it parses, since an appended record would
        // otherwise join it.
        if (in.eof()) {
            cut = true;  // no line break: the writer was stopped mid-record
            ++state.dropped_;
            break;
        }
        const auto parsed = parse_json(line);
        const auto file = record_file_path(line);
        if (!parsed || !file || !parsed->is_object() || !(*parsed)["error"].is_null() ||
            !(*parsed)["size"].is_number_unsigned() || !(*parsed)["sha256"].is_string()) {
            ++state.dropped_;
            continue;
        }
        candidates.push_back({line, *file, (*parsed)["size"].get<std::uintmax_t>(),
                              (*parsed)["sha256"].get<std::string>(), false});
    }
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    in.close();

    // Every recorded file is read again for its hash: on several threads, as the scan would.
    std::atomic<std::size_t> next{0};
    auto check = [&] {
        // fetch_add hands each index to one thread, so keep is written without a lock; it is read
        // only after the joins.
        for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
            Candidate& c = candidates[i];
            const FileDigest digest = digest_file(c.path);
            struct stat info {};
            // Only a path that no longer exists counts as gone. lstat does not follow links, so a
            // dangling link is still there and loses its record, as does a file that exists but
            // cannot be read.
            const bool gone = !digest.ok() && ::lstat(c.path.c_str(), &info) != 0 && errno == ENOENT;
            c.keep = gone || (digest.ok() && digest.size == c.size && digest.sha256 == c.sha256);
        }
    };
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread runs check too: 4 jobs with 2 candidates
    // start one extra thread.
    for (int i = 1; i < std::max(1, jobs) && static_cast<std::size_t>(i) < candidates.size(); ++i) threads.emplace_back(check);
    check();
    for (auto& t : threads) t.join();

    std::string kept_text;
    for (const Candidate& c : candidates) {
        // A file named twice in the old output counts once.
        if (c.keep && state.done_.insert(c.path).second) {
            kept_text += c.line;
            kept_text += '\n';
        } else {
            ++state.dropped_;
        }
    }
    if (state.dropped_ == 0 && !cut) return state;

    // The old file is replaced only once the new one is complete.
    std::string temp = path + ".resume-XXXXXX";
    // The temporary name extends the path itself, which puts both files in one directory, as the
    // rename needs.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot rewrite " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat old {};
    // mkstemp creates the file for its owner alone; this carries over the old permissions.
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    // The data is synced before the rename, so a crash should not leave the final name on a file
    // whose contents never reached the disk.
    const bool ok = write_whole(fd, kept_text) && ::fsync(fd) == 0;
    // close may change errno, so the reason for a failed write or sync is saved first.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rewrite " + path + ": " + std::strerror(ok ? errno : saved);
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    return state;
}

}  // namespace quellix::scan
