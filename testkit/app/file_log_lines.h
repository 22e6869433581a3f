#pragma once

#include "file_log.h"

#include <fstream>
#include <string>
#include <vector>

namespace qbr::test {

// The file log's lines, each without its "yyyy-MM-dd HH:mm:ss " stamp.
inline std::vector<std::string> logLines(const FileLog& log) {
    std::vector<std::string> lines;
    std::ifstream file(log.filePath());
    for (std::string line; std::getline(file, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
    return lines;
}

inline bool hasLine(const FileLog& log, const std::string& line) {
    for (const auto& l : logLines(log)) {
        if (l == line) return true;
    }
    return false;
}

}  // namespace qbr::test
