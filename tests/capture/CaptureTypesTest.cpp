/*
 * Checks that a shared CapturedFrame and a MonitorInfo survive queued signal delivery from a
 * worker thread. The thread emits both, the receiver's lambdas run on the main thread's event
 * loop, and the test then compares what arrived.
 */
#include "capture/IScreenCaptureBackend.h"

#include "support/WaitFor.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace kivanto {
namespace {

// Emits the capture types the way the capture manager will: from its own thread to the event loop.
class FrameSource : public QObject {
    Q_OBJECT
signals:
    void frameReady(std::shared_ptr<kivanto::CapturedFrame> frame);
    void monitorChanged(kivanto::MonitorInfo monitor);
};

TEST(CaptureTypesTest, FramesAndMonitorsCrossThreadsInQueuedSignals)
{
    FrameSource source;
    std::shared_ptr<CapturedFrame> received;
    MonitorInfo receivedMonitor;
    QObject receiver;
    // Queued connections to a receiver on the main thread make the lambdas run there, so the
    // captured locals are written only on the main thread.
    QObject::connect(
        &source, &FrameSource::frameReady, &receiver,
        [&](std::shared_ptr<CapturedFrame> frame) { received = std::move(frame); }, Qt::QueuedConnection);
    QObject::connect(
        &source, &FrameSource::monitorChanged, &receiver,
        [&](MonitorInfo monitor) { receivedMonitor = std::move(monitor); }, Qt::QueuedConnection);

    auto frame = std::make_shared<CapturedFrame>();
    frame->data.assign(8 * 4 * 2, 0x5A);
    frame->width = 8;
    frame->height = 2;
    frame->stride = 32;
    frame->timestampMs = 1'700'000'000'000;
    const CapturedFrame* sent = frame.get();

    std::unique_ptr<QThread> thread(QThread::create([&] {
        emit source.frameReady(frame);
        emit source.monitorChanged(MonitorInfo{1, "DP-2", 1920, 0, 2560, 1440, true});
    }));
    thread->start();
    ASSERT_TRUE(test::waitFor([&] { return received != nullptr && receivedMonitor.index == 1; }));
    // The thread must have finished before the unique_ptr destroys its QThread at the end of the
    // test.
    thread->wait();

    // The same address proves that the queued argument carried the sender's shared_ptr itself, so
    // the pixel buffer was never duplicated.
    EXPECT_EQ(received.get(), sent); // shared, not copied
    EXPECT_FALSE(received->keyFrame);
    EXPECT_EQ(receivedMonitor.name, "DP-2");
    EXPECT_EQ(receivedMonitor.x, 1920);
    EXPECT_EQ(receivedMonitor.width, 2560);
    EXPECT_TRUE(receivedMonitor.primary);
}

} // namespace
} // namespace kivanto

#include "CaptureTypesTest.moc"
