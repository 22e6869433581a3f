// A server names the lanes, the app version and the pairing code: whatever it sends is shown as
// the text it is, never rendered as markup, and a huge value is cut before it is laid out.
#include "elided_label.h"
#include "plain_tool_tip.h"
#include "status_header_text.h"
#include "status_item_icon_renderer.h"

#include <gtest/gtest.h>

#include <QTextDocument>  // Qt::mightBeRichText

namespace qbr {
namespace {

QString withoutJoiners(QString text) { return text.remove(QChar(0x2060)); }

// Qt's tooltips (and labels left to guess) render what mightBeRichText() calls rich as HTML.
TEST(PlainToolTip, MarkupNeverLooksLikeRichText) {
    const QString cases[] = {
        "<b>bold</b>", "<img src=\"file:///etc/passwd\">", "a &amp; b &lt;i&gt;", "<!DOCTYPE html><p>x</p>",
        "  <qt>lead</qt>", "plain text", "",
    };
    for (const QString& text : cases) {
        const QString tip = plainToolTip(text);
        EXPECT_FALSE(Qt::mightBeRichText(tip)) << text.toStdString();
        EXPECT_EQ(withoutJoiners(tip), text);
    }
}

TEST(PlainToolTip, TheTraysTooltipShowsLaneNamesAsPlainText) {
    const QString tip = StatusItemIconRenderer::tooltip(Connection::busy, {"browser:<b>big</b>", "llm:a&lt;b"}, false);
    EXPECT_FALSE(Qt::mightBeRichText(tip));
    EXPECT_EQ(withoutJoiners(tip), QString::fromUtf8("QBR Driver — online · busy: <b>big</b>, a&lt;b"));
}

TEST(PlainToolTip, AnElidedLabelsTooltipIsPlainText) {
    ElidedLabel label;
    label.setValue("job 7: <font color=red>done</font>");
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_FALSE(Qt::mightBeRichText(label.toolTip()));
    EXPECT_EQ(withoutJoiners(label.toolTip()), label.text());
}

TEST(BoundedServerText, AHugeVersionIsCutInTheUpdateLink) {
    const std::string version = "2026.10.1-" + std::string(1 << 20, 'x');
    const QString title = StatusHeaderText::updateLinkTitle(version);
    const QString prefix = QString::fromUtf8("UPDATE AVAILABLE — download QBR Driver ");
    EXPECT_EQ(title, prefix + QString::fromStdString(version.substr(0, 64)) + QChar(0x2026));
}

}  // namespace
}  // namespace qbr
