// Runs the built ostrel-manifest binary end to end with keys generated for this run.
#include <openssl/pem.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "test_support.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace updater::manifest {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override { key_pem = write_key(key.pair.get(), "key.pem", nullptr); }

    fs::path write(const std::string& name, std::string_view content) const {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    }

    fs::path write_key(EVP_PKEY* k, const std::string& name, const char* passphrase) const {
        BIO* bio = BIO_new(BIO_s_mem());
        const int ok =
            passphrase ? PEM_write_bio_PKCS8PrivateKey(bio, k, EVP_aes_256_cbc(), passphrase,
                                                       static_cast<int>(std::strlen(passphrase)),
                                                       nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(ok, 1);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        const fs::path p = write(name, std::string_view(data, static_cast<std::size_t>(len)));
        BIO_free(bio);
        return p;
    }

    ProgramRun run(const std::vector<std::string>& args) const {
        return run_program(OSTREL_MANIFEST_TOOL, args);
    }

    // A failure is reported as exactly one line on standard error and nothing on standard output.
    static void expect_one_line_error(const ProgramRun& r, int status) {
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }

    TestKey key;
    TempDir tmp;
    fs::path dir = tmp.path();
    fs::path key_pem;
};

const std::string kBody =
    R"({"version":" 2.0 ","runtime_version":"3.11","files":[)"
    R"({"path":"Hub.zip","sha256":")" +
    kDigest +
    R"(","size":123456789012345678901234567890,"url":"https://dl.example/Hub.zip"}],)"
    R"("notes":["caf\u00e9","  two\nlines "],"bundle":"Hub.app","extra":[1.50]})";

TEST_F(ToolTest, PubkeyPrintsTheRawPublicKeyInHex) {
    const ProgramRun r = run({"pubkey", key_pem.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, key.public_hex + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, SignPrintsExactlyWhatTheLibrarySigns) {
    const fs::path body = write("body.json", kBody);
    const ProgramRun r = run({"sign", key_pem.string(), body.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sign(doc(kBody), key.pair.get()));
    EXPECT_FALSE(r.out.ends_with("\n"));
    EXPECT_NO_THROW(load(r.out, key.options()));
}

TEST_F(ToolTest, VerifyPrintsTheLoadedRecordCanonically) {
    const fs::path manifest = write("manifest.json", sign(doc(kBody), key.pair.get()));
    const ProgramRun r = run({"verify", key.public_hex, manifest.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        R"({"bundle":"Hub.app","files":[{"path":"Hub.zip","sha256":")" + kDigest +
            R"(","size":18446744073709551615,"url":"https://dl.example/Hub.zip"}],"min_safe":"",)"
            R"("notes":["caf\u00e9","two lines"],"released":"","runtime_version":"3.11","version":"2.0"})"
            "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, SignedByTheToolVerifiedByTheTool) {
    const fs::path body = write("body.json", kBody);
    const ProgramRun signed_run = run({"sign", key_pem.string(), body.string()});
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    const fs::path manifest = write("manifest.json", signed_run.out);
    const ProgramRun pub = run({"pubkey", key_pem.string()});
    ASSERT_EQ(pub.status, 0);
    EXPECT_EQ(run({"verify", pub.out.substr(0, 64), manifest.string()}).status, 0);
}

TEST_F(ToolTest, RefusedManifestIsExitOneWithTheMessage) {
    std::string tampered = sign(doc(kBody), key.pair.get());
    tampered.replace(tampered.find("2.0"), 3, "2.1");
    const struct {
        const char* fault;
        std::string manifest;
        std::string public_hex;
        const char* message;
    } rows[] = {
        {"tampered after signing", tampered, key.public_hex, kBadSignature},
        {"not signed", kBody, key.public_hex, kNotSigned},
        {"not JSON", "{", key.public_hex, kMalformed},
        {"misconfigured key", sign(doc(kBody), key.pair.get()), "zz", kBadKey},
        {"no key", sign(doc(kBody), key.pair.get()), "", kNoKey},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const ProgramRun r =
            run({"verify", row.public_hex, write("m.json", row.manifest).string()});
        expect_one_line_error(r, 1);
        EXPECT_EQ(r.err, std::string(row.message) + "\n");
    }
}

TEST_F(ToolTest, ToolErrorsAreExitTwoOnOneLine) {
    EVP_PKEY* ec_raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &ec_raw) == 1);
    EVP_PKEY_CTX_free(ctx);
    const common::EvpPkeyPtr x25519(ec_raw);
    const std::string x25519_pem = write_key(x25519.get(), "x25519.pem", nullptr).string();
    const std::string encrypted_pem = write_key(key.pair.get(), "encrypted.pem", "secret").string();
    const std::string garbage =
        write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nnope\n").string();
    const std::string body = write("body.json", kBody).string();
    const std::string array_body = write("array.json", "[1]").string();
    const std::string bad_body = write("bad.json", "{\"a\":").string();
    const std::string huge =
        write("huge.json", R"({"sig":"x","n":)" + std::string(4301, '9') + "}").string();
    const std::string too_deep =
        write("deep.json", R"({"sig":"x","n":)" + std::string(100000, '[') + "}").string();
    const std::string missing = (dir / "missing.json").string();
    const std::string a_directory = dir.string();

    const struct {
        const char* fault;
        std::vector<std::string> args;
    } rows[] = {
        {"no arguments", {}},
        {"unknown command", {"frobnicate", key_pem.string()}},
        {"sign without body", {"sign", key_pem.string()}},
        {"verify with an extra argument", {"verify", key.public_hex, body, body}},
        {"sign with a missing key", {"sign", missing, body}},
        {"sign with a directory as key", {"sign", a_directory, body}},
        {"sign with an X25519 key", {"sign", x25519_pem, body}},
        {"sign with an encrypted key", {"sign", encrypted_pem, body}},
        {"pubkey of garbage", {"pubkey", garbage}},
        {"pubkey of a JSON file", {"pubkey", body}},
        {"sign a missing body", {"sign", key_pem.string(), missing}},
        {"sign a body that is not JSON", {"sign", key_pem.string(), bad_body}},
        {"sign a body that is not an object", {"sign", key_pem.string(), array_body}},
        {"verify a missing manifest", {"verify", key.public_hex, missing}},
        {"verify beyond the reader's integer limit", {"verify", key.public_hex, huge}},
        {"verify beyond the reader's nesting bound", {"verify", key.public_hex, too_deep}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        expect_one_line_error(run(row.args), 2);
    }
}

}  // namespace
}  // namespace updater::manifest
