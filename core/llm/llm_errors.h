#pragma once

#include "base/errors.h"

#include <string>
#include <utility>

namespace qbr {

// A failed call to the LLM provider. The category tells the server what kind of failure it was;
// retryable says whether one more attempt may succeed.
class LLMCallError : public EngineError {
public:
    enum class Category { transient, permission, validation, config };

    LLMCallError(Category category, std::string message, bool retryable);
    std::string pyName() const override { return "LLMCallError"; }
    Category category() const { return category_; }
    bool retryable() const { return retryable_; }

    // The category as the server reads it: "transient", "permission", "validation" or "config".
    static const char* categoryName(Category category);

private:
    Category category_;
    bool retryable_;
};

// An LLM call ended because it was cancelled.
class LLMCancelled : public EngineError {
public:
    LLMCancelled() : EngineError("LLMCancelled") {}
    std::string pyName() const override { return "LLMCancelled"; }
};

}  // namespace qbr
