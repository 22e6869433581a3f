#pragma once

#include <unistd.h>

#include <cstddef>

namespace qbr::testkit {

// Reads exactly size bytes from fd (a pipe from a child process, say); false when the other end
// closed or failed first.
inline bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qbr::testkit
