/*
 * Parses a job's payload text, refuses one that lacks the supported version, a prompt or a model,
 * and hands out the texts of the object it keeps.
 */
#include "llm/llm_payload.h"

#include "base/errors.h"
#include "base/json_read.h"
#include "base/py_json.h"
#include "base/py_value.h"

#include <optional>
#include <utility>

namespace qbr {

LLMPayload LLMPayload::parse(const std::string& text) {
    std::optional<nlohmann::json> parsed = tryReadJSON(text);
    // The server reads these texts as Python's json module words them.
    if (!parsed) throw PyError("ValueError", "Expecting value: line 1 column 1 (char 0)");
    nlohmann::json value = std::move(*parsed);
    if (!value.is_object()) throw PyError("ValueError", "payload is not a JSON object");
    const nlohmann::json* version = member(value, "v");
    // Compared as a number, so both 1 and 1.0 pass, while true and "1" are refused because
    // nlohmann does not count them as numbers.
    if (version == nullptr || !version->is_number() || version->get<double>() != 1.0)
        throw PyError("ValueError", "unsupported payload version " + pyReprValue(version));
    // Checked in this order, so a payload lacking both is reported as missing its prompt.
    for (const char* key : {"prompt", "model"})
        if (!pyTruthy(member(value, key))) throw PyError("ValueError", std::string("missing ") + key);
    return LLMPayload(std::move(value));
}

std::string LLMPayload::role() const { return pyTruthyStr(member(value_, "role")).value_or(""); }

std::string LLMPayload::model() const { return pyStr(member(value_, "model")).value_or(""); }

std::string LLMPayload::prompt() const { return pyStr(member(value_, "prompt")).value_or(""); }

}  // namespace qbr
