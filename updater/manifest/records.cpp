/*
 * Prints manifest records as readable text and hashes them for unordered containers. The stream
 * operator and the hash of a manifest both walk its fields in a fixed order and hand each file to
 * the FileEntry counterpart. Strings are printed through write_quoted, while a file's size is
 * written bare.
 */
#include "updater/common/records.h"

#include <cstdint>
#include <string>

#include "updater/manifest/manifest.h"

namespace updater::manifest {

using common::hash_combine;
using common::write_quoted;

std::ostream& operator<<(std::ostream& out, const FileEntry& entry) {
    out << "FileEntry(path=";
    write_quoted(out, entry.path());
    out << ", sha256=";
    write_quoted(out, entry.sha256());
    out << ", size=" << entry.size() << ", url=";
    write_quoted(out, entry.url());
    return out << ')';
}

std::ostream& operator<<(std::ostream& out, const Manifest& manifest) {
    out << "Manifest(version=";
    write_quoted(out, manifest.version());
    out << ", runtime_version=";
    write_quoted(out, manifest.runtime_version());
    out << ", files=[";
    for (std::size_t i = 0; i < manifest.files().size(); ++i) {
        // The separator goes before each element but the first, so an empty list prints as [].
        if (i) out << ", ";
        out << manifest.files()[i];
    }
    out << "], notes=[";
    for (std::size_t i = 0; i < manifest.notes().size(); ++i) {
        if (i) out << ", ";
        write_quoted(out, manifest.notes()[i]);
    }
    out << "], released=";
    write_quoted(out, manifest.released());
    out << ", min_safe=";
    write_quoted(out, manifest.min_safe());
    out << ", bundle=";
    write_quoted(out, manifest.bundle());
    return out << ')';
}

}  // namespace updater::manifest

// Hash containers need equal entries to hash equally, so only fields that take part in equality
// may be mixed in. std::hash promises the same value only within one run of the program, so the
// result must not be stored.
std::size_t std::hash<updater::manifest::FileEntry>::operator()(
    const updater::manifest::FileEntry& entry) const noexcept {
    std::size_t seed = 0;
    updater::manifest::hash_combine(seed, std::hash<std::string>{}(entry.path()));
    updater::manifest::hash_combine(seed, std::hash<std::string>{}(entry.sha256()));
    updater::manifest::hash_combine(seed, std::hash<std::uint64_t>{}(entry.size()));
    updater::manifest::hash_combine(seed, std::hash<std::string>{}(entry.url()));
    return seed;
}

std::size_t std::hash<updater::manifest::Manifest>::operator()(
    const updater::manifest::Manifest& manifest) const noexcept {
    const std::hash<std::string> text_hash;
    std::size_t seed = 0;
    updater::manifest::hash_combine(seed, text_hash(manifest.version()));
    updater::manifest::hash_combine(seed, text_hash(manifest.runtime_version()));
    // The count goes in before the elements so that the boundary between the two lists is hashed
    // too: one file and no notes feeds 1, the entry, 0, whereas no files and one note feeds 0, 1,
    // the note.
    updater::manifest::hash_combine(seed, manifest.files().size());
    for (const auto& entry : manifest.files())
        updater::manifest::hash_combine(seed, std::hash<updater::manifest::FileEntry>{}(entry));
    updater::manifest::hash_combine(seed, manifest.notes().size());
    for (const auto& note : manifest.notes())
        updater::manifest::hash_combine(seed, text_hash(note));
    updater::manifest::hash_combine(seed, text_hash(manifest.released()));
    updater::manifest::hash_combine(seed, text_hash(manifest.min_safe()));
    updater::manifest::hash_combine(seed, text_hash(manifest.bundle()));
    return seed;
}
