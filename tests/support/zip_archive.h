// Archives written at test time with libarchive, for the tests that unpack them: the archive
// tool's own tests and the engine's tests that stage a release through it. A test that includes
// this links LibArchive::LibArchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace updater::test_support {

// Every entry is dated this, so a test can tell kept times from the time of unpacking.
inline constexpr time_t kArchiveMtime = 1700000000;

struct ArchiveEntry {
    char type;  // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link
    std::string name;
    std::string data;  // a file's bytes, a link's target, or the name a hard link points to
    mode_t mode = 0644;
};

enum class ArchiveFormat {
    kZip,
    kZipUtf8Names,  // names flagged as UTF-8, as archives made on macOS have them
    kTar,
};

inline void write_archive(const fs::path& path, const std::vector<ArchiveEntry>& entries,
                          ArchiveFormat format = ArchiveFormat::kZip) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    const bool ok =
        (format == ArchiveFormat::kTar ? archive_write_set_format_pax_restricted(a.get())
                                       : archive_write_set_format_zip(a.get())) == ARCHIVE_OK &&
        (format != ArchiveFormat::kZipUtf8Names ||
         archive_write_set_options(a.get(), "hdrcharset=UTF-8") == ARCHIVE_OK) &&
        archive_write_open_filename(a.get(), path.c_str()) == ARCHIVE_OK;
    if (!ok) throw std::runtime_error(archive_error_string(a.get()));
    for (const ArchiveEntry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        if (format == ArchiveFormat::kZipUtf8Names) {
            archive_entry_set_pathname_utf8(entry.get(), e.name.c_str());
        } else {
            archive_entry_set_pathname(entry.get(), e.name.c_str());
        }
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_mtime(entry.get(), kArchiveMtime, 0);
        switch (e.type) {
            case 'f':
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case 'd':
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.data.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.data.c_str());
                break;
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(archive_error_string(a.get()));
        }
        if (e.type == 'f' && archive_write_data(a.get(), e.data.data(), e.data.size()) !=
                                 static_cast<la_ssize_t>(e.data.size())) {
            throw std::runtime_error(archive_error_string(a.get()));
        }
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a.get()));
    }
}

// Archives of a tree on disk, the way a release packs a sealed application.
inline std::vector<ArchiveEntry> archive_entries_of(const fs::path& parent, const fs::path& top) {
    std::vector<ArchiveEntry> entries{{'d', top.string(), "", 0755}};
    for (auto it = fs::recursive_directory_iterator(parent / top);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(parent).string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + name);
        const mode_t mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            entries.push_back({'l', name, fs::read_symlink(it->path()).string(), 0777});
        } else if (S_ISDIR(st.st_mode)) {
            entries.push_back({'d', name, "", mode});
        } else {
            entries.push_back({'f', name, read_text(it->path()), mode});
        }
    }
    return entries;
}

}  // namespace updater::test_support
