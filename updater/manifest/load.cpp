/*
 * Turns a downloaded manifest into a Manifest record, or throws before one exists. The byte
 * overload decodes UTF-8 and hands over to the text overload, which parses the JSON, decodes the
 * signature and checks it against the canonical body rebuilt from the parsed document. Once that
 * check has passed, it reads the version, the file list and the optional members, leaving the
 * rules for single members to the field cleaners. That order must hold: a member read earlier
 * would be content the signature has not yet covered.
 */
#include <string>
#include <unordered_set>

#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/manifest/clean.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/signature.h"

#ifndef OSTREL_PINNED_PUBLIC_KEY_HEX
#define OSTREL_PINNED_PUBLIC_KEY_HEX ""
#endif

namespace updater::manifest {

using detail::kMalformed;
using detail::non_blank_string;
using errors::UpdateError;

const std::string_view PINNED_PUBLIC_KEY_HEX = OSTREL_PINNED_PUBLIC_KEY_HEX;

namespace {

constexpr const char* kNotSigned = "this update is not signed — refusing to apply it";
constexpr const char* kUnreadableSig =
    "this update's signature is unreadable — refusing to apply it";
constexpr const char* kListedTwice = "this update lists a file twice and was not applied";

// The key that identifies the file a path names: its components without the empty and "."
// ones. Components never hold "/", so joining them with "/" keeps distinct lists distinct.
std::string file_identity(std::string_view path) {
    // Both "a//b" and "./a/b" come out as "a/b", so spelling a path differently does not hide a
    // repeat.
    std::string out;
    out.reserve(path.size());
    for (const std::string_view part : text::path_components(path)) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace

Manifest load(std::string_view bytes, const LoadOptions& options) {
    std::u32string decoded;
    try {
        decoded = text::decode_utf8(bytes);
    } catch (const text::DecodeError&) {
        errors::detail::throw_with_cause(kMalformed);
    }
    return load(std::u32string_view(decoded), options);
}

Manifest load(std::u32string_view text, const LoadOptions& options) {
    json::Value document;
    try {
        document = json::parse(text);
    } catch (const json::LimitError&) {
        // Keeps the limit error's own type, so callers can tell a document beyond the reader's
        // bounds from a malformed one.
        throw;
    } catch (const json::Error&) {
        errors::detail::throw_with_cause(kMalformed);
    }

    if (!document.is<json::Object>()) throw UpdateError(kMalformed);

    const auto* sig = document[U"sig"].get_if<json::String>();
    // A sig of another type and an empty one both count as unsigned, not as unreadable.
    if (!sig || sig->empty()) throw UpdateError(kNotSigned);

    std::string signature;
    try {
        signature = detail::decode_base64_strict(*sig);
    } catch (const std::invalid_argument&) {
        errors::detail::throw_with_cause(kUnreadableSig);
    }

    const detail::PublicKey key = detail::public_key(options.public_key_hex);
    // The signed bytes are written anew from the parsed document, so whitespace between tokens in
    // the download has no bearing on the result.
    detail::verify_signature(key.get(), signature, canonical_body(document));

    const auto* version = non_blank_string(document[U"version"]);
    if (!version) throw UpdateError(kMalformed);
    const auto* runtime_version = non_blank_string(document[U"runtime_version"]);
    if (!runtime_version) throw UpdateError(kMalformed);
    const auto* raw_files = document[U"files"].get_if<json::Array>();
    if (!raw_files || raw_files->empty()) throw UpdateError(kMalformed);

    std::vector<FileEntry> files;
    files.reserve(raw_files->size());
    for (std::size_t i = 0; i < raw_files->size(); ++i) {
        files.push_back(detail::clean_file_entry((*raw_files)[i], i));
    }

    std::unordered_set<std::string> seen;
    seen.reserve(files.size());
    for (const FileEntry& entry : files) {
        if (!seen.insert(file_identity(entry.path())).second) throw UpdateError(kListedTwice);
    }

    auto notes = detail::clean_notes(document[U"notes"]);
    auto released = detail::clean_released(document[U"released"]);
    auto min_safe = detail::clean_min_safe(document[U"min_safe"]);
    // Needs the file list intact, so it has to run before files is moved into the record below.
    auto bundle = detail::clean_bundle(document[U"bundle"], files);
    return Manifest({
        .version = text::encode_utf8(text::trim(*version)),
        .runtime_version = text::encode_utf8(text::trim(*runtime_version)),
        .files = std::move(files),
        .notes = std::move(notes),
        .released = std::move(released),
        .min_safe = std::move(min_safe),
        .bundle = std::move(bundle),
    });
}

}  // namespace updater::manifest
