/*
 * Holds an upload body while it arrives, in a pooled memory block or a nameless temporary file,
 * and finds the image part in it without copying. UploadBody::open picks the storage, append fills
 * it in order, and contents then gives one view of it, which find_image_part cuts up using the
 * boundary from form_boundary. These views point into the storage and die with the UploadBody. The
 * destructor hands the memory to a process-wide pool guarded by one mutex, from which a later open
 * may take it.
 */
#include "upload_body.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace quellix::server {

struct UploadBody::Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};

namespace {

// Freed upload buffers kept for the next requests: a fresh one costs a page fault per
// 4 KiB as it fills, which for a photo is more than reading it.
constexpr std::size_t kPoolBytes = 128u * 1024 * 1024;
constexpr std::size_t kPoolCount = 16;

std::mutex pool_mutex;
std::vector<std::unique_ptr<UploadBody::Buffer>> pool;  // guarded by pool_mutex
std::size_t pooled = 0;                                  // guarded by pool_mutex

// Best fit: the smallest pooled buffer that is large enough. With 3, 5 and 8 MiB pooled, a request
// for 4 MiB gets the 5 MiB one. The result can thus be larger than asked for, and it is null when
// a new block cannot be had.
std::unique_ptr<UploadBody::Buffer> take_buffer(std::size_t size) {
    {
        std::lock_guard lock(pool_mutex);
        auto best = pool.end();
        for (auto it = pool.begin(); it != pool.end(); ++it)
            if ((*it)->capacity >= size && (best == pool.end() || (*it)->capacity < (*best)->capacity)) best = it;
        if (best != pool.end()) {
            auto buffer = std::move(*best);
            pool.erase(best);
            pooled -= buffer->capacity;
            return buffer;
        }
    }
    // The lock is released by now, so a large allocation does not hold up other requests.
    auto buffer = std::make_unique<UploadBody::Buffer>();
    buffer->data.reset(new (std::nothrow) char[size]);
    if (!buffer->data) return nullptr;
    buffer->capacity = size;
    return buffer;
}

// A buffer that would break either limit is freed when the parameter goes out of scope: with 120
// MiB pooled, one of 10 MiB is not kept, as 130 exceeds 128.
void give_back(std::unique_ptr<UploadBody::Buffer> buffer) {
    if (!buffer) return;
    std::lock_guard lock(pool_mutex);
    if (pool.size() >= kPoolCount || pooled + buffer->capacity > kPoolBytes) return;
    pooled += buffer->capacity;
    pool.push_back(std::move(buffer));
}

int open_spool() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    // No name at all where the kernel allows it; else a name unlinked at once.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
    if (fd >= 0) return fd;
    // mkostemp writes the chosen name over the X's, so the string must be modifiable, and unlink
    // then sees the real name.
    std::string name = std::string(dir) + "/quellix-upload-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of parameter `key` in "type; a=b; key="v"" (quoted or plain).
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
    std::size_t at = header.find(';');
    while (at != std::string_view::npos && at < header.size()) {
        ++at;
        while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
        const std::size_t equals = header.find('=', at);
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = strip(header.substr(at, equals - at));
        std::size_t p = equals + 1;
        while (p < header.size() && (header[p] == ' ' || header[p] == '\t')) ++p;
        std::string value;
        // Inside quotes a semicolon is part of the value and a backslash makes the next character
        // literal, so "a\"b;c" yields a"b;c.
        if (p < header.size() && header[p] == '"') {
            for (++p; p < header.size() && header[p] != '"'; ++p) {
                if (header[p] == '\\' && p + 1 < header.size()) ++p;
                value += header[p];
            }
            if (p >= header.size()) return std::nullopt;  // unterminated
            ++p;
        } else {
            const std::size_t end = std::min(header.find(';', p), header.size());
            value = std::string(strip(header.substr(p, end - p)));
            p = end;
        }
        if (iequal(name, key)) return value;
        at = header.find(';', p);
    }
    return std::nullopt;
}

const char* find_in(std::string_view haystack, std::string_view needle) {
    return static_cast<const char*>(memmem(haystack.data(), haystack.size(), needle.data(), needle.size()));
}

}  // namespace

std::string form_boundary(std::string_view content_type) {
    const std::string_view type = strip(content_type.substr(0, content_type.find(';')));
    if (!iequal(type, "multipart/form-data")) return {};
    auto boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) return {};
    return *boundary;
}

FormPart find_image_part(std::string_view body, std::string_view boundary) {
    // The line break before a boundary belongs to the delimiter, so it is not counted as part
    // data. For boundary abc the delimiter has 7 characters; at the very start of the body the 5
    // of --abc suffice, and at becomes 5.
    const std::string delimiter = "\r\n--" + std::string(boundary);
    // The first delimiter has no line break before it when there is no preamble.
    std::size_t at;
    if (body.substr(0, delimiter.size() - 2) == std::string_view(delimiter).substr(2)) {
        at = delimiter.size() - 2;
    } else {
        const char* first = find_in(body, delimiter);
        if (first == nullptr) return {FormError::malformed, {}};
        at = static_cast<std::size_t>(first - body.data()) + delimiter.size();
    }
    std::optional<std::string_view> image;
    for (;;) {
        if (body.substr(at, 2) == "--") break;  // the closing delimiter
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
        if (body.substr(at, 2) != "\r\n") return {FormError::malformed, {}};
        at += 2;
        // The part's header lines, up to an empty line.
        std::optional<std::string> name;
        for (;;) {
            const std::size_t end = body.find("\r\n", at);
            if (end == std::string_view::npos) return {FormError::malformed, {}};
            const std::string_view line = body.substr(at, end - at);
            at = end + 2;
            if (line.empty()) break;
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos && iequal(strip(line.substr(0, colon)), "Content-Disposition"))
                name = parameter(line.substr(colon + 1), "name");
        }
        const char* next = find_in(body.substr(at), delimiter);
        if (next == nullptr) return {FormError::malformed, {}};
        const auto end = static_cast<std::size_t>(next - body.data());
        // The first match wins, yet the loop runs on to the closing delimiter, so a body cut off
        // after the image is still malformed.
        if (!image && name == "image") image = body.substr(at, end - at);
        at = end + delimiter.size();
    }
    if (!image) return {FormError::no_image, {}};
    return {FormError::none, *image};
}

UploadBody::UploadBody() = default;

UploadBody::~UploadBody() {
    if (map_ != nullptr) munmap(map_, size_);
    if (fd_ >= 0) close(fd_);
    give_back(std::move(memory_));
}

bool UploadBody::open(std::uint64_t length, bool spool) {
    capacity_ = length;
    if (spool) {
        fd_ = open_spool();
        return fd_ >= 0;
    }
    // An empty body needs no buffer: memory_ stays null, which append and contents both allow for.
    if (length == 0) return true;
    memory_ = take_buffer(static_cast<std::size_t>(length));
    return memory_ != nullptr;
}

bool UploadBody::append(const char* data, std::size_t size) {
    // Written as a subtraction so that it cannot overflow, since size_ never exceeds capacity_.
    // With 8 of 10 bytes filled, 2 more fit and 3 are refused.
    if (size > capacity_ - size_) return false;
    if (fd_ >= 0) {
        while (size > 0) {
            // write may take fewer bytes than asked, so the loop advances by what was taken; size_
            // counts these even if a later write fails.
            const ssize_t n = write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    if (size == 0) return true;
    std::memcpy(memory_->data.get() + size_, data, size);
    size_ += size;
    return true;
}

std::string_view UploadBody::contents() {
    if (fd_ < 0) return memory_ ? std::string_view(memory_->data.get(), size_) : std::string_view();
    if (size_ == 0) return {};
    // The file is mapped once, with its length at that moment. Later calls and munmap rely on
    // size_ being unchanged, so nothing may be appended after the first call.
    if (map_ == nullptr) {
        void* map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
        if (map == MAP_FAILED) return {};
        map_ = map;
    }
    return {static_cast<const char*>(map_), size_};
}

void release_pooled_buffers() {
    // Declared before the lock and so destroyed after it: the buffers are freed with the mutex
    // already released.
    std::vector<std::unique_ptr<UploadBody::Buffer>> dropped;
    std::lock_guard lock(pool_mutex);
    dropped.swap(pool);
    pooled = 0;
}

}  // namespace quellix::server
