// Runs a test body as an ordinary user, for faults that show only without root's powers (a
// read-only folder root would write into anyway). The tests run as root here, so the body goes
// to a child (see bounded_child.h) that becomes the user nobody; run as an ordinary user
// already, the body keeps that user. The tree the body works on must belong to that user:
// give_tree_to hands it over, the tree's own directory included, and the folders above it must
// be searchable by that user (the temporary folder /tmp is; one made by mktemp -d is not).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace updater::test_support {

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// nobody when running as root, found by name (it is 65534 on Linux, -2 on macOS); the
// current user otherwise.
inline UserIds ordinary_user() {
    if (::geteuid() != 0) return {::geteuid(), ::getegid()};
    if (const passwd* entry = ::getpwnam("nobody")) return {entry->pw_uid, entry->pw_gid};
    return {65534, 65534};
}

// Makes `user` the owner of `root` and of everything beneath it; links themselves are changed,
// never what they point to.
inline void give_tree_to(const std::filesystem::path& root, UserIds user) {
    const auto give = [&](const std::filesystem::path& path) {
        if (::lchown(path.c_str(), user.uid, user.gid) != 0) {
            throw std::system_error(errno, std::system_category(), "lchown " + path.string());
        }
    };
    give(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        give(entry.path());
    }
}

// `body` to run in a child (run_bounded) as `user`: it first drops root's groups and ids,
// for good, and answers what failed instead of running the body when it cannot.
inline std::function<std::string()> as_user(UserIds user, std::function<std::string()> body) {
    return [user, body = std::move(body)]() -> std::string {
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
                ::setuid(user.uid) != 0) {
                return "could not become user " + std::to_string(user.uid) + ": " +
                       std::system_category().message(errno);
            }
        }
        if (::geteuid() != user.uid) return "still running as " + std::to_string(::geteuid());
        return body();
    };
}

}  // namespace updater::test_support
