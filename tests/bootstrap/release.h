// Signed hub releases for the bootstrapper's tests: a set of files, the manifest that lists
// them at a server's addresses, and the replies that serve both.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tests/support/ed25519_key.h"
#include "tests/support/tls_test_server.h"
#include "updater/common/digest.h"
#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/manifest/manifest.h"

namespace ostrel::bootstrap::test {

inline constexpr const char* kManifestPath = "/hub/manifest-macos-arm64.json";

struct Release {
    std::string version;
    std::map<std::string, std::string> files;  // path in the bundle -> content
};

// The signed manifest of `release`, each file at `base` + "/files/<version>/<path>".
inline std::string signed_manifest(const Release& release, const std::string& base,
                                   const updater::test_support::TestKey& key) {
    std::string body =
        R"({"version":")" + release.version + R"(","runtime_version":"3.11","files":[)";
    bool first = true;
    for (const auto& [path, content] : release.files) {
        if (!first) body += ",";
        first = false;
        body += R"({"path":")" + path + R"(","sha256":")" + updater::common::sha256_bytes(content) +
                R"(","size":)" + std::to_string(content.size()) + R"(,"url":")" + base + "/files/" +
                release.version + "/" + path + R"("})";
    }
    body += "]}";
    return updater::manifest::sign(updater::json::parse(updater::text::decode_utf8(body)),
                                   key.pair.get());
}

// What a test server answers, changeable while it runs: exact targets, 404 for the rest.
class Routes {
public:
    void set(const std::string& target, ostrel_test::Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[target] = std::move(reply);
    }
    // The manifest and every file of `release`.
    void serve(const Release& release, const std::string& manifest) {
        set(kManifestPath, {.body = manifest});
        for (const auto& [path, content] : release.files) {
            set("/files/" + release.version + "/" + path, {.body = content});
        }
    }
    ostrel_test::Reply operator()(const ostrel_test::Request& request) const {
        std::lock_guard lock(mutex_);
        const auto it = replies_.find(request.target);
        return it == replies_.end() ? ostrel_test::Reply{.status = 404} : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ostrel_test::Reply> replies_;
};

// Made once per test program: a CA and a key pair are slow to make.
inline const ostrel_test::TestCa& ca() {
    static const ostrel_test::TestCa instance;
    return instance;
}
inline const updater::test_support::TestKey& release_key() {
    static const updater::test_support::TestKey instance;
    return instance;
}

inline constexpr char kUnreachable[] = "couldn't reach the update server securely";
inline constexpr char kBadSignature[] =
    "this update failed its signature check — refusing to apply it";

inline const Release kV1{"1.0.0", {{"run.py", "print('hub 1')"}, {"lib/data.txt", "data 1"}}};

}  // namespace ostrel::bootstrap::test
