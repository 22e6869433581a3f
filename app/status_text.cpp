/*
 * Maps each kind of ExitReason to a title, a detail line and an action. Some kinds show the
 * reason's own message, with a fixed sentence when it is empty; others ignore the message and use
 * fixed text.
 */
#include "status_text.h"

namespace qbr {

StatusText StatusText::describe(const ExitReason& reason, const std::optional<QString>& keyLast4,
                                std::optional<int> retryIn) {
    const QString m = QString::fromStdString(reason.message());
    // The fallback is read as UTF-8 because some of these sentences contain a dash outside ASCII.
    const auto orDefault = [&m](const char* fallback) { return m.isEmpty() ? QString::fromUtf8(fallback) : m; };
    switch (reason.kind()) {
    case ExitReason::Kind::serverUnreachable: {
        // With the message "timed out" and retryIn 30 the detail reads "timed out — retrying in 30
        // s"; without a message only the retry part remains.
        const QString retrying =
            retryIn ? QStringLiteral("retrying in %1 s").arg(*retryIn) : QStringLiteral("retrying");
        return {QStringLiteral("Server unreachable"), m.isEmpty() ? retrying : m + QStringLiteral(" — ") + retrying,
                Action::fixServer};
    }
    case ExitReason::Kind::badConfig:
        return {QStringLiteral("Check the setup"), orDefault("The server URL or token is missing."), Action::fixServer};
    case ExitReason::Kind::tokenRevoked:
        return {QStringLiteral("Disconnected"),
                QStringLiteral("The website no longer accepts this computer — press Connect to website in Setup to pair again."),
                Action::fixToken};
    case ExitReason::Kind::outOfDate:
        return {QStringLiteral("App out of date"),
                orDefault("The server speaks a newer driver protocol — download the new QBR Driver."),
                Action::downloadUpdate};
    case ExitReason::Kind::llmKeyRejected:
        // Without a masked key, the bare mask stands in the title.
        return {QStringLiteral("DeepSeek rejected the key ") + keyLast4.value_or(QStringLiteral("····")),
                QStringLiteral("Nothing saved — check the key and try again."), Action::fixKey};
    case ExitReason::Kind::noExecutor:
        return {QStringLiteral("ego lite not found"), orDefault("Install ego lite and log in to LinkedIn there once."),
                Action::installEgo};
    case ExitReason::Kind::clean:
        return {QStringLiteral("Done"), QStringLiteral("The driver finished its run."), Action::none};
    case ExitReason::Kind::stopped:
        return {QStringLiteral("Stopped"), QStringLiteral("The driver is not running."), Action::none};
    }
    // Reached only for a value outside the listed kinds. With no default case, compilers can warn
    // when a new kind is not handled.
    return {};
}

}  // namespace qbr
