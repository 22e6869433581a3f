/*
 * Reads the members of an upload reply, testing for "ok" first so that its absence keeps the
 * default of true.
 */
#include "protocol/lines_reply.h"

#include "base/py_value.h"

namespace qbr {

LinesReply LinesReply::from(const nlohmann::json& object) {
    LinesReply reply;
    if (const nlohmann::json* ok = member(object, "ok")) reply.ok = pyTruthy(ok);
    reply.cancel = pyTruthy(member(object, "cancel"));
    reply.state = pyStr(member(object, "state"));
    return reply;
}

}  // namespace qbr
