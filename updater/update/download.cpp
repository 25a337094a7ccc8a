#include "updater/update/download.h"

#include "updater/common/digest.h"
#include "updater/errors/errors.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace updater::update::detail {

using common::Fetcher;
using common::sha256_bytes;
using errors::UpdateError;
using manifest::FileEntry;

std::string fetch_and_verify(const FileEntry& entry, const Fetcher& fetch) {
    std::string body;
    try {
        body = fetch(entry.url());
    } catch (const UpdateError&) {
        throw;
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        // With GCC's library, thread cancellation unwinds as this exception, which catch (...)
        // would swallow; it must go on. macOS ends a cancelled thread without unwinding C++
        // frames, and its library has no such type.
        throw;
#endif
    } catch (...) {
        errors::detail::throw_with_cause(
            "couldn't download part of the update — check your connection and retry");
    }
    // Written so that a size of the largest 64-bit value cannot wrap around.
    if (body.size() > entry.size() && body.size() - entry.size() > SIZE_SLACK) {
        throw UpdateError("part of the update was larger than expected and was discarded");
    }
    if (sha256_bytes(body) != entry.sha256()) {
        throw UpdateError("part of the update didn't match its checksum and was discarded");
    }
    return body;
}

}  // namespace updater::update::detail
