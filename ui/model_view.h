#pragma once

#include <QWidget>

namespace qbr {

class AppModel;

// A view drawn from the app model: it redraws on a later turn after every change notification
// of the model (which also carries the supervisor's and the settings' changes), however many
// arrive in one turn, so a burst of changes costs one redraw and a redraw never runs inside the
// code that changed the model. Subclasses draw in redraw(), which the constructor of the most
// derived view calls once itself.
class ModelView : public QWidget {
    Q_OBJECT
public:
    explicit ModelView(AppModel& model, QWidget* parent = nullptr);

    AppModel& model() const { return model_; }
    virtual void redraw() = 0;

protected:
    // Asks for one redraw on a later turn.
    void scheduleRedraw();

private:
    AppModel& model_;
    bool pending_ = false;
};

}  // namespace qbr
