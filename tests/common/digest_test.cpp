/*
 * Checks the SHA-256 helpers in three steps that lean on one another. Fixed digests first pin the
 * in-memory function, which then serves as the reference for hashing files of chosen sizes. The
 * last test requires a failed read to surface as a filesystem_error carrying the errno and the
 * path given.
 */
#include "updater/common/digest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_tree.h"

namespace updater::common {
namespace {

using common::sha256_bytes;
using common::sha256_file;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256Test, KnownVectorsInLowercaseHex) {
    EXPECT_EQ(sha256_bytes(""), kEmpty);
    EXPECT_EQ(sha256_bytes("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the leading NUL; without it the string would end there and hash as
    // empty.
    EXPECT_EQ(sha256_bytes(std::string("\0\xff", 2)),
              "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

// The file digest is fed in 1 MiB reads; sizes around a read boundary show a lost or
// repeated chunk.
TEST(Sha256Test, FileDigestMatchesTheBytesAcrossReadBoundaries) {
    TempDir tmp;
    const std::size_t sizes[] = {
        0, 1, HASH_READ_BYTES - 1, HASH_READ_BYTES, HASH_READ_BYTES + 1, 3 * HASH_READ_BYTES + 7};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The pattern repeats every 251 bytes, which does not divide 1 MiB, so neighbouring chunks
        // differ: byte 0 is 7, byte 1048576 is 199.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
        write_text(tmp / "f", content);
        EXPECT_EQ(sha256_file(tmp / "f"), sha256_bytes(content));
    }
    write_text(tmp / "empty", "");
    EXPECT_EQ(sha256_file(tmp / "empty"), kEmpty);
}

TEST(Sha256Test, FileErrorsPassUnchanged) {
    TempDir tmp;
    fs::create_directory(tmp / "dir");
    const std::pair<fs::path, int> cases[] = {{tmp / "missing", ENOENT}, {tmp / "dir", EISDIR}};
    for (const auto& [path, err] : cases) {
        SCOPED_TRACE(path.string());
        try {
            sha256_file(path);
            // FAIL returns from the test rather than throwing a filesystem_error, so the handler
            // below cannot swallow it.
            FAIL() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), err);
            EXPECT_EQ(e.path1(), path);
        }
    }
}

}  // namespace
}  // namespace updater::common
