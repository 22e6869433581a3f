#pragma once

// Small helpers shared by the app core's tests: pumping the main thread's event loop until
// something happens, and capturing what goes to the app log.

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qbr::test {

// Runs the main thread's event loop until `done` holds or `timeoutSeconds` pass; true when it held.
inline bool waitUntil(const std::function<bool()>& done, double timeoutSeconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Captures every Qt message of the process while it lives, with debug lines of the app's
// categories switched on. One at a time.
class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture() {
        instance() = this;
        QLoggingCategory::setFilterRules(QStringLiteral(
            "lifecycle.debug=true\nsupervisor.debug=true\nkeychain.debug=true\nsettings.debug=true\n"
            "connect.debug=true\nmigration.debug=true\nupdate.debug=true\nkeepAwake.debug=true\n"
            "loginItem.debug=true\nmenuBar.debug=true"));
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    // Messages (in order) of one category.
    std::vector<QString> messages(const char* category) const {
        std::vector<QString> out;
        for (const Entry& e : entries()) {
            if (e.category == QLatin1String(category)) out.push_back(e.message);
        }
        return out;
    }
    bool contains(const QString& message) const {
        for (const Entry& e : entries()) {
            if (e.message == message) return true;
        }
        return false;
    }
    // The entry with exactly this message, or a null type when there is none.
    std::optional<Entry> find(const QString& message) const {
        for (const Entry& e : entries()) {
            if (e.message == message) return e;
        }
        return std::nullopt;
    }
    bool containsPart(const QString& part) const {
        for (const Entry& e : entries()) {
            if (e.message.contains(part)) return true;
        }
        return false;
    }

private:
    static LogCapture*& instance() {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        LogCapture* self = instance();
        if (self == nullptr) return;
        std::lock_guard<std::mutex> guard(self->lock_);
        self->entries_.push_back({type, QString::fromUtf8(context.category ? context.category : ""), message});
    }

    QtMessageHandler previous_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace qbr::test
