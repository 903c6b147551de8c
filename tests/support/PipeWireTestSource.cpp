/*
 * Wraps the kivanto-pw-test-source program: the constructor turns Options into its command line,
 * starts it and waits for its "ready" line. All state comes from the program's standard output.
 * output() splits that output into lines held in mutable members, so const queries can also pick
 * up new output. isStreaming and framesDone read the latest line that concerns them. In manual
 * mode, send() writes one command byte and waits for the matching "done N".
 */
#include "support/PipeWireTestSource.h"
#include "support/ChildProcess.h"

#include "support/WaitFor.h"

#include <QProcess>

#include <stdexcept>

#include <signal.h>
#include <sys/prctl.h>

namespace kivanto::test {
namespace {

// Each field becomes the flag of the same meaning in the program, and fields left at their
// defaults add nothing. The four colour bytes become eight hex digits in bgra order.
QStringList arguments(const PipeWireTestSource::Options& options)
{
    const auto hex = [](std::uint8_t byte) { return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')); };
    QStringList list{QStringLiteral("--size"),
                     QStringLiteral("%1x%2").arg(options.width).arg(options.height),
                     QStringLiteral("--colour"),
                     hex(options.bgra[0]) + hex(options.bgra[1]) + hex(options.bgra[2]) + hex(options.bgra[3]),
                     QStringLiteral("--fps"),
                     QString::number(options.fps)};
    if (options.declaredStride) {
        list << QStringLiteral("--stride") << QString::number(*options.declaredStride);
    }
    if (options.offset > 0) {
        list << QStringLiteral("--offset") << QString::number(options.offset);
    }
    if (options.shortChunk) {
        list << QStringLiteral("--short");
    }
    if (options.oversize) {
        list << QStringLiteral("--oversize");
    }
    if (options.corrupted) {
        list << QStringLiteral("--corrupted");
    }
    if (options.resizeAfter > 0) {
        // For example, resizeAfter 10 with 32x24 gives "--resize-after 10:32x24".
        list << QStringLiteral("--resize-after")
             << QStringLiteral("%1:%2x%3").arg(options.resizeAfter).arg(options.newWidth).arg(options.newHeight);
    }
    if (options.stopAfter > 0) {
        list << QStringLiteral("--stop-after") << QString::number(options.stopAfter);
    }
    if (options.manual) {
        list << QStringLiteral("--manual");
    }
    if (options.stamp) {
        list << QStringLiteral("--stamp");
    }
    if (options.unmapped) {
        list << QStringLiteral("--unmapped");
    }
    return list;
}

} // namespace

// Little-endian: bytes 0–3 hold the frame number and bytes 4–11 the fill time. First bytes 05 00
// 00 00 give number 5. `picture` must point at 12 readable bytes.
PipeWireTestSource::Stamp PipeWireTestSource::readStamp(const std::uint8_t* picture)
{
    Stamp stamp;
    for (int byte = 0; byte < 4; ++byte) {
        stamp.number |= std::uint32_t(picture[byte]) << (8 * byte);
    }
    for (int byte = 0; byte < 8; ++byte) {
        stamp.filledNs |= std::uint64_t(picture[4 + byte]) << (8 * byte);
    }
    return stamp;
}

PipeWireTestSource::PipeWireTestSource(const QProcessEnvironment& environment, const Options& options)
    : process(std::make_unique<QProcess>())
{
    process->setProcessEnvironment(environment);
    // Standard error passes through to the test's own; only standard output is read, for the
    // program's status lines.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(QStringLiteral(KIVANTO_PW_TEST_SOURCE), arguments(options));
    // The program prints "ready" when its stream first pauses, that is, once its node is in the
    // graph.
    if (!waitForLine(QStringLiteral("ready"))) {
        stop();
        // The error text carries what the program printed, with its lines joined by '|'.
        throw std::runtime_error("PipeWireTestSource: the source did not come up: "
                                 + output().join(QLatin1Char('|')).toStdString());
    }
}

PipeWireTestSource::~PipeWireTestSource()
{
    stop();
}

bool PipeWireTestSource::isRunning() const
{
    return process->state() == QProcess::Running;
}

QStringList PipeWireTestSource::output() const
{
    // Bytes after the last newline stay in partial until the rest of their line arrives. With
    // partial "ready\nstrea", "ready" is added to lines and "strea" waits.
    partial += process->readAllStandardOutput();
    qsizetype end = 0;
    while ((end = partial.indexOf('\n')) >= 0) {
        lines.append(QString::fromUtf8(partial.left(end)));
        partial.remove(0, end + 1);
    }
    return lines;
}

bool PipeWireTestSource::waitForLine(const QString& line, std::chrono::milliseconds timeout) const
{
    return waitFor([&] { return output().contains(line); }, timeout);
}

bool PipeWireTestSource::isStreaming() const
{
    const QStringList printed = output();
    // The newest "streaming" or "paused" line decides; with neither, the source counts as not
    // streaming.
    for (auto line = printed.crbegin(); line != printed.crend(); ++line) {
        if (*line == QLatin1String("streaming") || *line == QLatin1String("paused")) {
            return *line == QLatin1String("streaming");
        }
    }
    return false;
}

int PipeWireTestSource::framesDone() const
{
    const QStringList printed = output();
    for (auto line = printed.crbegin(); line != printed.crend(); ++line) {
        if (line->startsWith(QLatin1String("done "))) {
            // mid(5) skips "done ", so "done 7" gives 7. With no such line yet, the result is 0.
            return line->mid(5).toInt();
        }
    }
    return 0;
}

bool PipeWireTestSource::sendFrame(std::chrono::milliseconds timeout)
{
    return send("n", timeout);
}

bool PipeWireTestSource::sendCorruptedFrame(std::chrono::milliseconds timeout)
{
    return send("c", timeout);
}

bool PipeWireTestSource::send(const char* request, std::chrono::milliseconds timeout)
{
    // The source counts its frames: "done N" for frame N comes only after the cycle that carried it.
    if (!waitFor([this] { return isStreaming(); }, timeout)) {
        return false;
    }
    // If "done 3" is the latest line, the wait ends on "done 4" or later.
    const int wanted = framesDone() + 1;
    // One byte is one command on the program's standard input.
    if (process->write(request, 1) != 1) {
        return false;
    }
    return waitFor([&] { return framesDone() >= wanted; }, timeout);
}

void PipeWireTestSource::stop()
{
    if (process->state() == QProcess::NotRunning) {
        return;
    }
    terminateChild(*process);
    // Reads what the program printed up to its end, so lines such as its final "frames N" stay
    // available through output().
    output();
}

} // namespace kivanto::test
