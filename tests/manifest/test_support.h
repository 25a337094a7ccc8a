// Helpers shared by the manifest tests: keys made fresh for every run, documents written as
// JSON text, and a check that names an UpdateError's message and whether it has a cause.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/ed25519_key.h"
#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/manifest/manifest.h"

namespace updater::test_support {

using errors::UpdateError;
using errors::detail::cause_of;
using manifest::sign;

inline constexpr const char* kMalformed = "this update is malformed and was not applied";
inline constexpr const char* kNotSigned = "this update is not signed — refusing to apply it";
inline constexpr const char* kUnreadableSig =
    "this update's signature is unreadable — refusing to apply it";
inline constexpr const char* kNoKey =
    "this build has no update-signing key configured — refusing to update";
inline constexpr const char* kBadKey = "the update-signing key is misconfigured";
inline constexpr const char* kBadSignature =
    "this update failed its signature check — refusing to apply it";
inline constexpr const char* kListedTwice = "this update lists a file twice and was not applied";

inline const std::string kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline json::Value doc(std::string_view utf8_json) {
    return json::parse(text::decode_utf8(utf8_json));
}

inline std::string sign_text(std::string_view body_json, const TestKey& key) {
    return sign(doc(body_json), key.pair.get());
}

// A member of a top-level object, for tests that tamper with a parsed document.
inline json::Value& member(json::Value& object, std::u32string_view key) {
    return (*object.get_if<json::Object>())[json::String(key)];
}

inline std::string sig_of(const std::string& signed_text) {
    return text::encode_utf8(*doc(signed_text)[U"sig"].get_if<json::String>());
}

// Runs `action`, which must raise an UpdateError with `message`, with a cause exactly when
// `with_cause` says so. Returns the cause for further checks.
inline std::exception_ptr expect_refusal(const std::function<void()>& action,
                                         std::string_view message, bool with_cause) {
    try {
        action();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), message);
        const std::exception_ptr cause = cause_of(e);
        EXPECT_EQ(static_cast<bool>(cause), with_cause) << "for \"" << e.what() << "\"";
        return cause;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected UpdateError \"" << message << "\", got: " << e.what();
        return nullptr;
    }
    ADD_FAILURE() << "expected UpdateError \"" << message << "\", nothing was raised";
    return nullptr;
}

template <class E>
bool cause_is(const std::exception_ptr& cause) {
    if (!cause) return false;
    try {
        std::rethrow_exception(cause);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace updater::test_support
