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
const QString TooLong = QStringLiteral("Password must be at most 256 characters.");

// ---- The password rule

struct PasswordCase {
    const char* what;
    QString password;
    QString message; // empty: accepted
};

TEST(PasswordRule, GivesTheFirstBrokenRuleOrNothing)
{
    const QString boldCapitalA = QString::fromUcs4(U"\U0001D400"); // two UTF-16 code units, both surrogates
    // clang-format off
    const PasswordCase cases[] = {
        // Length, counted in UTF-16 code units, comes first.
        {"empty", QString(), TooShort},
        {"six with every class", QStringLiteral("Abcde1"), TooShort},
        {"six non-ASCII with every class", QString::fromUtf8("Äbcdé1"), TooShort},
        {"seven", QStringLiteral("Abcdef1"), QString()},
        {"three characters and two surrogate pairs make seven", QStringLiteral("Ab1") + boldCapitalA + boldCapitalA,
         QString()},
        {"256 with every class", QStringLiteral("Ab1") + QString(253, QLatin1Char('x')), QString()},
        {"257 with every class", QStringLiteral("Ab1") + QString(254, QLatin1Char('x')), TooLong},
        {"255 and a surrogate pair make 257", QStringLiteral("Ab1") + QString(252, QLatin1Char('x')) + boldCapitalA,
         TooLong},
        {"257 digits: the length first", QString(257, QLatin1Char('1')), TooLong},
        {"a million with every class", QStringLiteral("Ab1") + QString(1'000'000, QLatin1Char('x')), TooLong},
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
    // clang-format on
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
                                  AuthController::validatePassword(QStringLiteral("Abcdefg")),
                                  AuthController::validatePassword(QString(257, QLatin1Char('A')))};
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(messages, QStringList({QStringLiteral("[QObject] ") + TooShort, QStringLiteral("[QObject] ") + NoLower,
                                     QStringLiteral("[QObject] ") + NoUpper, QStringLiteral("[QObject] ") + NoDigit,
                                     QStringLiteral("[QObject] ") + TooLong}));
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
        {"256 characters", QStringLiteral("Ab1") + QString(253, QLatin1Char('x')), true},
        {"257 characters, as an earlier version let a client store",
         QStringLiteral("Ab1") + QString(254, QLatin1Char('x')), false},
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
    const QStringList announced = textsOf(QStringLiteral("sessionPasswordChanged"));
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
    EXPECT_EQ(textsOf(QStringLiteral("sessionPasswordChanged")), QStringList{QStringLiteral("weak")});

    stopService();
    startService(false);
    EXPECT_TRUE(isGeneratedShape(auth->sessionPassword()));
    EXPECT_EQ(settings->savedSessionPassword(), QStringLiteral("weak"));
}

// ---- The pairing code

TEST_F(AccountFixture, BeforeTheFirstLoginRenewalsAnnounceAnEmptyHashAndSendNothing)
{
    pairingInterval = 20ms;
    startService(false);
    ASSERT_TRUE(waitFor([&] { return authSignals->count(QStringLiteral("pairingHashChanged")) >= 3; }));

    for (const QString& hash : textsOf(QStringLiteral("pairingHashChanged"))) {
        EXPECT_TRUE(hash.isEmpty());
    }
    EXPECT_TRUE(auth->pairingHash().isEmpty());
    EXPECT_GE(logCount(spdlog::level::info, "Pairing code regenerated"), 4); // construction and the renewals
    EXPECT_EQ(logCount(spdlog::level::warn, "Cannot send message: not connected"), 0);
    EXPECT_TRUE(primary.signaling().connections().isEmpty());
}

// The renewals below run from construction, RenewalInterval apart: long enough for a login or a reconnect
// started right after one to be confirmed before the next, so none falls between a socket's opening and
// AUTH_OK (both would send the code then).
constexpr std::chrono::milliseconds RenewalInterval = 400ms;

TEST_F(AccountFixture, EachRenewalWhileConnectedSendsTheNewCodeAndChangesTheHash)
{
    pairingInterval = RenewalInterval;
    startService(false);
    // Connected after the controller's own handler, which sends the code of that moment.
    QString hashAtConnection;
    QObject::connect(signaling.get(), &SignalingClient::connected, auth.get(),
                     [&] { hashAtConnection = auth->pairingHash(); });
    auth->autoAuth();
    ASSERT_TRUE(waitOnline(primary, 4));
    const QString id = auth->clientId();
    const auto hashesOfSentCodes = [&] {
        QStringList hashes;
        for (const json& frame : framesOfType(primary, "SET_PAIRING_CODE")) {
            const QString code = codeOf(frame);
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(code).hasMatch()) << frame.dump();
            hashes.append(expectedHash(id, code));
        }
        return hashes;
    };

    EXPECT_EQ(hashesOfSentCodes().first(), hashAtConnection);

    // The renewals run on: take what was announced at one moment, from the code sent when the connection
    // was confirmed, then wait until the frames of all those codes have arrived.
    const QStringList announced = textsOf(QStringLiteral("pairingHashChanged"));
    const QString current = auth->pairingHash();
    const qsizetype atConnection = announced.lastIndexOf(hashAtConnection);
    ASSERT_GE(atConnection, 0);
    const QStringList whileConnected = announced.mid(atConnection);
    ASSERT_GE(whileConnected.size(), 4);
    ASSERT_TRUE(waitFor([&] { return framesOfType(primary, "SET_PAIRING_CODE").size() >= whileConnected.size(); }));

    // Every renewal's hash was announced and its code sent, in the same order.
    EXPECT_EQ(hashesOfSentCodes().mid(0, whileConnected.size()), whileConnected);
    EXPECT_EQ(current, whileConnected.last());
}

TEST_F(AccountFixture, ARenewalWhileSignalingIsClosedWaitsForTheNextConfirmedConnection)
{
    pairingInterval = RenewalInterval;
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString id = auth->clientId();

    signaling->disconnect();
    ASSERT_TRUE(waitFor([&] { return !signaling->isConnected() && !primary.signaling().connections()[0].open; }));
    // The connection's frames have all arrived before its close.
    const auto framesBefore = framesOfType(primary, "SET_PAIRING_CODE").size();
    const QString hashBefore = auth->pairingHash();
    const int hashesBefore = authSignals->count(QStringLiteral("pairingHashChanged"));
    ASSERT_TRUE(waitFor([&] { return authSignals->count(QStringLiteral("pairingHashChanged")) >= hashesBefore + 2; }));

    EXPECT_NE(auth->pairingHash(), hashBefore);
    EXPECT_EQ(framesOfType(primary, "SET_PAIRING_CODE").size(), framesBefore);
    EXPECT_EQ(logCount(spdlog::level::warn, "Cannot send message: not connected"), 0);

    // Reconnects right after a renewal. Connected after the controller's own handler, which sends the code
    // of that moment.
    QString hashAtConnection;
    QObject::connect(signaling.get(), &SignalingClient::connected, auth.get(),
                     [&] { hashAtConnection = auth->pairingHash(); });
    signaling->connectToServer(primary.url(), id, api->token());
    ASSERT_TRUE(waitFor([&] { return framesOfType(primary, "SET_PAIRING_CODE").size() > framesBefore; }));
    EXPECT_EQ(expectedHash(id, codeOf(framesOfType(primary, "SET_PAIRING_CODE")[framesBefore])), hashAtConnection);
}

} // namespace
} // namespace kivanto::test
