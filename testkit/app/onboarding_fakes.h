#pragma once

// Stand-ins for the onboarding tests: an engine factory whose runs end as scripted, a pairing
// service whose replies the test hands out, a secret store that fails on chosen accounts, and a
// reader of the file log's lines without their time stamps.

#include "driver_factory.h"
#include "driver_handle.h"
#include "file_log.h"
#include "memory_secret_store.h"
#include "pairing_service.h"

#include <QSettings>
#include <QTemporaryDir>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qbr::test {

// Every run it makes records its configuration and, when run, reports `username` as connected
// (when set) and ends with `reason`.
class ScriptedDriverFactory final : public DriverFactory {
public:
    explicit ScriptedDriverFactory(ExitReason reason = ExitReason::clean(), std::optional<std::string> username = "alice")
        : reason_(std::move(reason)), username_(std::move(username)) {}

    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink>,
                                       std::weak_ptr<DriverObserver> observer) override {
        std::lock_guard<std::mutex> guard(lock_);
        configs_.push_back(config);
        return std::make_shared<Handle>(reason_, username_, std::move(observer), &runThreads_, &lock_);
    }

    std::vector<DriverConfig> configs() const {
        std::lock_guard<std::mutex> guard(lock_);
        return configs_;
    }
    std::size_t makes() const { return configs().size(); }
    // Names of the threads the runs ran on.
    std::vector<std::string> runThreads() const {
        std::lock_guard<std::mutex> guard(lock_);
        return runThreads_;
    }

private:
    class Handle final : public DriverHandle {
    public:
        Handle(ExitReason reason, std::optional<std::string> username, std::weak_ptr<DriverObserver> observer,
               std::vector<std::string>* threads, std::mutex* lock)
            : reason_(std::move(reason)), username_(std::move(username)), observer_(std::move(observer)),
              threads_(threads), lock_(lock) {}
        ExitReason run() override {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> guard(*lock_);
                threads_->push_back(name);
            }
            if (auto observer = observer_.lock(); observer && username_) observer->driverConnected(*username_, 7, "v");
            return reason_;
        }
        void stop() override {}

    private:
        ExitReason reason_;
        std::optional<std::string> username_;
        std::weak_ptr<DriverObserver> observer_;
        std::vector<std::string>* threads_;
        std::mutex* lock_;
    };

    const ExitReason reason_;
    const std::optional<std::string> username_;
    mutable std::mutex lock_;
    std::vector<DriverConfig> configs_;     // guarded by lock_
    std::vector<std::string> runThreads_;  // guarded by lock_
};

// A MemorySecretStore whose writes to the chosen accounts fail.
class FailingWritesStore final : public SecretStore {
public:
    explicit FailingWritesStore(std::set<SecretAccount> failing) : failing_(std::move(failing)) {}
    std::optional<std::string> read(SecretAccount account) override { return inner_.read(account); }
    void write(std::string_view value, SecretAccount account) override {
        if (failing_.count(account)) throw KeychainError(-25308, "User interaction is not allowed.");
        inner_.write(value, account);
    }
    void remove(SecretAccount account) override { inner_.remove(account); }

private:
    const std::set<SecretAccount> failing_;
    MemorySecretStore inner_;
};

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

// The file log's lines, each without its "yyyy-MM-dd HH:mm:ss " stamp.
inline std::vector<std::string> logLines(const FileLog& log) {
    std::vector<std::string> lines;
    std::ifstream file(log.filePath());
    for (std::string line; std::getline(file, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
    return lines;
}

inline bool hasLine(const FileLog& log, const std::string& line) {
    for (const auto& l : logLines(log)) {
        if (l == line) return true;
    }
    return false;
}

}  // namespace qbr::test
