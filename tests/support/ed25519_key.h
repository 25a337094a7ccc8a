// A fresh Ed25519 key pair for tests and fuzzers.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "updater/common/text.h"
#include "updater/manifest/manifest.h"

namespace updater::test_support {

// An Ed25519 key pair generated for this test run; nothing of it is ever written to disk
// unless a test does so itself.
struct TestKey {
    common::EvpPkeyPtr pair;
    std::string public_hex;

    TestKey() {
        EVP_PKEY* raw = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1) {
            EVP_PKEY_CTX_free(ctx);
            throw std::runtime_error("Ed25519 key generation failed");
        }
        EVP_PKEY_CTX_free(ctx);
        pair.reset(raw);
        unsigned char pub[32];
        std::size_t len = sizeof pub;
        if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != sizeof pub) {
            throw std::runtime_error("no raw public key");
        }
        public_hex = text::hex_lower({reinterpret_cast<const char*>(pub), sizeof pub});
    }

    manifest::LoadOptions options() const { return manifest::LoadOptions{public_hex}; }
};

}  // namespace updater::test_support
