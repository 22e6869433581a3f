#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qbr {

// An LLM job's payload, read once: a JSON object with "v" 1 and a truthy "prompt" and "model",
// which the provider's client turns into its request. A plain value; moving it does not copy the
// object, however deep the job made it.
class LLMPayload {
public:
    // Throws PyError("ValueError", …) in the words Python's json module and the server use.
    static LLMPayload parse(const std::string& text);

    // The texts the job's log lines name: "role" when truthy (else empty), "model", "prompt".
    std::string role() const;
    std::string model() const;
    std::string prompt() const;
    // The whole object, as the provider's client reads it.
    const nlohmann::json& request() const { return value_; }

private:
    explicit LLMPayload(nlohmann::json value) : value_(std::move(value)) {}
    nlohmann::json value_;
};

}  // namespace qbr
