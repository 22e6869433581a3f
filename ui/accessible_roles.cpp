/*
 * Supplies accessibility interfaces for two widget classes through a factory registered once with
 * QAccessible, and separately spaces out a code for reading aloud.
 */
#include "accessible_roles.h"

#include <QAccessibleWidget>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>

namespace qbr::AccessibleRoles {

namespace {

// Qt tries an object's class name, then its base classes' names; null passes the question on. The
// names must match the meta-object's, namespace included, or the widget falls back to a plain
// role.
QAccessibleInterface* roleOf(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("qbr::StatusHeader")) return new QAccessibleWidget(widget, QAccessible::StatusBar);
    if (className == QLatin1String("qbr::BusyIndicator")) return new QAccessibleWidget(widget, QAccessible::Animation);
    return nullptr;
}

}  // namespace

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(&roleOf);
        return true;
    }();
    (void)installed;
}

// Separators at either end add no empty group, so "-A1-" gives "A 1".
QString spelled(const QString& code) {
    QStringList groups;
    for (const QString& group : code.split(QRegularExpression(QStringLiteral("[^0-9A-Za-z]+")), Qt::SkipEmptyParts)) {
        QStringList characters;
        for (QChar c : group) characters << QString(c);
        groups << characters.join(QLatin1Char(' '));
    }
    return groups.join(QStringLiteral(", "));
}

}  // namespace qbr::AccessibleRoles
