#include "fuzz_check.h"
#include "base/errors.h"
#include "protocol/trust.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// One scratch file per fuzzing process, rewritten for every input and removed when the fuzzer
// exits (it ends a timed run through exit(), which runs static destructors).
struct Scratch {
    const std::string path = "/tmp/qbr-fuzz-pem-" + std::to_string(::getpid()) + ".pem";
    ~Scratch() { std::remove(path.c_str()); }
};

const std::string& scratchPath() {
    static const Scratch scratch;
    return scratch.path;
}

}  // namespace

// Any file either gives certificates that the TLS library takes back as PEM, or fails with the
// documented error; nothing else escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    try {
        const auto certificates = qbr::loadPEM(scratchPath());
        FUZZ_CHECK(!certificates.empty());
        for (const auto& certificate : certificates) FUZZ_CHECK(!certificate.der.empty());
        FUZZ_CHECK(!qbr::toPEM(certificates).empty());
    } catch (const qbr::PyError& error) {
        FUZZ_CHECK(error.pyName() == "SSLError" || error.pyName() == "OSError" ||
                   error.pyName() == "UnicodeDecodeError");
    }
    std::remove(scratchPath().c_str());
    return 0;
}
