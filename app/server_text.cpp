#include "server_text.h"

#include "base/outside_text.h"

namespace qbr::ServerText {

QString bounded(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype kept = limit;
    if (kept > 0 && text.at(kept - 1).isHighSurrogate()) --kept;
    return text.left(kept) + QChar(0x2026);
}

QString logged(const QString& text) {
    // Twice the limit in UTF-16 units holds the limit in characters; the rest is never looked at.
    return QString::fromStdString(outsideText(text.left(2 * qsizetype(kQuoteLimit)).toStdString()));
}

}  // namespace qbr::ServerText
