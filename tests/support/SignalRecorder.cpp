/*
 * Records emissions of a QObject's signals as printable lines and QVariant argument lists, and
 * lets a test wait until a signal has fired a given number of times. The constructor connects each
 * chosen signal to a private Receiver whose qt_metacall hands the connection number and raw
 * argument array to record(), which renders every argument through printed() and appends an
 * Emission. wait() runs a nested event loop that record() or a timer quits, and nested waits chain
 * through the waiter pointer. Printers added with addPrinter are process-wide and are tried before
 * the built-in ones.
 */
#include "support/SignalRecorder.h"

#include <QEventLoop>
#include <QHash>
#include <QMetaEnum>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kivanto::test {

namespace {

using Printer = std::function<QString(const void*)>;

QHash<int, Printer>& addedPrinters()
{
    // One table for every recorder, made on first use; a later addPrinter for the same type id
    // replaces the earlier printer.
    static QHash<int, Printer> printers;
    return printers;
}

// Keeps a line on one line and shows what a reader could not see.
QString quoted(const QString& text, bool asciiOnly)
{
    QString out(1, u'"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u'\t':
            out += u"\\t";
            break;
        default:
            // Control characters other than these three, DEL, and in ASCII-only mode anything
            // above 0x7f become \x and two hex digits: 0x1b gives "\x1b", and in ASCII-only mode a
            // byte 0xe9 gives "\xe9".
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || (asciiOnly && c.unicode() > 0x7f)) {
                out += QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0'));
            } else {
                out += c;
            }
        }
    }
    out += u'"';
    return out;
}

qint64 enumNumber(QMetaType type, const void* value)
{
    const bool isUnsigned = type.flags().testFlag(QMetaType::IsUnsignedEnumeration);
    const auto read = [value](auto number) {
        std::memcpy(&number, value, sizeof number);
        return qint64(number);
    };
    // The value is read by its storage size. Eight-byte enums are always read as signed, and four
    // bytes or any other size fall to the 32-bit case. A one-byte enum holding 200 reads as 200
    // when unsigned and -56 when signed.
    switch (type.sizeOf()) {
    case 1:
        return isUnsigned ? read(quint8()) : read(qint8());
    case 2:
        return isUnsigned ? read(quint16()) : read(qint16());
    case 8:
        return read(qint64());
    default:
        return isUnsigned ? read(quint32()) : read(qint32());
    }
}

// The key (or keys, for flags) when the enum is declared with Q_ENUM or Q_FLAG, else the number.
QString enumText(QMetaType type, const void* value)
{
    const qint64 number = enumNumber(type, value);
    if (const QMetaObject* scope = type.metaObject()) {
        QByteArray name = type.name(); // "kivanto::X::State" or "QFlags<kivanto::X::Option>"
        if (name.startsWith("QFlags<")) {
            // "QFlags<kivanto::X::Option>" becomes "kivanto::X::Option", and the next step keeps
            // "Option". A name without a colon is kept whole, since lastIndexOf returns -1.
            name = name.mid(7).chopped(1);
        }
        name = name.mid(name.lastIndexOf(':') + 1);
        for (int i = 0; i < scope->enumeratorCount(); ++i) {
            const QMetaEnum meta = scope->enumerator(i);
            if (name != meta.enumName()) {
                continue;
            }
            // The number is narrowed to int for QMetaEnum. A value with no matching key gives
            // empty keys and falls through to the plain number.
            const QByteArray keys =
                meta.isFlag() ? meta.valueToKeys(int(number)) : QByteArray(meta.valueToKey(int(number)));
            if (!keys.isEmpty()) {
                return QString::fromLatin1(keys);
            }
        }
    }
    return QString::number(number);
}

QString printed(QMetaType type, const void* value)
{
    // Added printers come first, so they can override even the built-in QString and number
    // printing.
    if (const auto added = addedPrinters().constFind(type.id()); added != addedPrinters().cend()) {
        return (*added)(value);
    }
    if (type == QMetaType::fromType<nlohmann::json>()) {
        return QString::fromStdString(static_cast<const nlohmann::json*>(value)->dump());
    }
    switch (type.id()) {
    case QMetaType::QVariant: {
        const auto& variant = *static_cast<const QVariant*>(value);
        // A QVariant argument is printed by the type it holds rather than as a variant.
        return variant.isValid() ? printed(variant.metaType(), variant.constData()) : QStringLiteral("<invalid>");
    }
    case QMetaType::QString:
        return quoted(*static_cast<const QString*>(value), false);
    case QMetaType::QByteArray:
        // Latin-1 maps each byte to one character, so ASCII-only quoting can show every byte above
        // 0x7f as its hex value.
        return quoted(QString::fromLatin1(*static_cast<const QByteArray*>(value)), true);
    case QMetaType::Bool:
        return *static_cast<const bool*>(value) ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Float:
    case QMetaType::Double:
        return QVariant(type, value).toString();
    default:
        break;
    }
    if (type.flags().testFlag(QMetaType::IsEnumeration)) {
        return enumText(type, value);
    }
    if (type.flags().testFlag(QMetaType::PointerToQObject)) {
        // The value points at the pointer itself. Only the class name is shown, so two objects of
        // one class print alike.
        const QObject* object = *static_cast<QObject* const*>(value);
        return object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("nullptr");
    }
    const QVariant variant(type, value);
    // Sequences print item by item through printed(). The fallbacks after this are a quoted string
    // conversion and, last, the type name in angle brackets.
    if (variant.canConvert<QVariantList>()) {
        QStringList items;
        for (const QVariant& item : variant.toList()) {
            items.append(printed(item.metaType(), item.constData()));
        }
        return u'[' + items.join(QStringLiteral(", ")) + u']';
    }
    if (variant.canConvert<QString>()) {
        return quoted(variant.toString(), false);
    }
    return u'<' + QString::fromLatin1(type.name()) + u'>';
}

} // namespace

// A QObject without Q_OBJECT: the connections point at method indices past QObject's own, and those calls
// arrive here, numbered from 0 in the order the signals were connected (QSignalSpy receives the same way).
class SignalRecorder::Receiver : public QObject {
public:
    // Receiver declares no methods of its own, so index FirstIndex + k can only mean the k-th
    // recorded signal.
    static inline const int FirstIndex = QObject::staticMetaObject.methodCount();

    explicit Receiver(SignalRecorder& recorder)
        : recorder(recorder)
    {
    }

    int qt_metacall(QMetaObject::Call call, int id, void** argv) override
    {
        // QObject's handler uses up its own method indices and subtracts their count, leaving the
        // connection number. Returning -1 marks the call as handled.
        id = QObject::qt_metacall(call, id, argv);
        if (id >= 0 && call == QMetaObject::InvokeMetaMethod) {
            recorder.record(id, argv);
            return -1;
        }
        return id;
    }

private:
    SignalRecorder& recorder;
};

struct SignalRecorder::Waiter {
    QString name;
    int n = 1;
    QEventLoop loop;
};

SignalRecorder::SignalRecorder(const QObject& object, const QStringList& signalNames)
    : receiver(std::make_unique<Receiver>(*this))
{
    const QMetaObject* meta = object.metaObject();
    // With names given, the scan starts at 0 so QObject's own signals can be chosen. Without
    // names, only signals declared past QObject are recorded.
    const int first = signalNames.isEmpty() ? QObject::staticMetaObject.methodCount() : 0;
    for (int i = first; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        // A signal with default arguments has clones, which are never emitted themselves.
        if (method.methodType() != QMetaMethod::Signal || (method.attributes() & QMetaMethod::Cloned)
            || (!signalNames.isEmpty() && !signalNames.contains(QString::fromLatin1(method.name())))) {
            continue;
        }
        // The slot index is taken from the position the signal gets in recorded, so record() can
        // use the id directly as an index. A direct connection makes record() run inside the emit,
        // on the emitting thread.
        QMetaObject::connect(&object, i, receiver.get(), Receiver::FirstIndex + int(recorded.size()),
                             Qt::DirectConnection);
        recorded.push_back(method);
    }
    for (const QString& name : signalNames) {
        // Checked after connecting, so a name matching no signal throws. The already-built
        // receiver is then destroyed along with its connections.
        if (!records(name)) {
            throw std::invalid_argument("SignalRecorder: " + std::string(meta->className()) + " has no signal "
                                        + name.toStdString());
        }
    }
}

SignalRecorder::~SignalRecorder() = default;

bool SignalRecorder::records(const QString& signalName) const
{
    // Only names are compared, not signatures, so every overload of a name counts as that name.
    return std::any_of(recorded.begin(), recorded.end(),
                       [&](const QMetaMethod& method) { return QLatin1String(method.name()) == signalName; });
}

void SignalRecorder::requireRecorded(const QString& signalName) const
{
    // A misspelt name would otherwise read as "never emitted".
    if (!records(signalName)) {
        throw std::invalid_argument("SignalRecorder: no recorded signal is named " + signalName.toStdString());
    }
}

QStringList SignalRecorder::lines() const
{
    QStringList all;
    for (const Emission& emission : emissions) {
        all.append(emission.line);
    }
    return all;
}

QStringList SignalRecorder::lines(const QString& signalName) const
{
    requireRecorded(signalName);
    QStringList matching;
    for (const Emission& emission : emissions) {
        if (emission.name == signalName) {
            matching.append(emission.line);
        }
    }
    return matching;
}

int SignalRecorder::count(const QString& signalName) const
{
    requireRecorded(signalName);
    return int(std::count_if(emissions.begin(), emissions.end(),
                             [&](const Emission& emission) { return emission.name == signalName; }));
}

QList<QVariantList> SignalRecorder::arguments(const QString& signalName) const
{
    requireRecorded(signalName);
    QList<QVariantList> matching;
    for (const Emission& emission : emissions) {
        if (emission.name == signalName) {
            matching.append(emission.arguments);
        }
    }
    return matching;
}

void SignalRecorder::clear()
{
    emissions.clear();
}

bool SignalRecorder::wait(const QString& signalName, int n, std::chrono::milliseconds timeout)
{
    // Emissions recorded before the call already count, and the loop is then never entered.
    if (count(signalName) >= n) {
        return true;
    }
    Waiter waiting;
    waiting.name = signalName;
    waiting.n = n;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &waiting.loop, &QEventLoop::quit);
    // The previous waiter is saved and restored afterwards, which makes nested waits on one
    // recorder a stack.
    Waiter* const outer = std::exchange(waiter, &waiting);
    deadline.start(timeout);
    waiting.loop.exec();
    waiter = outer;
    // A wait of this recorder further out may have been satisfied while this one ran.
    if (outer && count(outer->name) >= outer->n) {
        outer->loop.quit();
    }
    // The count is checked again instead of assuming a timeout, since the last emission may have
    // come just as the timer fired.
    return count(signalName) >= n;
}

void SignalRecorder::addPrinter(QMetaType type, std::function<QString(const void* value)> print)
{
    addedPrinters().insert(type.id(), std::move(print));
}

void SignalRecorder::record(int signal, void** argv)
{
    if (signal < 0 || std::size_t(signal) >= recorded.size()) {
        return;
    }
    const QMetaMethod& method = recorded[std::size_t(signal)];
    Emission emission;
    emission.name = QString::fromLatin1(method.name());
    QStringList shown;
    for (int i = 0; i < method.parameterCount(); ++i) {
        const QMetaType type = method.parameterMetaType(i);
        // argv[0] is the slot for a return value, so the signal's arguments start at argv[1].
        const void* value = argv[i + 1];
        if (!type.isValid()) { // a type moc saw only declared
            emission.arguments.append(QVariant());
            shown.append(u'<' + QString::fromLatin1(method.parameterTypes().at(i)) + u'>');
            continue;
        }
        // A QVariant parameter is stored as it is rather than wrapped inside another QVariant.
        emission.arguments.append(type.id() == QMetaType::QVariant ? *static_cast<const QVariant*>(value)
                                                                   : QVariant(type, value));
        shown.append(printed(type, value));
    }
    emission.line = emission.name + u'(' + shown.join(QStringLiteral(", ")) + u')';
    emissions.append(emission);
    // Only the innermost wait is checked here; outer waits are rechecked when wait() unwinds.
    if (waiter && emission.name == waiter->name && count(waiter->name) >= waiter->n) {
        waiter->loop.quit();
    }
}

} // namespace kivanto::test
