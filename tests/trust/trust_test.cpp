#include "updater/trust/trust.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/support/deadline.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tls_test_server.h"
#include "updater/fetch/fetch.h"
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace updater::trust {
namespace {

namespace fs = std::filesystem;

// An unset variable gives nullopt and an empty one gives "", a difference the tests depend on. The
// value is copied because the pointer from getenv may stop being valid once the environment is
// changed.
std::optional<std::string> env_cert_file() {
    const char* value = std::getenv("SSL_CERT_FILE");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The content is just repeated letters, so a file made this way passes as plausible on its type
// and size alone, without holding a certificate.
void write_bytes(const fs::path& file, std::size_t size) {
    std::ofstream out(file, std::ios::binary);
    out << std::string(size, 'x');
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SSL_CERT_FILE as a child process started now sees it.
std::string child_sees_cert_file() {
    // The shell form with a plain dash falls back only when the variable is unset, so an empty
    // value prints as nothing and an unset one as <unset>. printf adds no line end that would
    // spoil the comparison.
    return test_support::run_program("/bin/sh", {"-c", "printf '%s' \"${SSL_CERT_FILE-<unset>}\""})
        .out;
}

// Every test starts with an unsettled store, SSL_CERT_FILE unset and a fresh temporary folder,
// and gives the process back its SSL_CERT_FILE afterwards.
class TrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value has to be saved before it is cleared. The state is reset as well, because an
        // answer settled by an earlier test would otherwise be returned without consulting this
        // test's sources.
        saved_ = env_cert_file();
        ::unsetenv("SSL_CERT_FILE");
        detail::reset_for_tests();
    }
    void TearDown() override {
        // Settling can itself write SSL_CERT_FILE, so the variable is put back in both cases: the
        // old value if there was one, otherwise removed.
        detail::reset_for_tests();
        if (saved_) {
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

    // Sources that count how often they are consulted.
    detail::TrustSources counted(std::function<std::string()> default_file,
                                 std::function<std::string()> bundle) {
        // The first function stands for the library's default file, the second for the bundle.
        // Each counts before it calls, so a query that throws is counted too. Both hold a pointer
        // to the fixture and must not be used after the test ends.
        return {[this, default_file] {
                    ++default_asked_;
                    return default_file();
                },
                [this, bundle] {
                    ++bundle_asked_;
                    return bundle();
                }};
    }

    test_support::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    // Atomic because the concurrency test may reach the sources from several threads at once.
    std::atomic<int> default_asked_{0};
    std::atomic<int> bundle_asked_{0};

private:
    std::optional<std::string> saved_;
};

TEST_F(TrustTest, PlausibleMeansARegularFileOfAtLeast1024Bytes) {
    write_bytes(dir_ / "1023", 1023);
    write_bytes(dir_ / "1024", 1024);
    write_bytes(dir_ / "empty", 0);
    write_bytes(dir_ / "big", 300000);
    fs::create_symlink(dir_ / "big", dir_ / "link-to-big");
    fs::create_symlink(dir_ / "link-to-big", dir_ / "link-to-link");
    fs::create_symlink(dir_ / "1023", dir_ / "link-to-small");
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    fs::create_directories(dir_ / "folder");
    fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
    // At 2000 bytes this file would itself be usable, but the last row asks for ca.pem beneath it.
    // The system reports an error for such a path, and plausible has to answer false instead of
    // throwing.
    write_bytes(dir_ / "not-a-folder", 2000);
    struct Row {
        const char* name;
        std::string path;
        bool usable;
    };
    const Row rows[] = {
        {"no path at all", "", false},
        {"missing file", (dir_ / "missing").string(), false},
        {"1023 bytes", (dir_ / "1023").string(), false},
        {"exactly 1024 bytes", (dir_ / "1024").string(), true},
        {"empty file", (dir_ / "empty").string(), false},
        {"large file", (dir_ / "big").string(), true},
        {"link to a large file", (dir_ / "link-to-big").string(), true},
        {"link to a link to a large file", (dir_ / "link-to-link").string(), true},
        {"link to a small file", (dir_ / "link-to-small").string(), false},
        {"dangling link", (dir_ / "dangling").string(), false},
        {"directory", (dir_ / "folder").string(), false},
        {"link to a directory", (dir_ / "link-to-folder").string(), false},
        {"path through a file", (dir_ / "not-a-folder" / "ca.pem").string(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(detail::plausible(row.path), row.usable);
    }
}

// The value nowhere stands for a path in a folder that does not exist, so returning it shows that
// a non-empty setting is accepted unchecked.
enum class Env { unset, empty, nowhere };
enum class Default { usable, small, missing, directory, query_fails };

struct SettleCase {
    const char* name;
    Env env;
    Default library_default;
    bool bundle_usable;
    const char* answer;  // "env", "default", "bundle" or ""
};

// GoogleTest uses this to show a parameter by its name; without it the raw bytes of the struct
// would be printed.
void PrintTo(const SettleCase& row, std::ostream* out) { *out << row.name; }

class SettleTest : public TrustTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleTest, FirstCallSettlesTheAnswerAndLaterCallsNeverLookAgain) {
    const SettleCase& row = GetParam();
    const std::string nowhere = (dir_ / "no-such-dir" / "ca.pem").string();
    const fs::path default_file = dir_ / "default.pem";
    const fs::path bundle_file = dir_ / "certifi" / "cacert.pem";
    fs::create_directories(bundle_file.parent_path());
    switch (row.library_default) {
        case Default::usable:
            write_bytes(default_file, 4096);
            break;
        case Default::small:
            write_bytes(default_file, 1023);
            break;
        case Default::directory:
            fs::create_directories(default_file);
            break;
        // Neither case leaves a file on disk. They differ in the source below, which returns a
        // path to nothing for missing and throws for query_fails.
        case Default::missing:
        case Default::query_fails:
            break;
    }
    write_bytes(bundle_file, row.bundle_usable ? 4096 : 10);
    if (row.env == Env::empty) ::setenv("SSL_CERT_FILE", "", 1);
    if (row.env == Env::nowhere) ::setenv("SSL_CERT_FILE", nowhere.c_str(), 1);

    const auto sources = counted(
        [&]() -> std::string {
            if (row.library_default == Default::query_fails) throw std::runtime_error("no default");
            return default_file.string();
        },
        [&] { return detail::plausible(bundle_file.string()) ? bundle_file.string() : ""; });

    // Turns the row's word into the path it stands for. For SmallLibraryDefaultGivesWayToTheBundle
    // the default has 1023 bytes, one too few, and the bundle 4096, so the expected answer is the
    // path of the bundle.
    const std::string expected = std::string(row.answer) == "env"       ? nowhere
                                 : std::string(row.answer) == "default" ? default_file.string()
                                 : std::string(row.answer) == "bundle"  ? bundle_file.string()
                                                                        : "";
    EXPECT_EQ(detail::ensure_trust_store(sources), expected);

    // SSL_CERT_FILE is made to name the answer where the TLS library would not find it by
    // itself: the bundle, and any answer in place of an empty value, which the library would
    // take as a file named "". Otherwise it is left as it was.
    const std::optional<std::string> before_env =
        row.env == Env::unset ? std::nullopt
                              : std::optional<std::string>(row.env == Env::empty ? "" : nowhere);
    // With an empty variable and a usable default, the variable must now name the default. With an
    // empty variable and nothing usable, expected is empty, so the other branch applies and the
    // variable must still be empty, not unset.
    if (std::string(row.answer) == "bundle" || (row.env == Env::empty && !expected.empty())) {
        EXPECT_EQ(env_cert_file(), expected);
    } else {
        EXPECT_EQ(env_cert_file(), before_env);
    }
    const int default_asked = default_asked_;
    const int bundle_asked = bundle_asked_;
    EXPECT_LE(default_asked, 1);
    EXPECT_LE(bundle_asked, 1);

    // Whatever changes on disk afterwards, the answer stands and nothing is looked at again.
    fs::remove_all(default_file);
    // Both files are now usable, whatever the row began with. A second look would therefore find
    // an answer even in the rows that settled on none. The removal above is needed where the
    // default was a directory.
    write_bytes(default_file, 4096);
    write_bytes(bundle_file, 4096);
    EXPECT_EQ(detail::ensure_trust_store(sources), expected);
    EXPECT_EQ(default_asked_, default_asked);
    EXPECT_EQ(bundle_asked_, bundle_asked);
}

INSTANTIATE_TEST_SUITE_P(Rules, SettleTest,
                         ::testing::Values(SettleCase{"OperatorValueWinsAndIsNotLookedAt",
                                                      Env::nowhere, Default::usable, true, "env"},
                                           SettleCase{"LibraryDefaultWinsOverTheBundle", Env::unset,
                                                      Default::usable, true, "default"},
                                           SettleCase{"SmallLibraryDefaultGivesWayToTheBundle",
                                                      Env::unset, Default::small, true, "bundle"},
                                           SettleCase{"LibraryDefaultThatIsADirectory", Env::unset,
                                                      Default::directory, true, "bundle"},
                                           SettleCase{"FailingQueryCountsAsNoDefault", Env::unset,
                                                      Default::query_fails, true, "bundle"},
                                           SettleCase{"EmptyOperatorValueCountsAsUnset", Env::empty,
                                                      Default::missing, true, "bundle"},
                                           SettleCase{"EmptyOperatorValueGivesWayToTheDefault",
                                                      Env::empty, Default::usable, true, "default"},
                                           SettleCase{"NothingUsableLeavesTheEnvironmentAlone",
                                                      Env::unset, Default::missing, false, ""},
                                           SettleCase{"NothingUsableKeepsAnEmptyOperatorValue",
                                                      Env::empty, Default::small, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustTest, AfterAResetTheBundleSetEarlierIsTakenAsTheOperatorsValue) {
    const fs::path bundle = dir_ / "cacert.pem";
    write_bytes(bundle, 2048);
    const auto sources = counted([] { return std::string(); }, [&] { return bundle.string(); });
    EXPECT_EQ(detail::ensure_trust_store(sources), bundle.string());
    detail::reset_for_tests();
    // The first settling wrote the bundle's path to SSL_CERT_FILE, and the reset clears the stored
    // answer but not the variable. The path is therefore returned again although the file is gone,
    // just as an operator's value would be.
    fs::remove(bundle);
    EXPECT_EQ(detail::ensure_trust_store(sources), bundle.string());
    EXPECT_EQ(env_cert_file(), bundle.string());
    EXPECT_EQ(bundle_asked_, 1) << "the second settling stopped at SSL_CERT_FILE";
}

TEST_F(TrustTest, ConcurrentFirstCallsWaitForTheOneAnswer) {
    // Bounds the whole test in time, since threads waiting for each other would otherwise leave
    // join blocked for good.
    const test_support::Deadline bound("every first call's answer");
    const fs::path bundle = dir_ / "cacert.pem";
    write_bytes(bundle, 2048);
    const auto sources = counted([] { return std::string(); },
                                 [&] {
                                     // Slow enough that the other threads arrive meanwhile.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     return bundle.string();
                                 });
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own element of a vector that is not resized, so no lock is needed, and the answers
        // are read only after all threads are joined.
        threads.emplace_back([&, i] { answers[i] = detail::ensure_trust_store(sources); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answers, std::vector<std::string>(answers.size(), bundle.string()));
    EXPECT_EQ(default_asked_, 1);
    EXPECT_EQ(bundle_asked_, 1);
}

TEST_F(TrustTest, BundleInForceIsTrustedByLaterContextsAndInheritedByChildren) {
    // A bundle holding one root only, so that a context that loaded it is told apart from one
    // that loaded the system store.
    const std::string shipped = read_file(bundled_ca_file());
    const std::string end_marker = "-----END CERTIFICATE-----\n";
    const std::size_t end = shipped.find(end_marker);
    ASSERT_NE(end, std::string::npos);
    const std::string one_root =
        shipped.substr(shipped.find("-----BEGIN"), end + end_marker.size());
    const fs::path bundle = dir_ / "cacert.pem";
    {
        std::ofstream out(bundle, std::ios::binary);
        // The padding takes the file past the 1024-byte minimum whatever the size of the
        // certificate. PEM readers skip text ahead of the BEGIN line. The enclosing block closes
        // the stream, so the data is on disk before the store is settled.
        out << std::string(1024, '#') << "\n" << one_root;
    }
    const auto sources = counted([] { return std::string(); }, [&] { return bundle.string(); });
    ASSERT_EQ(detail::ensure_trust_store(sources), bundle.string());

    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // OpenSSL's default paths honour SSL_CERT_FILE, so a context made after settling loads the
    // bundle without being told its name. One object in its store means that one root was loaded;
    // the system's store would give many more.
    ASSERT_EQ(SSL_CTX_set_default_verify_paths(context.get()), 1);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))),
              1);

    EXPECT_EQ(child_sees_cert_file(), bundle.string());
}

// The file the store reports is the one every download uses, whichever way an empty
// SSL_CERT_FILE was settled: a real connection to a server whose CA only that file holds.
struct InForceCase {
    const char* name;
    bool as_default;  // the CA file is the library's default file, else the shipped bundle
};

void PrintTo(const InForceCase& row, std::ostream* out) { *out << row.name; }

class InForceTest : public TrustTest, public ::testing::WithParamInterface<InForceCase> {};

TEST_P(InForceTest, EmptyOperatorValueEndsInAFileThatDownloadsAndChildrenUse) {
    const InForceCase& row = GetParam();
    // The authority is created for this test and is in no system store, so a download succeeds
    // only if the file written below is really the one in use.
    const ostrel_test::TestCa ca;
    const fs::path ca_file = dir_ / "ca.pem";
    {
        std::ofstream out(ca_file, std::ios::binary);
        out << std::string(1024, '#') << "\n" << ca.pem();
    }
    ::setenv("SSL_CERT_FILE", "", 1);
    // Exactly one source offers the file and the other returns an empty string, so both rows must
    // end with the same path by different routes.
    const auto sources = counted([&] { return row.as_default ? ca_file.string() : ""; },
                                 [&] { return row.as_default ? "" : ca_file.string(); });
    ASSERT_EQ(detail::ensure_trust_store(sources), ca_file.string());

    ostrel_test::TlsTestServer server(
        ca.issue({"localhost"}, {"127.0.0.1"}), [](const ostrel_test::Request& request) {
            return ostrel_test::Reply{.body = "got " + request.target};
        });
    const common::Fetcher fetch = fetch::make_fetcher({}, {.timeout = std::chrono::seconds(3)});
    EXPECT_EQ(fetch(server.url("/a")), "got /a");
    EXPECT_EQ(fetch(server.url("/b", "127.0.0.1")), "got /b");
    EXPECT_EQ(server.handshakes(), 2);
    EXPECT_EQ(env_cert_file(), ca_file.string());
    EXPECT_EQ(child_sees_cert_file(), ca_file.string());
}

INSTANTIATE_TEST_SUITE_P(EmptyValue, InForceTest,
                         ::testing::Values(InForceCase{"LibraryDefaultFile", true},
                                           InForceCase{"ShippedBundle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Prints the bundle this executable finds, for the tests below that run a copy of it or a
// link to it. Skipped in an ordinary run.
TEST(BundledCaFileProbe, Print) {
    if (std::getenv("OSTREL_PRINT_BUNDLE") == nullptr) GTEST_SKIP() << "helper for other tests";
    // The brackets mark where the value begins and ends among GoogleTest's own output, and let an
    // empty path be told from no answer at all.
    std::printf("BUNDLE=[%s]\n", bundled_ca_file().c_str());
}

std::string bundle_seen_by(const fs::path& program) {
    // The variable is set only while this function runs. The child inherits it and prints its
    // answer, while an ordinary run of the same test is skipped.
    const test_support::ScopedEnv probe("OSTREL_PRINT_BUNDLE", "1");
    const std::string output =
        test_support::run_program(program.string(), {"--gtest_filter=BundledCaFileProbe.Print"})
            .out;
    const std::size_t start = output.find("BUNDLE=[");
    if (start == std::string::npos) return "<no answer>";
    // The marker is 8 characters long. For BUNDLE=[/a] at position 0 the closing bracket is at 10,
    // so the length is 10 - 0 - 8 = 2 and the result is /a.
    return output.substr(start + 8, output.find(']', start) - start - 8);
}

// This test program's own file, links resolved.
fs::path this_program() {
#if defined(__APPLE__)
    char path[PATH_MAX];
    std::uint32_t size = sizeof path;
    // A result other than 0 means the buffer was too small and the path was not written, so an
    // empty path is returned. Otherwise canonical resolves links, as the system may report the
    // path the program was started by.
    if (_NSGetExecutablePath(path, &size) != 0) return {};
    return fs::canonical(path);
#else
    return fs::canonical("/proc/self/exe");
#endif
}

TEST_F(TrustTest, BundledFileIsFoundBesideTheRealExecutable) {
    const fs::path self = this_program();
    const fs::path expected = self.parent_path() / "certifi" / "cacert.pem";
    // Checked first because the comparisons below mean little without a usable bundle beside the
    // real program; an empty result from the copy could then have another cause.
    ASSERT_TRUE(detail::plausible(expected.string())) << "the build copies it there";
    EXPECT_EQ(bundled_ca_file(), expected.string());

    // Run through a link from a folder without a bundle: the link is resolved first.
    fs::create_symlink(self, dir_ / "linked-test");
    EXPECT_EQ(bundle_seen_by(dir_ / "linked-test"), expected.string());

    // A copy of the program in a folder without a bundle finds none.
    fs::copy_file(self, dir_ / "copied-test");
    // The copy needs execute permission to be started. Unlike the link it is a real file in its
    // own folder, so the bundle beside the original must not be found.
    fs::permissions(dir_ / "copied-test", fs::perms::owner_all);
    EXPECT_EQ(bundle_seen_by(dir_ / "copied-test"), "");

    // A bundle too small to be a CA file is not offered.
    fs::create_directories(dir_ / "certifi");
    // 100 bytes is below the 1024-byte minimum. The same copy is started again as a new process,
    // so it looks afresh and must still report nothing, although the file now exists.
    write_bytes(dir_ / "certifi" / "cacert.pem", 100);
    EXPECT_EQ(bundle_seen_by(dir_ / "copied-test"), "");
}

}  // namespace
}  // namespace updater::trust
