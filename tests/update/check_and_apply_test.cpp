#include "updater/update/check_and_apply.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ed25519_key.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tls_test_server.h"
#include "tests/update/apply_support.h"
#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/fetch/fetch.h"
#include "updater/floor/floor.h"
#include "updater/manifest/manifest.h"
#include "updater/update/markers.h"

namespace updater::update {
namespace {

using errors::UpdateCancelled;
using errors::UpdateError;
using test_support::Release;
using test_support::ScopedEnv;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::staging_dirs;
using test_support::TempDir;
using test_support::TestKey;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr const char* kBadSignature =
    "this update failed its signature check — refusing to apply it";
constexpr const char* kNoKey =
    "this build has no update-signing key configured — refusing to update";
constexpr const char* kCancelled = "update cancelled — nothing was changed";

// The signed document for a release.
std::string signed_document(const Release& r, const TestKey& key) {
    std::string files;
    const manifest::Manifest m = r.manifest();
    for (const manifest::FileEntry& e : m.files()) {
        if (!files.empty()) files += ",";
        files += R"({"path":")" + e.path() + R"(","sha256":")" + e.sha256() + R"(","size":)" +
                 std::to_string(e.size()) + R"(,"url":")" + e.url() + "\"}";
    }
    const std::string body = R"({"version":")" + r.version + R"(","runtime_version":")" +
                             r.runtime + R"(","files":[)" + files + "]}";
    return manifest::sign(json::parse(text::decode_utf8(body)), key.pair.get());
}

// A loopback HTTPS server with a throwaway CA serving the releases' files, and the production
// download function trusting that CA alone.
class CheckAndApplyTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv state{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    ScopedEnv workers{"OSTREL_UPDATE_WORKERS", "4"};
    fs::path parent = tmp / "parent";
    fs::path app = parent / "hub";
    TestKey key;
    ostrel_test::TestCa ca;
    std::mutex mutex;
    std::map<std::string, std::string> bodies;  // target -> body, guarded by mutex
    ostrel_test::TlsTestServer server{ca.issue({"localhost"}, {"127.0.0.1"}),
                                      [this](const ostrel_test::Request& request) {
                                          const std::lock_guard lock(mutex);
                                          const auto found = bodies.find(request.target);
                                          if (found == bodies.end()) return ostrel_test::Reply{404};
                                          return ostrel_test::Reply{.body = found->second};
                                      }};
    common::Fetcher fetch = fetch::make_fetcher({}, {.context = ca.client_context()});

    void SetUp() override { fs::create_directories(parent); }

    Release release(std::string version, std::string binary) {
        Release r{std::move(version),
                  {{"Contents/Info.plist", "plist"},
                   {"Contents/MacOS/Hub", std::move(binary)},
                   {"Contents/Resources/big.bin", std::string(300000, 'z')}}};
        r.base_url = server.url("/", "127.0.0.1");
        const std::lock_guard lock(mutex);
        for (const auto& [path, content] : r.files) bodies["/" + r.version + "/" + path] = content;
        return r;
    }

    fs::path floor_file() const { return tmp / "state/version-floor.json"; }
    std::string path_key() const { return detail::product_key(app, std::nullopt); }
};

TEST_F(CheckAndApplyTest, ADocumentThatFailsItsSignatureTouchesNothing) {
    const Release r = release("2.0", "binary");
    const std::string document = signed_document(r, key);
    release("1.0", "old").install(app);
    floor::set_floor(path_key(), "1.0");
    const TestKey other;
    struct Case {
        const char* name;
        CheckOptions options;
        const char* message;
    };
    const Case cases[] = {
        {"another key", {.public_key_hex = other.public_hex}, kBadSignature},
        {"the pinned key by default",
         {},
         manifest::PINNED_PUBLIC_KEY_HEX.empty() ? kNoKey : kBadSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot(tmp.path());
        try {
            check_and_apply(document, app, fetch, c.options);
            ADD_FAILURE() << "applied";
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(snapshot(tmp.path()), before);
        EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_EQ(CheckOptions{}.public_key_hex, manifest::PINNED_PUBLIC_KEY_HEX);
}

// Installs over HTTPS with the production download function; the document becomes the manifest
// copy, and the floor is kept under the location's key only: a floor under the product name
// "hub", far above, neither blocks the update nor changes. A second call finds nothing to do.
TEST_F(CheckAndApplyTest, InstallsKeepingTheDocumentAndTheLocationsFloor) {
    floor::set_floor("hub", "9.0");
    const Release r = release("2.0", "binary");
    const std::string document = signed_document(r, key);
    std::size_t progress = 0;
    std::mutex progress_mutex;

    const UpdateReport report =
        check_and_apply(document, app, fetch,
                        {.public_key_hex = key.public_hex,
                         .on_progress = [&](std::size_t, std::size_t, std::string_view) {
                             const std::lock_guard lock(progress_mutex);
                             ++progress;
                         }});

    EXPECT_EQ(
        report,
        UpdateReport({{"Contents/Info.plist", "Contents/MacOS/Hub", "Contents/Resources/big.bin"},
                      "2.0",
                      true}));
    Snapshot expected = r.tree();
    expected[std::string(MANIFEST_COPY)] = {'f', document};
    EXPECT_EQ(snapshot(app), expected);
    EXPECT_EQ(progress, r.files.size());
    EXPECT_EQ(server.requests().size(), r.files.size());
    EXPECT_EQ(floor::read_floor(path_key()), "2.0");
    EXPECT_EQ(path_key().size(), 21u);
    EXPECT_EQ(floor::read_floor("hub"), "9.0");

    fs::remove(app / MANIFEST_COPY);
    EXPECT_EQ(check_and_apply(document, app, fetch, {.public_key_hex = key.public_hex}),
              UpdateReport({{}, "2.0", false}));
    EXPECT_EQ(snapshot(app), expected) << "the copy is written again";
    EXPECT_EQ(server.requests().size(), r.files.size()) << "nothing downloaded";
}

TEST_F(CheckAndApplyTest, AnOlderDocumentIsRefusedUnlessADowngradeIsAllowed) {
    const Release newer = release("2.0", "binary 2");
    const Release older = release("1.0", "binary 1");
    check_and_apply(signed_document(newer, key), app, fetch, {.public_key_hex = key.public_hex});
    const std::string document = signed_document(older, key);
    const Snapshot before = snapshot(tmp.path());
    try {
        check_and_apply(document, app, fetch, {.public_key_hex = key.public_hex});
        FAIL() << "applied";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(),
                     "this update (1.0) is older than what's installed (2.0) and was not applied");
    }
    EXPECT_EQ(snapshot(tmp.path()), before);

    check_and_apply(document, app, fetch,
                    {.public_key_hex = key.public_hex, .allow_downgrade = true});
    Snapshot expected = older.tree();
    expected[std::string(MANIFEST_COPY)] = {'f', document};
    EXPECT_EQ(snapshot(app), expected);
    EXPECT_EQ(floor::read_floor(path_key()), "1.0") << "the floor follows the downgrade";
}

TEST_F(CheckAndApplyTest, ACancelLeavesTheInstallAsItWas) {
    check_and_apply(signed_document(release("1.0", "binary 1"), key), app, fetch,
                    {.public_key_hex = key.public_hex});
    const std::string document = signed_document(release("2.0", "binary 2"), key);
    const Snapshot before = snapshot(tmp.path());
    EXPECT_THROW(
        {
            try {
                check_and_apply(
                    document, app, fetch,
                    {.public_key_hex = key.public_hex, .should_cancel = [] { return true; }});
            } catch (const UpdateCancelled& e) {
                EXPECT_STREQ(e.what(), kCancelled);
                throw;
            }
        },
        UpdateCancelled);
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_TRUE(staging_dirs(parent).empty());
}

}  // namespace
}  // namespace updater::update
