// The Ed25519 signature of a manifest: its Base64 form as a document carries it and its check
// against the release key. Nothing here keeps state; the OpenSSL error queue of the calling
// thread is left empty.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace updater::manifest::detail {

inline constexpr std::size_t SIGNATURE_BYTES = 64;

// Standard alphabet, complete groups of four, padding only at the very end. The low bits
// of the last data character are left unchecked, as most decoders do. Throws
// std::invalid_argument naming what is wrong.
std::string decode_base64_strict(std::u32string_view s);

// Throws UpdateError "this update failed its signature check" unless `signature` is the
// Ed25519 signature of `body` under `key`.
void verify_signature(EVP_PKEY* key, const std::string& signature, const std::string& body);

}  // namespace updater::manifest::detail
