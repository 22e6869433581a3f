/*
 * Copies the text character by character, so "a<b" comes back four characters long, the joiner
 * third.
 */
#include "plain_tool_tip.h"

namespace qbr {

QString plainToolTip(const QString& text) {
    constexpr QChar wordJoiner(0x2060);
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        out += c;
        if (c == QLatin1Char('<') || c == QLatin1Char('&')) out += wordJoiner;
    }
    return out;
}

}  // namespace qbr
