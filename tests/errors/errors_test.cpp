#include "updater/errors/errors.h"

#include <gtest/gtest.h>

#include <system_error>

namespace updater::errors {
namespace {

using errors::detail::cause_of;
using errors::detail::throw_with_cause;

TEST(UpdateErrorTest, CancelIsCaughtAsUpdateErrorAndShowsOnlyItsMessage) {
    try {
        throw UpdateCancelled("the update was stopped");
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "the update was stopped");
        EXPECT_NE(dynamic_cast<const UpdateCancelled*>(&e), nullptr);
        return;
    }
    FAIL() << "UpdateCancelled escaped an UpdateError handler";
}

TEST(UpdateErrorTest, CaughtFailureStaysReachableAsCause) {
    try {
        try {
            throw std::system_error(std::make_error_code(std::errc::permission_denied), "open");
        } catch (...) {
            throw_with_cause("this update is malformed and was not applied");
        }
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "this update is malformed and was not applied");
        auto cause = cause_of(e);
        ASSERT_TRUE(cause);
        try {
            std::rethrow_exception(cause);
        } catch (const std::system_error& inner) {
            EXPECT_EQ(inner.code(), std::errc::permission_denied);
        }
        return;
    }
    FAIL() << "no UpdateError";
}

TEST(UpdateErrorTest, OwnFindingHasNoCause) {
    UpdateError e("this update lists a file twice and was not applied");
    EXPECT_FALSE(cause_of(e));
}

}  // namespace
}  // namespace updater::errors
