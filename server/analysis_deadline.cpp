/*
 * Keeps one time limit per thread and decides which metadata blocks are too costly to parse.
 * Constructing an AnalysisDeadline makes it the thread's current one and destroying it brings back
 * the one before, so deadlines nest and must end on their own thread in reverse order. The time
 * check and the notes reach the innermost deadline through that shared pointer. The two refusal
 * functions keep no state: they return a reason, or nothing when the block may be read.
 */
#include "analysis_deadline.h"

#include <algorithm>
#include <cstdio>

namespace quellix::server {
namespace {

thread_local AnalysisDeadline* current = nullptr;

// 5,000 attributes parse in about 0.2 s and 20,000 in about 3 s.
constexpr std::size_t kMaxXmpBytes = 1024 * 1024;
constexpr std::size_t kMaxXmpNodes = 10'000;
// The parser recurses once per level, on a connection thread's small stack.
constexpr std::size_t kMaxXmpDepth = 100;

}  // namespace

AnalysisDeadline::AnalysisDeadline(std::chrono::steady_clock::duration time)
    : until_(std::chrono::steady_clock::now() + time), time_(time), outer_(current) {
    current = this;
}

AnalysisDeadline::~AnalysisDeadline() { current = outer_; }

// The limit itself counts as passed, so a deadline of zero time is up at once.
bool analysis_time_up() { return current != nullptr && std::chrono::steady_clock::now() >= current->until_; }

void note_unread(std::string what, std::string why) {
    if (current == nullptr) return;
    // The first reason given for a part stands; later notes with the same name are dropped.
    for (const auto& u : current->unread_)
        if (u.what == what) return;
    current->unread_.push_back({std::move(what), std::move(why)});
}

void note_out_of_time(std::string what) {
    if (current == nullptr) return;
    char why[96];
    std::snprintf(why, sizeof why, "not read within the analysis time of %g s",
                  std::chrono::duration<double>(current->time_).count());
    note_unread(std::move(what), why);
}

std::optional<std::string> xmp_refusal(std::string_view packet) {
    if (packet.size() > kMaxXmpBytes)
        return "not read: " + std::to_string(packet.size()) + " bytes, over the " +
               std::to_string(kMaxXmpBytes / 1024) + " KiB this service reads";
    // Elements and attributes, counted from their '<' and '=' inside tags; depth from
    // opening and closing tags. Rough, but never below the parser's own count.
    std::size_t nodes = 0, depth = 0, deepest = 0;
    // Quoted values are skipped, so a '>' inside one does not end the tag: <a b="x>y"> counts two
    // nodes, the element and its attribute.
    bool in_tag = false;
    char quote = 0;
    for (std::size_t i = 0; i < packet.size(); ++i) {
        const char c = packet[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        if (!in_tag) {
            if (c != '<') continue;
            in_tag = true;
            const char next = i + 1 < packet.size() ? packet[i + 1] : '\0';
            // A stray closing tag at depth 0 must not wrap the unsigned depth.
            if (next == '/') {
                if (depth > 0) --depth;
            } else if (next != '?' && next != '!') {
                ++nodes;
                deepest = std::max(deepest, ++depth);
            }
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '=') ++nodes;
        else if (c == '>') {
            in_tag = false;
            // <a/> goes to depth 1 at its '<' and back here; </a> was already counted down at its
            // '<'.
            if (i > 0 && packet[i - 1] == '/' && depth > 0) --depth;  // an empty element
        }
    }
    if (nodes > kMaxXmpNodes)
        return "not read: " + std::to_string(nodes) + " elements and attributes, over the " +
               std::to_string(kMaxXmpNodes) + " this service reads";
    if (deepest > kMaxXmpDepth)
        return "not read: nested " + std::to_string(deepest) + " deep, over the " + std::to_string(kMaxXmpDepth) +
               " levels this service reads";
    return std::nullopt;
}

std::optional<std::string> icc_refusal(std::uint64_t bytes, bool inflated) {
    // A profile of exactly 4,194,304 bytes still passes.
    if (bytes <= kMaxIccBytes) return std::nullopt;
    // Inflating stops just past the limit, so the limit is all that is known.
    return "not read: " + std::string(inflated ? "more than " : "") + std::to_string(inflated ? kMaxIccBytes : bytes) + " bytes" +
           (inflated ? " once inflated" : "") + ", over the " + std::to_string(kMaxIccBytes / 1024) +
           " KiB this service reads";
}

}  // namespace quellix::server
