#include "updater/trust/trust.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "updater/common/executable.h"

namespace updater::trust {
namespace {

namespace fs = std::filesystem;

// The settled answer. Held under the mutex for the whole of the first call, so that a second
// thread arriving meanwhile waits for the answer instead of starting the work again.
std::mutex settle_mutex;
std::optional<std::string> applied;

std::string library_default_ca_file() {
    // The path compiled into the library; X509_get_default_cert_file_env() would name the
    // variable that overrides it, which is not what is asked here.
    const char* path = X509_get_default_cert_file();
    return path != nullptr ? std::string(path) : std::string();
}

}  // namespace

std::string bundled_ca_file() {
    try {
        const fs::path exe = common::executable_path();
        const fs::path bundle = fs::canonical(exe).parent_path() / "certifi" / "cacert.pem";
        const std::string text = bundle.string();
        return detail::plausible(text) ? text : std::string();
    } catch (...) {
        return {};
    }
}

std::string ensure_trust_store() {
    return detail::ensure_trust_store({library_default_ca_file, bundled_ca_file});
}

namespace detail {

bool plausible(std::string_view path) {
    if (path.empty()) return false;
    std::error_code ec;
    const fs::path p(path);
    if (!fs::is_regular_file(p, ec) || ec) return false;
    const std::uintmax_t size = fs::file_size(p, ec);
    return !ec && size >= MIN_BUNDLE_BYTES;
}

void reset_for_tests() {
    const std::lock_guard lock(settle_mutex);
    applied.reset();
}

std::string ensure_trust_store(const TrustSources& sources) {
    const std::lock_guard lock(settle_mutex);
    if (applied) return *applied;
    // Settled before any work, so that whatever happens below the work never runs twice.
    applied.emplace();
    try {
        const char* operator_file = std::getenv("SSL_CERT_FILE");
        if (operator_file != nullptr && *operator_file != '\0') {
            applied = operator_file;
            return *applied;
        }
        // Set but empty counts as unset here, but the TLS library takes it as a file named ""
        // and loads no CA at all: whichever file is chosen must then be written over it.
        bool point_at_it = operator_file != nullptr;
        std::string chosen;
        try {
            chosen = sources.default_ca_file ? sources.default_ca_file() : std::string();
        } catch (...) {
            chosen.clear();
        }
        if (!plausible(chosen)) {
            chosen = sources.bundled_ca_file ? sources.bundled_ca_file() : "";
            if (chosen.empty()) return *applied;
            point_at_it = true;
        }
        // The one change to the environment in the process's life; connections come later.
        if (point_at_it && ::setenv("SSL_CERT_FILE", chosen.c_str(), 1) != 0) return *applied;
        applied = chosen;
    } catch (...) {
        // Never fails: whatever went wrong, the empty answer settled above stands.
    }
    return *applied;
}

}  // namespace detail
}  // namespace updater::trust
