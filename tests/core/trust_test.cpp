/*
 * Checks that certificates are read from PEM files and written back with their DER bytes
 * unchanged. The fixture creates two test authorities. Its tests join their PEM texts with other
 * text, damaged blocks or private keys, write the result to a file in the first authority's
 * folder, load that file and compare the whole list, so both content and order count. Failures are
 * compared as one string made of the exception's Python name and its message.
 */
#include "protocol/trust.h"

#include "base/errors.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qbr {
namespace {

using testkit::TestCA;

// Binary mode keeps CR and LF bytes as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so turning "\n" into "\r\n" does not find the
    // new "\n" again and loop for ever. from must not be empty, because an empty string matches at
    // every position.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// The PEM block of a certificate whose DER bytes are der, well-formed as text whatever der holds.
std::string blockOf(const std::string& der) { return toPEM({Certificate{der}}); }

class LoadPEM : public ::testing::Test {
protected:
    // Writes text to a file of the test's folder and returns its path.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = ca.dir() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before a caller loads it. Writing the same name again replaces the old
        // content, which the loops over cases rely on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The PyError that loading path throws, as "name: message".
    static std::string failureOf(const std::string& path) {
        try {
            loadPEM(path);
        } catch (const PyError& error) {
            return error.pyName() + ": " + error.message();
        }
        // No expected failure reads like this, so a load that wrongly succeeds shows up as a plain
        // mismatch. Exceptions other than PyError pass through and gtest reports them.
        return "no error";
    }

    // Members are initialised in the order they are declared, so both authorities must stay above
    // the certificates and texts taken from them.
    TestCA ca;
    TestCA other{"Other CA"};
    const Certificate mine = ca.anchors()[0];
    const Certificate theirs = other.anchors()[0];
    const std::string minePEM = readFile(ca.caPath());
    const std::string theirsPEM = readFile(other.caPath());
};

TEST_F(LoadPEM, ReadsEveryCertificateInFileOrder) {
    EXPECT_EQ(loadPEM(ca.caPath()), std::vector<Certificate>{mine});
    // The second authority's block comes first here, so a result in any order but the file's would
    // fail.
    EXPECT_EQ(loadPEM(write("two.pem", theirsPEM + minePEM)), (std::vector<Certificate>{theirs, mine}));
}

TEST_F(LoadPEM, AnyLineEndingAndIndentationReadTheSame) {
    const std::string lf = "Issuer: test\n" + minePEM + "\n\nsome notes\n" + theirsPEM;
    // In the mixed case the marker lines end in CR LF, a body line that ends in "=" ends in a lone
    // CR, and the rest keep LF. The notes outside the blocks must be passed over in each form.
    const struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"LF", lf},
        {"CR LF", replaceAll(lf, "\n", "\r\n")},
        {"CR", replaceAll(lf, "\n", "\r")},
        {"mixed", replaceAll(replaceAll(lf, "-----\n", "-----\r\n"), "=\n", "=\r")},
        {"indented with spaces and tabs", replaceAll(lf, "\n", " \t\n\t  ")},
        {"no final line end", lf.substr(0, lf.size() - 1)},
        {"byte-order mark", "\xEF\xBB\xBF" + lf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loadPEM(write("endings.pem", c.text)), (std::vector<Certificate>{mine, theirs})) << c.label;
    }
}

TEST_F(LoadPEM, ACorruptBlockIsSkipped) {
    // Skips the BEGIN line and takes the 64 characters of a full PEM line, the part that the first
    // four cases damage.
    const std::string firstBodyLine = minePEM.substr(minePEM.find('\n') + 1, 64);
    // The space and the padding replace characters, so the line stays 64 long and a check of its
    // length would not notice them. The blockOf cases are sound Base64 around wrong DER. Cutting
    // or adding three bytes changes the text by whole groups of four characters, so the padding
    // stays as it was and only the DER length can give them away.
    const struct Case {
        const char* label;
        std::string block;
    } cases[] = {
        {"a character outside Base64", replaceAll(minePEM, firstBodyLine, "!" + firstBodyLine.substr(1))},
        {"a character missing", replaceAll(minePEM, firstBodyLine, firstBodyLine.substr(1))},
        {"a space inside a line", replaceAll(minePEM, firstBodyLine, firstBodyLine.substr(0, 8) + " " + firstBodyLine.substr(9))},
        {"padding inside the text", replaceAll(minePEM, firstBodyLine, firstBodyLine.substr(0, 2) + "==" + firstBodyLine.substr(4))},
        {"Base64 that is not DER", blockOf("hello world")},
        {"a certificate cut short", blockOf(mine.der.substr(0, mine.der.size() - 3))},
        {"a certificate with bytes after it", blockOf(mine.der + std::string("\0\0\0", 3))},
        {"an empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
    };
    // The bad block goes before and then after a good one, so it may neither stop the reading nor
    // undo what was already read.
    for (const auto& c : cases) {
        EXPECT_EQ(loadPEM(write("corrupt.pem", c.block + theirsPEM)), std::vector<Certificate>{theirs}) << c.label;
        EXPECT_EQ(loadPEM(write("corrupt.pem", theirsPEM + c.block)), std::vector<Certificate>{theirs}) << c.label;
    }
}

TEST_F(LoadPEM, OtherBlocksAroundCertificatesAreIgnored) {
    const std::string key = readFile(ca.keyPath());
    EXPECT_EQ(loadPEM(write("mixed.pem", key + minePEM + key)), std::vector<Certificate>{mine});
}

TEST_F(LoadPEM, AFileWithoutAUsableCertificateFails) {
    const struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"only a private key", readFile(ca.keyPath())},
        {"only a corrupt block", blockOf("hello world")},
        {"a block that never ends", replaceAll(minePEM, "-----END CERTIFICATE-----", "")},
        {"plain text", "not a certificate\n"},
    };
    for (const auto& c : cases) {
        const std::string path = write("useless.pem", c.text);
        // Blocks that are skipped one by one turn into an error when nothing usable is left, and
        // the message names the path as it was given.
        EXPECT_EQ(failureOf(path), "SSLError: no certificate in " + path) << c.label;
    }
}

TEST_F(LoadPEM, AnUnreadableFileFailsAsPythonWould) {
    const std::string missing = ca.dir() + "/missing.pem";
    EXPECT_EQ(failureOf(missing), "OSError: [Errno 2] No such file or directory: '" + missing + "'");
    EXPECT_EQ(failureOf(ca.dir()), "OSError: [Errno 21] Is a directory: '" + ca.dir() + "'");
    // E9 opens a three-byte UTF-8 sequence and a line feed cannot continue it. The whole file is
    // refused although the certificate after it is intact, unlike a corrupt block, which is only
    // skipped.
    const std::string latin1 = write("latin1.pem", "caf\xE9\n" + minePEM);
    // rfind from position 0 can match only at the start, so this compares the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(failureOf(latin1).rfind("UnicodeDecodeError: ", 0), 0u) << failureOf(latin1);
}

TEST(ToPEM, WritesBlocksThatLoadBackUnchanged) {
    TestCA a, b;
    const std::vector<Certificate> anchors = {a.anchors()[0], b.anchors()[0]};
    const std::string pem = toPEM(anchors);
    // Byte-for-byte equality also fixes the line length and the final line end of each block,
    // since the two files are simply joined.
    EXPECT_EQ(pem, readFile(a.caPath()) + readFile(b.caPath())) << "not the form OpenSSL writes";
    const std::string path = a.dir() + "/again.pem";
    std::ofstream(path) << pem;
    EXPECT_EQ(loadPEM(path), anchors);
    EXPECT_EQ(toPEM({}), "");
}

}  // namespace
}  // namespace qbr
