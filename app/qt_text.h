#pragma once

#include "base/text.h"

#include <QString>

#include <string_view>

namespace qbr {

// The text without the blanks (spaces and tabs) at either end, trimmed as the engine trims them;
// QString::trimmed() would take line breaks and every other kind of white space too. Pure: any thread.
inline QString trimmedBlanks(const QString& text) {
    const std::u16string_view whole(reinterpret_cast<const char16_t*>(text.utf16()),
                                    static_cast<std::size_t>(text.size()));
    const std::u16string_view kept = trimmed(whole);
    return text.mid(static_cast<qsizetype>(kept.data() - whole.data()), static_cast<qsizetype>(kept.size()));
}

}  // namespace qbr
