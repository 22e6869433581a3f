#include "fuzz_check.h"
#include "pairing_client.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

// Whatever a server answers to the pairing requests is read as a reply or a bad reply, never a
// failure; an approval always carries its token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto poll = qbr::PairingClient::decodePoll(body);
    if (const auto* reply = std::get_if<qbr::PairingPoll>(&poll)) {
        if (reply->kind() == qbr::PairingPoll::Kind::approved) FUZZ_CHECK(!reply->token().empty());
    }
    qbr::PairingClient::decodeStart(body);
    qbr::PairingClient::errorDetail(body);
    return 0;
}
