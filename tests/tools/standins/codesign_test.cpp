// The codesign stand-in run as a release seals an application and as the update engine checks
// it: every change to a sealed application fails the check with one line that names the item,
// and the check itself changes nothing on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace ostrel::standins::checks {
namespace {

namespace fs = std::filesystem;
using updater::test_support::is_one_line;
using updater::test_support::ProgramRun;
using updater::test_support::read_text;
using updater::test_support::run_program;
using updater::test_support::Snapshot;
using updater::test_support::snapshot;
using updater::test_support::TempDir;
using updater::test_support::write_text;

// The name holds a line break and the byte 0xff, which cannot occur in valid UTF-8. Printed raw it
// would split a message over two lines, so the tests expect the escaped form odd\x0aname\xff.
const std::string kOddName = "odd\nname\xff";
const std::string kLongName(255, 'x');

// An application folder shaped like a real one: an executable, a framework whose versions
// are reached through links, and resources with awkward names.
struct App {
    // Members are initialised in the order they are declared: path is built from tmp, contents
    // from path, kit from contents. Reordering them would build a path from a member that does not
    // exist yet.
    TempDir tmp;
    fs::path path = tmp / "Hub.app";
    fs::path contents = path / "Contents";
    fs::path kit = contents / "Frameworks/Kit.framework";

    App() {
        write_text(contents / "Info.plist", "plist");
        write_text(contents / "MacOS/Hub", "binary");
        fs::permissions(contents / "MacOS/Hub", fs::perms(0755));
        write_text(contents / "Resources/en.lproj/Strings", "strings");
        write_text(contents / "Resources" / kOddName, "odd");
        write_text(contents / "Resources" / kLongName, "long");
        write_text(kit / "Versions/A/Kit", "kit");
        fs::permissions(kit / "Versions/A/Kit", fs::perms(0755));
        // Both link targets are relative and resolve from the folder holding the link: Kit leads
        // to Versions/Current/Kit, Current leads to A, so the file reached is Versions/A/Kit.
        fs::create_directory_symlink("A", kit / "Versions/Current");
        fs::create_symlink("Versions/Current/Kit", kit / "Kit");
    }
    // The identity "-" asks for an ad-hoc signature, which needs no certificate.
    ProgramRun sign() const {
        return run_program(OSTREL_CODESIGN, {"--sign", "-", "--deep", path.string()});
    }
    ProgramRun verify() const {
        return run_program(OSTREL_CODESIGN, {"--verify", "--deep", "--strict", path.string()});
    }
};

// Status 1 means the application was refused, as opposed to 2 for a wrong command line. Calling
// rfind with position 0 can match only at the very beginning, so it is a prefix test; the words
// may stand anywhere in the line.
void expect_refused(const ProgramRun& run, const std::string& start, const std::string& words) {
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(is_one_line(run.err)) << run.err;
    EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
}

TEST(CodesignStandin, ASealedApplicationVerifiesUntilItChangesAndAfterItIsSealedAgain) {
    const App app;
    const ProgramRun sign = app.sign();
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(sign.err, "");
    EXPECT_TRUE(fs::is_regular_file(app.contents / "_CodeSignature/seal"));
    // Taken after sealing, so it includes the seal itself. Verifying twice before comparing also
    // catches a first check that leaves something behind which would upset the second.
    const Snapshot sealed = snapshot(app.path);
    for (int i = 0; i < 2; ++i) {
        const ProgramRun verify = app.verify();
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(verify.out + verify.err, "");
    }
    EXPECT_EQ(snapshot(app.path), sealed);

    write_text(app.contents / "Info.plist", "changed");
    EXPECT_EQ(app.verify().status, 1);
    // Sealing again has to replace the old record. If the earlier seal stayed in force, the last
    // check would still fail on Info.plist.
    ASSERT_EQ(app.sign().status, 0);
    const ProgramRun verify = app.verify();
    EXPECT_EQ(verify.status, 0) << verify.err;
}

TEST(CodesignStandin, EveryChangeToASealedApplicationFailsNamingTheItem) {
    struct Row {
        const char* tamper;
        std::string item;  // as the message shows it, relative to the application
        const char* words;
        std::function<void(const App&)> change;
    };
    // Some changes are chosen to be hard to notice: "binarY" is as long as "binary", so comparing
    // sizes alone would miss it. The pipe has no writer, so a tool that opened it for reading
    // would block instead of failing.
    const std::vector<Row> rows = {
        {"file content changed", "Contents/MacOS/Hub", "has been modified",
         [](const App& a) { write_text(a.contents / "MacOS/Hub", "binarY"); }},
        {"file mode changed", "Contents/MacOS/Hub", "mode",
         [](const App& a) { fs::permissions(a.contents / "MacOS/Hub", fs::perms(0644)); }},
        {"directory mode changed", "Contents/Resources", "mode",
         [](const App& a) { fs::permissions(a.contents / "Resources", fs::perms(0700)); }},
        {"file added", "Contents/MacOS/Helper", "added",
         [](const App& a) { write_text(a.contents / "MacOS/Helper", "helper"); }},
        {"file added beside the seal", "Contents/_CodeSignature/extra", "added",
         [](const App& a) { write_text(a.contents / "_CodeSignature/extra", ""); }},
        {"pipe added, which must not be opened", "Contents/MacOS/pipe", "added",
         [](const App& a) { ASSERT_EQ(::mkfifo((a.contents / "MacOS/pipe").c_str(), 0644), 0); }},
        {"file removed", "Contents/Info.plist", "missing",
         [](const App& a) { fs::remove(a.contents / "Info.plist"); }},
        {"directory removed", "Contents/Resources/en.lproj", "missing",
         [](const App& a) { fs::remove_all(a.contents / "Resources/en.lproj"); }},
        {"link retargeted", "Contents/Frameworks/Kit.framework/Versions/Current",
         "points elsewhere",
         [](const App& a) {
             // The old link has to go first, since creating a link under an existing name fails.
             // The new target also ends in A but is an absolute path, so the link's stored text is
             // what differs.
             fs::remove(a.kit / "Versions/Current");
             fs::create_directory_symlink("/Library/Frameworks/Kit.framework/Versions/A",
                                          a.kit / "Versions/Current");
         }},
        {"file replaced by a link to the same bytes", "Contents/Info.plist",
         "replaced by a symbolic link",
         [](const App& a) {
             // The copy holds the same bytes as the sealed file, so a check that read through the
             // link would find nothing changed. The item's own type has to be compared.
             write_text(a.tmp / "plist-copy", "plist");
             fs::remove(a.contents / "Info.plist");
             fs::create_symlink(a.tmp / "plist-copy", a.contents / "Info.plist");
         }},
        {"link replaced by the file it pointed to", "Contents/Frameworks/Kit.framework/Kit",
         "replaced by a file",
         [](const App& a) {
             fs::remove(a.kit / "Kit");
             write_text(a.kit / "Kit", "kit");
             fs::permissions(a.kit / "Kit", fs::perms(0755));
         }},
        {"directory replaced by a link to a copy", "Contents/Resources/en.lproj",
         "replaced by a symbolic link",
         [](const App& a) {
             // Renaming moves the folder out with its content and modes intact, so following the
             // new link would show exactly what was sealed.
             fs::rename(a.contents / "Resources/en.lproj", a.tmp / "en.lproj");
             fs::create_directory_symlink(a.tmp / "en.lproj", a.contents / "Resources/en.lproj");
         }},
        {"file with a line break and a stray byte in its name changed",
         "Contents/Resources/odd\\x0aname\\xff", "has been modified",
         [](const App& a) { write_text(a.contents / "Resources" / kOddName, "ODD"); }},
        {"file with a long name changed", "Contents/Resources/" + kLongName, "has been modified",
         [](const App& a) { write_text(a.contents / "Resources" / kLongName, "LONG"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tamper);
        const App app;
        ASSERT_EQ(app.sign().status, 0);
        row.change(app);
        // Taken after the change and before the check, so the comparison at the end measures the
        // effect of verifying alone.
        const Snapshot before = snapshot(app.path);
        expect_refused(app.verify(), app.path.string() + "/" + row.item + ": ", row.words);
        EXPECT_EQ(snapshot(app.path), before) << "verifying changed the application";
    }
}

TEST(CodesignStandin, AnApplicationWithoutAReadableSealFails) {
    struct Row {
        const char* fault;
        const char* words;
        std::function<void(const App&)> change;  // applied after sealing
        // Rows that leave this out are sealed before their change; the first row sets it to false
        // and so reaches the check without any seal.
        bool sealed = true;
    };
    const std::vector<Row> rows = {
        {"never sealed", "not signed", [](const App&) {}, false},
        {"seal removed", "not signed",
         [](const App& a) { fs::remove(a.contents / "_CodeSignature/seal"); }},
        {"seal with a line it does not know", "damaged",
         [](const App& a) {
             const fs::path seal = a.contents / "_CodeSignature/seal";
             // The original seal is kept whole and one line is appended, so the refusal can come
             // only from the extra line and not from a lost record.
             write_text(seal, read_text(seal) + "Contents/extra\tfile\n");
         }},
        {"seal cut short", "damaged",
         [](const App& a) {
             const fs::path seal = a.contents / "_CodeSignature/seal";
             write_text(seal, read_text(seal).substr(0, 30));
         }},
        {"seal replaced by a link to it", "not signed",
         [](const App& a) {
             // The seal's bytes stay readable through the link, yet the expected answer is "not
             // signed": a seal counts only as a regular file in its place. The next row asks the
             // same of the Contents folder.
             fs::rename(a.contents / "_CodeSignature/seal", a.tmp / "seal");
             fs::create_symlink(a.tmp / "seal", a.contents / "_CodeSignature/seal");
         }},
        {"contents replaced by a link to a sealed copy", "not signed",
         [](const App& a) {
             fs::rename(a.contents, a.tmp / "Contents");
             fs::create_directory_symlink(a.tmp / "Contents", a.contents);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        const App app;
        if (row.sealed) {
            ASSERT_EQ(app.sign().status, 0);
        }
        row.change(app);
        // The whole temporary folder is compared, not just the application, because some rows move
        // the seal or the contents beside it. A write that went through a link would show there.
        const Snapshot before = snapshot(app.tmp.path());
        expect_refused(app.verify(), app.path.string() + ": ", row.words);
        EXPECT_EQ(snapshot(app.tmp.path()), before);
    }
}

TEST(CodesignStandin, AnythingButADirectoryIsNeitherSealedNorVerified) {
    struct Row {
        const char* fault;
        std::function<void(const App&)> make;  // turns the sealed application into this
    };
    const std::vector<Row> rows = {
        {"missing", [](const App& a) { fs::remove_all(a.path); }},
        {"a file",
         [](const App& a) {
             fs::remove_all(a.path);
             write_text(a.path, "not an application");
         }},
        {"a link to a sealed application",
         [](const App& a) {
             // The link leads to an application that would verify under its real name, so the path
             // given on the command line must itself be a directory, not a link to one.
             fs::rename(a.path, a.tmp / "Real.app");
             fs::create_directory_symlink(a.tmp / "Real.app", a.path);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        const App app;
        ASSERT_EQ(app.sign().status, 0);
        row.make(app);
        const Snapshot before = snapshot(app.tmp.path());
        expect_refused(app.verify(), app.path.string() + ": ", "not a directory");
        // Sealing must refuse as well. In the "missing" row this also shows, through the snapshot
        // below, that it does not create the folder it was asked to seal.
        expect_refused(app.sign(), app.path.string() + ": ", "not a directory");
        EXPECT_EQ(snapshot(app.tmp.path()), before);
    }
}

TEST(CodesignStandin, SealingRefusesASpecialFileAndWritesNoSeal) {
    const App app;
    ASSERT_EQ(::mkfifo((app.contents / "MacOS/pipe").c_str(), 0644), 0);
    expect_refused(app.sign(), app.path.string() + "/Contents/MacOS/pipe: ", "special file");
    // symlink_status looks at the name itself, so even a dangling link called seal would count as
    // existing and fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.contents / "_CodeSignature/seal")));
}

TEST(CodesignStandin, UsageErrorsExitTwoAndTouchNothing) {
    const App app;
    const std::string p = app.path.string();
    // The rows cover a missing path, a missing identity, an identity other than "-", both modes at
    // once, two paths and unknown options. The application is unsealed, so a row wrongly accepted
    // as a signing request would add a seal and change the snapshot.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--verify"},
        {"--sign", p},
        {"--sign", "Developer ID Application", p},
        {"--sign", "-", "--verify", p},
        {"--verify", p, p},
        {"--verify", "--force", p},
        {"-v", p},
    };
    const Snapshot before = snapshot(app.path);
    for (const auto& args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProgramRun run = run_program(OSTREL_CODESIGN, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(is_one_line(run.err)) << run.err;
        EXPECT_EQ(run.err.rfind("usage: ", 0), 0u) << run.err;
        EXPECT_EQ(snapshot(app.path), before);
    }
}

}  // namespace
}  // namespace ostrel::standins::checks
