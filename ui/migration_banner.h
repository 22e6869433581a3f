#pragma once

#include "legacy_import_flow.h"
#include "legacy_install.h"
#include "model_view.h"

#include <QStringList>

class QLabel;
class QPushButton;

namespace qbr {

// Shown at the top of the popover while a Terminal driver is found: what was found, and buttons
// to import its settings (removing it after a clean import), to remove it only, or to keep it and
// hide the banner. After "Remove only" it stays while the env file left behind still holds
// secrets, asking whether to delete it (kept unless the user agrees). The import's progress and outcome arrive only as the model's migration message.
// Acts only through the model. Main thread only.
class MigrationBanner : public ModelView {
    Q_OBJECT
public:
    explicit MigrationBanner(AppModel& model, QWidget* parent = nullptr);

    // The install the popover shows the banner for.
    void setLegacy(const LegacyInstall& legacy);
    void redraw() override;

    // The caption's parts: the agent ("com.qbr.driver.service is loaded" or
    // "com.qbr.driver.service present"), what the env file holds when it holds a secret, and two fixed sentences.
    static QStringList captionParts(const LegacyInstall& legacy);
    // "Replace & import" once the replacement of a stored token is armed, else "Import & remove".
    static QString importTitle(bool replaceArmed);
    // The parts joined with ". ".
    static QString caption(const LegacyInstall& legacy);
    // What the env file left by "Remove only" holds, and the question.
    static QString offerCaption(const EnvFileOffer& offer);

private:
    LegacyInstall legacy_;
    QLabel* caption_;
    QWidget* installButtons_;
    QPushButton* import_;
    QWidget* offerButtons_;
    QLabel* title_;
    QLabel* message_;
};

}  // namespace qbr
