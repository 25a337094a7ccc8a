// Owning pointers for OpenSSL objects: one template, so that every object is freed by the
// library's own function for its type and no file writes a deleter of its own.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace updater::common {

template <auto Free>
struct OsslFree {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

template <class T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<Free>>;

using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpMdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using SslPtr = OsslPtr<SSL, SSL_free>;
using BioPtr = OsslPtr<BIO, BIO_free>;

}  // namespace updater::common
