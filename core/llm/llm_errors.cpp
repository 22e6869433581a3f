/*
 * Builds the provider-call error and names its categories as text.
 */
#include "llm/llm_errors.h"

namespace qbr {

LLMCallError::LLMCallError(Category category, std::string message, bool retryable)
    : EngineError(std::move(message)), category_(category), retryable_(retryable) {}

const char* LLMCallError::categoryName(Category category) {
    switch (category) {
    case Category::transient: return "transient";
    case Category::permission: return "permission";
    case Category::validation: return "validation";
    case Category::config: return "config";
    }
    // Reached only by a value outside the enumeration, since each named category returns above.
    return "transient";
}

}  // namespace qbr
