#pragma once

// The size and SHA-256 of a file, read once in pieces.

#include <cstdint>
#include <string>

namespace quellix {

struct FileDigest {
    std::uintmax_t size = 0;
    std::string sha256;  // lower-case hex
    std::string error;   // set when the file could not be read; then size and sha256 are unset
    bool ok() const { return error.empty(); }
};

// Only regular files are read: a pipe or device named like an image would block or never end.
FileDigest digest_file(const std::string& path);

}  // namespace quellix
