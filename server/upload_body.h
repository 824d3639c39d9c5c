#pragma once

// An upload's body as it arrives, and the file part found in it once complete.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quellix::server {

// The boundary named by a multipart/form-data Content-Type; empty for any other type.
std::string form_boundary(std::string_view content_type);

enum class FormError { none, no_image, malformed };

struct FormPart {
    FormError error = FormError::none;
    std::string_view image;  // into the body
};

// The first part named "image" of a multipart/form-data body, found in place.
FormPart find_image_part(std::string_view body, std::string_view boundary);

// The body's bytes, kept where they cost least: memory sized once from the stated length
// and reused across requests, or an unlinked temporary file that goes with its descriptor.
class UploadBody {
public:
    UploadBody();
    ~UploadBody();
    UploadBody(const UploadBody&) = delete;
    UploadBody& operator=(const UploadBody&) = delete;

    // Room for `length` bytes; in a temporary file when `spool`. False when neither memory
    // nor the file could be had.
    bool open(std::uint64_t length, bool spool);
    // False when the bytes could not be kept (past the stated length, or the file failed).
    bool append(const char* data, std::size_t size);
    // Everything appended; a spooled body is mapped read-only. Empty on failure.
    std::string_view contents();
    bool spooled() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }

    struct Buffer;

private:
    std::unique_ptr<Buffer> memory_;
    int fd_ = -1;
    void* map_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
};

// Memory kept for reuse is handed back to the system (when the service goes idle).
void release_pooled_buffers();

}  // namespace quellix::server
