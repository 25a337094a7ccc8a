// The ditto stand-in run as the update engine runs it: archives written here with libarchive,
// unpacked by the built tool into a fresh directory that has an empty sibling, which must stay
// empty whatever the archive holds.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"
#include "tests/support/zip_archive.h"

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
using Entry = updater::test_support::ArchiveEntry;
using Format = updater::test_support::ArchiveFormat;
using updater::test_support::archive_entries_of;
using updater::test_support::kArchiveMtime;
using updater::test_support::write_archive;

// lstat reports on the link itself instead of its target. The mask 07777 drops the file type and
// keeps the permissions with the set-id and sticky bits, so a stray special bit would also fail a
// comparison.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
    return st.st_mode & 07777;
}

// A destination as the engine prepares it: an existing empty directory, an empty sibling
// that must stay empty, and a file beside them that a hard link could try to reach.
struct Layout {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::path outside = tmp / "outside";
    fs::path secret = tmp / "secret";
    fs::path zip = tmp / "update.zip";

    // The archive is not created here: each test writes its own at zip, and the "archive missing"
    // row depends on finding nothing there.
    Layout() {
        fs::create_directories(dest);
        fs::create_directories(outside);
        write_text(secret, "secret");
    }
    // The argument order matters: -x asks for unpacking, -k says the archive is a zip, then come
    // the archive and the destination.
    ProgramRun unpack() const {
        return run_program(OSTREL_DITTO, {"-x", "-k", zip.string(), dest.string()});
    }

    // The link count is 1 while secret has a single name. A hard link made anywhere on the file
    // system would raise it to 2, even if the name lay inside the destination and the text were
    // untouched.
    void expect_nothing_outside() const {
        EXPECT_EQ(snapshot(outside), Snapshot{});
        EXPECT_EQ(read_text(secret), "secret");
        struct stat st {};
        ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "a hard link to the file beside the destination appeared";
    }
};

TEST(DittoStandin, KeepsModesTimesAndLinks) {
    // The modes in the archive are kept whole, not filtered through the caller's umask.
    const mode_t old_umask = ::umask(022);
    const Layout l;
    // Under the umask 022 a filtered 0775 would become 0755 and a filtered 0664 would become 0644,
    // so Shared and its notes are the entries that reveal filtering. Locked, at 0500, shows that a
    // mode without write permission also arrives as it is.
    write_archive(l.zip, {
                             {'d', "Hub.app", "", 0755},
                             {'d', "Hub.app/Contents", "", 0755},
                             {'d', "Hub.app/Contents/MacOS", "", 0755},
                             {'f', "Hub.app/Contents/MacOS/Hub", "binary", 0755},
                             {'f', "Hub.app/Contents/Info.plist", "plist", 0644},
                             {'f', "Hub.app/Contents/private", "mine", 0600},
                             {'d', "Hub.app/Contents/Locked", "", 0500},
                             {'d', "Hub.app/Contents/Shared", "", 0775},
                             {'f', "Hub.app/Contents/Shared/notes", "notes", 0664},
                             {'l', "Hub.app/Contents/Current", "MacOS", 0777},
                             // Links are data: kept as they are, whatever they point to.
                             {'l', "Hub.app/Contents/Elsewhere", "/nonexistent/elsewhere", 0777},
                         });
    const ProgramRun run = l.unpack();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A snapshot maps each path below the root to its type and its data or link target. It does
    // not tell modes apart, which is why they are checked one by one afterwards. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(snapshot(l.dest), (Snapshot{
                                    {"Hub.app", {'d', ""}},
                                    {"Hub.app/Contents", {'d', ""}},
                                    {"Hub.app/Contents/Current", {'l', "MacOS"}},
                                    {"Hub.app/Contents/Elsewhere", {'l', "/nonexistent/elsewhere"}},
                                    {"Hub.app/Contents/Info.plist", {'f', "plist"}},
                                    {"Hub.app/Contents/Locked", {'d', ""}},
                                    {"Hub.app/Contents/MacOS", {'d', ""}},
                                    {"Hub.app/Contents/MacOS/Hub", {'f', "binary"}},
                                    {"Hub.app/Contents/Shared", {'d', ""}},
                                    {"Hub.app/Contents/Shared/notes", {'f', "notes"}},
                                    {"Hub.app/Contents/private", {'f', "mine"}},
                                }));
    const fs::path contents = l.dest / "Hub.app/Contents";
    EXPECT_EQ(mode_of(contents / "MacOS/Hub"), 0755u);
    EXPECT_EQ(mode_of(contents / "Info.plist"), 0644u);
    EXPECT_EQ(mode_of(contents / "private"), 0600u);
    EXPECT_EQ(mode_of(contents / "Locked"), 0500u);
    EXPECT_EQ(mode_of(contents / "Shared"), 0775u);
    EXPECT_EQ(mode_of(contents / "Shared/notes"), 0664u);
    struct stat st {};
    EXPECT_EQ(::lstat((contents / "MacOS/Hub").c_str(), &st), 0);
    // The time must come from the archive; a file stamped at the moment of unpacking would not
    // match the constant.
    EXPECT_EQ(st.st_mtime, kArchiveMtime);
    l.expect_nothing_outside();
    ::umask(old_umask);
}

TEST(DittoStandin, UnusualNamesArriveByteForByte) {
    const std::string long_name(255, 'n');
    for (const Format format : {Format::kZip, Format::kZipUtf8Names}) {
        SCOPED_TRACE(format == Format::kZip ? "unflagged names" : "names flagged as UTF-8");
        const Layout l;
        // The bytes c3 a9 are the UTF-8 form of an accented e, valid in both formats. The second
        // name is 255 bytes long, the most that common file systems accept for one name.
        std::vector<Entry> entries{{'f', "caf\xc3\xa9", "accent"}, {'f', long_name, "long"}};
        // Only an archive without the UTF-8 flag can carry names that are not UTF-8.
        if (format == Format::kZip) {
            entries.push_back({'f', "line\nbreak", "newline"});
            entries.push_back({'f', "not\xff\xfeutf8", "bytes"});
        }
        write_archive(l.zip, entries, format);
        const ProgramRun run = l.unpack();
        EXPECT_EQ(run.status, 0) << run.err;
        Snapshot expected;
        // The expectation is built from the same list that was packed, so the two names added for
        // the unflagged format are expected exactly when they were written. The names contain no
        // folders, so no directory entries are needed.
        for (const Entry& e : entries) expected[e.name] = {'f', e.data};
        EXPECT_EQ(snapshot(l.dest), expected);
    }
}

TEST(DittoStandin, RefusesEveryEntryThatWouldLandOutside) {
    struct Row {
        const char* attack;
        // The rows are functions because the path of the outside folder is known only once a
        // Layout exists. The lambdas capture nothing, which lets them convert to plain function
        // pointers.
        std::vector<Entry> (*entries)(const std::string& outside);
        const char* words;
        Format format = Format::kZip;
    };
    const Row rows[] = {
        {"parent directory name",
         [](const std::string&) {
             // Seen from dest, this name resolves to the empty sibling folder, so a file that got
             // through would be found by expect_nothing_outside.
             return std::vector<Entry>{{'f', "../outside/x", "x"}};
         },
         "climbs out"},
        {"parent directory in the middle of a name",
         [](const std::string&) {
             // Here a/.. comes back to dest and the second .. leaves it, ending at outside/x. A
             // test that looked only at the start of the name would let this through.
             return std::vector<Entry>{{'d', "a", "", 0755}, {'f', "a/../../outside/x", "x"}};
         },
         "climbs out"},
        // The zip reader takes a backslash for a separator, as in archives made on Windows.
        {"parent directory spelled with backslashes",
         [](const std::string&) {
             return std::vector<Entry>{{'f', "..\\outside\\x", "x"}};
         },
         "climbs out"},
        {"absolute name",
         [](const std::string& o) {
             return std::vector<Entry>{{'f', o + "/x", "x"}};
         },
         "absolute name"},
        {"file written through an absolute link it unpacked",
         [](const std::string& o) {
             // The link is unpacked first and is allowed by itself, as the first test shows. What
             // must be refused is the next entry, a/x, whose parent is that link and which would
             // land at outside/x.
             return std::vector<Entry>{{'l', "a", o, 0777}, {'f', "a/x", "x"}};
         },
         "below a symbolic link"},
        {"file written through a relative link it unpacked",
         [](const std::string&) {
             return std::vector<Entry>{{'l', "a", "../outside", 0777}, {'f', "a/x", "x"}};
         },
         "below a symbolic link"},
        {"directory made through a link it unpacked",
         [](const std::string& o) {
             return std::vector<Entry>{{'l', "a", o, 0777}, {'d', "a/sub", "", 0755}};
         },
         "below a symbolic link"},
        {"link deep inside an application, then a file through it",
         [](const std::string& o) {
             // The link sits three levels down, so checking just the first part of a name is not
             // enough: Hub.app and Contents are real directories and Resources is the one that
             // leads out.
             return std::vector<Entry>{{'d', "Hub.app", "", 0755},
                                       {'d', "Hub.app/Contents", "", 0755},
                                       {'l', "Hub.app/Contents/Resources", o, 0777},
                                       {'f', "Hub.app/Contents/Resources/x", "x"}};
         },
         "below a symbolic link"},
        // The zip format cannot carry a hard link (see the next test); a tar archive can, and
        // is refused whole.
        {"hard link to a file outside, in a tar archive",
         [](const std::string&) {
             return std::vector<Entry>{{'h', "h", "../secret"}};
         },
         "cannot read", Format::kTar},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attack);
        const Layout l;
        write_archive(l.zip, row.entries(l.outside.string()), row.format);
        const ProgramRun run = l.unpack();
        // What remains in the destination is deliberately not compared, since entries ahead of the
        // refused one may already have been unpacked. The outside folder and the secret file must
        // be untouched in any case.
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(is_one_line(run.err)) << run.err;
        EXPECT_NE(run.err.find(row.words), std::string::npos) << run.err;
        l.expect_nothing_outside();
    }
}

// Archives whose tricks the disk writer defuses rather than refuses: what they leave inside
// the destination is exactly what is expected, and nothing outside moved.
TEST(DittoStandin, DefusesTricksThatNeedNoRefusal) {
    struct Row {
        const char* attack;
        std::vector<Entry> (*entries)(const std::string& outside);
        Snapshot (*inside)(const std::string& outside);
    };
    const Row rows[] = {
        // A directory's mode and time are set once everything is unpacked; were they set
        // through the link that replaced it, the directory outside would change.
        {"link replacing a directory, which gets its mode late",
         [](const std::string& o) {
             // The entry d is first a directory with mode 0700 and then a link to outside, which
             // has mode 0755. Applying the saved mode by name at the end would follow the link and
             // turn 0755 into 0700.
             return std::vector<Entry>{{'d', "d", "", 0700}, {'l', "d", o, 0777}};
         },
         [](const std::string& o) {
             return Snapshot{{"d", {'l', o}}};
         }},
        {"file of the same name as a link it unpacked",
         [](const std::string& o) {
             // The link points to outside/x, which does not exist. Opening a for writing through
             // the link would create that file, so the link has to be replaced by a regular file
             // holding "data".
             return std::vector<Entry>{{'l', "a", o + "/x", 0777}, {'f', "a", "data"}};
         },
         [](const std::string&) {
             return Snapshot{{"a", {'f', "data"}}};
         }},
        {"hard link to a file outside, in a zip archive",
         [](const std::string&) {
             return std::vector<Entry>{{'h', "h", "../secret"}};
         },
         [](const std::string&) {
             // In a zip the entry comes out as an empty regular file named h, with no tie to
             // secret, whose link count is checked below.
             return Snapshot{{"h", {'f', ""}}};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attack);
        const Layout l;
        // The mode is set explicitly so that it differs from the row's 0700 whatever umask the
        // test runs under. The time is then recorded, since creating or removing a name in the
        // folder would alter it.
        fs::permissions(l.outside, fs::perms(0755));
        const fs::file_time_type outside_time = fs::last_write_time(l.outside);
        write_archive(l.zip, row.entries(l.outside.string()));
        const ProgramRun run = l.unpack();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(snapshot(l.dest), row.inside(l.outside.string()));
        EXPECT_EQ(mode_of(l.outside), 0755u);
        EXPECT_EQ(fs::last_write_time(l.outside), outside_time);
        l.expect_nothing_outside();
    }
}

TEST(DittoStandin, FailsWithOneLineWhenItCannotUnpack) {
    std::string incompressible;
    // A linear congruential generator with a fixed start gives the same 100000 bytes on each run.
    // Unsigned arithmetic wraps, and the top byte is taken because the low bits repeat quickly.
    // The first step gives 1103527590, whose top byte is 65.
    for (unsigned x = 1; incompressible.size() < 100000;) {
        x = x * 1103515245u + 12345u;
        incompressible += static_cast<char>(x >> 24);
    }
    struct Row {
        const char* fault;
        void (*prepare)(const Layout&, const std::string& big);
    };
    const Row rows[] = {
        {"archive missing", [](const Layout&, const std::string&) {}},
        {"not a zip archive",
         [](const Layout& l, const std::string&) { write_text(l.zip, "not an archive"); }},
        {"archive cut short",
         [](const Layout& l, const std::string& big) {
             write_archive(l.zip, {{'f', "first", "small"}, {'f', "big", big}});
             // As big hardly compresses, the file is a little over 100000 bytes and half of it
             // ends inside big's data. With repetitive data the cut could fall elsewhere. The zip
             // directory at the end of the file is lost too.
             fs::resize_file(l.zip, fs::file_size(l.zip) / 2);
         }},
        {"destination missing",
         [](const Layout& l, const std::string&) {
             // The archive itself is valid here and in the next row, so the failure can come only
             // from the destination.
             write_archive(l.zip, {{'f', "x", "x"}});
             fs::remove(l.dest);
         }},
        {"destination is a file",
         [](const Layout& l, const std::string&) {
             write_archive(l.zip, {{'f', "x", "x"}});
             fs::remove(l.dest);
             write_text(l.dest, "a file");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        const Layout l;
        row.prepare(l, incompressible);
        const ProgramRun run = l.unpack();
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(is_one_line(run.err)) << run.err;
        l.expect_nothing_outside();
    }
}

TEST(DittoStandin, UsageErrorsExitTwoAndTouchNothing) {
    const Layout l;
    write_archive(l.zip, {{'f', "x", "x"}});
    const std::string zip = l.zip.string();
    const std::string dest = l.dest.string();
    // Archive and destination are both usable, so a row accepted by mistake would unpack x and
    // show in the snapshot. The rows include a doubled -x, where the number of options is right
    // but -k is absent, and -c, which asks for packing.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"-x", "-k", zip},
        {"-x", "-k", zip, dest, dest},
        {"-k", zip, dest},
        {"-x", zip, dest},
        {"-x", "-x", zip, dest},
        {"-x", "-k", "-V", zip, dest},
        {"-c", "-k", dest, zip},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProgramRun run = run_program(OSTREL_DITTO, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(is_one_line(run.err)) << run.err;
        EXPECT_EQ(run.err.rfind("usage: ", 0), 0u) << run.err;
        EXPECT_EQ(snapshot(l.dest), Snapshot{});
    }
}

// What the engine does with a release: a sealed application, packed, unpacked by this tool
// and then checked by the code-signing stand-in, passes that check.
TEST(DittoStandin, ASealedApplicationStillVerifiesOnceUnpacked) {
    const Layout l;
    const fs::path src = l.tmp / "src";
    const fs::path app = src / "Hub.app";
    write_text(app / "Contents/MacOS/Hub", "binary");
    fs::permissions(app / "Contents/MacOS/Hub", fs::perms(0755));
    write_text(app / "Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit");
    fs::create_directory_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", app / "Contents/Frameworks/Kit.framework/Kit");
    fs::create_directories(app / "Contents/Resources");
    // An empty folder with an unusual mode tests two things at once: packing must not drop a
    // folder without files, and its mode must survive, because the seal check fails on a changed
    // directory mode.
    fs::permissions(app / "Contents/Resources", fs::perms(0700));
    // Sealing has to come before packing so that the seal travels inside the archive; the unpacked
    // copy is never sealed by itself.
    const ProgramRun sign = run_program(OSTREL_CODESIGN, {"--sign", "-", "--deep", app.string()});
    ASSERT_EQ(sign.status, 0) << sign.err;

    write_archive(l.zip, archive_entries_of(src, "Hub.app"));
    const ProgramRun unpack = l.unpack();
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    // Equal snapshots show that types, contents and link targets match. The check that follows
    // adds what the snapshot leaves out, the modes recorded in the seal.
    EXPECT_EQ(snapshot(l.dest / "Hub.app"), snapshot(app));
    const ProgramRun verify = run_program(
        OSTREL_CODESIGN, {"--verify", "--deep", "--strict", (l.dest / "Hub.app").string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
}

}  // namespace
}  // namespace ostrel::standins::checks
