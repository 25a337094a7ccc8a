// Fake system tools for the engine's tests: small shell scripts written into a test's scratch
// directory, and a way to look at the UpdateError an action raised.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/temp_tree.h"
#include "updater/errors/errors.h"

namespace updater::test_support {

// `text` as one shell word that the shell takes literally.
inline std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// An executable script at `path` running `body` under /bin/sh; returns the path.
inline std::string fake_tool(const std::filesystem::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

struct Raised {
    std::string message;
    std::exception_ptr cause;
};

// The UpdateError that `action` raised, or nullopt when it returned. Any other exception
// fails the test.
inline std::optional<Raised> update_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const errors::UpdateError& e) {
        return Raised{e.what(), errors::detail::cause_of(e)};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected an UpdateError, got: " << e.what();
        return Raised{};
    }
    return std::nullopt;
}

}  // namespace updater::test_support
