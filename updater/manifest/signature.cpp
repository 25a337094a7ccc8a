/*
 * Signs a manifest body with Ed25519 and supplies the pieces for checking one: a strict Base64
 * decoder, a parser for the hexadecimal public key and the verification itself. The signature
 * covers the document as written without a signature, so a verifier must be given exactly those
 * bytes. On the checking side, key and signature failures surface as UpdateError with a fixed
 * message and the detail as its cause; the decoder and sign throw standard exceptions instead.
 */
#include "updater/manifest/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "updater/common/ossl.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/manifest/canonical.h"
#include "updater/manifest/manifest.h"

namespace updater::manifest {

using common::EvpMdCtxPtr;
using errors::UpdateError;

namespace detail {
namespace {

constexpr const char* kNoKey =
    "this build has no update-signing key configured — refusing to update";
constexpr const char* kBadKey = "the update-signing key is misconfigured";
constexpr const char* kBadSignature =
    "this update failed its signature check — refusing to apply it";

// Raw key length after decoding, which is 64 hexadecimal digits in the setting.
constexpr std::size_t kPublicKeyBytes = 32;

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
    // loop.
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    return out;
}

// Gives the six-bit value of a character, 0 to 63 ('b' is 27), or -1 for anything else, '='
// included; the caller has to deal with padding first.
int base64_value(char32_t c) {
    if (c >= U'A' && c <= U'Z') return static_cast<int>(c - U'A');
    if (c >= U'a' && c <= U'z') return static_cast<int>(c - U'a') + 26;
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0') + 52;
    if (c == U'+') return 62;
    if (c == U'/') return 63;
    return -1;
}

}  // namespace

std::string decode_base64_strict(std::u32string_view s) {
    // Empty text passes this test and decodes to an empty string.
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
            // The third character counts as padding only if the fourth does too, so "AB=C" is
            // refused at offset 2.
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
            // The first character lands in the top six of 24 bits. "TWE=" gives 19, 22 and 4,
            // hence 0x4D6100; with one padding character the first two bytes, "Ma", are kept.
            bits |= static_cast<std::uint32_t>(v) << (18 - 6 * i);
        }
        out += static_cast<char>((bits >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

void verify_signature(EVP_PKEY* key, const std::string& signature, const std::string& body) {
    // A wrong length is refused before OpenSSL is involved, which lets the cause state the actual
    // size.
    if (signature.size() != SIGNATURE_BYTES) {
        refuse_with_cause(
            kBadSignature,
            std::runtime_error("the signature is " + std::to_string(signature.size()) +
                               " bytes long, an Ed25519 signature is 64"));
    }
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; naming a digest would
    // make initialisation fail.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
        refuse_with_cause(kBadSignature,
                          std::runtime_error(openssl_errors("EVP_DigestVerifyInit failed")));
    }
    const int rc = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so testing for
    // nonzero would accept some failures.
    if (rc != 1) {
        refuse_with_cause(
            kBadSignature,
            std::runtime_error(openssl_errors("the Ed25519 signature does not verify")));
    }
}

// Turns the configured hexadecimal text into a key the caller owns. An absent or empty setting
// reports that no key is configured; any other unusable value reports a misconfigured one.
PublicKey public_key(const std::optional<std::string>& public_key_hex) {
    if (!public_key_hex || public_key_hex->empty()) throw UpdateError(kNoKey);

    std::string raw;
    try {
        const std::string& hex = *public_key_hex;
        std::size_t i = 0;
        while (i < hex.size()) {
            const char c = hex[i];
            // White space may separate bytes but not the two digits of one: "ab cd" gives two
            // bytes, while "a bc" fails at offset 1.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                ++i;
                continue;
            }
            const std::optional<int> high = text::hex_digit_value(static_cast<unsigned char>(c));
            if (!high) {
                throw std::invalid_argument("non-hexadecimal character at offset " +
                                            std::to_string(i));
            }
            // Tested before the second digit is read, so that a lone last digit is reported as an
            // odd count rather than as a bad character.
            if (i + 1 == hex.size())
                throw std::invalid_argument("odd number of hexadecimal digits");
            const std::optional<int> low =
                text::hex_digit_value(static_cast<unsigned char>(hex[i + 1]));
            if (!low) {
                throw std::invalid_argument("non-hexadecimal character at offset " +
                                            std::to_string(i + 1));
            }
            // The first digit is the high half: "3f" becomes 3 * 16 + 15 = 63.
            raw += static_cast<char>(*high << 4 | *low);
            i += 2;
        }
    } catch (const std::invalid_argument&) {
        errors::detail::throw_with_cause(kBadKey);
    }
    // Text of white space alone also ends here, with zero bytes, and counts as misconfigured
    // rather than absent.
    if (raw.size() != kPublicKeyBytes) throw UpdateError(kBadKey);

    PublicKey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    if (!key)
        refuse_with_cause(kBadKey,
                          std::runtime_error(openssl_errors("Ed25519 public key refused")));
    return key;
}

}  // namespace detail

std::string sign(const json::Value& body, EVP_PKEY* private_key) {
    const auto* members = body.get_if<json::Object>();
    if (!members) throw std::invalid_argument("a manifest body must be a JSON object");
    // The key type is checked up front because the fixed 64-byte buffer below fits Ed25519
    // signatures only.
    if (!private_key || EVP_PKEY_get_id(private_key) != EVP_PKEY_ED25519) {
        throw std::invalid_argument("manifests are signed with an Ed25519 private key");
    }
    // The null argument leaves the signature out; these are the bytes that get signed.
    const std::string bytes = detail::write_document(*members, nullptr);

    unsigned char signature[detail::SIGNATURE_BYTES];
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = sizeof signature;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        length != detail::SIGNATURE_BYTES) {
        throw std::runtime_error(detail::openssl_errors("Ed25519 signing failed"));
    }

    // Base64 turns each started group of three bytes into four characters: 64 bytes make 22
    // groups, so 88 characters plus the terminating NUL that EVP_EncodeBlock writes. Its return
    // value excludes that NUL, so n is 88.
    char encoded[4 * ((detail::SIGNATURE_BYTES + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), signature,
                                  detail::SIGNATURE_BYTES);
    json::String sig(encoded, encoded + n);
    // Written from the same members as the signed bytes, so the body cannot differ between the
    // two.
    return detail::write_document(*members, &sig);
}

}  // namespace updater::manifest
