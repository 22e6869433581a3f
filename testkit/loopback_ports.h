#pragma once

namespace qbr::testkit {

// A port on 127.0.0.1 that nobody listens on (it was free a moment ago): a connection to it is
// refused at once.
int closedLoopbackPort();

// A socket listening on 127.0.0.1 at a free port, which goes to *port; -1 when none could be made.
int listenOnLoopback(int backlog, int* port);
// A connection to 127.0.0.1 at port; -1 when it was refused.
int connectToLoopback(int port);

// A port on 127.0.0.1 whose listener never accepts and whose queue is full, so a connection to it
// is never established and the client's own time-out is what ends the attempt.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    int fillers_[3] = {-1, -1, -1};
};

}  // namespace qbr::testkit
