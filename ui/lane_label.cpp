#include "lane_label.h"

namespace qbr::LaneLabel {

QString shown(const QString& lane) {
    QStringList pieces = lane.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!pieces.isEmpty()) pieces.removeFirst();
    return pieces.join(QLatin1Char(':'));
}

QString joined(const QStringList& lanes) {
    QStringList out;
    out.reserve(lanes.size());
    for (const QString& lane : lanes) out.push_back(shown(lane));
    return out.join(QStringLiteral(", "));
}

}  // namespace qbr::LaneLabel
