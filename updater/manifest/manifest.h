// The signed manifest: its records, the canonical body that the signature covers, the
// build-side signer and the verifying loader. Verification reads nothing but its
// arguments: nothing here touches the disk, the network or the environment, and nothing
// in the document but `sig` is looked at before the signature has verified.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/common/json.h"
#include "updater/common/ossl.h"

namespace updater::manifest {

// One file of a manifest. Texts are UTF-8. A record never changes once made: its fields are
// read through accessors, while a whole record can still be copied, moved and assigned, so that
// records sort and live in containers. Made by field name:
//     FileEntry({.path = "a/b", .sha256 = digest, .size = 3, .url = "https://..."})
class FileEntry {
public:
    struct Fields {
        std::string path;
        std::string sha256;
        // A manifest value beyond the 64-bit range is held as the largest value.
        std::uint64_t size = 0;
        std::string url;

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    explicit FileEntry(Fields fields) : f_(std::move(fields)) {}

    const std::string& path() const { return f_.path; }
    const std::string& sha256() const { return f_.sha256; }
    std::uint64_t size() const { return f_.size; }
    const std::string& url() const { return f_.url; }

    friend bool operator==(const FileEntry&, const FileEntry&) = default;

private:
    Fields f_;
};

// A verified manifest; made by `load` (tests make their own from fields).
class Manifest {
public:
    struct Fields {
        std::string version;
        std::string runtime_version;
        std::vector<FileEntry> files;
        std::vector<std::string> notes = {};
        std::string released = {};
        std::string min_safe = {};
        std::string bundle = {};

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    explicit Manifest(Fields fields) : f_(std::move(fields)) {}

    const std::string& version() const { return f_.version; }
    const std::string& runtime_version() const { return f_.runtime_version; }
    const std::vector<FileEntry>& files() const { return f_.files; }
    const std::vector<std::string>& notes() const { return f_.notes; }
    const std::string& released() const { return f_.released; }
    const std::string& min_safe() const { return f_.min_safe; }
    const std::string& bundle() const { return f_.bundle; }

    friend bool operator==(const Manifest&, const Manifest&) = default;

private:
    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const FileEntry& entry);
std::ostream& operator<<(std::ostream& out, const Manifest& manifest);

// The release-signing public key this build trusts (the OSTREL_PINNED_PUBLIC_KEY_HEX build
// setting); empty when the build has none.
extern const std::string_view PINNED_PUBLIC_KEY_HEX;

// Canonical bytes of a document: every top-level member but "sig", canonically written.
// Throws the writer's json::LimitError beyond its nesting bound.
std::string canonical_body(const json::Value& manifest);

// Build side only: the complete manifest text for `body`, signed with an Ed25519 private key.
std::string sign(const json::Value& body, EVP_PKEY* private_key);

struct LoadOptions {
    // Hexadecimal Ed25519 public key; nullopt or empty means "no key configured".
    std::optional<std::string> public_key_hex = std::string(PINNED_PUBLIC_KEY_HEX);
};

// Verifies and loads a manifest as downloaded (UTF-8 bytes) or as decoded text. Every
// refusal is an UpdateError; the reader's json::LimitError passes unconverted.
Manifest load(std::string_view bytes, const LoadOptions& options = {});
Manifest load(std::u32string_view text, const LoadOptions& options = {});

namespace detail {

inline constexpr std::size_t MAX_NOTES = 12;
inline constexpr std::size_t MAX_NOTE_CHARS = 200;

using PublicKey = common::EvpPkeyPtr;

inline constexpr std::size_t SHA256_HEX_LEN = 64;
inline constexpr std::string_view VERSIONISH = R"(v?\d+(\.\d+){0,3}([-+][0-9A-Za-z.-]{1,32})?)";

PublicKey public_key(const std::optional<std::string>& public_key_hex);
FileEntry clean_file_entry(const json::Value& raw, std::size_t index);
std::vector<std::string> clean_notes(const json::Value& raw);
std::string clean_released(const json::Value& raw);
std::string clean_min_safe(const json::Value& raw);
std::string clean_bundle(const json::Value& raw, const std::vector<FileEntry>& files);

}  // namespace detail
}  // namespace updater::manifest

template <>
struct std::hash<updater::manifest::FileEntry> {
    std::size_t operator()(const updater::manifest::FileEntry& entry) const noexcept;
};
template <>
struct std::hash<updater::manifest::Manifest> {
    std::size_t operator()(const updater::manifest::Manifest& manifest) const noexcept;
};
