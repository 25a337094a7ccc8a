/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory and in a read
 * loop for files. The two file functions differ only in how they open the path; both then hand the
 * descriptor to the same loop, which feeds one digest context and closes the descriptor itself.
 * Failures in reading or hashing leave as exceptions, so a partial digest is not returned.
 */
#include "updater/common/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "updater/common/files.h"
#include "updater/common/ossl.h"
#include "updater/common/text.h"

namespace updater::common {
namespace {

// Fetched once: an implicit fetch on every init costs a provider look-up per file.
const EVP_MD* sha256() {
    // Concurrent first calls wait for a single fetch. If the lambda throws, the static stays unset
    // and the next call tries again. The fetched object is kept for the rest of the process.
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) throw std::runtime_error("SHA-256 is not available");
        return fetched;
    }();
    return md;
}

[[noreturn]] void throw_digest_error() { throw std::runtime_error("SHA-256 computation failed"); }

// Hashes what `fd` reads up to its end and closes it.
std::string sha256_open_file(UniqueFd& fd, const std::filesystem::path& path) {
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#elif defined(F_RDAHEAD)
    ::fcntl(fd.get(), F_RDAHEAD, 1);
#endif

    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) throw_digest_error();
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[HASH_READ_BYTES]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), HASH_READ_BYTES);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("read", path, errno);
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
            throw_digest_error();
        }
    }
    close_checked(fd, path);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw_digest_error();
    // SHA-256 sets length to 32, which gives 64 digits; the rest of the buffer is uninitialised
    // and must stay out of the text.
    return text::hex_lower({reinterpret_cast<const char*>(digest), length});
}

}  // namespace

std::string sha256_bytes(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, sha256(), nullptr) != 1) {
        throw_digest_error();
    }
    return text::hex_lower({reinterpret_cast<const char*>(digest), length});
}

std::string sha256_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_fs_error("open", path, errno);
    return sha256_open_file(fd, path);
}

std::optional<std::string> sha256_regular_file(const std::filesystem::path& path) {
    UniqueFd fd = open_regular_file(path);
    // Empty means only that the path is not a regular file; a failed stat or open has already
    // thrown.
    if (!fd) return std::nullopt;
    return sha256_open_file(fd, path);
}

}  // namespace updater::common
