#pragma once

#include "base/lines_text.h"
#include "protocol/body_limit.h"
#include "protocol/lines_reply.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qbr {

class LogSink;

// Sends a job's lines in bodies the server takes, each at most maxBody bytes (lines that take six
// bytes each escaped go in several bodies, so that no body, here or at the server, grows with the
// escapes). A server (or a proxy before it) may refuse a body
// for its size (413): such a batch is halved and the halves sent in order, down to one line; a
// single line still refused is sent in pieces, the way a line too long for the reader already is.
// What was learned is kept in the run's BodyLimit, so later batches are cut to it before they are
// sent. No line is lost, doubled or reordered; only the bodies they travel in change.
// Used on the job's thread only.
class LinesUpload {
public:
    // One upload of the front of these lines that fits in maxBody bytes, under the job's retry rule
    // (Api::upload: carried is how many lines it took); a body refused for its size is thrown as
    // ServerError tooLarge.
    using Post = std::function<LinesReply(LinesSlice lines, std::size_t maxBody, std::size_t& carried)>;

    LinesUpload(BodyLimit& limit, std::size_t maxBody, LogSink& log, std::string logPrefix, Post post);

    // Sends every line (none: one heartbeat), and answers what the server said of the job across
    // the bodies: cancelled when any said so, no longer ours when any said that.
    LinesReply send(const LinesText& lines);

private:
    // Sends the lines in bodies of at most maxBody_ bytes, or what the server is known to take.
    void sendCut(LinesSlice lines);
    // The lines of a body refused for its size: halved, or one line sent in pieces.
    void sendRefused(LinesSlice lines);
    // Sends one line in pieces that fit.
    void sendInPieces(LinesSlice line);
    void answered(const LinesReply& reply);

    BodyLimit& limit_;
    const std::size_t maxBody_;
    LogSink& log_;
    const std::string logPrefix_;
    const Post post_;
    LinesReply answer_;
};

}  // namespace qbr
