#pragma once

#include <QObject>

class QSocketNotifier;

namespace qbr {

// Turns SIGTERM, SIGINT and SIGHUP — the session ending, Ctrl-C in a terminal, the terminal
// closing — into the received() signal on the main thread, so the application quits the same way
// as from its Quit button (stopping the driver first). The handler only writes the signal's number
// into a pipe; a QSocketNotifier reads it on the main thread. The handler needs the pipe's write
// end without an object to ask, so that one descriptor is the process's only global; hence one
// instance at a time. Destruction restores the default handling.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe or a handler could not be set up (the signals then end the process as usual).
    bool isInstalled() const { return notifier_ != nullptr; }

signals:
    void received(int signalNumber);

private:
    void drain();

    int readEnd_ = -1;
    int writeEnd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace qbr
