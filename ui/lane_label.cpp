#include "lane_label.h"

namespace qbr::LaneLabel {

QString shown(const QString& lane) {
    QStringList pieces = lane.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // A lane that names no kind is all label: dropping its only piece would leave "busy: " with
    // nothing after it.
    if (pieces.size() < 2) return pieces.join(QString());
    pieces.removeFirst();
    return pieces.join(QLatin1Char(':'));
}

QString joined(const QStringList& lanes) {
    QStringList out;
    out.reserve(lanes.size());
    for (const QString& lane : lanes) out.push_back(shown(lane));
    return out.join(QStringLiteral(", "));
}

}  // namespace qbr::LaneLabel
