/*
 * Runs a pairing attempt as a chain of callbacks: start() asks for a code, startReplied() opens
 * the approve page and sets the first timer, then tick() and pollReplied() alternate until an
 * answer or the deadline ends the chain. Each step schedules the next, so an attempt has one timer
 * or request pending at a time. Deferred steps go through guarded(), which compares their
 * generation with generation_; raising that number is what cuts off an abandoned attempt.
 */
#include "pair_flow.h"

#include "app_log.h"
#include "clock.h"
#include "connect_flow.h"
#include "file_log.h"
#include "main_thread.h"
#include "pairing_client.h"
#include "server_text.h"

#include <algorithm>

namespace qbr {
namespace {

const char* const expiredMessage = "The request expired before it was approved — press Connect to website again.";

std::string utf8(const QString& text) { return text.toStdString(); }
// What the server sent, escaped and cut for driver.log: a line break or an ESC sequence in a
// pairing code must not forge a line of its own there, or colour the terminal the log is read in.
std::string quoted(const QString& text) { return utf8(ServerText::logged(text)); }

}  // namespace

PairFlow::PairFlow(std::shared_ptr<PairingService> service, std::function<void(const QUrl&)> openURL,
                   std::function<QString()> hostName, std::shared_ptr<FileLog> log, std::shared_ptr<Clock> clock)
    : service_(std::move(service)),
      openURL_(std::move(openURL)),
      hostName_(std::move(hostName)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

PairFlow::~PairFlow() = default;

// The checks run when the wrapped step is called, not when it is made: a step made under
// generation 3 does nothing once cancel() has moved to 4. The weak pointer is tested first because
// generation_ is read through this, which is valid only while the flow exists.
template <class F>
auto PairFlow::guarded(std::uint64_t gen, F step) {
    std::weak_ptr<const bool> alive = alive_;
    return [this, alive, gen, step = std::move(step)](auto&&... args) {
        if (!alive.lock() || generation_ != gen) return;
        step(std::forward<decltype(args)>(args)...);
    };
}

// The state is stored before the callback runs, so a listener that calls state() sees the new
// value.
void PairFlow::setState(PairingState state) {
    state_ = std::move(state);
    if (onChange_) onChange_(state_);
}

void PairFlow::start(const QString& serverURL, bool allowInsecure, OnApproved onApproved) {
    requireMainThread("PairFlow::start");
    // Comes before validation, so a refused address also ends the attempt that was running.
    cancel();

    const auto validated = ConnectFlow::validateServerURL(serverURL, allowInsecure);
    if (const auto* refusal = std::get_if<Refusal>(&validated)) {
        AppLog::notice(AppLog::connect(), QStringLiteral("[PairFlow] refused: ") + refusal->message);
        setState(PairingState::failed(refusal->message));
        return;
    }
    // The validated form is kept, not the text passed in; the later requests and the approve link
    // are built from it.
    server_ = std::get<QString>(validated);
    allowInsecure_ = allowInsecure;
    onApproved_ = std::move(onApproved);
    const std::uint64_t gen = ++generation_;

    log_->write("» pairing with " + utf8(server_) + " — asking for a code");
    service_->start(server_, allowInsecure_, hostName_(),
                    guarded(gen, [this, gen](const std::variant<PairingStart, PairingError>& reply) {
                        startReplied(gen, reply);
                    }));
}

void PairFlow::startReplied(std::uint64_t gen, const std::variant<PairingStart, PairingError>& reply) {
    if (const auto* error = std::get_if<PairingError>(&reply)) {
        const QString description = error->description();
        log_->write("✗ pairing request failed: " + quoted(description));
        setState(PairingState::failed(QStringLiteral("Could not reach ") + server_ + QStringLiteral(": ") + description));
        return;
    }
    const auto& start = std::get<PairingStart>(reply);
    const auto verifyURL = PairingClient::url(server_, start.verifyPath);
    // Leaving here means code_ is unset and no timer is scheduled, so the attempt ends without a
    // poll.
    if (!verifyURL) {
        setState(PairingState::failed(QStringLiteral("The server sent an invalid approve link.")));
        return;
    }
    code_ = start.code;
    // A lifetime of 0 or below becomes 30 s, while 600 stays 600.
    const Date expiresAt = addSeconds(clock_->now(), double(std::max<std::int64_t>(start.expiresIn, 30)));
    setState(PairingState::waiting(start.userCode, *verifyURL, expiresAt));
    log_->write("» pairing code " + quoted(start.userCode) + " — approve it in the browser (" + quoted(start.verifyPath) +
                ")");
    openURL_(*verifyURL);
    // An interval of 0 or below becomes 1 s, so polls cannot run back to back. The first poll also
    // waits one full interval.
    const double interval = double(std::max<std::int64_t>(start.interval, 1));
    scheduleTick(gen, expiresAt, interval, interval);
}

void PairFlow::scheduleTick(std::uint64_t gen, Date deadline, double interval, double delay) {
    clock_->after(delay, guarded(gen, [this, gen, deadline, interval] { tick(gen, deadline, interval); }));
}

void PairFlow::tick(std::uint64_t gen, Date deadline, double interval) {
    // finish() and an approval clear the code without changing generation_, so the guard alone
    // would let a tick through. The poll below also dereferences the code.
    if (!code_) return;
    // Expiry is noticed only at a tick, so it can show up to one delay late. With a lifetime of 30
    // s and an interval of 7 s, and replies that take no time, polls go out at 7, 14, 21 and 28 s
    // and the tick at 35 s ends the attempt.
    if (clock_->now() > deadline) {
        finish(PairingState::failed(QString::fromUtf8(expiredMessage)), gen);
        return;
    }
    service_->poll(server_, allowInsecure_, *code_,
                   guarded(gen, [this, gen, deadline, interval](const std::variant<PairingPoll, PairingError>& reply) {
                       pollReplied(gen, deadline, interval, reply);
                   }));
}

void PairFlow::pollReplied(std::uint64_t gen, Date deadline, double interval,
                           const std::variant<PairingPoll, PairingError>& reply) {
    if (const auto* error = std::get_if<PairingError>(&reply)) {
        const int status = error->status();
        // A 404 ends the attempt; a 429, a 500 or a failure that is not an HTTP status falls
        // through to the retry.
        if (error->kind() == PairingError::Kind::http && status >= 400 && status <= 499 && status != 429) {
            finish(PairingState::failed(QStringLiteral("The server refused the request: ") + error->description()), gen);
            return;
        }
        AppLog::notice(AppLog::connect(),
                       QStringLiteral("[PairFlow] poll failed, retrying: ") + ServerText::logged(error->description()));
        // Only this delay is doubled; the interval is passed on unchanged. With 5 s, each failure
        // waits 10 s, never 20, and the next pending answer returns to 5 s.
        scheduleTick(gen, deadline, interval, 2 * interval);
        return;
    }
    const auto& poll = std::get<PairingPoll>(reply);
    switch (poll.kind()) {
    case PairingPoll::Kind::pending:
        scheduleTick(gen, deadline, interval, interval);
        return;
    case PairingPoll::Kind::denied:
        finish(PairingState::failed(QStringLiteral("Denied in the browser — nothing was connected.")), gen);
        return;
    case PairingPoll::Kind::expired:
        finish(PairingState::failed(QString::fromUtf8(expiredMessage)), gen);
        return;
    case PairingPoll::Kind::approved: {
        log_->write("» pairing approved as " + quoted(poll.username()) + " — token " +
                    ConnectFlow::maskForLog(poll.token()) + " received, checking it");
        // The callback is moved to a local first, because the listener or the callback itself may
        // call start() or cancel(), which assign onApproved_ and would otherwise destroy the
        // function while it runs. The member is then cleared explicitly, since a moved-from
        // std::function has no specified content.
        OnApproved approved = std::move(onApproved_);
        onApproved_ = nullptr;
        code_.reset();
        setState(PairingState::connecting(poll.username()));
        if (approved) approved(poll.token(), poll.username());
        return;
    }
    }
}

// Ends the attempt with a final state. The code and callback are dropped before the state is
// published, so a listener that calls start() in response does not have its new callback wiped
// afterwards.
void PairFlow::finish(PairingState state, std::uint64_t gen) {
    if (generation_ != gen) return;
    code_.reset();
    onApproved_ = nullptr;
    if (state.kind() == PairingState::Kind::failed) log_->write("! pairing ended: " + quoted(state.message()));
    setState(std::move(state));
}

// The generation is raised whatever the state is, because an attempt still waiting for its code
// has not changed the state yet and must be cut off too. A failed state is left as it is, so its
// message stays visible.
void PairFlow::cancel() {
    requireMainThread("PairFlow::cancel");
    ++generation_;
    code_.reset();
    onApproved_ = nullptr;
    if (state_.kind() == PairingState::Kind::waiting || state_.kind() == PairingState::Kind::connecting) {
        log_->write("» pairing cancelled");
        setState(PairingState::idle());
    }
}

}  // namespace qbr
