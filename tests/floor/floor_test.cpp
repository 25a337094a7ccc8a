/*
 * Pins down how the version floor, a JSON object mapping a key to the version recorded for it, is
 * located, read, raised and set. The fixture points the state directory variable at a temporary
 * tree, so its tests drive the public calls and then inspect the bytes on disk. Reads are expected
 * to answer "no floor" for content they cannot use, while failed writes must surface as an
 * UpdateError and leave the old file whole. The location tests manage the environment themselves,
 * since they cover what happens when that variable is empty, unset or relative. Cases that could
 * block, or that alter the process's view of the system, run in a bounded child.
 */
#include "updater/floor/floor.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"
#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"

namespace updater::floor {
namespace {

using errors::UpdateError;
using errors::detail::cause_of;

using test_support::read_text;
using test_support::run_bounded;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

// Compared as exact text in every test that expects a failed write, so a change of wording in the
// updater must be made here too.
constexpr const char* kWriteFailed = "the update could not record its version and was not applied";

class FloorTest : public ::testing::Test {
protected:
    // Declaration order matters: state is built from tmp, and both env and file are built from
    // state. Destruction runs in reverse, so env goes before the directory it names.
    TempDir tmp;
    // A state directory whose parents do not exist yet: the first store creates them.
    fs::path state = tmp / "nested/state";
    ScopedEnv env{"OSTREL_UPDATER_STATE_DIR", state.string()};
    fs::path file = state / "version-floor.json";

    // An old modification time, so that a rewrite shows even within one clock tick.
    void age_file() {
        // Call this only once the floor exists, and take the "before" time afterwards;
        // last_write_time throws on a missing file.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    // Tests for any difference rather than a later time, so it shows that a write took place even
    // if the content came out the same.
    bool was_rewritten(fs::file_time_type before) { return fs::last_write_time(file) != before; }
};

TEST_F(FloorTest, MissingFileReadsAsNoFloorAndFirstRaiseCreatesIt) {
    EXPECT_EQ(floor_path(), file);
    EXPECT_EQ(read_floor("hub"), std::nullopt);
    // The two calls above must not have created the directory: looking up a floor leaves no trace
    // on disk.
    EXPECT_FALSE(fs::exists(state));

    raise_floor("hub", "1.2.3");
    EXPECT_EQ(read_text(file), R"({"hub": "1.2.3"})");
    EXPECT_EQ(read_floor("hub"), "1.2.3");
    // Only the floor itself remains: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST_F(FloorTest, SetFloorToNoneWritesEmptyObject) {
    // Nothing was stored before, so clearing a key that does not exist must still create the file.
    set_floor("hub", std::nullopt);
    EXPECT_EQ(read_text(file), "{}");
}

TEST_F(FloorTest, ByteFormSortsKeysBySpacedSeparatorsAndEscapesToAscii) {
    raise_floor("path:0123456789abcdef", "0.9.1");
    raise_floor("hub", "1.2.3");
    EXPECT_EQ(read_text(file), R"({"hub": "1.2.3", "path:0123456789abcdef": "0.9.1"})");
    // Counts the whole line: 15 bytes up to the end of the first value, 2 for the comma and space,
    // 32 for the second member and 1 for the closing brace. A trailing newline would make it 51.
    EXPECT_EQ(read_text(file).size(), 50u);

    // Covers each kind of escape at once: a two-byte character, one beyond U+FFFF that needs the
    // surrogate pair d83d/de00, a quote and a backslash. The slash must stay as it is. The new key
    // sorts first although it was stored last.
    set_floor("caf\u00e9", "1.0-\U0001F600/x\"\\");
    EXPECT_EQ(read_text(file), R"({"caf\u00e9": "1.0-\ud83d\ude00/x\"\\", "hub": "1.2.3", )"
                               R"("path:0123456789abcdef": "0.9.1"})");
    EXPECT_EQ(read_floor("caf\u00e9"), "1.0-\U0001F600/x\"\\");
}

TEST_F(FloorTest, KeysMatchExactly) {
    raise_floor("hub", "1.2.3");
    EXPECT_EQ(read_floor("Hub"), std::nullopt);
    EXPECT_EQ(read_floor(" hub"), std::nullopt);
}

TEST_F(FloorTest, RaiseWritesOnlyWhenTheRecordedVersionIsOlder) {
    struct Case {
        const char* name;
        const char* recorded;
        const char* raised;
        bool writes;
    };
    const Case cases[] = {
        {"same version", "1.2.3", "1.2.3", false},
        {"same version spelled with v", "1.2.3", "v1.2.3", false},
        {"older version never lowers", "1.2.3", "1.2.2", false},
        {"newer version", "1.2.3", "1.2.4", true},
        {"release above its pre-release", "1.2.0-rc1", "1.2.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // set_floor overwrites whatever the previous case left, so each case starts from its own
        // recorded version, even when that is lower.
        set_floor("hub", c.recorded);
        age_file();
        const auto before = fs::last_write_time(file);
        raise_floor("hub", c.raised);
        EXPECT_EQ(was_rewritten(before), c.writes);
        // When nothing is written the recorded spelling stays: raising "1.2.3" with "v1.2.3" still
        // reads back "1.2.3".
        EXPECT_EQ(read_floor("hub"), c.writes ? c.raised : c.recorded);
    }
}

TEST_F(FloorTest, RaiseUsesTheGivenComparatorWithTheRecordedVersionFirst) {
    // Neither "recorded" nor "new" is a version, so the outcome can only come from the comparator
    // passed below.
    set_floor("hub", "recorded");
    std::vector<std::pair<std::string, std::string>> calls;
    raise_floor("hub", "new", {.is_older = [&](std::string_view a, std::string_view b) {
                    // Builds owned strings from the views, which need not outlive the call.
                    calls.emplace_back(a, b);
                    return true;
                }});
    // Fatal, because calls[0] below would be out of range if the comparator had never run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("recorded"), std::string("new")));
    EXPECT_EQ(read_floor("hub"), "new");
}

TEST_F(FloorTest, SetFloorLowersAndAlwaysRewrites) {
    raise_floor("hub", "1.2.3");
    set_floor("hub", "0.9");
    EXPECT_EQ(read_floor("hub"), "0.9");

    // The first clearing changes the content; the second, after ageing, has nothing left to
    // change, so a new time proves that set_floor does not skip equal content.
    set_floor("hub", std::nullopt);
    age_file();
    const auto before = fs::last_write_time(file);
    set_floor("hub", std::nullopt);
    EXPECT_TRUE(was_rewritten(before));
    EXPECT_EQ(read_text(file), "{}");
}

TEST_F(FloorTest, UnreadableFileReadsAsNoFloorAndIsReplacedByTheNextRaise) {
    // Brackets are balanced and the digits below are plain, so these two inputs break nothing but
    // the reader's limits. Both are built from the json constants and follow them if they change.
    const std::string too_deep =
        std::string(json::kMaxDepth + 10, '[') + std::string(json::kMaxDepth + 10, ']');
    const std::string huge_integer =
        R"({"hub": )" + std::string(json::kMaxIntegerDigits + 1, '7') + "}";
    // Several inputs carry 9.9, which a lenient reader might return. It would also show in the
    // raise below: 1.0 is lower than 9.9, so no write would happen and the bad content would stay.
    const std::pair<const char*, std::string> cases[] = {
        {"json array", R"(["hub", "9.9"])"},
        {"byte-order mark", "\xEF\xBB\xBF{\"hub\": \"9.9\"}"},
        {"not utf-8", "{\"hub\": \"9.9\xff\"}"},
        {"empty file", ""},
        {"truncated object", R"({"hub": "9.9")"},
        {"a bare string", R"("9.9")"},
        {"nesting beyond the reader's bound", too_deep},
        {"integer beyond the reader's bound", huge_integer},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write_text(file, content);
        EXPECT_EQ(read_floor("hub"), std::nullopt);
        raise_floor("hub", "1.0");
        EXPECT_EQ(read_text(file), R"({"hub": "1.0"})");
    }
}

// Someone who can write to the state directory may put something other than a file at the
// floor's name; a read must neither wait on it nor read without end, and the next raise must
// still replace it with a real floor.
TEST_F(FloorTest, SomethingOtherThanAFileReadsAsNoFloorWithoutWaiting) {
    const struct {
        const char* attack;
        std::function<void()> plant;
    } cases[] = {
        {"named pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to a named pipe",
         [&] {
             ASSERT_EQ(::mkfifo((state / "fifo").c_str(), 0600), 0);
             fs::create_symlink(state / "fifo", file);
         }},
        {"link to a device without end", [&] { fs::create_symlink("/dev/zero", file); }},
        {"floor far beyond any real size",
         [&] { write_text(file, R"({"hub": ")" + std::string(2 << 20, '9') + R"("})"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attack);
        // Clears the previous case's leftovers, including the extra pipe. remove_all deletes a
        // link itself and does not follow it, so /dev/zero is not affected.
        fs::remove_all(state);
        fs::create_directories(state);
        c.plant();
        // Opening a pipe without a writer can block for good, and /dev/zero never reports an end.
        // In a child, such a read ends as an unfinished result instead of hanging the whole run.
        const auto result = run_bounded([] {
            const std::optional<std::string> floor = read_floor("hub");
            return floor ? *floor : "none";
        });
        EXPECT_TRUE(result.finished) << "the child was killed: it waited or read without end";
        EXPECT_EQ(result.output, "none");
        raise_floor("hub", "1.0");
        // symlink_status looks at the name itself. With status, a link left in place and pointing
        // at a regular file would pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(read_text(file), R"({"hub": "1.0"})");
    }
}

TEST_F(FloorTest, DuplicateKeysKeepTheLastAndNonStandardNumbersAreAccepted) {
    // NaN is not standard JSON, yet it must not cost the caller the floor beside it. Of the two
    // "hub" members the later one counts, hence 2.0.
    write_text(file, R"({"hub": "1.0", "n": NaN, "hub": "2.0"})");
    EXPECT_EQ(read_floor("hub"), "2.0");
}

TEST_F(FloorTest, NonTextMembersReadAsNoFloorAndAreWrittenBackInKeyOrder) {
    write_text(file, R"({"z": {"b": [1, 2.5, true], "a": null}, "hub": 7, "e": "", "m": 1e-05})");
    EXPECT_EQ(read_floor("hub"), std::nullopt);
    // An empty string is text but still counts as no floor, the same as the number under "hub".
    EXPECT_EQ(read_floor("e"), std::nullopt);
    raise_floor("hub", "1.0");
    // Only "hub" is replaced. The other members survive with their values and the spelling 1e-05,
    // and sorting reaches into nested objects: "a" now precedes "b" inside "z".
    EXPECT_EQ(read_text(file),
              R"({"e": "", "hub": "1.0", "m": 1e-05, "z": {"a": null, "b": [1, 2.5, true]}})");
}

TEST_F(FloorTest, AStateDirectoryThatCannotBeCreatedFailsWithTheCause) {
    // A regular file now holds the directory's own name, so creating the directory must fail for
    // both entry points.
    write_text(state, "a file where the directory should be");
    for (const bool raise : {true, false}) {
        SCOPED_TRACE(raise ? "raise_floor" : "set_floor");
        try {
            raise ? raise_floor("hub", "1.0") : set_floor("hub", "1.0");
            // FAIL records the failure and returns from the test; it does not throw, so the
            // handler below sees only what the updater raised.
            FAIL() << "no UpdateError";
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), kWriteFailed);
            const std::exception_ptr cause = cause_of(e);
            // Must be fatal: rethrowing a null exception_ptr is undefined behaviour.
            ASSERT_TRUE(cause);
            EXPECT_THROW(std::rethrow_exception(cause), fs::filesystem_error);
        }
        EXPECT_EQ(read_text(state), "a file where the directory should be");
    }
}

TEST_F(FloorTest, AFloorPathHeldByADirectoryFailsTheWriteAndStillReadsAsNoFloor) {
    // A directory with something in it cannot be replaced by renaming a file over it, and "x" also
    // shows afterwards that nothing was cleared away to make room.
    fs::create_directories(file / "x");
    EXPECT_EQ(read_floor("hub"), std::nullopt);
    try {
        raise_floor("hub", "1.0");
        FAIL() << "no UpdateError";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kWriteFailed);
    }
    EXPECT_TRUE(fs::is_directory(file / "x"));
    // The temporary file is tidied up rather than left for a reuse that never comes.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

// A write that fails half way (here the file-size limit stops it) leaves the old floor
// whole: the new bytes only ever go into the temporary sibling.
TEST_F(FloorTest, AWriteCutShortNeverHalfWritesTheFloor) {
    raise_floor("hub", "1.2.3");
    const std::string before = read_text(file);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the oversized write fail with an error
    // that the updater can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The floor on disk takes 16 bytes and the new one would need 49, so the write stops part way
    // at 24. Only the soft limit is lowered, because an unprivileged process could not raise the
    // hard one again.
    small.rlim_cur = 24;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Stays empty if nothing is thrown, so the comparison below fails in that case as well.
    std::string message;
    try {
        raise_floor("hub", "1.2.4-with-a-long-tag-beyond-the-limit");
    } catch (const UpdateError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are restored before any check runs, as both apply to the whole process,
    // including whatever output the test framework writes.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(message, kWriteFailed);
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST_F(FloorTest, ConcurrentWritersNeverLeaveAPartialFile) {
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 40;
    // Makes each stored value over 2,000 bytes long, which gives a reader more chance to catch a
    // write that is not all-or-nothing.
    const std::string long_tag(2000, 'x');
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> failed{0};
    std::thread reader([&] {
        // Bounded by count as well as by the flag, so the reader ends even if done were never set.
        for (int i = 0; i < 2000 && !done; ++i) {
            std::string content;
            try {
                content = read_text(file);
            } catch (const std::runtime_error&) {
                continue;  // not written yet
            }
            try {
                // Text that fails to decode or parse, or that parses to something other than an
                // object, counts as torn; the first two arrive through the handler below.
                if (!json::parse(text::decode_utf8(content)).is<json::Object>()) ++torn;
            } catch (const std::exception&) {
                ++torn;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWritesEach; ++i) {
                try {
                    set_floor("writer" + std::to_string(w), std::to_string(i) + "-" + long_tag);
                } catch (const UpdateError&) {
                    ++failed;  // another writer renamed this writer's file away
                }
            }
        });
    }
    for (std::thread& t : writers) t.join();
    // Set only after the writers have been joined, so that reading overlaps with writing until the
    // reader's own count runs out.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(failed, 0);
    // Asks only for a complete object, not for all four writers' keys.
    EXPECT_TRUE(json::parse(text::decode_utf8(read_text(file))).is<json::Object>());
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST(FloorLocationTest, EmptyOrUnsetVariableUsesTheDefaultUnderHome) {
    TempDir home;
    // Also keeps the raise at the end of this test inside the temporary folder rather than the
    // real account's home.
    ScopedEnv home_env("HOME", home.path().string());
    const fs::path expected =
        home / "Library/Application Support/Ostrel/updater/version-floor.json";
    // nullopt removes the variable and "" sets it to nothing; both must lead to the same default.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        ScopedEnv env("OSTREL_UPDATER_STATE_DIR", value);
        EXPECT_EQ(floor_path(), expected);
    }
    ScopedEnv env("OSTREL_UPDATER_STATE_DIR", std::nullopt);
    raise_floor("hub", "1.0");
    EXPECT_EQ(read_text(expected), R"({"hub": "1.0"})");
}

// An empty HOME names no folder: taken as given, it would put the floor under whatever folder
// the program was started from, where the next start from elsewhere would not find it.
TEST(FloorLocationTest, WithoutHomeTheAccountsHomeDirectoryIsUsed) {
    // This test only asks for the path and writes nothing, because the expected folder lies in the
    // real home of whoever runs it.
    ScopedEnv env("OSTREL_UPDATER_STATE_DIR", std::nullopt);
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(home ? "HOME set but empty" : "HOME unset");
        ScopedEnv home_env("HOME", home);
        EXPECT_EQ(floor_path(),
                  fs::path(account->pw_dir) /
                      "Library/Application Support/Ostrel/updater/version-floor.json");
    }
}

#if defined(__linux__)
// The account's record as the user database answers it: a child with a mount namespace of its
// own sees `record` as the whole of /etc/passwd; the machine's file is never touched.
TEST(FloorLocationTest, AnAccountRecordThatNamesNoHomeGivesNoFloorFolder) {
    // The lookup goes by user id, so the invented record must carry the ids of the running process
    // to be found.
    const std::string self = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    struct Case {
        const char* name;
        std::string record;
        std::string expected;
    };
    // The first case is the control: it shows that the mount took effect, without which "no home"
    // in the others would prove little.
    const Case cases[] = {
        {"a home in the record (the fake database is what is read)",
         "someone:x:" + self + ":gecos:/home/fake:/bin/sh\n",
         "/home/fake/Library/Application Support/Ostrel/updater/version-floor.json"},
        // Taken as given, the floor would land in whatever folder the program started in.
        {"an empty home", "someone:x:" + self + ":gecos::/bin/sh\n", "no home"},
        // A record this large is no account's: the buffer stops growing at 1 MiB.
        {"a record of 2 MiB",
         "someone:x:" + self + ":" + std::string(2 << 20, 'g') + ":/home/fake:/bin/sh\n",
         "no home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_text(tmp / "passwd", c.record);
        fs::create_directory(tmp / "cwd");
        const auto result = run_bounded([&]() -> std::string {
            // The order is essential: enter a new namespace, make its mounts private so that the
            // bind does not spread back, then cover /etc/passwd. Any failure, such as missing
            // privileges, yields a marker that the parent turns into a skip.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount((tmp / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
                return "no namespace";
            }
            ::unsetenv("HOME");
            ::unsetenv("OSTREL_UPDATER_STATE_DIR");
            // A floor path that came out relative would land in this empty folder, where the
            // parent looks for it afterwards.
            fs::current_path(tmp / "cwd");
            try {
                const fs::path path = floor_path();
                return path.string();
            } catch (const std::system_error&) {
            }
            // Reached only when the path lookup threw a system_error. The same condition must come
            // out of raise_floor as an UpdateError with the usual message; any other text is
            // returned so that the mismatch shows in the parent.
            try {
                raise_floor("hub", "1.0");
                return "raised without a home";
            } catch (const UpdateError& e) {
                if (e.what() != std::string(kWriteFailed)) return e.what();
            }
            return "no home";
        });
        ASSERT_TRUE(result.finished) << result.output;
        // Ends the whole test, not just this case, since the remaining cases need the same
        // namespace.
        if (result.output == "no namespace") GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(result.output, c.expected);
        EXPECT_TRUE(fs::is_empty(tmp / "cwd")) << "something was written in the working folder";
    }
}
#endif

TEST(FloorLocationTest, RelativeStateDirIsTakenFromTheWorkingDirectoryAtEachAccess) {
    TempDir first, second;
    const fs::path old_cwd = fs::current_path();
    ScopedEnv env("OSTREL_UPDATER_STATE_DIR", "rel/state");
    fs::current_path(first.path());
    raise_floor("hub", "1.0");
    fs::current_path(second.path());
    // The floor stored under the first folder must not be visible here, which would fail if the
    // resolved path were kept between calls.
    EXPECT_EQ(read_floor("hub"), std::nullopt);
    raise_floor("hub", "2.0");
    // Go back before the temporary folders are destroyed, so that the process is not left in a
    // removed directory for later tests.
    fs::current_path(old_cwd);
    EXPECT_EQ(read_text(first / "rel/state/version-floor.json"), R"({"hub": "1.0"})");
    EXPECT_EQ(read_text(second / "rel/state/version-floor.json"), R"({"hub": "2.0"})");
}

}  // namespace
}  // namespace updater::floor
