#pragma once

#include <string>

namespace qbr {

// The user's account with an LLM provider as the engine uses it: the key (empty: browser jobs
// only) and the provider's base URL (empty: the default provider). A plain value.
struct LLMAccount {
    std::string key;
    std::string base;
};

}  // namespace qbr
