// The panel from the keyboard: where the focus starts in each state, that Tab follows the rows as
// they read, that every control shows when it has the focus, and that focus never drifts onto a
// setting's switch by itself.
#include "popover_states.h"

#include "focus_chain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>

namespace qbr {
namespace {

using shots::PopoverValues;
using test::ModelOnFakes;

const shots::PopoverState& state(const char* name) {
    for (const auto& s : shots::popoverStates()) {
        if (std::string(s.name) == name) return s;
    }
    throw std::runtime_error(name);
}

// A control's name, or its parent's for a part of a named control (the "Setup" group's title).
QString controlName(const QWidget* widget) {
    if (!widget) return QStringLiteral("(nothing)");
    return widget->objectName().isEmpty() && widget->parentWidget() ? widget->parentWidget()->objectName()
                                                                     : widget->objectName();
}

QString focusedName() { return controlName(QApplication::focusWidget()); }

TEST(PopoverKeyboard, OpensWithTheFocusOnWhatTheStateAsksForNext) {
    struct Case {
        const char* state;
        const char* focused;
    } cases[] = {
        {"not-set-up", "serverField"},  // Setup open, no server yet
        {"waiting-for-approval", "reopenApprovePage"},
        {"online-idle", "setupGroup"},
        {"stopped-install-ego", "statusAction"},
        {"stopped-open-setup", "statusAction"},
        {"keyring-locked", "unlockKeyring"},
    };
    for (const auto& c : cases) {
        shots::StagedPopover staged(state(c.state), PopoverValues::typical(), shots::lightPalette());
        // Opened as the menu bar opens it, on the state it is in.
        staged.panel().hide();
        staged.panel().show();
        staged.panel().activateWindow();
        ModelOnFakes::settle();
        QWidget* expected = staged.view().firstFocus();
        ASSERT_NE(expected, nullptr) << c.state;
        EXPECT_EQ(controlName(expected), QString::fromUtf8(c.focused)) << c.state;
        EXPECT_EQ(staged.panel().focusWidget(), expected) << c.state << ": focused " << focusedName().toStdString();
    }
}

// The pictures of the states show the focus that opening the panel on each of them gives, not
// where the steps that brought the state about left it.
TEST(PopoverKeyboard, AStagedStateHasTheFocusOfAFreshOpening) {
    for (const auto& s : shots::popoverStates()) {
        shots::StagedPopover staged(s, PopoverValues::typical(), shots::lightPalette());
        QWidget* expected = staged.view().firstFocus();
        ASSERT_NE(expected, nullptr) << s.name;
        ASSERT_TRUE(expected->isVisible() && expected->isEnabled()) << s.name << ": " << controlName(expected).toStdString();
        EXPECT_TRUE(staged.panel().isActiveWindow()) << s.name;
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << s.name << ": focused " << focusedName().toStdString() << ", not " << controlName(expected).toStdString();
    }
}

TEST(PopoverKeyboard, WithNoServerTheFieldTakesTheFocusThenTheConnectButton) {
    shots::StagedPopover staged(state("not-set-up"), PopoverValues::typical(), shots::lightPalette());
    auto* field = staged.view().findChild<QLineEdit*>("serverField");
    field->clear();
    staged.panel().activateWindow();
    ModelOnFakes::settle();
    EXPECT_EQ(staged.view().firstFocus(), field);
    field->setText(QStringLiteral("https://qbr.example.invalid"));
    EXPECT_EQ(staged.view().firstFocus(), staged.view().findChild<QPushButton*>("pairButton"));
}

TEST(PopoverKeyboard, FocusNeverDriftsOntoASwitchWhenItsControlGoesAway) {
    shots::StagedPopover staged(state("not-set-up"), PopoverValues::typical(), shots::lightPalette());
    auto* field = staged.view().findChild<QLineEdit*>("serverField");
    field->setText(QStringLiteral("https://qbr.example.invalid"));
    staged.panel().activateWindow();
    ModelOnFakes::settle();
    auto* pair = staged.view().findChild<QPushButton*>("pairButton");
    pair->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(pair->hasFocus());
    // Emptying the field disables "Connect to website" under the focus.
    field->clear();
    ModelOnFakes::settle();
    ASSERT_FALSE(pair->isEnabled());
    QWidget* now = QApplication::focusWidget();
    EXPECT_FALSE(qobject_cast<QCheckBox*>(now) || qobject_cast<QComboBox*>(now)) << focusedName().toStdString();
    EXPECT_EQ(now, field);
}

// Tab visits the rows top to bottom, and left to right inside a row, in every state.
TEST(PopoverKeyboard, TabFollowsTheReadingOrder) {
    for (const auto& s : shots::popoverStates()) {
        shots::StagedPopover staged(s, PopoverValues::typical(), shots::lightPalette());
        PopoverView& view = staged.view();
        QList<QWidget*> visible;
        for (QWidget* w : FocusChain::readingOrder(&view)) {
            if (w->isVisibleTo(&view) && w->isEnabled()) visible << w;
        }
        ASSERT_GE(visible.size(), 4) << s.name;
        for (qsizetype i = 1; i < visible.size(); ++i) {
            QWidget* next = visible[i - 1]->nextInFocusChain();
            while (next != visible[i] && !(next->isVisibleTo(&view) && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))) {
                next = next->nextInFocusChain();
            }
            EXPECT_EQ(next, visible[i]) << s.name << ": after " << visible[i - 1]->objectName().toStdString();
            const QRect a(visible[i - 1]->mapTo(&view, QPoint()), visible[i - 1]->size());
            const QRect b(visible[i]->mapTo(&view, QPoint()), visible[i]->size());
            const bool below = b.top() >= a.bottom() - 2;
            const bool besideToTheRight = b.left() >= a.right() - 2 && b.top() < a.bottom() && a.top() < b.bottom();
            EXPECT_TRUE(below || besideToTheRight)
                << s.name << ": " << visible[i - 1]->objectName().toStdString() << " then "
                << visible[i]->objectName().toStdString();
        }
    }
}

// Each control the keyboard reaches looks different while it has the focus, in both palettes.
TEST(PopoverKeyboard, EveryFocusableControlShowsAFocusMark) {
    for (const QPalette& palette : {shots::lightPalette(), shots::darkPalette()}) {
        for (const char* name : {"not-set-up", "waiting-for-approval", "key-check-result", "stopped-open-setup"}) {
            shots::StagedPopover staged(state(name), PopoverValues::typical(), palette);
            staged.panel().activateWindow();
            ModelOnFakes::settle();
            PopoverView& view = staged.view();
            for (QWidget* w : FocusChain::readingOrder(&view)) {
                if (!w->isVisibleTo(&view) || !w->isEnabled()) continue;
                view.setFocus();  // somewhere else
                ModelOnFakes::settle();
                const QImage plain = w->grab().toImage();
                w->setFocus(Qt::TabFocusReason);
                ModelOnFakes::settle();
                ASSERT_TRUE(w->hasFocus()) << name << ": " << w->objectName().toStdString();
                EXPECT_NE(w->grab().toImage(), plain) << name << ": " << w->metaObject()->className() << " "
                                                      << w->objectName().toStdString() << " shows no focus";
            }
        }
    }
    QApplication::setPalette(shots::lightPalette());
}

}  // namespace
}  // namespace qbr
