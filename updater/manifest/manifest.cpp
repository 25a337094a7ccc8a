/*
 * Signs, verifies and cleans update manifests, and prints and hashes the resulting records. One
 * writer, write_document, produces both the bytes that sign signs and those that load verifies, so
 * the two sides agree as long as they keep sharing it. load decodes, parses and checks the
 * signature first, then passes members to the cleaners. Bad required members and a bad bundle
 * throw UpdateError, while unusable notes, released and min_safe values are dropped. The parsed
 * document lives inside load, and pointers into it stay in use until the record is built.
 */
#include "updater/manifest/manifest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "updater/common/records.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"

#ifndef OSTREL_PINNED_PUBLIC_KEY_HEX
#define OSTREL_PINNED_PUBLIC_KEY_HEX ""
#endif

namespace updater::manifest {

using common::hash_combine;
using common::write_quoted;
using errors::UpdateError;

// The header's extern declaration gives this const external linkage. A view over a literal is
// constant-initialised, so LoadOptions can copy it even during another unit's static
// initialisation.
const std::string_view PINNED_PUBLIC_KEY_HEX = OSTREL_PINNED_PUBLIC_KEY_HEX;

namespace {

constexpr const char* kMalformed = "this update is malformed and was not applied";
constexpr const char* kNotSigned = "this update is not signed — refusing to apply it";
constexpr const char* kUnreadableSig =
    "this update's signature is unreadable — refusing to apply it";
constexpr const char* kNoKey =
    "this build has no update-signing key configured — refusing to update";
constexpr const char* kBadKey = "the update-signing key is misconfigured";
constexpr const char* kBadSignature =
    "this update failed its signature check — refusing to apply it";
constexpr const char* kListedTwice = "this update lists a file twice and was not applied";

constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;
// Bounds the whole trimmed text in code points; the version pattern limits the tag and the count
// of numbers, but not how many digits a number has.
constexpr std::size_t kMaxMinSafeChars = 40;
constexpr std::size_t kReleasedChars = 10;
constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxVersionNumbers = 4;

// Raises UpdateError(message) whose cause is `cause`; throw_with_cause needs an exception
// in flight, so the cause is thrown first.
template <class Cause>
[[noreturn]] void refuse_with_cause(const char* message, const Cause& cause) {
    try {
        throw cause;
    } catch (...) {
        errors::detail::throw_with_cause(message);
    }
}

// Drains the calling thread's OpenSSL error queue into one line, so a refusal never leaves
// stale entries behind for an unrelated later call to pick up.
std::string openssl_errors(const char* what) {
    std::string out = what;
    char buf[256];
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop. Two entries give "what: first: second"; an empty queue leaves just the text passed in.
    while (unsigned long code = ERR_get_error()) {
        // Writes no more than the buffer holds, terminator included, so a long entry is cut short.
        ERR_error_string_n(code, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    return out;
}

using common::EvpMdCtxPtr;

std::string utf8(std::u32string_view s) { return text::encode_utf8(s); }

// ASCII only, for digests and version tags; is_nd_digit below also accepts other Unicode decimal
// digits and serves version numbers and release dates.
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_nd_digit(char32_t c) { return text::digit_value(c).has_value(); }

// ---- canonical document -----------------------------------------------------------------

void write_member(std::string& out, bool& first, std::u32string_view key,
                  const json::Value& value) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    // One level down: the document object counts towards the reader's nesting bound, so
    // nothing is signed that the loader could not read back.
    json::write_canonical(out, value, 1);
}

// Writes `members` canonically without their "sig"; when `sig` is given it is written at
// its sorted place instead. Member by member, so that the body is never copied.
std::string write_document(const json::Object& members, const json::String* sig) {
    static const json::String kSig = U"sig";
    std::string out = "{";
    bool first = true;
    // Without a signature the flag starts out true, which turns off both places that could write
    // one.
    bool sig_done = sig == nullptr;
    for (const auto& [key, value] : members) {
        // A "sig" already among the members is dropped whether or not a new one is written, so
        // signing a signed document replaces its signature.
        if (key == kSig) continue;
        // Relies on members being visited in key order. With "files" and "version", "files" is
        // written first, then "sig" goes in ahead of "version", the first greater key.
        if (!sig_done && key > kSig) {
            write_member(out, first, kSig, json::Value(*sig));
            sig_done = true;
        }
        write_member(out, first, key, value);
    }
    // The signature is still pending here when no key sorts after "sig", as with an empty object.
    if (!sig_done) write_member(out, first, kSig, json::Value(*sig));
    out += '}';
    return out;
}

// ---- Base64 -----------------------------------------------------------------------------

int base64_value(char32_t c) {
    // The ranges follow one another: 'A' is 0, 'a' is 26 and '0' is 52. "=" gives -1, so the
    // decoder has to step over valid padding before it asks.
    if (c >= U'A' && c <= U'Z') return static_cast<int>(c - U'A');
    if (c >= U'a' && c <= U'z') return static_cast<int>(c - U'a') + 26;
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0') + 52;
    if (c == U'+') return 62;
    if (c == U'/') return 63;
    return -1;
}

// Standard alphabet, complete groups of four, padding only at the very end. The low bits
// of the last data character are left unchecked, as most decoders do.
std::string decode_base64_strict(std::u32string_view s) {
    // An empty text passes and decodes to an empty string; load turns away an empty sig before it
    // gets here.
    if (s.size() % 4 != 0) {
        throw std::invalid_argument("Base64 text of " + std::to_string(s.size()) +
                                    " characters is not made of groups of four");
    }
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t group = 0; group < s.size(); group += 4) {
        const bool last = group + 4 == s.size();
        std::size_t padding = 0;
        if (last) {
            // Padding is counted only in the last group and only from its end. An "=" elsewhere,
            // as in "TQ==TWFu" or "T===", reaches base64_value and is refused.
            if (s[group + 3] == U'=') padding = s[group + 2] == U'=' ? 2 : 1;
        }
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t at = group + i;
            if (i >= 4 - padding) continue;
            const int v = base64_value(s[at]);
            if (v < 0) {
                throw std::invalid_argument(
                    s[at] == U'=' ? "Base64 padding before the end at offset " + std::to_string(at)
                                  : "invalid Base64 character at offset " + std::to_string(at));
            }
            // Packs four 6-bit values into 24 bits, first character highest. "TWFu" gives 19, 22,
            // 5 and 46, which make 0x4D616E, the bytes of "Man".
            bits |= static_cast<std::uint32_t>(v) << (18 - 6 * i);
        }
        out += static_cast<char>((bits >> 16) & 0xff);
        // "TQ==" has padding 2 and yields the single byte "M"; a single "=" yields two bytes.
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

// ---- signature --------------------------------------------------------------------------

void verify_signature(EVP_PKEY* key, const std::string& signature, const std::string& body) {
    // Checked ahead of OpenSSL so that a wrong length gets a cause naming the length found.
    if (signature.size() != kSignatureBytes) {
        refuse_with_cause(
            kBadSignature,
            std::runtime_error("the signature is " + std::to_string(signature.size()) +
                               " bytes long, an Ed25519 signature is 64"));
    }
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named, and OpenSSL offers it only through the
    // one-shot EVP_DigestVerify, not through update calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
        refuse_with_cause(kBadSignature,
                          std::runtime_error(openssl_errors("EVP_DigestVerifyInit failed")));
    }
    const int rc = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors. Comparing with 1 refuses them all; a plain truth test would accept a negative
    // result.
    if (rc != 1) {
        refuse_with_cause(
            kBadSignature,
            std::runtime_error(openssl_errors("the Ed25519 signature does not verify")));
    }
}

// ---- file entries -----------------------------------------------------------------------

const json::String* non_blank_string(const json::Value& v) {
    // The result points into v, so it is good only while the document stays alive and unchanged.
    const auto* s = v.get_if<json::String>();
    return s && !text::is_blank(*s) ? s : nullptr;
}

std::uint64_t saturating_size(const std::string& digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars leaves value untouched on overflow, so the maximum is returned explicitly:
    // "18446744073709551616", one above the 64-bit range, becomes 18446744073709551615.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    // Also catches an empty string and trailing characters. That would be a broken promise of
    // json::Integer and not a bad manifest, hence logic_error instead of UpdateError.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw std::logic_error("json::Integer holds a digit string that is not decimal");
    }
    return value;
}

// The key that identifies the file a path names: its components without the empty and "."
// ones. Components never hold "/", so joining them with "/" keeps distinct lists distinct.
std::string file_identity(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const std::string_view part : text::path_components(path)) {
        // Testing out for emptiness finds the first part only because the parts themselves are
        // never empty.
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// ---- optional members -------------------------------------------------------------------

// A run of Nd digits starting at `i`; returns the position after it (== i when none).
std::size_t skip_digits(std::u32string_view s, std::size_t i) {
    while (i < s.size() && is_nd_digit(s[i])) ++i;
    return i;
}

// Whole-text match of detail::VERSIONISH. Written by hand because \d must mean every Unicode
// decimal digit, which std::regex cannot express; the pattern is unambiguous (groups start
// with ".", the tag with "-" or "+"), so a greedy scan decides it.
bool is_versionish(std::u32string_view s) {
    // Walks "v1.2.3-rc1" as the optional v, the number 1, the groups .2 and .3, then the tag rc1.
    std::size_t i = 0;
    if (i < s.size() && s[i] == U'v') ++i;
    std::size_t next = skip_digits(s, i);
    if (next == i) return false;
    i = next;
    // The first number is already counted, so at most three groups follow. In "1.2.3.4.5" the loop
    // stops at the fourth dot, which starts no tag, and the text is rejected.
    for (std::size_t numbers = 1; numbers < kMaxVersionNumbers && i < s.size() && s[i] == U'.';
         ++numbers) {
        next = skip_digits(s, i + 1);
        if (next == i + 1) return false;
        i = next;
    }
    if (i == s.size()) return true;
    if (s[i] != U'-' && s[i] != U'+') return false;
    // Length of the tag without its sign. Since i is below s.size() here, the subtraction cannot
    // wrap: "1-" gives 0 and is rejected.
    const std::size_t tag = s.size() - (i + 1);
    if (tag < 1 || tag > kMaxTagChars) return false;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        const char32_t c = s[j];
        if (!is_ascii_digit(c) && !is_ascii_alpha(c) && c != U'.' && c != U'-') return false;
    }
    return true;
}

bool is_date_shaped(std::u32string_view s) {
    // Only the shape counts, four digits, two and two with hyphens at positions 4 and 7.
    // "9999-99-99" passes, since month and day ranges are not tested.
    if (s.size() != kReleasedChars) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool ok = (i == 4 || i == 7) ? s[i] == U'-' : is_nd_digit(s[i]);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const FileEntry& entry) {
    // Texts go through write_quoted while the size is a plain number; the Manifest printer reuses
    // this form for its file list.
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
    // The separator goes before an entry, except at index 0, so an empty list prints as [].
    for (std::size_t i = 0; i < manifest.files().size(); ++i) {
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

// ---- canonical body and signing -------------------------------------------------------------

std::string canonical_body(const json::Value& manifest) {
    // Only an object has a sig to leave out; other values are written whole. load rejects
    // non-objects before it calls this.
    if (const auto* members = manifest.get_if<json::Object>())
        return write_document(*members, nullptr);
    return json::write_canonical(manifest);
}

std::string sign(const json::Value& body, EVP_PKEY* private_key) {
    const auto* members = body.get_if<json::Object>();
    if (!members) throw std::invalid_argument("a manifest body must be a JSON object");
    // The type is checked up front because load verifies with an Ed25519 key only, so a signature
    // of another kind could never be accepted.
    if (!private_key || EVP_PKEY_get_id(private_key) != EVP_PKEY_ED25519) {
        throw std::invalid_argument("manifests are signed with an Ed25519 private key");
    }
    // Parsing the returned text and passing it to canonical_body has to give these same bytes,
    // which is why sig is left out here as well.
    const std::string bytes = write_document(*members, nullptr);

    unsigned char signature[kSignatureBytes];
    // Holds the room in the buffer going in and the bytes written coming out, which the last
    // condition below compares with 64.
    std::size_t length = sizeof signature;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        length != kSignatureBytes) {
        throw std::runtime_error(openssl_errors("Ed25519 signing failed"));
    }

    // 64 bytes make 22 groups of four, 88 characters, plus one for the terminating NUL that
    // EVP_EncodeBlock writes but leaves out of its result.
    char encoded[4 * ((kSignatureBytes + 2) / 3) + 1];
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), signature, kSignatureBytes);
    // Base64 text is ASCII, so widening each char gives the right code point.
    json::String sig(encoded, encoded + n);
    return write_document(*members, &sig);
}

// ---- loading ----------------------------------------------------------------------------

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
        // Handlers are tried in order, so this one has to stay above json::Error for the limit
        // error to leave unconverted.
        throw;
    } catch (const json::Error&) {
        errors::detail::throw_with_cause(kMalformed);
    }

    if (!document.is<json::Object>()) throw UpdateError(kMalformed);

    const auto* sig = document[U"sig"].get_if<json::String>();
    if (!sig || sig->empty()) throw UpdateError(kNotSigned);

    std::string signature;
    try {
        signature = decode_base64_strict(*sig);
    } catch (const std::invalid_argument&) {
        errors::detail::throw_with_cause(kUnreadableSig);
    }

    // Owns the key until load returns. A missing or bad key is reported only for documents whose
    // sig could be decoded.
    const detail::PublicKey key = detail::public_key(options.public_key_hex);
    // A failed check throws, so the steps below run only on a document whose body matches the
    // signature.
    verify_signature(key.get(), signature, canonical_body(document));

    // A valid signature does not prove a usable document, so required members are still checked
    // one by one.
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
        // insert reports false for a key already present: after "a/b", an entry "a/./b" is
        // refused. The entries keep their own spelling; only the key is normalised.
        if (!seen.insert(file_identity(entry.path())).second) throw UpdateError(kListedTwice);
    }

    auto notes = detail::clean_notes(document[U"notes"]);
    auto released = detail::clean_released(document[U"released"]);
    auto min_safe = detail::clean_min_safe(document[U"min_safe"]);
    // Looks at the length of files, so it must come before the move below, which leaves that
    // vector unspecified.
    auto bundle = detail::clean_bundle(document[U"bundle"], files);
    return Manifest({
        .version = utf8(text::trim(*version)),
        .runtime_version = utf8(text::trim(*runtime_version)),
        .files = std::move(files),
        .notes = std::move(notes),
        .released = std::move(released),
        .min_safe = std::move(min_safe),
        .bundle = std::move(bundle),
    });
}

namespace detail {

PublicKey public_key(const std::optional<std::string>& public_key_hex) {
    // An absent key gets a message of its own, apart from one that is present but wrong. Text of
    // blanks only counts as wrong: it yields no bytes and fails the length check.
    if (!public_key_hex || public_key_hex->empty()) throw UpdateError(kNoKey);

    std::string raw;
    try {
        const std::string& hex = *public_key_hex;
        std::size_t i = 0;
        while (i < hex.size()) {
            const char c = hex[i];
            // Blanks may separate bytes but not split one: "ab cd" is read as two bytes, while "a
            // bcd" fails at offset 1.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                ++i;
                continue;
            }
            const std::optional<int> high = text::hex_digit_value(static_cast<unsigned char>(c));
            if (!high) {
                throw std::invalid_argument("non-hexadecimal character at offset " +
                                            std::to_string(i));
            }
            // Keeps the look at hex[i + 1] inside the text when a single digit is left over.
            if (i + 1 == hex.size())
                throw std::invalid_argument("odd number of hexadecimal digits");
            const std::optional<int> low =
                text::hex_digit_value(static_cast<unsigned char>(hex[i + 1]));
            if (!low) {
                throw std::invalid_argument("non-hexadecimal character at offset " +
                                            std::to_string(i + 1));
            }
            // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
            raw += static_cast<char>(*high << 4 | *low);
            i += 2;
        }
    } catch (const std::invalid_argument&) {
        errors::detail::throw_with_cause(kBadKey);
    }
    // 32 bytes take 64 digits, blanks aside.
    if (raw.size() != kPublicKeyBytes) throw UpdateError(kBadKey);

    PublicKey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    if (!key)
        refuse_with_cause(kBadKey,
                          std::runtime_error(openssl_errors("Ed25519 public key refused")));
    return key;
}

FileEntry clean_file_entry(const json::Value& raw, std::size_t /*index*/) {
    if (!raw.is<json::Object>()) throw UpdateError(kMalformed);

    const json::Value& path = raw[U"path"];
    const json::Value& sha256 = raw[U"sha256"];
    const json::Value& size = raw[U"size"];
    const json::Value& url = raw[U"url"];

    const auto* path_text = non_blank_string(path);
    if (!path_text) throw UpdateError(kMalformed);

    const auto* digest_text = sha256.get_if<json::String>();
    if (!digest_text) throw UpdateError(kMalformed);
    std::u32string digest(text::trim(*digest_text));
    // Folds case so that digests differing only in case compare equal in the record; letters
    // beyond f are caught below.
    for (char32_t& c : digest) {
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    }
    // Counted in code points. The loop below admits only ASCII, so the stored digest is also
    // exactly 64 bytes long.
    if (digest.size() != SHA256_HEX_LEN) throw UpdateError(kMalformed);
    try {
        for (std::size_t i = 0; i < digest.size(); ++i) {
            const char32_t c = digest[i];
            if (!is_ascii_digit(c) && !(c >= U'a' && c <= U'f')) {
                // Caught a few lines down, where it becomes the cause of the refusal.
                throw std::invalid_argument("invalid hexadecimal digit at offset " +
                                            std::to_string(i) + " of the digest");
            }
        }
    } catch (const std::invalid_argument&) {
        errors::detail::throw_with_cause(kMalformed);
    }

    const auto* size_value = size.get_if<json::Integer>();
    // A size given as text fails here too, not being an Integer. One that is too large is not
    // refused but capped by saturating_size.
    if (!size_value || size_value->negative) throw UpdateError(kMalformed);

    const auto* url_text = non_blank_string(url);
    if (!url_text) throw UpdateError(kMalformed);

    return FileEntry({
        .path = utf8(text::trim(*path_text)),
        .sha256 = utf8(digest),
        .size = saturating_size(size_value->digits),
        .url = utf8(text::trim(*url_text)),
    });
}

std::vector<std::string> clean_notes(const json::Value& raw) {
    const auto* items = raw.get_if<json::Array>();
    if (!items) return {};
    std::vector<std::string> notes;
    // The limit counts items looked at, not notes kept: a number or a blank text among the first
    // twelve uses up a place.
    const std::size_t taken = std::min(items->size(), MAX_NOTES);
    for (std::size_t n = 0; n < taken; ++n) {
        const auto* note = (*items)[n].get_if<json::String>();
        if (!note) continue;
        std::u32string flat;
        std::size_t i = 0;
        // Squeezes each run of whitespace into one space and drops it at both ends: "  a \n b "
        // becomes "a b". The break keeps trailing whitespace from adding a separator.
        while (i < note->size()) {
            while (i < note->size() && text::is_space((*note)[i])) ++i;
            if (i == note->size()) break;
            if (!flat.empty()) flat += U' ';
            while (i < note->size() && !text::is_space((*note)[i])) flat += (*note)[i++];
        }
        if (flat.empty()) continue;
        // Cuts whole code points before encoding, so no UTF-8 sequence is split; the stored note
        // can still take more than 200 bytes.
        if (flat.size() > MAX_NOTE_CHARS) flat.resize(MAX_NOTE_CHARS);
        notes.push_back(utf8(flat));
    }
    return notes;
}

std::string clean_released(const json::Value& raw) {
    const auto* value = raw.get_if<json::String>();
    if (!value) return {};
    // A longer timestamp such as "9999-12-31T08:00" is reduced to its first ten characters. A
    // shorter text stays short and fails the shape test.
    const std::u32string_view head = text::trim(*value).substr(0, kReleasedChars);
    return is_date_shaped(head) ? utf8(head) : std::string();
}

std::string clean_min_safe(const json::Value& raw) {
    const auto* value = raw.get_if<json::String>();
    if (!value) return {};
    const std::u32string_view trimmed = text::trim(*value);
    // An unusable value is treated like an absent one and does not fail the load.
    if (trimmed.size() > kMaxMinSafeChars || !is_versionish(trimmed)) return {};
    return utf8(trimmed);
}

std::string clean_bundle(const json::Value& raw, const std::vector<FileEntry>& files) {
    // Stricter than the other optional members: a wrong bundle refuses the whole manifest. Null
    // and "" mean none, but text of blanks trims to nothing and is refused.
    if (raw.is<json::Null>()) return {};
    const auto* value = raw.get_if<json::String>();
    if (!value) throw UpdateError(kMalformed);
    if (value->empty()) return {};
    const std::u32string_view name = text::trim(*value);
    // Holds the name to a single path component that does not start with a dot. "Tool.app" passes,
    // while ".app", "a/Tool.app" and "Tool" do not.
    if (name.empty() || name.front() == U'.' || name.find(U'/') != name.npos ||
        name.find(U'\\') != name.npos || name.find(U':') != name.npos || !name.ends_with(U".app")) {
        throw UpdateError(kMalformed);
    }
    // A manifest that names a bundle must list exactly one file.
    if (files.size() != 1) throw UpdateError(kMalformed);
    return utf8(name);
}

}  // namespace detail
}  // namespace updater::manifest

std::size_t std::hash<updater::manifest::FileEntry>::operator()(
    const updater::manifest::FileEntry& entry) const noexcept {
    // Takes in the same four fields as the defaulted ==, in a fixed order, so equal entries hash
    // equally.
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
    // A field added to Manifest::Fields joins the defaulted == by itself but has to be added here
    // by hand. Leaving it out keeps equal records hashing equally, at the price of more
    // collisions.
    std::size_t seed = 0;
    updater::manifest::hash_combine(seed, text_hash(manifest.version()));
    updater::manifest::hash_combine(seed, text_hash(manifest.runtime_version()));
    // The counts of files and notes mark where each list ends, so one file fewer and one note more
    // does not feed in a sequence of the same form.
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
