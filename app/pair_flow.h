#pragma once

#include "pairing_service.h"
#include "pairing_state.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qbr {

class Clock;
class FileLog;

// The state machine behind "Connect to website": it validates the server URL, asks the server for
// a pairing code, opens the approve page in the browser, polls until the user approves, denies or
// the code expires, and hands the token and username to the attempt's callback. It stores
// nothing: the app model's callback checks and saves the connection (ConnectFlow) and then ends
// the connecting state with setState().
//
// Expiry is judged by the local clock before each poll, with a lifetime of at least 30 s; polls
// are at least 1 s apart and twice the interval after a failure. A client error (4xx other than
// 429) ends the attempt; every other poll failure is retried until the deadline.
//
// Main thread only. Poll ticks are timers on `clock`; ticks and replies hold the flow weakly and
// carry the generation they were made under: start() and cancel() move to a new generation, so
// whatever an abandoned attempt still has pending finds a different one and does nothing.
//
// The device code and the token are never written anywhere; the file log shows the token masked.
class PairFlow {
public:
    using OnApproved = std::function<void(const std::string& token, const QString& username)>;
    using OnChange = std::function<void(const PairingState&)>;

    // `openURL` opens the approve page in the user's browser; `hostName` gives the name this
    // machine announces (the application passes ComputerName::current).
    PairFlow(std::shared_ptr<PairingService> service, std::function<void(const QUrl&)> openURL,
             std::function<QString()> hostName, std::shared_ptr<FileLog> log, std::shared_ptr<Clock> clock);
    ~PairFlow();
    PairFlow(const PairFlow&) = delete;
    PairFlow& operator=(const PairFlow&) = delete;

    // Abandons any current attempt and begins a new one; `onApproved` runs once, if the user approves.
    void start(const QString& serverURL, bool allowInsecure, OnApproved onApproved);
    // Abandons the current attempt; a waiting or connecting state becomes idle.
    void cancel();

    const PairingState& state() const { return state_; }
    // Every assignment, also of an equal value, reaches onChange.
    void setState(PairingState state);
    void setOnChange(OnChange onChange) { onChange_ = std::move(onChange); }

private:
    void startReplied(std::uint64_t gen, const std::variant<PairingStart, PairingError>& reply);
    void scheduleTick(std::uint64_t gen, Date deadline, double interval, double delay);
    void tick(std::uint64_t gen, Date deadline, double interval);
    void pollReplied(std::uint64_t gen, Date deadline, double interval,
                     const std::variant<PairingPoll, PairingError>& reply);
    void finish(PairingState state, std::uint64_t gen);
    // Wraps a step of attempt `gen` so that it does nothing once the flow is gone or has moved on.
    template <class F>
    auto guarded(std::uint64_t gen, F step);

    // Fixed after construction.
    const std::shared_ptr<PairingService> service_;
    const std::function<void(const QUrl&)> openURL_;
    const std::function<QString()> hostName_;
    const std::shared_ptr<FileLog> log_;
    const std::shared_ptr<Clock> clock_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

    // The current attempt (main thread only).
    PairingState state_ = PairingState::idle();
    OnChange onChange_;
    OnApproved onApproved_;
    QString server_;
    bool allowInsecure_ = false;
    std::optional<std::string> code_;  // absent when no poll should run
    std::uint64_t generation_ = 0;
};

}  // namespace qbr
