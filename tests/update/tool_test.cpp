#include "updater/update/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/update/fake_tool.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"

namespace updater::update {
namespace {

using detail::run_tool;
using test_support::fake_tool;
using test_support::read_text;
using test_support::sh_quote;
using test_support::TempDir;
using test_support::update_error_of;
using test_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFailure[] = "the update could not be unpacked";

// True when every child this process started has been reaped.
bool no_child_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class ToolTest : public ::testing::Test {
protected:
    TempDir tmp;

    std::string tool(const std::string& body, const std::string& name = "ditto") {
        return fake_tool(tmp / name, body);
    }
};

TEST_F(ToolTest, ASuccessfulToolReturnsWhateverItPrinted) {
    const std::string ok = tool("echo 'all fine'; echo 'a warning' >&2; exit 0");
    EXPECT_NO_THROW(run_tool({ok}, kFailure));
    EXPECT_TRUE(no_child_left());
}

// Every row exits with a status other than 0; the row's text is what goes in parentheses.
TEST_F(ToolTest, TheReasonIsTheLastLineWithTextOfTheStreamThatSaidSomething) {
    const std::string a200(200, 'a');
    std::string e250;
    for (int i = 0; i < 250; ++i) e250 += "\xC3\xA9";
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
    const struct {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"a silent tool is told by its status", "exit 1", "exit 1"},
        {"another status is given as it is", "exit 7", "exit 7"},
        {"blank lines on standard error hide the text on standard output",
         "echo 'from stdout'; printf '\\n \\n\\t\\n' >&2; exit 1", "exit 1"},
        {"standard output counts when standard error stayed empty",
         "printf 'first\\nsecond\\n'; exit 1", "second"},
        {"standard error wins over standard output", "echo out; echo err >&2; exit 1", "err"},
        {"blank lines after the last text are dropped, its own leading blanks kept",
         "printf 'one\\n  two words  \\n\\n \\n' >&2; exit 1", "  two words"},
        {"a single line loses the blanks before it", "printf '\\n \\n   only line\\n' >&2; exit 1",
         "only line"},
        {"a carriage return ends a line",
         "printf 'progress 10%%\\rprogress 99%%\\rfailed\\r\\n' >&2; exit 1", "failed"},
        {"unicode separators end a line",
         "printf 'a\\342\\200\\250b\\342\\200\\251c\\302\\205d' >&2; exit 1", "d"},
        {"vertical tab, form feed and the record separators end a line",
         "printf 'a\\013b\\014c\\034d\\035e\\036f' >&2; exit 1", "f"},
        {"the unit separator is white space inside a line, no line break",
         "printf 'a\\037b' >&2; exit 1",
         "a\x1F"
         "b"},
        {"a line of 300 characters is cut to its first 200",
         "printf '%s' " + sh_quote(a200 + std::string(100, 'b')) + " >&2; exit 1", a200},
        {"the cut counts characters, not bytes", "printf '%s' " + sh_quote(e250) + " >&2; exit 1",
         e200},
        {"blanks before the cut stay when the line goes on past it",
         "printf '%s' " + sh_quote("x" + std::string(250, ' ') + "y") + " >&2; exit 1",
         "x" + std::string(199, ' ')},
        {"blanks before the first text do not count toward the cut",
         "printf '%s' " + sh_quote("   " + a200 + "zzz") + " >&2; exit 1", a200},
        {"a reason far back is not lost behind a flood of blank lines",
         "echo 'the real reason' >&2; yes '' | head -n 300000 >&2; exit 1", "the real reason"},
        {"the head of a very long last line is what counts",
         "printf 'E: disk full ' >&2; yes y | head -c 1000000 | tr -d '\\n' >&2; exit 1",
         "E: disk full " + std::string(187, 'y')},
        {"a character split between two writes is still one character",
         "printf '\\360\\237' >&2; sleep 0.1; printf '\\230\\200\\n' >&2; exit 1",
         "\xF0\x9F\x98\x80"},
        {"a killed tool has the negated signal number as its status", "kill -9 $$", "exit -9"},
        {"so has one that ended itself with another signal", "kill -TERM $$", "exit -15"},
        {"a tool killed after it explained itself is told by its words",
         "echo 'about to crash' >&2; kill -SEGV $$", "about to crash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = tool(c.body);
        const auto raised = update_error_of([&] { run_tool({program}, kFailure); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message, std::string(kFailure) + " (" + c.reason + ")");
        EXPECT_FALSE(raised->cause);
    }
    EXPECT_TRUE(no_child_left());
}

// The bootstrapper blocks its stop signals on every thread and waits for them on one; a tool
// that inherited that mask would outlive a logout. Each signal is sent by the tool to itself.
TEST_F(ToolTest, AToolCanBeStoppedWhateverSignalsThisThreadBlocks) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop_signals, &before), 0);
    for (const auto& [name, number] : {std::pair{"TERM", SIGTERM}, {"HUP", SIGHUP}}) {
        SCOPED_TRACE(name);
        const std::string program =
            tool(std::string("kill -") + name + " $$; echo 'the signal was held back' >&2; exit 1");
        const auto raised = update_error_of([&] { run_tool({program}, kFailure); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message,
                  std::string(kFailure) + " (exit -" + std::to_string(number) + ")");
    }
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    EXPECT_TRUE(no_child_left());
}

// Both streams hold far more than a pipe: a runner that reads one to its end before the other
// waits on a tool that waits on it, and only the time-out ends that.
TEST_F(ToolTest, AToolFloodingBothStreamsIsNeverStalled) {
    const std::string flood = tool(
        "yes err | head -c 2000000 >&2; yes out | head -c 2000000; yes err | head -c 2000000 >&2;"
        "echo 'the last word' >&2; exit 3");
    const auto raised = update_error_of([&] { run_tool({flood}, kFailure, 60s); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->message, std::string(kFailure) + " (the last word)");
}

TEST_F(ToolTest, AMissingProgramIsNamedInTheMessage) {
    const struct {
        const char* name;
        fs::path program;
        const char* message;
    } cases[] = {
        {"the archive tool", tmp / "ditto", "the update could not be unpacked — ditto is missing"},
        {"the code-signing tool in a missing folder", tmp / "no-such-folder/codesign",
         "the update could not be unpacked — codesign is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raised = update_error_of([&] { run_tool({c.program.string()}, kFailure); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message, c.message);
        EXPECT_THROW(std::rethrow_exception(raised->cause), std::system_error);
    }
}

// A program that exists but cannot be executed is an error of its own, and never handed to a
// shell to make sense of.
TEST_F(ToolTest, AProgramThatCannotBeStartedFailsWithTheSentenceAlone) {
    write_text(tmp / "not-executable", "#!/bin/sh\nexit 0\n");
    fs::permissions(tmp / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    write_text(tmp / "no-interpreter-line", "touch " + (tmp / "ran").string() + "\n");
    fs::permissions(tmp / "no-interpreter-line", fs::perms::owner_all);
    fs::create_directory(tmp / "a-folder");
    for (const char* name : {"not-executable", "no-interpreter-line", "a-folder"}) {
        SCOPED_TRACE(name);
        const auto raised = update_error_of([&] { run_tool({(tmp / name).string()}, kFailure); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message, kFailure);
        EXPECT_THROW(std::rethrow_exception(raised->cause), std::system_error);
    }
    EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(ToolTest, OutputThatIsNotTextFailsEvenWhenTheToolSucceeded) {
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"a stray byte on standard error", "printf 'bad \\377 byte\\n' >&2; exit 1"},
        {"a stray byte on standard output of a successful tool", "printf '\\377'; exit 0"},
        {"a sequence cut off by the end of the output", "printf 'cut \\303' >&2; exit 1"},
        {"an encoded surrogate", "printf '\\355\\240\\200'; echo fine >&2; exit 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = tool(c.body);
        const auto raised = update_error_of([&] { run_tool({program}, kFailure); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message, kFailure);
        EXPECT_THROW(std::rethrow_exception(raised->cause), text::DecodeError);
    }
}

// Whether the tool sleeps, closes its output and lingers, or never stops printing, it is
// killed at the limit and reaped before the error leaves.
TEST_F(ToolTest, AToolThatOutlivesTheTimeOutIsKilledAndReaped) {
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"a tool that hangs", "exec sleep 30"},
        {"a tool that closed its output and lingers", "exec >/dev/null 2>&1; exec sleep 30"},
        {"a tool that never stops printing", "exec yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = tool(c.body);
        const auto raised = update_error_of([&] { run_tool({program}, kFailure, 300ms); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message, kFailure);
        try {
            std::rethrow_exception(raised->cause);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::timed_out);
        }
        EXPECT_TRUE(no_child_left());
    }
}

// A tool may start a process that outlives it with its output still open. The tool's own end
// and status decide: waiting for the pipes to close would hold the update until the limit and
// then fail a tool that had succeeded.
TEST_F(ToolTest, AProcessTheToolLeftHoldingItsOutputDoesNotKeepItRunning) {
    const struct {
        const char* name;
        const char* body;
        std::optional<std::string> message;
    } cases[] = {
        {"a tool that succeeded", "echo 'all fine'; exit 0", std::nullopt},
        {"a tool that failed, with its last words", "echo 'own words' >&2; exit 3",
         std::string(kFailure) + " (own words)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pid_file = tmp / "left-behind.pid";
        fs::remove(pid_file);
        const std::string program =
            tool("sleep 1000 & echo $! > " + sh_quote(pid_file.string()) + "\n" + c.body);
        const auto raised = update_error_of([&] { run_tool({program}, kFailure, 20s); });
        const pid_t left = static_cast<pid_t>(std::stol(read_text(pid_file)));
        ::kill(left, SIGKILL);
        EXPECT_EQ(raised ? std::optional(raised->message) : std::nullopt, c.message);
        EXPECT_TRUE(no_child_left());
    }
}

// Points standard input at a file for as long as it lives.
class StdinFrom {
public:
    explicit StdinFrom(const fs::path& file) : saved_(::dup(STDIN_FILENO)) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (saved_ < 0 || fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) throw std::runtime_error("stdin");
        ::close(fd);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// Changes the working directory for as long as it lives.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// Arguments that a shell would expand, split or run reach the tool as the very texts given.
TEST_F(ToolTest, TheToolGetsItsArgumentsAsGivenAndThisProcessEnvironmentDirectoryAndInput) {
    const fs::path record = tmp / "record";
    const std::string program = tool(
        "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; pwd -P;"
        " printf '%s\\n' \"$OSTREL_TOOL_PROBE\"; cat; } > " +
        sh_quote(record.string()));
    const std::string pwned = (tmp / "pwned").string();
    const std::vector<std::string> args = {
        "-x",         "two words", "$(touch " + pwned + ")", "`touch " + pwned + "`",
        "*",          "",          "; touch " + pwned,       "it's",
        "line\nbreak"};
    write_text(tmp / "input", "from standard input\n");
    fs::create_directory(tmp / "work");

    std::vector<std::string> cmd = {program};
    cmd.insert(cmd.end(), args.begin(), args.end());
    {
        const test_support::ScopedEnv probe("OSTREL_TOOL_PROBE", "a value, with spaces");
        const StdinFrom input(tmp / "input");
        const WorkingDirectory cwd(tmp / "work");
        run_tool(cmd, kFailure);
    }

    std::string expected;
    for (const std::string& a : args) expected += "[" + a + "]\n";
    expected += fs::canonical(tmp / "work").string() + "\n";
    expected += "a value, with spaces\nfrom standard input\n";
    EXPECT_EQ(read_text(record), expected);
    EXPECT_FALSE(fs::exists(pwned));
}

// Fails when the tool inherited anything past standard error: `ls` lists what it was given
// (and the descriptor it reads the list through), and each listed descriptor still open in the
// script itself was inherited.
constexpr char kDescriptorCheck[] =
    "for fd in $(ls /dev/fd); do\n"
    "  case \"$fd\" in 0|1|2) continue ;; esac\n"
    "  if [ -e \"/dev/fd/$fd\" ]; then echo \"descriptor $fd is open\" >&2; exit 1; fi\n"
    "done\n"
    "exit 0";

// A descriptor this process left inheritable, and the runner's own pipe ends, stay out of the
// child, so a tool cannot write into our files or keep our pipes open.
TEST_F(ToolTest, NoDescriptorButTheStandardThreeReachesTheTool) {
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    const int high = ::dup2(inheritable, 63);
    ASSERT_EQ(high, 63);
    const std::string program = tool(kDescriptorCheck);
    const auto raised = update_error_of([&] { run_tool({program}, kFailure); });
    ::close(high);
    ::close(inheritable);
    EXPECT_FALSE(raised) << raised->message;
}

}  // namespace
}  // namespace updater::update
