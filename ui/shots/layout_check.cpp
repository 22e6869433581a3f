/*
 * Measures a laid-out widget tree and lists the places where words are cut, parts collide or
 * colours are too faint. layoutFaults starts walk at the root; walk compares siblings and parents,
 * descends through layouts and scroll areas, and hands a widget without a layout to checkLeaf,
 * which picks the check for its kind. Sizes come from font metrics and the style, colours from a
 * picture of the widget. The checks share nothing but the list they append to. Geometry is read as
 * it stands, so the layout must have settled before the call.
 */
#include "layout_check.h"

#include "elided_label.h"
#include "link_button.h"
#include "plain_tool_tip.h"
#include "text_style.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QWidget>

namespace qbr::shots {

namespace {

// The text, cut to 40 characters, tells unnamed widgets of one class apart. One arg call fills the
// three places in a single pass, so a "%1" inside a button's text is not taken for a place to
// fill.
QString nameOf(const QWidget& widget) {
    const QString name = widget.objectName().isEmpty() ? QStringLiteral("(unnamed)") : widget.objectName();
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) text = button->text();
    return QStringLiteral("%1 %2 \"%3\"").arg(QString::fromUtf8(widget.metaObject()->className()), name, text.left(40));
}

QString sizeText(const QSize& size) { return QStringLiteral("%1×%2").arg(size.width()).arg(size.height()); }

// The room a text needs at `width` (wrapping between words when asked).
QRect textNeeds(const QFontMetrics& metrics, const QString& text, int width, bool wrap) {
    const int flags = Qt::AlignLeft | Qt::AlignTop | (wrap ? Qt::TextWordWrap : 0);
    // Without wrapping the rectangle is about a million wide (1 << 20), so the answer is the
    // text's natural width. With wrapping, a single word wider than `width` still gives a result
    // wider than `width`, and a text that needs more lines gives a taller one.
    return metrics.boundingRect(QRect(0, 0, wrap ? width : (1 << 20), 1 << 20), flags, text);
}

// Enabled text, disabled text, and the outline of a control against the window.
constexpr double textContrast = 4.5;
constexpr double dimContrast = 3.0;

// The widget as it is drawn, in device pixels.
// Drawing does not change the widget; QWidget::grab() is not const only because it paints.
QImage drawn(const QWidget& widget) { return const_cast<QWidget&>(widget).grab().toImage().convertToFormat(QImage::Format_RGB32); }

// From widget points to image pixels: at a ratio of 2 a 10×8 rectangle at 3,3 becomes 20×16 at
// 6,6. The cut to the image's own rectangle keeps the later pixel reads inside it, and leaves an
// empty result when the two do not meet.
QRect devicePixels(const QRect& rect, const QImage& image) {
    const qreal ratio = image.devicePixelRatio();
    return QRect(QPoint(int(rect.left() * ratio), int(rect.top() * ratio)), rect.size() * ratio) & image.rect();
}

// The colour most pixels in `area` have, and the pixel that differs most from it: a text's
// ground and its ink (some pixel of every stem is fully covered).
std::pair<QColor, QColor> groundAndInk(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) std::tie(ground, most) = std::pair(it.key(), it.value());
    }
    // The ink starts as the ground itself, so an area of one colour returns that colour twice:
    // text that was not painted shows up as having no contrast.
    QColor ink = QColor(ground);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (TextStyle::contrast(QColor(it.key()), QColor(ground)) > TextStyle::contrast(ink, QColor(ground))) {
            ink = QColor(it.key());
        }
    }
    return {QColor(ground), ink};
}

void checkTextContrast(const QWidget& widget, const QRect& contents, QStringList& faults) {
    const QImage image = drawn(widget);
    const QRect area = devicePixels(contents, image);
    if (area.isEmpty()) return;
    const auto [ground, ink] = groundAndInk(image, area);
    const double least = widget.isEnabled() ? textContrast : dimContrast;
    const double ratio = TextStyle::contrast(ground, ink);
    if (ratio < least) {
        faults << nameOf(widget) + QStringLiteral(": text %1 on %2 is %3:1, less than %4:1")
                                       .arg(ink.name(), ground.name())
                                       .arg(ratio, 0, 'f', 2)
                                       .arg(least);
    }
}

// The strongest pixel of the control's outline (within `area`, in widget points) against the window.
void checkOutline(const QWidget& widget, const QRect& frame, QStringList& faults) {
    const QImage image = drawn(widget);
    const QRect area = devicePixels(frame, image);
    // The window it stands on: a control with a style sheet of its own has its fill as its Window.
    const QColor window = (widget.parentWidget() ? widget.parentWidget() : &widget)->palette().color(QPalette::Window);
    // 1 is the contrast of a colour with itself, so when no pixel differs from the window, or the
    // area is empty, the outline is reported at 1.00:1.
    double best = 1;
    QColor strongest = window;
    // The ring is 2 points wide, 4 pixels at a ratio of 2, on all four sides. Pixels further in
    // are skipped so that a title or a check mark does not pass for an outline.
    const int ring = int(2 * image.devicePixelRatio());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const bool onRing = x < area.left() + ring || x > area.right() - ring || y < area.top() + ring ||
                                y > area.bottom() - ring;
            if (!onRing) continue;
            const double ratio = TextStyle::contrast(QColor(image.pixel(x, y)), window);
            if (ratio > best) std::tie(best, strongest) = std::pair(ratio, QColor(image.pixel(x, y)));
        }
    }
    if (best < dimContrast) {
        faults << nameOf(widget) + QStringLiteral(": outline %1 on the window %2 is %3:1, less than 3:1")
                                       .arg(strongest.name(), window.name())
                                       .arg(best, 0, 'f', 2);
    }
}

void checkLabel(const QLabel& label, QStringList& faults) {
    // Rich text is skipped because its text() holds the markup, which is not what is painted.
    if (label.text().isEmpty() || label.textFormat() == Qt::RichText) return;
    checkTextContrast(label, label.contentsRect(), faults);
    if (const auto* elided = qobject_cast<const ElidedLabel*>(&label)) {
        // An elided label is meant to be narrower than its text, so it returns before the size
        // test below and is held to its tooltip instead.
        if (elided->isElided() && elided->toolTip() != plainToolTip(elided->text())) {
            faults << nameOf(label) + QStringLiteral(": elided without the whole value in its tooltip");
        }
        return;
    }
    // The margin lies on both sides, within contentsRect. Taking all of it from the right and
    // bottom is enough, as sizes are compared and not positions: 200×20 with a margin of 4 leaves
    // 192×12.
    const int indent = label.margin() * 2;
    const QRect room = label.contentsRect().adjusted(0, 0, -indent, -indent);
    const QRect needs = textNeeds(label.fontMetrics(), label.text(), room.width(), label.wordWrap());
    if (needs.width() > room.width() || needs.height() > room.height()) {
        faults << nameOf(label) + QStringLiteral(": its text needs %1, it has %2")
                                      .arg(sizeText(needs.size()), sizeText(room.size()));
    }
}

void checkButton(const QAbstractButton& button, QStringList& faults) {
    if (qobject_cast<const LinkButton*>(&button)) {
        checkTextContrast(button, button.rect(), faults);
        const QSize min = button.minimumSizeHint();
        if (button.width() < min.width() || button.height() < button.heightForWidth(button.width())) {
            faults << nameOf(button) + QStringLiteral(": needs %1 at its width, has %2")
                                           .arg(sizeText(QSize(min.width(), button.heightForWidth(button.width()))),
                                                sizeText(button.size()));
        }
        return;
    }
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    QStyle::SubElement contents = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(&button)) contents = QStyle::SE_CheckBoxContents;
    QRect room = button.style()->subElementRect(contents, &option, &button);
    // A button that is neither a push button nor a check box has its whole rectangle as its room,
    // and no outline is asked of it further down.
    if (!qobject_cast<const QPushButton*>(&button) && !qobject_cast<const QCheckBox*>(&button)) room = button.rect();
    checkTextContrast(button, room, faults);
    if (qobject_cast<const QCheckBox*>(&button)) {
        checkOutline(button, button.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &button), faults);
    } else if (qobject_cast<const QPushButton*>(&button)) {
        checkOutline(button, button.rect(), faults);
    }
    QString text = button.text();
    text.remove(QLatin1Char('&'));  // a mnemonic mark takes no room ("&&" shows one, near enough)
    int needs = button.fontMetrics().horizontalAdvance(text);
    // An icon adds its width and a gap of 4: a title of 80 with a 16-wide icon needs 100.
    if (!button.icon().isNull()) needs += button.iconSize().width() + 4;
    if (needs > room.width() || button.fontMetrics().height() > button.height()) {
        faults << nameOf(button) + QStringLiteral(": its title needs %1 px, it has %2 px").arg(needs).arg(room.width());
    }
}

void checkCombo(const QComboBox& combo, QStringList& faults) {
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    // The edit field leaves out the arrow. The current choice is what gets measured; longer
    // entries further down the list are not.
    const QRect field = combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
    checkTextContrast(combo, field, faults);
    checkOutline(combo, combo.rect(), faults);
    const int needs = combo.fontMetrics().horizontalAdvance(combo.currentText());
    if (needs > field.width()) {
        faults << QStringLiteral("%1: its choice needs %2 px, it has %3 px").arg(nameOf(combo)).arg(needs).arg(field.width());
    }
}

void checkField(const QLineEdit& field, QStringList& faults) {
    if (field.height() < field.minimumSizeHint().height()) {
        faults << nameOf(field) + QStringLiteral(": shorter than one line of text");
    }
    checkOutline(field, field.rect(), faults);
    if (!field.text().isEmpty() || !field.placeholderText().isEmpty()) {
        // 3 points are taken off each side so that the frame is not counted as ink.
        checkTextContrast(field, field.rect().adjusted(3, 3, -3, -3), faults);
    }
    // Typed text may be longer than the field, which scrolls with the cursor, so its length is no
    // fault.
    if (!field.text().isEmpty() || field.placeholderText().isEmpty()) return;
    // A placeholder says what the field is for: it must be read whole.
    const int room = field.width() - 12;
    if (field.fontMetrics().horizontalAdvance(field.placeholderText()) > room) {
        faults << nameOf(field) + QStringLiteral(": its placeholder is cut");
    }
}

void checkLeaf(const QWidget& widget, QStringList& faults) {
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return checkLabel(*label, faults);
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return checkButton(*button, faults);
    if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) return checkCombo(*combo, faults);
    if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) return checkField(*field, faults);
    const QSize min = widget.minimumSizeHint();
    // A plain QWidget without a layout has an invalid minimum hint (-1×-1) and so passes at any
    // size.
    if (min.isValid() && (widget.width() < min.width() || widget.height() < min.height())) {
        faults << nameOf(widget) + QStringLiteral(": smaller than its minimum %1").arg(sizeText(min));
    }
}

void walk(const QWidget& widget, const QWidget& root, QStringList& faults);

// Whether a shown scroll area inside `widget` holds more than it shows.
bool scrollsWithin(const QWidget& widget) {
    for (const QScrollArea* scroll : widget.findChildren<QScrollArea*>()) {
        if (scroll->isVisibleTo(&widget) && scroll->widget() && scroll->widget()->height() > scroll->viewport()->height()) {
            return true;
        }
    }
    return false;
}

// What a scroll area holds is checked at its own full size, all of which can be scrolled into view
// — but only up and down: it must fit the area's width.
void checkScrolled(const QScrollArea& scroll, const QWidget& root, QStringList& faults) {
    const QWidget& content = *scroll.widget();
    if (content.width() > scroll.viewport()->width()) {
        faults << nameOf(content) + QStringLiteral(": %1 wide, would scroll sideways in %2")
                                        .arg(content.width())
                                        .arg(scroll.viewport()->width());
    }
    if (content.hasHeightForWidth() && content.height() < content.heightForWidth(content.width())) {
        faults << nameOf(content) + QStringLiteral(": %1 high, its content needs %2")
                                        .arg(content.height())
                                        .arg(content.heightForWidth(content.width()));
    }
    // The content becomes the parent in this walk, so its children are held against its full
    // rectangle and not against the visible part.
    walk(content, root, faults);
}

void walk(const QWidget& widget, const QWidget& root, QStringList& faults) {
    QList<const QWidget*> shown;
    for (const QObject* object : widget.children()) {
        const auto* child = qobject_cast<const QWidget*>(object);
        // Skips objects that are not widgets, children that are windows of their own and hidden
        // ones, so the pairs compared below are shown together.
        if (!child || child->isWindow() || !child->isVisibleTo(&root)) continue;
        shown.push_back(child);
    }
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QWidget& child = *shown[i];
        // A child's geometry is in its parent's coordinates: 40 wide at x 180 in a parent 200 wide
        // ends at 220 and is reported.
        if (!widget.rect().contains(child.geometry())) {
            faults << nameOf(child) + QStringLiteral(": reaches outside %1 (%2 at %3,%4 in %5)")
                                          .arg(nameOf(widget), sizeText(child.size()))
                                          .arg(child.x())
                                          .arg(child.y())
                                          .arg(sizeText(widget.size()));
        }
        // Starting at i + 1 names a pair once. Edges may touch: 100 wide at x 0 covers 0 to 99 and
        // does not meet a neighbour at 100.
        for (qsizetype j = i + 1; j < shown.size(); ++j) {
            if (child.geometry().intersects(shown[j]->geometry())) {
                faults << nameOf(child) + QStringLiteral(" overlaps ") + nameOf(*shown[j]);
            }
        }
        // Asked before layout(), so the viewport and the scroll bars are not walked as siblings;
        // an area without content falls through to the tests below.
        if (const auto* scroll = qobject_cast<const QScrollArea*>(&child); scroll && scroll->widget()) {
            checkScrolled(*scroll, root, faults);
        } else if (child.layout() != nullptr) {
            // Less height than the content asks for is what a scroll area inside is for.
            if (child.hasHeightForWidth() && child.height() < child.heightForWidth(child.width()) && !scrollsWithin(child)) {
                faults << nameOf(child) + QStringLiteral(": %1 high, its content needs %2")
                                              .arg(child.height())
                                              .arg(child.heightForWidth(child.width()));
            }
            walk(child, root, faults);
        } else {
            // The walk ends at a widget without a layout; its children, if it has any, are not
            // looked at.
            checkLeaf(child, faults);
        }
    }
}

}  // namespace

// The root is the first parent and also what visibility is judged against, so the tree can be
// checked while its window is not shown. The root's own size is not checked. An empty list means
// no fault was found.
QStringList layoutFaults(const QWidget& root) {
    QStringList faults;
    walk(root, root, faults);
    return faults;
}

}  // namespace qbr::shots
