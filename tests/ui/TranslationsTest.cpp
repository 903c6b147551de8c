// The language files against the program's texts: each text of a fresh extraction from the sources is translated in
// every language, nothing is left unfinished or stale, the placeholders survive, and every compiled file loads and
// answers with what its source file says.

#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

namespace kivanto::test {
namespace {

// One <message> of a .ts file as readTs collects it. A numerus message gets one entry in
// translations per <numerusform>, in document order. Any other message gets the text of its single
// <translation>.
struct Message {
    QString context;
    QString source;
    QString comment;
    bool numerus = false;
    QString type;             // the translation's "type": empty when finished
    QStringList translations; // one per numerus form, else one
};

// (context, source, comment) identifies a message for the translator.
using Key = std::tuple<QString, QString, QString>;

// A parsed .ts file. messages is keyed by (context, source, comment), so when a key appears twice
// the later message replaces the earlier one. A non-empty error means the file could not be opened
// or the XML broke off; messages then holds only what was read before that point.
struct TsFile {
    QString language;
    std::map<Key, Message> messages;
    QString error;
};

// Walks the XML stream once and remembers the latest context <name>. A <message> start opens an
// optional Message, its child elements fill it in, and the </message> end stores it under its key.
TsFile readTs(const QString& path)
{
    TsFile ts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ts.error = QStringLiteral("cannot open ") + path;
        return ts;
    }
    QXmlStreamReader xml(&file);
    QString context;
    std::optional<Message> message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == QLatin1String("TS")) {
                ts.language = xml.attributes().value(QLatin1String("language")).toString();
            } else if (name == QLatin1String("name") && !message) {
                // Only taken while no message is open, so a <name> met inside a message cannot
                // replace the context. readElementText consumes the element up to its end tag, so
                // the loop resumes after </name>.
                context = xml.readElementText();
            } else if (name == QLatin1String("message")) {
                message = Message{};
                message->context = context;
                message->numerus = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
            } else if (message && name == QLatin1String("source")) {
                message->source = xml.readElementText();
            } else if (message && name == QLatin1String("comment")) {
                message->comment = xml.readElementText();
            } else if (message && name == QLatin1String("translation")) {
                // The type is kept for numerus messages too, but their text is not read here.
                // readElementText would stop at the <numerusform> children, which the next branch
                // collects one by one.
                message->type = xml.attributes().value(QLatin1String("type")).toString();
                if (!message->numerus) {
                    message->translations.append(xml.readElementText());
                }
            } else if (message && name == QLatin1String("numerusform")) {
                message->translations.append(xml.readElementText());
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message") && message) {
            // operator[] assignment: a duplicate key overwrites the earlier message rather than
            // adding a second one.
            ts.messages[{message->context, message->source, message->comment}] = *message;
            message.reset();
        }
    }
    // A parse error still returns the messages gathered so far; callers must check error before
    // trusting them.
    if (xml.hasError()) {
        ts.error = path + QStringLiteral(": ") + xml.errorString();
    }
    return ts;
}

// The program's texts as lupdate finds them in the sources today, extracted once per run.
const TsFile& freshExtraction()
{
    // A function-local static, so lupdate runs at most once per test process and every test shares
    // the result. A failed run is cached too, so each test then fails with the same lupdate
    // output.
    static const TsFile fresh = [] {
        // The temporary directory is removed when the lambda returns. That comes after readTs has
        // parsed fresh.ts into memory.
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("fresh.ts"));
        QProcess lupdate;
        // Merged channels let readAll capture lupdate's error output as well as its normal output
        // in the failure text.
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        // -no-obsolete keeps texts that are gone from the sources out of the extraction. "@" makes
        // lupdate read its list of input files from the file named by KIVANTO_TRANSLATION_SOURCES.
        lupdate.start(QStringLiteral(KIVANTO_LUPDATE),
                      {QStringLiteral("-no-obsolete"), QStringLiteral("-locations"), QStringLiteral("none"),
                       QStringLiteral("@" KIVANTO_TRANSLATION_SOURCES), QStringLiteral("-ts"), out});
        // 120000 ms is two minutes. Either a timeout or a non-zero exit code turns the whole
        // extraction into an error.
        if (!lupdate.waitForFinished(120000) || lupdate.exitCode() != 0) {
            TsFile failed;
            failed.error = QStringLiteral("lupdate failed: ") + QString::fromLocal8Bit(lupdate.readAll());
            return failed;
        }
        return readTs(out);
    }();
    return fresh;
}

// Collects the set of %N markers. A set ignores order and repetition, so "%2 of %1" matches "%1 of
// %2". Markers without a digit directly after the %, such as %n or %L1, are not collected.
QSet<QString> placeholders(const QString& text)
{
    static const QRegularExpression marker(QStringLiteral("%(\\d+)"));
    QSet<QString> found;
    for (auto it = marker.globalMatch(text); it.hasNext();) {
        // captured(0) is the whole match including the %, and \d+ is greedy, so "%12" stays
        // distinct from "%1".
        found.insert(it.next().captured(0));
    }
    return found;
}

// The comment part of the key is left out, so two messages that differ only by their comment read
// the same in failure lists.
QString describe(const Key& key)
{
    return std::get<0>(key) + QStringLiteral(": \"") + std::get<1>(key) + QLatin1Char('"');
}

// Parameterized by a language code. For "de" the paths are KIVANTO_TS_DIR "/kivanto_de.ts" and
// KIVANTO_QM_DIR "/kivanto_de.qm".
class Translations : public ::testing::TestWithParam<const char*> {
protected:
    QString language() const { return QString::fromLatin1(GetParam()); }
    QString tsPath() const { return QStringLiteral(KIVANTO_TS_DIR "/kivanto_") + language() + QStringLiteral(".ts"); }
    QString qmPath() const { return QStringLiteral(KIVANTO_QM_DIR "/kivanto_") + language() + QStringLiteral(".qm"); }
};

TEST(TranslationsExtraction, FindsTheProgramsTexts)
{
    const TsFile& fresh = freshExtraction();
    ASSERT_TRUE(fresh.error.isEmpty()) << fresh.error.toStdString();
    // A few texts from different corners, so a broken source list shows here and not as eleven green languages.
    const std::pair<const char*, const char*> expected[] = {{"kivanto::MainWindow", "Report issue to HelpDesk"},
                                                            {"kivanto::SystemTrayIcon", "Check for updates"},
                                                            {"kivanto::MainWindow", "Checking for updates..."},
                                                            {"kivanto::SettingsDialog", "Start at login"},
                                                            {"QObject", "Kivanto"}};
    for (const auto& [context, source] : expected) {
        // The key has an empty comment, so each of these texts must be extracted without a
        // disambiguation comment to be found.
        const Key key{QString::fromUtf8(context), QString::fromUtf8(source), QString()};
        EXPECT_TRUE(fresh.messages.count(key)) << describe(key).toStdString();
    }
}

TEST_P(Translations, EveryTextIsTranslatedAndNothingIsStale)
{
    const TsFile& fresh = freshExtraction();
    ASSERT_TRUE(fresh.error.isEmpty()) << fresh.error.toStdString();
    const TsFile ts = readTs(tsPath());
    ASSERT_TRUE(ts.error.isEmpty()) << ts.error.toStdString();
    // startsWith lets a file declared as, say, "de_DE" pass for the parameter "de".
    EXPECT_TRUE(ts.language.startsWith(language())) << ts.language.toStdString();

    QStringList missing;
    // This direction catches texts in the sources that the language file lacks. The loop at 170
    // covers the opposite direction.
    for (const auto& [key, message] : fresh.messages) {
        if (!ts.messages.count(key)) {
            missing.append(describe(key));
        }
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " texts missing:\n"
                                   << missing.join(QLatin1Char('\n')).toStdString();

    QStringList unfinished;
    QStringList stale;
    QStringList empty;
    QStringList lostPlaceholders;
    // Each message lands in at most one list, and the checks run in this order: unfinished, then
    // stale, then empty, then placeholders. So an unfinished or stale message is never checked for
    // blanks or for its markers.
    for (const auto& [key, message] : ts.messages) {
        if (message.type == QLatin1String("unfinished")) {
            unfinished.append(describe(key));
        } else if (!message.type.isEmpty() || !fresh.messages.count(key)) {
            stale.append(describe(key) + QStringLiteral(" (") + message.type + QLatin1Char(')'));
        } else if (message.translations.isEmpty()
                   || std::any_of(message.translations.begin(), message.translations.end(),
                                  [](const QString& text) { return text.trimmed().isEmpty(); })) {
            // One blank form is enough to fail a numerus message, even when its other forms are
            // filled in.
            empty.append(describe(key));
        } else {
            for (const QString& text : message.translations) {
                // Every numerus form is compared with the one source text. Since %n is not
                // collected, the number marker does not take part in the comparison.
                if (placeholders(text) != placeholders(message.source)) {
                    lostPlaceholders.append(describe(key) + QStringLiteral(" -> \"") + text + QLatin1Char('"'));
                }
            }
        }
    }
    EXPECT_TRUE(unfinished.isEmpty()) << unfinished.size() << " unfinished:\n"
                                      << unfinished.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(stale.isEmpty()) << stale.size() << " vanished or obsolete:\n"
                                 << stale.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(empty.isEmpty()) << empty.size() << " empty:\n" << empty.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lostPlaceholders.isEmpty())
        << lostPlaceholders.size() << " with other placeholders than their source:\n"
        << lostPlaceholders.join(QLatin1Char('\n')).toStdString();
}

TEST_P(Translations, TheCompiledFileLoadsAndAnswersAsItsSource)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(qmPath())) << qmPath().toStdString();
    EXPECT_TRUE(translator.language().startsWith(language())) << translator.language().toStdString();
    const TsFile ts = readTs(tsPath());
    ASSERT_TRUE(ts.error.isEmpty()) << ts.error.toStdString();
    int checked = 0;
    for (const auto& [key, message] : ts.messages) {
        // Skips messages that are unfinished or stale, those with no text, and numerus messages,
        // because this call passes no count to choose a form.
        if (!message.type.isEmpty() || message.numerus || message.translations.isEmpty()) {
            continue;
        }
        // The byte arrays stay alive in locals, so the constData pointers remain valid for the
        // whole translate call.
        const QByteArray context = message.context.toUtf8();
        const QByteArray source = message.source.toUtf8();
        const QByteArray comment = message.comment.toUtf8();
        // An empty comment is passed as nullptr, so the lookup is made with no disambiguation.
        EXPECT_EQ(translator.translate(context.constData(), source.constData(),
                                       comment.isEmpty() ? nullptr : comment.constData()),
                  message.translations.first())
            << describe(key).toStdString();
        ++checked;
    }
    // Guards against a file in which every message was skipped, where the loop above would check
    // nothing.
    EXPECT_GT(checked, 0);
}

TEST_P(Translations, StartAtLoginIsSaidInTheLanguageAndNamesNoOtherSystem)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(qmPath())) << qmPath().toStdString();
    for (const char* source : {"Start at login", "Automatically start Kivanto when you log in."}) {
        const QString text = translator.translate("kivanto::SettingsDialog", source);
        EXPECT_FALSE(text.isEmpty()) << source;
        // translate returns an empty string for an unknown text, which the line above catches.
        // This line catches a translation that was left equal to the English source.
        EXPECT_NE(text, QString::fromUtf8(source)) << "left in English";
        EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << text.toStdString();
    }
}

TEST_P(Translations, TheUnreadChatToolTipIsTheMarkedTextWithTheShortcut)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(qmPath())) << qmPath().toStdString();
    const auto text = [&](const char* source) { return translator.translate("kivanto::MainWindow", source); };
    // "Chat  (Ctrl+Shift+C)" is the chat text and then the shortcut in the language's key names.
    const QString shortcut = text("Chat  (Ctrl+Shift+C)").mid(text("Chat").size());
    // Worked example: if "Chat" became "Xy" and the shortcut text "Xy  (K+C)", mid(2) yields "
    // (K+C)". The translated shortcut text must therefore begin with the translated chat text
    // exactly, followed by two spaces and a parenthesis.
    ASSERT_TRUE(shortcut.startsWith(QStringLiteral("  ("))) << shortcut.toStdString();
    // The unread variant must equal its own chat text plus the same shortcut suffix taken from the
    // plain variant.
    EXPECT_EQ(text("Chat (!)  (Ctrl+Shift+C)"), text("Chat (!)") + shortcut);
}

// Eleven languages. The name generator returns the code itself, so test names end in the code, for
// example ".../de".
INSTANTIATE_TEST_SUITE_P(Languages, Translations,
                         ::testing::Values("cs", "sk", "de", "pl", "hu", "fr", "it", "es", "sv", "fi", "nb"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace kivanto::test
