// The window's libcrypto on first use, linked as the window is (--as-needed, the on-demand
// definitions in the program): nothing of libcrypto is loaded until the first digest,
// which then comes out right, over one read and over many.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/file_digest.h"
#include "support/loaded_library.h"

namespace {

using quellix::testing::library_loaded;

TEST(CryptoOnDemandTest, LoadedByTheFirstDigestWhichIsRight) {
    ASSERT_FALSE(library_loaded("libcrypto"));

    struct Case {
        const char* name;
        std::string bytes;
        const char* sha256;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Past the digest's read buffer: several reads make the one digest.
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "crypto_on_demand_test.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        const quellix::FileDigest d = quellix::digest_file(file.string());
        ASSERT_TRUE(d.ok()) << d.error;
        EXPECT_EQ(d.size, c.bytes.size());
        EXPECT_EQ(d.sha256, c.sha256);
    }
    std::filesystem::remove(file);
    EXPECT_TRUE(library_loaded("libcrypto"));
}

}  // namespace
