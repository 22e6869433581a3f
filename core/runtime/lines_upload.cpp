#include "runtime/lines_upload.h"

#include "base/log.h"
#include "base/utf8.h"
#include "protocol/api.h"
#include "protocol/server_error.h"

#include <algorithm>
#include <utility>

namespace qbr {

namespace {

// Where to cut text near its middle without splitting a character; 0 when it is one character.
std::size_t middleBoundary(std::string_view text) {
    std::size_t cut = text.size() / 2;
    while (cut > 0 && isUTF8Continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return cut;
}

}  // namespace

LinesUpload::LinesUpload(BodyLimit& limit, std::size_t maxBody, LogSink& log, std::string logPrefix, Post post)
    : limit_(limit), maxBody_(maxBody), log_(log), logPrefix_(std::move(logPrefix)), post_(std::move(post)) {}

LinesReply LinesUpload::send(const LinesText& lines) {
    answer_ = LinesReply();
    if (lines.empty()) {
        std::size_t carried = 0;
        answered(post_(lines.all(), maxBody_, carried));
    } else {
        sendCut(lines.all());
    }
    return answer_;
}

void LinesUpload::answered(const LinesReply& reply) {
    answer_.cancel = answer_.cancel || reply.cancel;
    if (answer_.ok && !reply.ok) {
        answer_.ok = false;
        answer_.state = reply.state;
    }
}

void LinesUpload::sendCut(LinesSlice lines) {
    while (lines.count > 0) {
        const std::size_t maxBody = std::min(maxBody_, limit_.largest().value_or(maxBody_));
        std::size_t carried = 0;
        try {
            answered(post_(lines, maxBody, carried));
        } catch (const ServerError& e) {
            if (e.kind() != ServerError::Kind::tooLarge) throw;
            const LinesSlice refused = LinesText::cut(lines, carried).first;
            if (limit_.firstTime(BodyLimit::Note::cutting)) {
                log_.warn(logPrefix_ + "the server refused an upload of " + std::to_string(Api::uploadSize(refused)) +
                          " bytes for its size — cutting uploads to fit from now on");
            }
            sendRefused(refused);
        }
        lines = LinesText::cut(lines, carried).second;
    }
}

void LinesUpload::sendRefused(LinesSlice lines) {
    if (lines.count == 1) return sendInPieces(lines);
    const auto [first, second] = LinesText::halve(lines);
    sendCut(first);
    sendCut(second);
}

void LinesUpload::sendInPieces(LinesSlice line) {
    const std::string text = LinesText::decode(line).front();
    const std::size_t cut = middleBoundary(text);
    if (cut == 0) throw ServerError::server("the server refuses an upload of a single character");
    if (limit_.firstTime(BodyLimit::Note::lineInPieces)) {
        log_.warn(logPrefix_ + "a line of " + std::to_string(text.size()) +
                  " bytes is more than the server takes in one upload — sending it in pieces");
    }
    for (const std::string_view piece : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
        const LinesText pieceText = LinesText::of({std::string(piece)});
        sendCut(pieceText.all());
    }
}

}  // namespace qbr
