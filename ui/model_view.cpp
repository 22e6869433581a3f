/*
 * Turns a burst of model changes into one queued redraw, using a flag set from the request until
 * drawing starts.
 */
#include "model_view.h"

#include "app_model.h"

#include <QMetaObject>

namespace qbr {

ModelView::ModelView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    connect(&model_, &AppModel::changed, this, &ModelView::scheduleRedraw);
}

void ModelView::scheduleRedraw() {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before drawing, so a change raised by redraw() itself queues another.
            pending_ = false;
            redraw();
        },
        Qt::QueuedConnection);
}

}  // namespace qbr
