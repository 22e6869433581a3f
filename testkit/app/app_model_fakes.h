#pragma once

// Stand-ins for the app model's tests: one engine factory for both kinds of run the model makes
// (connection checks end as scripted, served runs block until stopped or finished), a power
// assertion, a login item and a link opener that record what they were asked, a service manager
// that knows no unit, and wake and network monitors the test fires by hand.

#include "fake_driver_factory.h"
#include "login_item_managing.h"
#include "onboarding_fakes.h"
#include "power_assertion.h"
#include "service_manager.h"
#include "system_events.h"
#include "url_opener.h"

#include <QUrl>

#include <memory>
#include <set>
#include <vector>

namespace qbr::test {

// Connection checks (dry runs) go to `checks`, whose verdict the test may replace before it asks
// for a check; every other run is a FakeRun that ends when stopped.
class ModelDriverFactory final : public DriverFactory {
public:
    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                       std::weak_ptr<DriverObserver> observer) override {
        if (config.dryRun) return checks->make(config, std::move(log), std::move(observer));
        auto run = std::make_shared<FakeRun>(config, std::move(log), std::move(observer));
        run->setEndsOnStop(true);
        served.runs.push_back(run);
        return run;
    }

    // The served runs made so far.
    const std::vector<std::shared_ptr<FakeRun>>& runs() const { return served.runs; }

    std::shared_ptr<ScriptedDriverFactory> checks = std::make_shared<ScriptedDriverFactory>();
    FakeDriverFactory served;
};

// A secret store whose reads of the chosen accounts fail, as a locked keyring's would.
class FailingReadsStore final : public SecretStore {
public:
    explicit FailingReadsStore(std::set<SecretAccount> failing) : failing_(std::move(failing)) {}
    std::optional<std::string> read(SecretAccount account) override {
        if (failing_.count(account)) throw KeychainError(-25308, "User interaction is not allowed.");
        return inner_.read(account);
    }
    void write(std::string_view value, SecretAccount account) override { inner_.write(value, account); }
    void remove(SecretAccount account) override { inner_.remove(account); }

private:
    const std::set<SecretAccount> failing_;
    MemorySecretStore inner_;
};

class RecordingAssertion final : public PowerAssertion {
public:
    bool isHeld() const override { return held; }
    void hold(const QString& reason) override {
        if (held) return;
        held = true;
        reasons.push_back(reason);
    }
    void release() override { held = false; }

    bool held = false;
    std::vector<QString> reasons;  // one per assertion taken
};

class RecordingLoginItem final : public LoginItemManaging {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override {
        calls.push_back(on);
        enabled = on && grants;
    }

    bool enabled = false;
    // Whether a registration leaves the item enabled (false: it waits for the user's approval).
    bool grants = true;
    std::vector<bool> calls;
};

class RecordingUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url); }
    std::vector<QUrl> opened;  // in the order asked
};

// A service manager that has loaded no unit and fails to disable one, as /bin/false in place of
// systemctl would; it remembers the units it was asked to disable.
class UnitlessServiceManager final : public ServiceManager {
public:
    bool isLoaded(const QString&) const override { return false; }
    int disable(const QString& unit) const override {
        disabled.push_back(unit);
        return 1;
    }
    mutable std::vector<QString> disabled;
};

class ManualWakeMonitor final : public WakeMonitor {
public:
    void start() override { ++starts; }
    int starts = 0;
};

class ManualNetworkMonitor final : public NetworkMonitor {
public:
    void start() override { ++starts; }
    int starts = 0;
};

}  // namespace qbr::test
