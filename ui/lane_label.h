#pragma once

#include <QString>
#include <QStringList>

namespace qbr::LaneLabel {

// How a busy lane is shown to the user: a lane names its kind first ("browser:linkedin:acct"),
// and the kind is left out. The text is split at every ":", empty pieces are dropped, the first
// piece goes and the rest are joined with ":" again. A lane with only one piece ("demo", or
// "demo:") is shown as that piece.
QString shown(const QString& lane);

// The lanes shown as above, joined with ", ".
QString joined(const QStringList& lanes);

}  // namespace qbr::LaneLabel
