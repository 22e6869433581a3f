#pragma once

#include "pairing_service.h"

#include <QString>

#include <string>
#include <vector>

namespace qbr::test {

// The pairing endpoints as the test answers them: each call is kept with its completion until the
// test replies.
class FakePairingService final : public PairingService {
public:
    struct StartCall {
        QString server;
        bool allowInsecure;
        QString host;
        StartCompletion completion;
    };
    struct PollCall {
        QString server;
        bool allowInsecure;
        std::string code;
        PollCompletion completion;
    };

    void start(const QString& server, bool allowInsecure, const QString& host, StartCompletion completion) override {
        starts.push_back({server, allowInsecure, host, std::move(completion)});
    }
    void poll(const QString& server, bool allowInsecure, const std::string& code, PollCompletion completion) override {
        polls.push_back({server, allowInsecure, code, std::move(completion)});
    }

    std::vector<StartCall> starts;
    std::vector<PollCall> polls;
};

}  // namespace qbr::test
