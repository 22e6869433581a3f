/*
 * Checks the application's identity twice: through the accessors, against the values compiled in,
 * and through derive(), which makes the same facts from given texts and so shows the fallbacks
 * without another build.
 */
#include "app_info.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

TEST(AppInfo, ComesFromTheBuild) {
    EXPECT_EQ(AppInfo::bundleID(), QStringLiteral("com.qbr.QBRDriver"));
    EXPECT_EQ(AppInfo::version(), QStringLiteral(QBR_APP_VERSION));
    EXPECT_FALSE(AppInfo::version().isEmpty());
    EXPECT_EQ(AppInfo::clientHeader(), QStringLiteral("app/") + QStringLiteral(QBR_APP_VERSION));
    EXPECT_EQ(AppInfo::defaultServerURL(), QStringLiteral(QBR_DEFAULT_SERVER_URL));
}

TEST(AppInfo, FallsBackWhenTheBuildCarriesNothing) {
    // An empty id and version get defaults, and the header is built from the version after its
    // fallback. The server address has none and stays empty.
    const AppInfo::Facts facts = AppInfo::derive({}, {}, {});
    EXPECT_EQ(facts.bundleID, QStringLiteral("com.qbr.QBRDriver"));
    EXPECT_EQ(facts.version, QStringLiteral("0.0.0"));
    EXPECT_EQ(facts.clientHeader, QStringLiteral("app/0.0.0"));
    EXPECT_EQ(facts.defaultServerURL, QString());

    const AppInfo::Facts set = AppInfo::derive(QStringLiteral("org.example.X"), QStringLiteral("1.2.3"),
                                               QStringLiteral("https://qbr.example"));
    EXPECT_EQ(set.bundleID, QStringLiteral("org.example.X"));
    EXPECT_EQ(set.clientHeader, QStringLiteral("app/1.2.3"));
    EXPECT_EQ(set.defaultServerURL, QStringLiteral("https://qbr.example"));
}

}  // namespace
}  // namespace qbr
