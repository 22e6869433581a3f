// Every state the screenshot tool renders, with typical and with long real values, in a light and
// a dark palette, laid out as the panel shows it: no text may be cut off, elided without a
// tooltip, or overlap another widget. ctest runs this binary once more at a scale factor of 2.
#include "layout_check.h"
#include "popover_states.h"

#include "elided_label.h"
#include "flow_row.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qbr {
namespace {

using shots::PopoverValues;

TEST(PopoverFit, EveryStateShowsAllOfItsText) {
    // The 2× run must really lay out at 2×.
    if (const QByteArray factor = qgetenv("QT_SCALE_FACTOR"); !factor.isEmpty()) {
        ASSERT_EQ(qApp->devicePixelRatio(), factor.toDouble());
    }
    const QPalette original = QApplication::palette();
    struct Look {
        const char* name;
        QPalette palette;
    } looks[] = {{"light", shots::lightPalette()}, {"dark", shots::darkPalette()}};
    struct Values {
        const char* name;
        PopoverValues values;
    } valueSets[] = {{"typical", PopoverValues::typical()}, {"long", PopoverValues::longest()}};
    for (const auto& look : looks) {
        for (const auto& set : valueSets) {
            for (const auto& state : shots::popoverStates()) {
                shots::StagedPopover staged(state, set.values, look.palette);
                EXPECT_EQ(shots::layoutFaults(staged.panel()), QStringList())
                    << state.name << ", " << set.name << " values, " << look.name << " palette, scale "
                    << qApp->devicePixelRatio();
                EXPECT_GE(staged.panel().height(), staged.view().contentSize().height()) << state.name;
            }
        }
    }
    QApplication::setPalette(original);
}

// The check itself: each kind of fault it is there for, in a small window.
TEST(LayoutFaults, FindsCutTextOverlapsAndElisionsWithoutATooltip) {
    QWidget window;
    window.setFixedSize(200, 200);
    auto* column = new QVBoxLayout(&window);
    auto* cutButton = new QPushButton(QStringLiteral("Import & remove the Terminal driver"));
    cutButton->setObjectName("cut");
    cutButton->setFixedWidth(60);
    auto* wrapped = new QLabel(QStringLiteral("a caption long enough to need three or four lines at this width"));
    wrapped->setObjectName("short");
    wrapped->setWordWrap(true);
    wrapped->setFixedHeight(12);
    auto* elided = new ElidedLabel(Qt::ElideMiddle);
    elided->setObjectName("elided");
    elided->setText(QStringLiteral("/home/alexandra.lindqvist/.local/share/ego-lite/ego-browser"));
    column->addWidget(cutButton);
    column->addWidget(wrapped);
    column->addWidget(elided);
    auto* loose = new QLabel(QStringLiteral("over"), &window);  // outside the layout, on top of the button
    loose->setObjectName("loose");
    window.show();
    loose->setGeometry(cutButton->geometry().adjusted(2, 2, 0, 0));
    QApplication::processEvents();

    const QString faults = shots::layoutFaults(window).join('\n');
    EXPECT_TRUE(faults.contains("cut \"Import")) << faults.toStdString();
    EXPECT_TRUE(faults.contains("short \"a caption")) << faults.toStdString();
    EXPECT_TRUE(faults.contains("elided") && faults.contains("tooltip")) << faults.toStdString();
    EXPECT_TRUE(faults.contains("overlaps")) << faults.toStdString();

    elided->setValue(elided->text());
    EXPECT_FALSE(shots::layoutFaults(window).join('\n').contains("tooltip")) << "the tooltip holds the whole value";
}

TEST(FlowRow, WrapsWhatDoesNotFitAndGrowsByTheRowsItNeeds) {
    QWidget row;
    auto* flow = new FlowRow(8, &row);
    auto* a = new QPushButton(QStringLiteral("Import & remove"));
    auto* b = new QPushButton(QStringLiteral("Remove only"));
    auto* c = new QPushButton(QStringLiteral("Keep"));
    for (auto* button : {a, b, c}) flow->addWidget(button);
    const int oneRow = flow->sizeHint().width();
    EXPECT_EQ(flow->heightForWidth(oneRow), a->sizeHint().height());
    const int twoRows = flow->heightForWidth(oneRow - 1);
    EXPECT_EQ(twoRows, 2 * a->sizeHint().height() + 8);
    flow->setGeometry(QRect(0, 0, oneRow - 1, twoRows));
    EXPECT_EQ(c->geometry().topLeft(), QPoint(0, a->sizeHint().height() + 8)) << "the last one starts the second row";
    EXPECT_EQ(b->geometry().left(), a->geometry().right() + 1 + 8);
}

}  // namespace
}  // namespace qbr
