#include "fuzz_check.h"
#include "legacy_driver_migration.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// The application's reading of the Terminal driver's env file never fails, and no key or value
// spans a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const auto& [key, value] : qbr::LegacyDriverMigration::parseEnvFile(text)) {
        FUZZ_CHECK(!key.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\n')));
        FUZZ_CHECK(!key.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\r')));
    }
    return 0;
}
