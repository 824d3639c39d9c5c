/*
 * Opens a path, checks that it is a regular file and streams it through OpenSSL in pieces of up to
 * 256 KiB. The size is summed from the same reads, so it and the hash describe the same bytes. A
 * failure at any step returns a FileDigest holding only an error text, while Fd and MdFree release
 * the descriptor and the hash context.
 */
#include "common/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace quellix {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

FileDigest failed(const char* what, int err) {
    FileDigest d;
    d.error = std::string(what) + ": " + std::strerror(err);
    return d;
}

}  // namespace

FileDigest digest_file(const std::string& path) {
    // c_str() would end at the first null byte and open a different, shorter path.
    if (path.find('\0') != std::string::npos) return failed("Cannot open", EINVAL);
    // Non-blocking, so that opening a pipe without a writer returns at once.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return failed("Cannot open", errno);
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (::fstat(file.fd, &info) != 0) return failed("Cannot open", errno);
    if (S_ISDIR(info.st_mode)) return failed("Cannot open", EISDIR);
    if (!S_ISREG(info.st_mode)) {
        FileDigest d;
        d.error = "Cannot open: not a regular file";
        return d;
    }

    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failed("Cannot hash", ENOMEM);

    std::vector<unsigned char> buffer(256 * 1024);
    std::uintmax_t size = 0;
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed("Cannot read", errno);
        }
        if (got == 0) break;
        size += static_cast<std::uintmax_t>(got);
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return failed("Cannot hash", EIO);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return failed("Cannot hash", EIO);

    static constexpr char hex[] = "0123456789abcdef";
    FileDigest d;
    d.size = size;
    d.sha256.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3A becomes "3a", and the 32 bytes of SHA-256 give 64 characters.
        d.sha256 += hex[digest[i] >> 4];
        d.sha256 += hex[digest[i] & 0x0F];
    }
    return d;
}

}  // namespace quellix
