/*
 * Finds a display name for this machine: the pretty name from the machine-info text, else the host
 * name, else a fixed phrase. Each step signals failure with an empty string, which sends current()
 * on to the next.
 */
#include "computer_name.h"

#include <QFile>
#include <QStringList>

#include <unistd.h>

#include <climits>

namespace qbr::ComputerName {
namespace {

// A shell word as machine-info writes it: plain, in single quotes (literal), or in double quotes
// (a backslash escapes the next character).
QString unquote(const QString& value) {
    QString out;
    // Null while outside quotes, else the quote character that will close the section. Quoted and
    // plain pieces join up: 'a'"b" gives ab.
    QChar quote;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quote.isNull()) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                out += value[++i];
            } else {
                out += c;
            }
        } else if (c == quote) {
            quote = QChar();
        } else if (quote == QLatin1Char('"') && c == QLatin1Char('\\') && i + 1 < value.size()) {
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

QString hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer) != 0) return {};
    // POSIX does not promise a terminator when the name is cut to fit.
    buffer[HOST_NAME_MAX] = '\0';
    return QString::fromUtf8(buffer).trimmed();
}

}  // namespace

QString prettyHostname(const QString& machineInfoText) {
    for (const QString& raw : machineInfoText.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
        // sizeof counts the terminating zero, so 17 - 1 skips the 16 characters of the key. The
        // first matching line decides, even if its value is empty.
        return unquote(line.mid(int(sizeof "PRETTY_HOSTNAME=") - 1)).trimmed();
    }
    return {};
}

QString current(const std::filesystem::path& machineInfo) {
    QFile file(QString::fromStdString(machineInfo.string()));
    if (file.open(QIODevice::ReadOnly)) {
        const QString pretty = prettyHostname(QString::fromUtf8(file.readAll()));
        if (!pretty.isEmpty()) return pretty;
    }
    const QString host = hostName();
    if (!host.isEmpty()) return host;
    return QStringLiteral("this computer");
}

QString current() { return current("/etc/machine-info"); }

}  // namespace qbr::ComputerName
