#pragma once

#include <QString>

namespace qbr {

// Why connection details were turned down before anything ran: the message is shown to the user
// as it is. Compared by message.
// A value: any thread.
struct Refusal {
    QString message;
    bool operator==(const Refusal&) const = default;
};

}  // namespace qbr
