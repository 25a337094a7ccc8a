// A client of the library's top-level names: every name of the surface below is reached
// through updater/updater.h alone. The key pair, the digests and the scratch directories are
// the tests' own helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "tests/support/ed25519_key.h"
#include "tests/support/temp_tree.h"
#include "updater/common/digest.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using updater::test_support::read_text;
using updater::test_support::ScopedEnv;
using updater::test_support::snapshot;
using updater::test_support::TempDir;
using updater::test_support::TestKey;

// Each top-level name is its module's own entity: the same type, the same function. A wrapper
// or a copy would be a different type or live at a different address.
static_assert(std::is_same_v<updater::UpdateError, updater::errors::UpdateError>);
static_assert(std::is_same_v<updater::FileEntry, updater::manifest::FileEntry>);
static_assert(std::is_same_v<updater::Manifest, updater::manifest::Manifest>);
static_assert(std::is_same_v<updater::UpdatePlan, updater::update::UpdatePlan>);
static_assert(std::is_same_v<updater::UpdateReport, updater::update::UpdateReport>);
template <class F>
constexpr bool same_function(F* top_level, F* in_module) {
    return top_level == in_module;
}
static_assert(same_function(&updater::canonical_body, &updater::manifest::canonical_body));
static_assert(same_function(&updater::sign, &updater::manifest::sign));
static_assert(same_function(&updater::plan, &updater::update::plan));
static_assert(same_function(&updater::apply, &updater::update::apply));
static_assert(same_function(&updater::check_and_apply, &updater::update::check_and_apply));
using updater::manifest::LoadOptions;
static_assert(same_function<updater::Manifest(std::string_view, const LoadOptions&)>(
    &updater::load, &updater::manifest::load));
static_assert(same_function<updater::Manifest(std::u32string_view, const LoadOptions&)>(
    &updater::load, &updater::manifest::load));

TEST(SurfaceErrorTest, EveryRefusalOfAModuleIsCaughtAsTheTopLevelUpdateError) {
    struct Case {
        const char* name;
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"the errors module's UpdateError", [] { throw updater::errors::UpdateError("refused"); }},
        {"UpdateCancelled, which the top level does not offer",
         [] { throw updater::errors::UpdateCancelled("refused"); }},
        {"UpdateCancelled as the update module offers it",
         [] { throw updater::update::UpdateCancelled("refused"); }},
        {"a refusal of the top-level load",
         [] { updater::load(std::string_view("{}"), {.public_key_hex = std::string(64, '0')}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool caught = false;
        try {
            c.raise();
        } catch (const updater::UpdateError&) {
            caught = true;
        }
        EXPECT_TRUE(caught);
    }
}

// Two releases of a small bundle, signed with a key of this run and served by a fake download
// function that counts its calls.
class SurfaceTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv state{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    fs::path app = tmp / "apps/hub";
    TestKey key;
    void SetUp() override { fs::create_directories(app.parent_path()); }
    std::map<std::string, std::string, std::less<>> served;
    std::atomic<int> fetches{0};
    updater::update::Fetcher fetch{[this](std::string_view url) {
        ++fetches;
        const auto found = served.find(url);
        if (found == served.end()) throw std::runtime_error("not served");
        return found->second;
    }};

    // The body of a release whose files hold `contents`, keyed by path.
    updater::json::Value body(const std::string& version,
                              const std::map<std::string, std::string>& contents) {
        std::string files;
        for (const auto& [path, content] : contents) {
            const std::string url = "https://127.0.0.1/" + version + "/" + path;
            served[url] = content;
            if (!files.empty()) files += ",";
            files += R"({"path":")" + path + R"(","sha256":")" +
                     updater::common::sha256_bytes(content) + R"(","size":)" +
                     std::to_string(content.size()) + R"(,"url":")" + url + R"("})";
        }
        const std::string text =
            R"({"version":")" + version + R"(","runtime_version":"3.11","files":[)" + files + "]}";
        return updater::json::parse(updater::text::decode_utf8(text));
    }
};

TEST_F(SurfaceTest, AClientSignsLoadsPlansAndAppliesThroughTheTopLevelNames) {
    const updater::json::Value release =
        body("1.0", {{"Contents/MacOS/Hub", "binary 1.0"}, {"Contents/Info.plist", "plist"}});
    const std::string signed_text = updater::sign(release, key.pair.get());
    // The signature covers the canonical body: the signed document's body is the one given.
    EXPECT_EQ(
        updater::canonical_body(updater::json::parse(updater::text::decode_utf8(signed_text))),
        updater::canonical_body(release));

    const updater::Manifest m = updater::load(signed_text, key.options());
    EXPECT_EQ(m.version(), "1.0");
    const std::vector<updater::FileEntry>& files = m.files();
    ASSERT_EQ(files.size(), 2u);

    const updater::UpdatePlan first = updater::plan(m, app);
    EXPECT_EQ(first.current_version(), std::nullopt);
    EXPECT_EQ(first.changed(), files);
    EXPECT_EQ(fetches.load(), 0) << "planning downloads nothing";

    const updater::UpdateReport report = updater::apply(m, app, fetch);
    EXPECT_EQ(report.version(), "1.0");
    EXPECT_EQ(report.applied(),
              (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/Hub"}));
    EXPECT_EQ(read_text(app / "Contents/MacOS/Hub"), "binary 1.0");
    EXPECT_TRUE(updater::plan(m, app).up_to_date());
}

TEST_F(SurfaceTest, CheckAndApplyVerifiesBeforeItFetchesAnything) {
    const std::string signed_text =
        updater::sign(body("1.0", {{"Contents/MacOS/Hub", "binary 1.0"}}), key.pair.get());
    const auto before = snapshot(tmp.path());
    // Without a key of its own the call verifies against the build's pinned key, which did not
    // sign this text: refused, before any download and without touching the disk.
    EXPECT_THROW(updater::check_and_apply(signed_text, app, fetch), updater::UpdateError);
    EXPECT_EQ(fetches.load(), 0);
    EXPECT_EQ(snapshot(tmp.path()), before);

    const updater::UpdateReport report =
        updater::check_and_apply(signed_text, app, fetch, {.public_key_hex = key.public_hex});
    EXPECT_EQ(report.version(), "1.0");
    EXPECT_EQ(report.applied(), std::vector<std::string>{"Contents/MacOS/Hub"});
    EXPECT_EQ(read_text(app / "Contents/MacOS/Hub"), "binary 1.0");
    EXPECT_EQ(read_text(app / updater::update::MANIFEST_COPY), signed_text);
}

TEST_F(SurfaceTest, ACancelledApplyIsCaughtAsTheTopLevelUpdateError) {
    const updater::Manifest m = updater::load(
        updater::sign(body("1.0", {{"Contents/MacOS/Hub", "binary 1.0"}}), key.pair.get()),
        key.options());
    const auto before = snapshot(tmp.path());
    bool caught = false;
    try {
        updater::apply(m, app, fetch, {.should_cancel = [] { return true; }});
    } catch (const updater::UpdateError& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "update cancelled — nothing was changed");
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

}  // namespace
