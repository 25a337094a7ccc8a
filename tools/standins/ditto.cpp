// ditto: a stand-in, on systems without it, for the one use the update engine makes of the
// system archive tool:
//
//   ditto -x -k ARCHIVE DESTDIR      unpack the zip ARCHIVE into the existing DESTDIR
//
// Files keep their modes and times, symbolic links are created as links whatever they point
// to. Nothing is ever written outside DESTDIR: an entry named with "..", an absolute name, a
// name below a symbolic link (even one that points inside) or a hard link to such a name is
// refused before anything of it is written, and the unpack stops there. What was unpacked
// before a refusal stays; the caller unpacks into a fresh directory and removes it on failure.
//
// Exit status: 0 when everything was unpacked, 1 when the archive was refused or could not be
// read or written, 2 for a wrong command line. Every error is one line on standard error.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/standins/common.h"

namespace {

using ostrel::standins::escaped;
using ostrel::standins::UniqueFd;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A name as an error message shows it: escaped, and cut, so that the reason before it still
// fits in the part of the line that the caller keeps.
std::string shown(std::string_view name) {
    constexpr std::size_t kMax = 100;
    std::string s = escaped(name);
    if (s.size() > kMax) s = s.substr(0, kMax) + "...";
    return s;
}

// The library's reason; it often names the entry, so it is shown like a name.
std::string archive_reason(archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? shown(s) : "unknown error";
}

// libarchive's secure options refuse these cases as well; checking the name first keeps the
// refusal from depending on that library's version and gives every refusal the same words.
void check_name(std::string_view name, const std::string& what) {
    const std::string name_shown = shown(name);
    if (name.empty()) throw Failure("refusing " + what + " with an empty name");
    if (name.front() == '/') {
        throw Failure("refusing " + what + " with an absolute name: " + name_shown);
    }
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string part(name.substr(start, end - start));
        if (part == "..") {
            throw Failure("refusing " + what + " that climbs out with \"..\": " + name_shown);
        }
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    // Only the directories on the way matter: the disk writer replaces a link in the last
    // place rather than writing through it. One component at a time from DESTDIR, the working
    // directory, so that the check itself sets no limit on the length of a whole name.
    UniqueFd dir(::open(".", O_RDONLY | O_DIRECTORY));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!dir) throw Failure("cannot check " + name_shown + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            throw Failure("refusing " + what + " below a symbolic link: " + name_shown);
        }
        // Not there yet, or not a directory: the writer creates it, or reports that itself.
        if (!S_ISDIR(st.st_mode)) return;
        dir = UniqueFd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    }
}

void check_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) throw Failure("refusing an entry whose name cannot be read");
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
            break;
        default:
            throw Failure("refusing an entry that is not a file, a directory or a link: " +
                          shown(name));
    }
    check_name(name, "an entry");
    // A hard link is created at the name it points to, so that name must pass the same check.
    // The zip format carries none, but the reader is the library's and may one day yield them.
    if (const char* target = archive_entry_hardlink(entry)) {
        check_name(target, "a hard link");
    }
}

void unpack(const std::string& archive_path, const std::string& dest) {
    Reader reader(archive_read_new(), &archive_read_free);
    Writer writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer) throw Failure("out of memory");
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        throw Failure("cannot read " + shown(archive_path) + ": " + archive_reason(reader.get()));
    }
    // Names are unpacked relative to the working directory; the archive is already open.
    const UniqueFd dest_dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dest_dir || ::fchdir(dest_dir.get()) != 0) {
        throw Failure("cannot enter the destination " + shown(dest) + ": " + std::strerror(errno));
    }
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            throw Failure("cannot read " + shown(archive_path) + ": " +
                          archive_reason(reader.get()));
        }
        check_entry(entry);
        // A warning means something was not kept (a mode, a time), which the signature check
        // would refuse later with a vaguer reason; stop here with the precise one.
        if (archive_read_extract2(reader.get(), entry, writer.get()) != ARCHIVE_OK) {
            throw Failure("cannot unpack " + shown(archive_entry_pathname(entry)) + ": " +
                          archive_reason(reader.get()));
        }
    }
    // Directory modes and times are applied only now, once nothing more goes into them.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw Failure("cannot finish unpacking: " + archive_reason(writer.get()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool extract = false, zip = false;
    int first_operand = 1;
    for (; first_operand < argc && argv[first_operand][0] == '-'; ++first_operand) {
        const std::string_view opt = argv[first_operand];
        if (opt == "-x" && !extract) {
            extract = true;
        } else if (opt == "-k" && !zip) {
            zip = true;
        } else {
            break;
        }
    }
    if (!extract || !zip || argc - first_operand != 2) {
        std::fputs("usage: ditto -x -k ARCHIVE DESTDIR\n", stderr);
        return kUsage;
    }
    // Zip names flagged as UTF-8 are converted to the locale's encoding, which fails for every
    // non-ASCII name in the C locale; unflagged names pass through as bytes either way.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    try {
        unpack(argv[first_operand], argv[first_operand + 1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return kFailed;
    }
    return 0;
}
