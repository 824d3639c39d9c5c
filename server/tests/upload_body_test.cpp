/*
 * Checks the steps an uploaded form goes through: reading the boundary from the content type,
 * collecting the body in memory or in a file, and finding the image part inside it. The parsing
 * tests are tables of inputs with expected results, and the image must come back as a view into
 * the body, which therefore has to outlive it. The body tests hold both kinds of storage to the
 * same rules and look through the process's open files for a name left on disk.
 */
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "upload_body.h"

namespace quellix::server {
namespace {

TEST(FormBoundary, IsReadFromMultipartFormDataOnly) {
    // The type and the parameter name match in any letter case, and quotes allow a space in the
    // value. An empty result covers a missing boundary, an empty one and a type other than form
    // data alike.
    const struct {
        const char* type;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123"},
        {"Multipart/Form-Data;boundary=\"with space\"", "with space"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=x-y", "x-y"},
        {"multipart/form-data; boundary=\"\"", ""},
        {"multipart/form-data", ""},
        {"multipart/mixed; boundary=abc", ""},
        {"image/jpeg", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_boundary(c.type), c.boundary) << c.type;
}

TEST(FindImagePart, FindsTheFirstImagePartInPlace) {
    const std::string b = "BND";
    // The line break after the data belongs to the next delimiter, so the expected images are
    // without it.
    auto part = [&](const std::string& disposition, const std::string& data) {
        return "--" + b + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n";
    };
    const std::string end = "--" + b + "--\r\n";
    // A well-formed body without the field gives no_image; one that is cut short or uses another
    // boundary gives malformed. In the lookalike case "--BN" is one letter short and "--BND" does
    // not start a line, so neither ends the data.
    const struct {
        const char* name;
        std::string body;
        FormError error;
        std::string image;  // when found
    } cases[] = {
        {"one part", part("form-data; name=\"image\"; filename=\"a.jpg\"", "JPEGDATA") + end, FormError::none, "JPEGDATA"},
        {"after another field", part("form-data; name=\"note\"", "hello") + part("form-data; name=image", "PIX") + end,
         FormError::none, "PIX"},
        {"the first of two", part("form-data; name=\"image\"", "ONE") + part("form-data; name=\"image\"", "TWO") + end,
         FormError::none, "ONE"},
        {"a preamble first", "ignored text\r\n" + part("form-data; name=\"image\"", "P") + end, FormError::none, "P"},
        {"data holding lookalikes", part("form-data; name=\"image\"", "a\r\n--BN\r\nx--BND") + end, FormError::none,
         "a\r\n--BN\r\nx--BND"},
        {"a file name with ; and quotes", part("form-data; filename=\"x;name=\\\"image\\\".jpg\"; name=\"image\"", "Q") + end,
         FormError::none, "Q"},
        {"an empty file", part("form-data; name=\"image\"", "") + end, FormError::none, ""},
        {"only a file name called image", part("form-data; name=\"file\"; filename=\"image\"", "F") + end,
         FormError::no_image, ""},
        {"no parts", end, FormError::no_image, ""},
        {"no closing delimiter", part("form-data; name=\"image\"", "CUT"), FormError::malformed, ""},
        {"cut inside the part's head", "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"", FormError::malformed,
         ""},
        {"another boundary", "--OTHER\r\n\r\nx\r\n--OTHER--\r\n", FormError::malformed, ""},
        {"empty body", "", FormError::malformed, ""},
    };
    for (const auto& c : cases) {
        const FormPart found = find_image_part(c.body, b);
        EXPECT_EQ(found.error, c.error) << c.name;
        if (c.error != FormError::none) continue;
        EXPECT_EQ(found.image, c.image) << c.name;
        // In place: a view into the body, not a copy.
        EXPECT_TRUE(found.image.data() >= c.body.data() && found.image.data() <= c.body.data() + c.body.size()) << c.name;
    }
}

TEST(UploadBody, KeepsWhatArrivesUpToTheStatedLengthInMemoryOrAnUnnamedFile) {
    for (const bool spool : {false, true}) {
        UploadBody body;
        ASSERT_TRUE(body.open(10, spool));
        EXPECT_EQ(body.spooled(), spool);
        EXPECT_TRUE(body.append("hello", 5));
        EXPECT_TRUE(body.append("", 0));
        EXPECT_TRUE(body.append("world", 5));
        // The first ten bytes fill the stated length, so an eleventh is refused, and the checks
        // below show that the refusal leaves the contents as they were.
        EXPECT_FALSE(body.append("!", 1)) << "past the stated length";
        EXPECT_EQ(body.contents(), "helloworld");
        EXPECT_EQ(body.size(), 10u);
    }
    UploadBody empty;
    ASSERT_TRUE(empty.open(0, true));
    EXPECT_EQ(empty.contents(), "");
}

TEST(UploadBody, ASpoolFileHasNoNameLeftBehind) {
    UploadBody body;
    ASSERT_TRUE(body.open(4, true));
    ASSERT_TRUE(body.append("data", 4));
    bool found = false;
    // Descriptors 0 to 2 are the standard streams, so the search starts after them. The body must
    // still be open here, or its file would not be listed.
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[PATH_MAX] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator, so the length it returns marks the end of the name.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string name(target, static_cast<std::size_t>(n));
        if (name.find("(deleted)") == std::string::npos) continue;
        found = true;
        // Linux adds " (deleted)", ten characters, to the link of a file without a name. With that
        // cut off, "/tmp/x (deleted)" becomes "/tmp/x", which must not exist.
        EXPECT_EQ(access(name.substr(0, name.size() - 10).c_str(), F_OK), -1) << name;
    }
    // Without this the test would pass when no unnamed file had been found at all.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quellix::server
