#pragma once

#include "url_opener.h"

#include <QUrl>

#include <vector>

namespace qbr::test {

// Records the links and files it is asked to open instead of opening them.
class RecordingUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url); }
    std::vector<QUrl> opened;  // in the order asked
};

}  // namespace qbr::test
