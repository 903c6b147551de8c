/*
 * Checks sanitizePath against a table of paths, each run with the working directory set and the
 * log captured. Each row compares the returned path and the warning logged. An empty result means
 * the path was refused. A refusal logs exactly one line naming the rule and the path with newlines
 * and backslashes escaped, and an accepted path logs nothing.
 */
#include "session/FileTransferPath.h"

#include "session/FileTransferTestSupport.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TimeLimit.h"

#include <QDir>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

TEST(FileTransferPath, RefusesTraversalUncAndNewTargetsBehindLinksAndResolvesExistingOnes)
{
    TimeLimit limit(60);
    ActingUser user;
    FileTree tree(user);
    tree.buildStandard();
    tree.file(QStringLiteral("two..dots.txt"), "x");
    // Names holding two dots show that any ".." is refused: inside an existing file name, or only
    // in the working directory.
    tree.directory(QStringLiteral("odd..dir"));
    const QString root = tree.root();
    const QString previousDirectory = QDir::currentPath();

    struct Case {
        const char* what;
        QString path;
        QString workingDirectory; // empty: the tree's root
        QString expected;         // empty: refused
        std::string warning;      // the one line logged, if any
    };
    // Expected log lines quote the path as given, except the odd..dir row, which quotes it made
    // absolute against the working directory.
    const std::string r = root.toStdString();
    // clang-format off
    const Case cases[] = {
        // Two dots anywhere.
        {"dots as a component", root + "/Beta/../b.txt", {}, {}, "FileTransfer: path traversal attempt blocked: '" + r + "/Beta/../b.txt'"},
        {"dots inside an existing file name", root + "/two..dots.txt", {}, {}, "FileTransfer: path traversal attempt blocked: '" + r + "/two..dots.txt'"},
        {"relative dots", "../etc/passwd", {}, {}, "FileTransfer: path traversal attempt blocked: '../etc/passwd'"},
        {"three dots", "...", {}, {}, "FileTransfer: path traversal attempt blocked: '...'"},
        {"dots only in the working directory", "new.txt", root + "/odd..dir", {}, "FileTransfer: path traversal in absolute path: '" + r + "/odd..dir/new.txt'"},
        // Network-style prefixes.
        {"two slashes", "//server/share", {}, {}, "FileTransfer: UNC path rejected: '//server/share'"},
        {"two backslashes", "\\\\server\\share", {}, {}, R"(FileTransfer: UNC path rejected: '\\\\server\\share')"},
        {"newline in a refused path is escaped", "//a\nb", {}, {}, "FileTransfer: UNC path rejected: '//a\\nb'"},
        // Existing targets, at their real place.
        {"existing file", root + "/b.txt", {}, root + "/b.txt", {}},
        {"existing directory", root + "/Beta", {}, root + "/Beta", {}},
        {"existing file through a directory link", root + "/dirlink/inside.txt", {}, root + "/Beta/inside.txt", {}},
        {"file link", root + "/filelink", {}, root + "/b.txt", {}},
        {"repeated slashes", root + "///Beta//inside.txt", {}, root + "/Beta/inside.txt", {}},
        {"relative existing file", "b.txt", {}, root + "/b.txt", {}},
        // New targets.
        {"new file in a real directory", root + "/Beta/new.txt", {}, root + "/Beta/new.txt", {}},
        {"new file below missing directories", root + "/none/deeper/new.txt", {}, root + "/none/deeper/new.txt", {}},
        {"relative new file", "new.txt", {}, root + "/new.txt", {}},
        {"new file under a directory link", root + "/dirlink/new.txt", {}, {}, "FileTransfer: symlink in path rejected: '" + r + "/dirlink'"},
        {"broken link", root + "/broken", {}, {}, "FileTransfer: symlink in path rejected: '" + r + "/broken'"},
        {"new file under a link to /dev", root + "/zero/x", {}, {}, "FileTransfer: symlink in path rejected: '" + r + "/zero'"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Relative rows resolve against the process's working directory, so it is set on every
        // row. The dots-only-in-working-directory row is refused only after the path is made
        // absolute.
        ASSERT_TRUE(QDir::setCurrent(c.workingDirectory.isEmpty() ? root : c.workingDirectory));
        LogCapture log;
        // Existing targets come back resolved through links, with repeated slashes collapsed. New
        // targets come back as spelled, even below missing directories, unless a link lies on the
        // way; then the link component is named in the log.
        EXPECT_EQ(sanitizePath(c.path), c.expected);
        std::vector<std::string> lines;
        for (const LogCapture::Line& line : log.lines()) {
            lines.push_back(line.text);
        }
        EXPECT_EQ(lines, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
    // Restores the working directory the test started in.
    QDir::setCurrent(previousDirectory);
}

} // namespace
} // namespace kivanto::test
