// The authentication controller's own rules: the password rule, the session password it keeps or makes,
// and the pairing code with its hash, against the real collaborators and the local backend.

#include "core/account/AccountFixture.h"

#include <QRegularExpression>
#include <QTranslator>

#include <gtest/gtest.h>

#include <set>

namespace kivanto::test {
namespace {

using nlohmann::json;

const QString TooShort = QStringLiteral("Password must be at least 7 characters.");
const QString NoLower = QStringLiteral("Password must contain at least one lowercase letter.");
const QString NoUpper = QStringLiteral("Password must contain at least one uppercase letter.");
const QString NoDigit = QStringLiteral("Password must contain at least one digit.");

// ---- The password rule

struct PasswordCase {
    const char* what;
    QString password;
    QString message; // empty: accepted
};

TEST(PasswordRule, GivesTheFirstBrokenRuleOrNothing)
{
    const QString boldCapitalA = QString::fromUcs4(U"\U0001D400"); // two UTF-16 code units, both surrogates
    const PasswordCase cases[] = {
        // Length, counted in UTF-16 code units, comes first.
        {"empty", QString(), TooShort},
        {"six with every class", QStringLiteral("Abcde1"), TooShort},
        {"six non-ASCII with every class", QString::fromUtf8("Äbcdé1"), TooShort},
        {"seven", QStringLiteral("Abcdef1"), QString()},
        {"three characters and two surrogate pairs make seven", QStringLiteral("Ab1") + boldCapitalA + boldCapitalA,
         QString()},
        // Then the classes, in the order lower, upper, digit.
        {"digits only", QStringLiteral("1234567"), NoLower},
        {"punctuation only", QStringLiteral("!@#$%^&"), NoLower},
        {"upper case and digits", QStringLiteral("ABCDEF1"), NoLower},
        {"lower case and digits", QStringLiteral("abcdef1"), NoUpper},
        {"upper and lower case", QStringLiteral("Abcdefg"), NoDigit},
        {"spaces do not count", QStringLiteral("Abc def ghi"), NoDigit},
        // Beyond ASCII, by Unicode category.
        {"non-ASCII upper case letter", QString::fromUtf8("abcdef1Ä"), QString()},
        {"Greek capital letter", QString::fromUtf8("abcdef1Σ"), QString()},
        {"non-ASCII lower case letter", QString::fromUtf8("ABCDEF1ß"), QString()},
        {"Arabic-Indic digit", QString::fromUtf8("Abcdefg٣"), QString()},
        {"full-width digit", QString::fromUtf8("Abcdefg１"), QString()},
        {"superscript two is no decimal digit", QString::fromUtf8("Abcdefg²"), NoDigit},
        {"title case letter is neither upper nor lower", QString::fromUtf8("abcdef1ǅ"), NoUpper},
        {"a surrogate pair counts as nothing", QStringLiteral("abcdef1") + boldCapitalA, NoUpper},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AuthController::validatePassword(c.password), c.message);
    }
}

// Marks every text it is asked for in the QObject context, so a test sees which texts went through it.
class MarkingTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override
    {
        if (qstrcmp(context, "QObject") != 0) {
            return {};
        }
        return QStringLiteral("[QObject] ") + QString::fromUtf8(sourceText);
    }
    bool isEmpty() const override { return false; }
};

TEST(PasswordRule, MessagesAreTranslatedInTheQObjectContext)
{
    MarkingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    const QStringList messages = {AuthController::validatePassword(QStringLiteral("short")),
                                  AuthController::validatePassword(QStringLiteral("ABCDEF1")),
                                  AuthController::validatePassword(QStringLiteral("abcdef1")),
                                  AuthController::validatePassword(QStringLiteral("Abcdefg"))};
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(messages, QStringList({QStringLiteral("[QObject] ") + TooShort, QStringLiteral("[QObject] ") + NoLower,
                                     QStringLiteral("[QObject] ") + NoUpper, QStringLiteral("[QObject] ") + NoDigit}));
}

// ---- The session password

const QString LowerAlphabet = QStringLiteral("abcdefghijkmnopqrstuvwxyz");
const QString UpperAlphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ");
const QString DigitAlphabet = QStringLiteral("23456789");

bool isGeneratedShape(const QString& password)
{
    const auto hasOneOf = [&password](const QString& alphabet) {
        return std::any_of(password.begin(), password.end(), [&](QChar c) { return alphabet.contains(c); });
    };
    const QString all = LowerAlphabet + UpperAlphabet + DigitAlphabet;
    return (password.size() == 7 || password.size() == 8)
           && std::all_of(password.begin(), password.end(), [&](QChar c) { return all.contains(c); })
           && hasOneOf(LowerAlphabet) && hasOneOf(UpperAlphabet) && hasOneOf(DigitAlphabet);
}

TEST_F(AccountFixture, AStoredPasswordIsUsedOnlyWhenItPassesTheRule)
{
    const struct {
        const char* what;
        QString stored;
        bool used;
    } cases[] = {
        {"nothing stored", QString(), false},
        {"seven characters of every class", QStringLiteral("Abcdef1"), true},
        {"non-ASCII letters and digit", QString::fromUtf8("Ärger٣ß"), true},
        {"six characters", QStringLiteral("Abcde1"), false},
        {"no digit", QStringLiteral("Abcdefgh"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsController(sandbox.credentialsPath(), serverUrls).setSavedSessionPassword(c.stored);
        startService(false);
        if (c.used) {
            EXPECT_EQ(auth->sessionPassword(), c.stored);
        } else {
            EXPECT_TRUE(isGeneratedShape(auth->sessionPassword())) << auth->sessionPassword().toStdString();
        }
        // A refused password is not removed from the store either.
        EXPECT_EQ(settings->savedSessionPassword(), c.stored);
        stopService();
    }
}

TEST_F(AccountFixture, GeneratedPasswordsUseTheUnambiguousAlphabetsEveryClassAndEveryPosition)
{
    startService(false);
    auth->setSessionPassword(QStringLiteral("Chosen4Me"));
    ASSERT_EQ(settings->savedSessionPassword(), QStringLiteral("Chosen4Me"));

    constexpr int Draws = 3000;
    std::set<char16_t> charactersSeen;
    std::set<qsizetype> lengthsSeen;
    std::set<qsizetype> digitPositions;
    std::set<QString> distinct;
    for (int i = 0; i < Draws; ++i) {
        auth->regenerateSessionPassword();
        const QString password = auth->sessionPassword();
        ASSERT_TRUE(isGeneratedShape(password)) << password.toStdString();
        ASSERT_TRUE(AuthController::validatePassword(password).isEmpty());
        lengthsSeen.insert(password.size());
        distinct.insert(password);
        for (qsizetype p = 0; p < password.size(); ++p) {
            charactersSeen.insert(password[p].unicode());
            if (password[p].isDigit()) {
                digitPositions.insert(p);
            }
        }
    }
    EXPECT_EQ(lengthsSeen, (std::set<qsizetype>{7, 8}));
    // Every one of the 57 characters turns up, so no index ever misses the last of an alphabet.
    EXPECT_EQ(charactersSeen.size(), 57u);
    // The shuffle moves the guaranteed digit to every place.
    EXPECT_EQ(digitPositions, (std::set<qsizetype>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_GT(distinct.size(), static_cast<size_t>(Draws - 5));

    // Each new password is announced and none is stored; the user's choice is forgotten.
    const QStringList announced = authSignals->named(QStringLiteral("sessionPasswordChanged"));
    ASSERT_EQ(announced.size(), Draws + 1);
    EXPECT_EQ(announced.first(), QStringLiteral("Chosen4Me"));
    EXPECT_EQ(announced.last(), auth->sessionPassword());
    EXPECT_TRUE(settings->savedSessionPassword().isEmpty());
}

TEST_F(AccountFixture, SetSessionPasswordStoresAndAnnouncesWithoutCheckingAndAWeakOneIsNotReusedAtStart)
{
    startService(false);
    auth->setSessionPassword(QStringLiteral("weak"));
    EXPECT_EQ(auth->sessionPassword(), QStringLiteral("weak"));
    EXPECT_EQ(settings->savedSessionPassword(), QStringLiteral("weak"));
    EXPECT_EQ(authSignals->named(QStringLiteral("sessionPasswordChanged")), QStringList{QStringLiteral("weak")});

    stopService();
    startService(false);
    EXPECT_TRUE(isGeneratedShape(auth->sessionPassword()));
    EXPECT_EQ(settings->savedSessionPassword(), QStringLiteral("weak"));
}

// ---- The pairing code

TEST_F(AccountFixture, BeforeTheFirstLoginRenewalsAnnounceAnEmptyHashAndSendNothing)
{
    startService(false);
    auth->setPairingInterval(std::chrono::milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return authSignals->count(QStringLiteral("pairingHashChanged")) >= 3; }));
    auth->setPairingInterval(AuthController::DefaultPairingInterval);

    for (const QString& hash : authSignals->named(QStringLiteral("pairingHashChanged"))) {
        EXPECT_TRUE(hash.isEmpty());
    }
    EXPECT_TRUE(auth->pairingHash().isEmpty());
    EXPECT_GE(logCount(spdlog::level::info, "Pairing code regenerated"), 4); // construction and the renewals
    EXPECT_EQ(logCount(spdlog::level::warn, "Cannot send message: not connected"), 0);
    EXPECT_TRUE(primary.signaling().connections().isEmpty());
}

TEST_F(AccountFixture, EachRenewalWhileConnectedSendsTheNewCodeAndChangesTheHash)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString id = auth->clientId();
    const int hashesAtLogin = authSignals->count(QStringLiteral("pairingHashChanged"));

    auth->setPairingInterval(std::chrono::milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return framesOfType(primary, "SET_PAIRING_CODE").size() >= 4; }));
    auth->setPairingInterval(AuthController::DefaultPairingInterval);
    // The last renewal's frame may still be on its way.
    const int renewals = authSignals->count(QStringLiteral("pairingHashChanged")) - hashesAtLogin;
    ASSERT_TRUE(waitFor([&] { return framesOfType(primary, "SET_PAIRING_CODE").size() == 1 + renewals; }));

    // Every renewal's hash was announced and its code sent, in the same order.
    const QStringList hashes = authSignals->named(QStringLiteral("pairingHashChanged")).mid(hashesAtLogin - 1);
    QStringList hashesOfSentCodes;
    for (const json& frame : framesOfType(primary, "SET_PAIRING_CODE")) {
        const QString code = codeOf(frame);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(code).hasMatch()) << frame.dump();
        hashesOfSentCodes.append(expectedHash(id, code));
    }
    EXPECT_EQ(hashes, hashesOfSentCodes);
    EXPECT_EQ(auth->pairingHash(), hashesOfSentCodes.last());
}

TEST_F(AccountFixture, ARenewalWhileSignalingIsClosedWaitsForTheNextConfirmedConnection)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString id = auth->clientId();

    signaling->disconnect();
    ASSERT_TRUE(waitFor([&] { return !signaling->isConnected() && !primary.signaling().connections()[0].open; }));
    const QString hashBefore = auth->pairingHash();
    const int hashesBefore = authSignals->count(QStringLiteral("pairingHashChanged"));
    auth->setPairingInterval(std::chrono::milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return authSignals->count(QStringLiteral("pairingHashChanged")) >= hashesBefore + 2; }));
    auth->setPairingInterval(AuthController::DefaultPairingInterval);

    EXPECT_NE(auth->pairingHash(), hashBefore);
    EXPECT_EQ(framesOfType(primary, "SET_PAIRING_CODE").size(), 1);
    EXPECT_EQ(logCount(spdlog::level::warn, "Cannot send message: not connected"), 0);

    signaling->connectToServer(primary.url(), id, api->token());
    ASSERT_TRUE(waitFor([&] { return framesOfType(primary, "SET_PAIRING_CODE").size() == 2; }));
    EXPECT_EQ(expectedHash(id, codeOf(framesOfType(primary, "SET_PAIRING_CODE").last())), auth->pairingHash());
}

} // namespace
} // namespace kivanto::test
