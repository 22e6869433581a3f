/*
 * Checks how the computer's display name is found: prettyHostname takes one value out of
 * machine-info text and undoes its quoting and escapes, while current does the same for a file
 * path and falls back to the system host name.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace qbr {
namespace {

TEST(ComputerName, ReadsThePrettyHostnameOfMachineInfo) {
    struct Case { const char* text; const char* pretty; } cases[] = {
        {"PRETTY_HOSTNAME=Workbench\n", "Workbench"},
        {"ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "Ada's Laptop"},
        {"PRETTY_HOSTNAME='Lab \"B\"'", "Lab \"B\""},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
        {"PRETTY_HOSTNAME=Ada\\ Box", "Ada Box"},
        {"# PRETTY_HOSTNAME=commented\nCHASSIS=vm\n", ""},
        {"PRETTY_HOSTNAME=\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ComputerName::prettyHostname(c.text), QString::fromUtf8(c.pretty)) << c.text;
}

TEST(ComputerName, FallsBackToTheHostName) {
    QTemporaryDir dir;
    const QString path = dir.filePath("machine-info");
    char host[256] = {};
    // One byte of the zeroed buffer is held back, so the name stays terminated even if gethostname
    // cuts it short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // Nothing has been written at this path yet, so this call exercises the missing file.
    EXPECT_EQ(ComputerName::current(path.toStdString()), QString::fromUtf8(host).trimmed());

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("PRETTY_HOSTNAME=\"Ada’s Workbench\"\n");
    file.close();
    EXPECT_EQ(ComputerName::current(path.toStdString()), QString::fromUtf8("Ada’s Workbench"));
}

}  // namespace
}  // namespace qbr
