/*
 * Pins the two strings reported for an error: pyTypeName gives its type name and describe gives
 * its message. The name is the bare class name without namespace or enclosing class, so
 * Shlex::Error reads "Error", while PyError and ServerError choose theirs per object.
 */
#include "base/errors.h"
#include "browser/shlex.h"
#include "llm/llm_errors.h"
#include "protocol/server_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qbr {
namespace {

TEST(PyTypeName, NamesErrorsAsTheServerExpects) {
    struct Plain : std::exception {};
    EXPECT_EQ(pyTypeName(ServerError::auth("x")), "AuthError");
    EXPECT_EQ(pyTypeName(ServerError::outOfDate("x")), "OutOfDateError");
    EXPECT_EQ(pyTypeName(ServerError::server("x")), "ServerError");
    EXPECT_EQ(pyTypeName(LLMCallError(LLMCallError::Category::transient, "x", true)), "LLMCallError");
    EXPECT_EQ(pyTypeName(LLMCancelled()), "LLMCancelled");
    // PyError reports the name it was built with, not its own class name.
    EXPECT_EQ(pyTypeName(PyError("KeyError", "job_id")), "KeyError");
    EXPECT_EQ(pyTypeName(std::runtime_error("x")), "runtime_error");
    EXPECT_EQ(pyTypeName(Shlex::Error("No closing quotation")), "Error");
    // Plain is local to this test body, and that scope must not show up in the name either.
    EXPECT_EQ(pyTypeName(Plain()), "Plain");
}

TEST(Describe, IsTheMessageAlone) {
    EXPECT_EQ(describe(PyError("ValueError", "bad value")), "bad value");
    EXPECT_STREQ(PyError("ValueError", "bad value").what(), "bad value");
    EXPECT_EQ(describe(ServerError::auth("token refused")), "token refused");
    EXPECT_EQ(describe(LLMCallError(LLMCallError::Category::config, "no model", false)), "no model");
    EXPECT_EQ(describe(std::runtime_error("boom")), "boom");

    // Category and retryable flag are kept apart from the message.
    const LLMCallError llm(LLMCallError::Category::permission, "key refused", false);
    EXPECT_EQ(llm.category(), LLMCallError::Category::permission);
    EXPECT_STREQ(LLMCallError::categoryName(llm.category()), "permission");
    EXPECT_FALSE(llm.retryable());
    const PyError py("OSError", "[Errno 2] No such file");
    EXPECT_EQ(py.pyName(), "OSError");
}

}  // namespace
}  // namespace qbr
