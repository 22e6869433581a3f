#include "fuzz_check.h"
#include "base/errors.h"
#include "llm/chat_client.h"
#include "llm/llm_errors.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The first two bytes choose the status; whatever a provider answers is either a completion with
// content or one of the LLM errors, never anything else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const int statuses[] = {200, 200, 200, 200, 201, 204, 301, 400, 401, 403, 404, 422, 429, 500, 503, 0};
    const int status = statuses[data[0] % 16];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const nlohmann::json request = {{"model", "fuzz-model"}, {"messages", nlohmann::json::array()}};
    std::optional<qbr::JV::Object> usage;
    try {
        const auto completion = qbr::ChatClient::decodeReply(request, status, body, usage);
        FUZZ_CHECK(status == 200 && !completion.content.empty());
    } catch (const qbr::LLMCallError& error) {
        FUZZ_CHECK(!error.message().empty());
    }
    if (usage) FUZZ_CHECK(status == 200);
    return 0;
}
