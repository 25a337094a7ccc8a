/*
 * Runs ensure_hub against a loopback TLS server, once for each row of a table. A row sets up an
 * installed hub, an earlier failure note and perhaps a lock, then changes what the server offers
 * and makes the call under test. Afterwards the returned entry or the error, the note, the hub's
 * files, the lock, the recorded floor and the requested files are compared with the row. The order
 * matters: release rows are installed by ensure_hub itself, so the note, the lock and the
 * baselines come after that first call.
 */
#include "bootstrap/ensure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/bootstrap/release.h"
#include "tests/support/ed25519_key.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tls_test_server.h"
#include "updater/errors/errors.h"
#include "updater/fetch/fetch.h"
#include "updater/floor/floor.h"
#include "updater/update/markers.h"

namespace ostrel::bootstrap {
namespace {

namespace fs = std::filesystem;
using ostrel_test::TestCa;
using ostrel_test::TlsTestServer;
using test::ca;
using test::kBadSignature;
using test::kUnreachable;
using test::kV1;
using test::Release;
using test::release_key;
using test::Routes;
using updater::errors::UpdateError;
using updater::test_support::read_text;
using updater::test_support::ScopedEnv;
using updater::test_support::snapshot;
using updater::test_support::Snapshot;
using updater::test_support::TempDir;
using updater::test_support::TestKey;
using updater::test_support::write_text;

// Begins like a real note on purpose, so a prefix check alone cannot tell it from a newly written
// one.
constexpr char kEarlierNote[] = "UpdateError: an earlier failure";

// lib/data.txt has to keep the content it has in kV1: the update rows expect run.py to be the only
// file fetched.
const Release kV2{"2.0.0", {{"run.py", "print('hub 2')"}, {"lib/data.txt", "data 1"}}};
const Release kNoEntry{"1.0.0", {{"lib/data.txt", "data 1"}}};

// dev_hub and bundle are single files written by hand and leave no floor; the two releases go
// through ensure_hub and do.
enum class Installed { nothing, dev_hub, bundle, release_v1, release_v2 };
enum class Serve { offline, forged, v1, v2, v2_corrupt, v1_corrupt, no_entry };
enum class Lock { free, busy, stale };
// In the rows, a failure is written when an installed hub can still start, and leaves the old note
// alone when it reaches the caller. Where no update step failed the note is deleted, even if there
// is no entry to start.
enum class Note { deleted, written, unchanged };
enum class Hub { unchanged, v1, v2, no_entry };

struct Row {
    const char* name;
    Installed installed;
    Serve serve;
    Lock lock;
    // The entry returned, relative to the hub directory, or the message raised.
    std::optional<std::string> entry;
    // Compared in full. When both this and entry are empty, any UpdateError passes, as in the row
    // for a corrupt first install.
    std::string error;
    Note note;
    // Only the beginning of the note, so a row can leave out wording that it does not fix.
    std::string note_text;  // for Note::written
    Hub hub;
    // Listed in sorted order, because the test sorts the recorded requests before comparing.
    std::vector<std::string> fetched;  // file requests after the manifest's
    // The one version the floor file records afterwards, under the product "hub".
    std::optional<std::string> floor;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in a failure instead
// of the struct's raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// These two strings must stay above kRows, which copies them while it is initialized; globals of
// one source file are initialized in the order of their definitions.
const std::string kRun = "run.py";
const std::string kBundleEntry(HUB_ENTRY);

const Row kRows[] = {
    {"an update replaces a working hub, fetching only what changed",
     Installed::release_v1,
     Serve::v2,
     Lock::free,
     kRun,
     "",
     Note::deleted,
     "",
     Hub::v2,
     {"/files/2.0.0/run.py"},
     "2.0.0"},
    {"a file failing its digest leaves the working hub and is noted",
     Installed::release_v1,
     Serve::v2_corrupt,
     Lock::free,
     kRun,
     "",
     Note::written,
     "UpdateError: ",
     Hub::unchanged,
     {"/files/2.0.0/run.py"},
     "1.0.0"},
    {"a busy lock skips the update and still starts the hub",
     Installed::release_v1,
     Serve::v2,
     Lock::busy,
     kRun,
     "",
     Note::deleted,
     "",
     Hub::unchanged,
     {},
     "1.0.0"},
    {"a stale lock of a killed start is taken over",
     Installed::release_v1,
     Serve::v2,
     Lock::stale,
     kRun,
     "",
     Note::deleted,
     "",
     Hub::v2,
     {"/files/2.0.0/run.py"},
     "2.0.0"},
    {"offline, the development hub still starts",
     Installed::dev_hub,
     Serve::offline,
     Lock::free,
     kRun,
     "",
     Note::written,
     std::string("UpdateError: ") + kUnreachable,
     Hub::unchanged,
     {},
     std::nullopt},
    {"a forged manifest installs nothing over the bundle",
     Installed::bundle,
     Serve::forged,
     Lock::free,
     kBundleEntry,
     "",
     Note::written,
     std::string("UpdateError: ") + kBadSignature,
     Hub::unchanged,
     {},
     std::nullopt},
    {"an up-to-date manifest downloads nothing else",
     Installed::release_v1,
     Serve::v1,
     Lock::free,
     kRun,
     "",
     Note::deleted,
     "",
     Hub::unchanged,
     {},
     "1.0.0"},
    {"a first start installs",
     Installed::nothing,
     Serve::v1,
     Lock::free,
     kRun,
     "",
     Note::deleted,
     "",
     Hub::v1,
     {"/files/1.0.0/lib/data.txt", "/files/1.0.0/run.py"},
     "1.0.0"},
    {"a bundle with neither entry cannot start although nothing failed",
     Installed::nothing,
     Serve::no_entry,
     Lock::free,
     std::nullopt,
     std::string(COULD_NOT_DOWNLOAD),
     Note::deleted,
     "",
     Hub::no_entry,
     {"/files/1.0.0/lib/data.txt"},
     "1.0.0"},
    {"an apply that raises on a first start reaches the caller",
     Installed::nothing,
     Serve::v1_corrupt,
     Lock::free,
     std::nullopt,
     "",
     Note::unchanged,
     "",
     Hub::unchanged,
     {"/files/1.0.0/lib/data.txt", "/files/1.0.0/run.py"},
     std::nullopt},
    {"a busy lock on a first start cannot start",
     Installed::nothing,
     Serve::v1,
     Lock::busy,
     std::nullopt,
     std::string(COULD_NOT_DOWNLOAD),
     Note::deleted,
     "",
     Hub::unchanged,
     {},
     std::nullopt},
    {"offline on a first start reaches the caller",
     Installed::nothing,
     Serve::offline,
     Lock::free,
     std::nullopt,
     kUnreachable,
     Note::unchanged,
     "",
     Hub::unchanged,
     {},
     std::nullopt},
    {"a forged manifest on a first start reaches the caller",
     Installed::nothing,
     Serve::forged,
     Lock::free,
     std::nullopt,
     kBadSignature,
     Note::unchanged,
     "",
     Hub::unchanged,
     {},
     std::nullopt},

    {"a validly signed older release is refused and the newer hub and floor stay",
     Installed::release_v2,
     Serve::v1,
     Lock::free,
     kRun,
     "",
     Note::written,
     "UpdateError: this update (1.0.0) is older than what's installed (2.0.0) and was not applied",
     Hub::unchanged,
     {},
     "2.0.0"},
};

// Sets both the access and the modification time. ASSERT_EQ needs a function returning void, and a
// failure leaves only this helper: the calling test goes on.
void set_age(const fs::path& path, double seconds_ago) {
    const auto then = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(seconds_ago));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch());
    struct timespec times[2];
    // Whole seconds and the remainder are split: 5 s before 1000.25 s is 995'250'000'000 ns, which
    // gives tv_sec 995 and tv_nsec 250'000'000.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Builds the tree that snapshot should report for an installed release, folders included:
// "lib/data.txt" adds a 'd' entry for "lib" and an 'f' entry for the file, while "run.py" adds
// just its file.
Snapshot files_of(const Release& release) {
    Snapshot out;
    for (const auto& [path, content] : release.files) {
        // Ends because the paths are relative: the parent of "lib" is empty. An absolute path
        // would never end it, as the parent of "/" is "/" again.
        for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
            out[dir.string()] = {'d', ""};
        }
        out[path] = {'f', content};
    }
    return out;
}

// The hub's files without its version markers; anything else the install writes (a copy of
// the manifest, which the program never asks for) shows.
Snapshot bundle_files(const fs::path& hub) {
    Snapshot all = snapshot(hub);
    all.erase(std::string(updater::update::BUNDLE_MARKER));
    all.erase(std::string(updater::update::RUNTIME_MARKER));
    return all;
}

class EnsureHubTest : public ::testing::TestWithParam<Row> {
protected:
    // Members are built in this order and destroyed in reverse. The server holds a reference to
    // routes, so routes must come first, and base needs a server that already has its address.
    Routes routes;
    TlsTestServer server{ca().issue({"localhost"}, {"127.0.0.1"}), std::ref(routes)};
    TempDir scratch;
    fs::path root = scratch / "state";
    fs::path hub = root / "hub";
    // The floor folder lies beside root, not in it, so the checks on root's contents do not meet
    // it.
    ScopedEnv floor_dir{"OSTREL_UPDATER_STATE_DIR", (scratch / "floor").string()};
    std::string base = server.url("");

    EnsureOptions options(const std::string& url) const {
        // The client context comes from the same test authority that issues the server's
        // certificate, and the key is release_key's, so a manifest signed by any other key is
        // refused.
        return {.root = root,
                .fetch = updater::fetch::make_fetcher({}, {.context = ca().client_context()}),
                .manifest_url = url,
                .public_key_hex = release_key().public_hex};
    }
    EnsureOptions options() const { return options(server.url(test::kManifestPath)); }

    void serve(const Release& release, bool corrupt = false) {
        routes.serve(release, test::signed_manifest(release, base, release_key()));
        // Replaced only after the manifest was signed for the real content, so the signature still
        // holds and the mismatch appears when run.py is downloaded.
        if (corrupt) routes.set("/files/" + release.version + "/run.py", {.body = "tampered"});
    }
};

TEST_P(EnsureHubTest, FallsBackToAnInstalledHubAndOnlyThen) {
    const Row& row = GetParam();
    switch (row.installed) {
        case Installed::nothing:
            break;
        case Installed::dev_hub:
            write_text(hub / kRun, "print('dev')");
            break;
        case Installed::bundle:
            write_text(hub / kBundleEntry, "exe");
            break;
        case Installed::release_v1:
            serve(kV1);
            ASSERT_EQ(ensure_hub(options()), hub / kRun);
            break;
        case Installed::release_v2:
            serve(kV2);
            ASSERT_EQ(ensure_hub(options()), hub / kRun);
            break;
    }
    // With nothing installed, no earlier step has made this folder. The note must come after the
    // installs above, since a successful ensure_hub deletes it.
    fs::create_directories(root);
    write_text(root / ".hub-update-failed", kEarlierNote);
    // Placed after the installs too, because a busy lock would make them skip their own update.
    // Both kinds have the same content; the age alone decides, 5 s counting as held and an hour as
    // abandoned.
    if (row.lock != Lock::free) {
        write_text(root / ".hub-install.lock", "999999");
        set_age(root / ".hub-install.lock", row.lock == Lock::busy ? 5 : 3600);
    }

    std::string url = server.url(test::kManifestPath);
    switch (row.serve) {
        case Serve::offline: {
            // A second server is started just to obtain an address at which nothing answers once
            // it is stopped. The main server keeps running, so its request list can show that
            // nothing was asked of it.
            TlsTestServer gone(ca().issue({"localhost"}, {"127.0.0.1"}), std::ref(routes));
            url = gone.url(test::kManifestPath);
            gone.stop();
            break;
        }
        case Serve::forged: {
            // A new key that the options do not name: the manifest is well formed and offers kV2,
            // and only its signature is wrong.
            const TestKey forger;
            routes.serve(kV2, test::signed_manifest(kV2, base, forger));
            break;
        }
        case Serve::v1:
            serve(kV1);
            break;
        case Serve::v2:
            serve(kV2);
            break;
        case Serve::v2_corrupt:
            serve(kV2, true);
            break;
        case Serve::v1_corrupt:
            serve(kV1, true);
            break;
        case Serve::no_entry:
            serve(kNoEntry);
            break;
    }
    const Snapshot hub_before = snapshot(hub);
    // The installs above went through this same server; without this mark their downloads would
    // count as the tested call's.
    const std::size_t requests_before = server.requests().size();

    try {
        const fs::path entry = ensure_hub(options(url));
        ASSERT_TRUE(row.entry) << "returned " << entry;
        EXPECT_EQ(entry, hub / *row.entry);
    } catch (const std::exception& error) {
        // An exception where the row expects an entry ends the test here, before the state checks,
        // with the message shown.
        ASSERT_FALSE(row.entry) << "raised " << error.what();
        if (row.error.empty()) {
            EXPECT_NE(dynamic_cast<const UpdateError*>(&error), nullptr) << error.what();
        } else {
            EXPECT_EQ(error.what(), row.error);
        }
    }

    const fs::path note = root / ".hub-update-failed";
    switch (row.note) {
        case Note::deleted:
            EXPECT_FALSE(fs::exists(note));
            break;
        case Note::unchanged:
            EXPECT_EQ(read_text(note), kEarlierNote);
            break;
        case Note::written:
            ASSERT_TRUE(fs::exists(note));
            EXPECT_TRUE(read_text(note).starts_with(row.note_text)) << read_text(note);
            // Needed for the row whose note_text is just "UpdateError: ", which the planted note
            // would satisfy as well.
            EXPECT_NE(read_text(note), kEarlierNote);
            break;
    }
    switch (row.hub) {
        case Hub::unchanged:
            EXPECT_EQ(snapshot(hub), hub_before);
            break;
        case Hub::v1:
            EXPECT_EQ(bundle_files(hub), files_of(kV1));
            break;
        case Hub::v2:
            EXPECT_EQ(bundle_files(hub), files_of(kV2));
            // This holds because the rows expecting Hub::v2 all start from release_v1; one with
            // another starting point would fail here.
            EXPECT_EQ(bundle_files(root / "hub.previous"), files_of(kV1)) << "no rollback kept";
            break;
        case Hub::no_entry:
            EXPECT_EQ(bundle_files(hub), files_of(kNoEntry));
            break;
    }
    if (row.lock == Lock::busy) {
        EXPECT_EQ(read_text(root / ".hub-install.lock"), "999999") << "another start's lock";
    } else {
        // Covers the stale lock that was taken over and the calls that ended in an exception, not
        // just successful installs.
        EXPECT_FALSE(fs::exists(root / ".hub-install.lock")) << "the lock was not released";
    }
    for (const auto& item : fs::directory_iterator(root)) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".ostrel-update-"))
            << "staging left behind: " << item.path();
    }

    // Under the product's name, not a key derived from where the hub directory is.
    EXPECT_EQ(updater::floor::read_floor("hub"), row.floor);
    // read_floor alone would miss a second record stored under another key, so the number of
    // records is checked as well.
    EXPECT_EQ(updater::floor::detail::load().size(), row.floor ? 1u : 0u)
        << read_text(updater::floor::floor_path());

    std::vector<std::string> fetched;
    const auto requests = server.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
        if (requests[i].target != test::kManifestPath) fetched.push_back(requests[i].target);
    }
    // The order of the downloads is not part of the expectation; sorted, "lib/data.txt" stands
    // before "run.py". A file fetched twice still shows.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, row.fetched);
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique:
// "an up-to-date manifest" turns into "an_up_to_date_manifest", so two rows must differ in more
// than punctuation.
INSTANTIATE_TEST_SUITE_P(Outcomes, EnsureHubTest, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

}  // namespace
}  // namespace ostrel::bootstrap
