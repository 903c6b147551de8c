// The second half of SessionManager: streaming once the transport is up, the capture-feed reader, the control
// and video channels, the senders and the capture parameters.

#include "codec/AV1Decoder.h"
#include "codec/AV1KeyFrame.h"
#include "core/LogText.h"
#include "core/QtFormat.h"
#include "core/StageClock.h"
#include "crypto/AesGcmCipher.h"
#include "session/ChatService.h"
#include "session/ClipboardSharing.h"
#include "session/FileTransferService.h"
#include "session/LinkWatch.h"
#include "session/SessionCommand.h"
#include "session/SessionManager.h"
#include "session/VideoPacer.h"
#include "session/VideoRateControl.h"
#include "session/VideoSendGate.h"
#include "shm/SegmentSlot.h"
#include "shm/SharedCaptureBuffer.h"

#include <QCoreApplication>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <limits>

namespace kivanto {

namespace {

constexpr int FirstKeyFrameRequestAt = 5;      // decode failures in a row
constexpr int RepeatKeyFrameRequestEvery = 60; // decode failures in a row, beyond the first request
constexpr int MinTargetFps = 1;
constexpr int MaxTargetFps = 60;
constexpr int MinCrf = 0;
constexpr int MaxCrf = 51;
constexpr int MinBitrateKbps = 100;

// One poll interval of the capture-feed reader, resumed for its remainder when a signal cuts it short.
void pauseOneMillisecond()
{
    timespec wanted{0, 1'000'000};
    timespec remaining{};
    while (::nanosleep(&wanted, &remaining) != 0 && errno == EINTR) {
        wanted = remaining;
    }
}

// The number the agent's writer gives the packet after `sequence`: one more, and past the top 1 again (0 says "no
// packet"). A writer that opens the segment anew goes on from its number too.
std::uint64_t followingSequence(std::uint64_t sequence)
{
    return sequence == std::numeric_limits<std::uint64_t>::max() ? 1 : sequence + 1;
}

std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::uint8_t* bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const std::uint8_t*>(data.constData());
}

const char* trueOrFalse(bool value)
{
    return value ? "true" : "false";
}

// A control plaintext: the type byte, then the payload.
std::vector<std::uint8_t> controlMessage(std::uint8_t type, const std::uint8_t* payload, std::size_t size)
{
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(size + 1);
    plaintext.push_back(type);
    plaintext.insert(plaintext.end(), payload, payload + size);
    return plaintext;
}

} // namespace

ChatService* SessionManager::chatService() const
{
    return chat.get();
}

FileTransferService* SessionManager::fileTransferService() const
{
    return fileTransfer.data();
}

// ---- Start and stop

bool SessionManager::startStreaming()
{
    if (chat) {
        return true; // once per session: a relay that came back reports itself established again
    }
    spdlog::info("Starting streaming (role: {})", currentRole == SessionRole::Master ? "Master" : "Target");

    // The hooks belong to this attempt: a service that outlives its session sends nothing into the next one.
    const quint64 madeBy = attempt;
    linkWatch = std::make_unique<LinkWatch>([this, madeBy]() -> ITransport* {
        return madeBy == attempt && transportManager ? transportManager->activeTransport() : nullptr;
    });
    FileTransferService::Options fileOptions;
    // The watch goes with the streaming, the service a little later: past it, nothing holds a transfer back here.
    fileOptions.waitingToSend = [this, madeBy]() -> std::size_t {
        const ITransport* transport = madeBy == attempt && linkWatch ? linkWatch->transport() : nullptr;
        return transport ? transport->bytesWaitingToSend(ChannelType::Control) : 0;
    };
    fileOptions.linkHasRoom = [this, madeBy] { return madeBy != attempt || !linkWatch || linkWatch->roomForBulk(); };
    fileOptions.chunkBytes = [this, madeBy] {
        return madeBy == attempt && linkWatch ? linkWatch->chunkBytes(FileTransferService::ChunkBytes)
                                              : FileTransferService::ChunkBytes;
    };
    fileOptions.largestMessage = std::size_t(MaxMessageBytes) - AesGcmCipher::HeaderSize - 1;
    fileTransfer = new FileTransferService(
        [this, madeBy](const std::vector<std::uint8_t>& message) { return sendFileTransferMessage(madeBy, message); },
        fileOptions, this);
    fileTransfer->setRole(currentRole == SessionRole::Target ? FileTransferService::Role::Target
                                                             : FileTransferService::Role::Master);
    fileTransfer->setDesktopUser(currentDesktopUser);
    spdlog::info("File transfer service initialized");

    chat = std::make_unique<ChatService>(
        [this, madeBy](const std::vector<std::uint8_t>& message) { sendChatMessage(madeBy, message); });
    spdlog::info("Chat service initialized");

    if (clipboardEnabled) {
        clipboardSharing = desktopClipboard ? std::make_unique<ClipboardSharing>(desktopClipboard.data())
                                            : std::make_unique<ClipboardSharing>();
        connect(clipboardSharing.get(), &ClipboardSharing::clipboardDataReady, this,
                &SessionManager::onClipboardDataReady);
        clipboardSharing->start();
        spdlog::info("Clipboard sharing enabled");
    }

    switch (currentRole) {
    case SessionRole::Target:
        return startTargetStreaming();
    case SessionRole::Master:
        startMasterStreaming();
        return true;
    case SessionRole::None:
        break;
    }
    return true;
}

bool SessionManager::startTargetStreaming()
{
    captureBuffer = std::make_unique<SharedCaptureBuffer>();
    // Read through the descriptor, never mapped: the group may resize the object, and a mapping would then
    // fault here. Only the object this service made is read.
    if (!captureBuffer->open(options.captureSegmentName, ::geteuid(), SegmentAccess::Descriptor)) {
        spdlog::error("Failed to open {} — agent should have created or had access to it", options.captureSegmentName);
        emit sessionError(QCoreApplication::translate(
            "SessionManager", "Internal error: capture shared buffer unavailable. Please reinstall Kivanto."));
        return false;
    }
    // What the segment holds now was encoded for an earlier session: the peer's decoder could not use it, and
    // this session's capture begins with a key frame.
    const SharedCapturePacketHeader* header = nullptr;
    const std::uint8_t* bytes = nullptr;
    const std::uint64_t stale = captureBuffer->readPacket(header, bytes);
    videoPacer = std::make_unique<VideoPacer>(*linkWatch, encoderBitrateKbps);
    connect(videoPacer.get(), &VideoPacer::packetSent, this, &SessionManager::bytesSent);
    connect(videoPacer.get(), &VideoPacer::keyFrameRequested, this, &SessionManager::keyFrameRequested);
    connect(videoPacer.get(), &VideoPacer::bitrateLimitChanged, this, &SessionManager::encoderBitrateLimitRequested);
    readerRunning.store(true);
    readerThread =
        std::thread(&SessionManager::readCaptureFeed, this, cipher.get(), captureBuffer.get(), attempt, stale);
    emit captureStartRequested(monitorIndex, targetFps, encoderCrf, encoderBitrateKbps, encoderPreset, encodeWidth,
                               encodeHeight);
    spdlog::info("Target streaming started (capture in agent, feed via {})", options.captureSegmentName);
    spdlog::default_logger()->flush();
    return true;
}

void SessionManager::startMasterStreaming()
{
    openDecoder();
    decodeFailures = 0;
    keyFrameCheckConnections.push_back(
        connect(&keyFrameCheckTimer, &QTimer::timeout, this, &SessionManager::onKeyFrameCheck));
    keyFrameCheckTimer.start();
    spdlog::info("Master streaming started (decoder ready)");
}

void SessionManager::stopStreaming()
{
    spdlog::info("Stopping streaming");
    if (clipboardSharing) {
        clipboardSharing->stop();
    }
    if (readerRunning.exchange(false)) {
        emit captureStopRequested();
    }
    if (readerThread.joinable()) {
        readerThread.join();
    }
    videoPacer.reset();
    linkWatch.reset();
    if (decoder && decoder->isInitialized()) {
        decoder->shutdown();
    }
}

// ---- The capture-feed reader (its own thread)

void SessionManager::readCaptureFeed(AesGcmCipher* sealer, const SharedCaptureBuffer* segment, quint64 madeBy,
                                     std::uint64_t lastTaken)
{
    spdlog::info("Capture feed reader thread started");
    PacketSlot slot;
    while (readerRunning.load()) {
        if (state() != SessionState::Connected) {
            pauseOneMillisecond();
            continue;
        }
        // Overtaken: a newer packet is there, the next turn takes it. Invalid: nothing the length allows to copy.
        if (readSlot(*segment, lastTaken, slot) != SlotRead::Taken) {
            pauseOneMillisecond();
            continue;
        }
        const bool keyFrame = isAV1KeyFrame(slot.payload.data(), slot.payload.size());
        // The segment holds one packet: the agent overwrote those in between before this thread looked, and this
        // one refers to them.
        const bool afterMissed = slot.header.sequence != followingSequence(lastTaken);
        if (afterMissed) {
            spdlog::debug("Capture packet {} taken after {}: the packets between were missed", slot.header.sequence,
                          lastTaken);
        }
        std::vector<std::uint8_t> sealed = sealer->encrypt(slot.payload);
        spdlog::debug("Stage taken {} us ({} bytes)", stageClockUs(), sealed.size());
        if (!sealed.empty()) {
            // Reader thread -> main thread: the send, and whether there still is a session to send it in, belong
            // to the main thread. With the engine as context the call is dropped once the engine is gone.
            videoWaiting.fetch_add(1, std::memory_order_relaxed);
            QMetaObject::invokeMethod(
                this,
                [this, madeBy, keyFrame, afterMissed, message = std::move(sealed)]() mutable {
                    sendVideo(madeBy, keyFrame, afterMissed, std::move(message));
                },
                Qt::QueuedConnection);
        }
        lastTaken = slot.header.sequence;
    }
    spdlog::info("Capture feed reader thread exiting");
}

void SessionManager::sendVideo(quint64 madeBy, bool keyFrame, bool afterMissed, std::vector<std::uint8_t> message)
{
    // The packets the reader handed over after this one and that still wait for this thread.
    const std::size_t behind = videoWaiting.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (!isCurrentAttempt(madeBy, "video packet") || state() != SessionState::Connected || !videoPacer) {
        return;
    }
    videoPacer->offer(std::move(message), keyFrame, afterMissed, behind);
}

// ---- Receiving

void SessionManager::onTransportData(ChannelType channel, const QByteArray& data)
{
    if (!cipher) {
        spdlog::warn("Received transport data but cipher is not initialized");
        return;
    }
    emit bytesReceived(qint64(data.size()));
    switch (channel) {
    case ChannelType::Video:
        if (currentRole == SessionRole::Master) {
            onVideoData(data);
        }
        return;
    case ChannelType::Control:
        onControlData(data);
        return;
    }
}

void SessionManager::onVideoData(const QByteArray& data)
{
    spdlog::debug("Stage received {} us ({} bytes)", stageClockUs(), data.size());
    const std::vector<std::uint8_t> packet = cipher->decrypt(bytesOf(data), std::size_t(data.size()));
    if (packet.empty()) {
        spdlog::warn("Failed to decrypt video data ({} bytes)", data.size());
        onUndecryptable();
        return;
    }
    noteOpened();
    if (!decoder) {
        openDecoder();
    }
    // Decoding slower than the packets arrive: rather than fall further behind, pass over what waits up to a key
    // frame and ask for one. Several packets that arrived together (a slow link delivers in bursts) are no sign
    // of it: only packets that waited here too long are, and a key frame costs a slow link seconds.
    if (!awaitingKeyFrame && transportManager) {
        const ITransport* transport = transportManager->activeTransport();
        const std::size_t behind = transport ? transport->waitingToDeliver(ChannelType::Video) : 0;
        if (behind > VideoSendGate::MaxWaiting && transport->deliveryLag() > VideoRateControl::Bound) {
            spdlog::info("Video {} packets behind: passed over up to a key frame", behind);
            sendKeyFrameRequest();
        }
    }
    // A fresh decoder can do nothing with what comes before a key frame but report errors: such packets only
    // count toward the next request.
    if (awaitingKeyFrame && !isAV1KeyFrame(packet.data(), packet.size())) {
        spdlog::debug("Video packet before a key frame passed over ({} bytes)", packet.size());
    } else {
        awaitingKeyFrame = false;
        // Unless a receiver still holds it, the picture handed on last lends its storage to this one.
        decoder->recycle(lastPicture);
        if (std::unique_ptr<DecodedFrame> frame = decoder->decode(packet.data(), packet.size(), monotonicMs())) {
            decodeFailures = 0;
            spdlog::debug("Stage decoded {} us", stageClockUs());
            const std::shared_ptr<DecodedFrame> picture(std::move(frame));
            lastPicture = picture;
            emit frameDecoded(picture);
            return;
        }
    }
    ++decodeFailures;
    if (decodeFailures == FirstKeyFrameRequestAt
        || (decodeFailures > FirstKeyFrameRequestAt && decodeFailures % RepeatKeyFrameRequestEvery == 0)) {
        sendKeyFrameRequest();
    }
}

void SessionManager::onControlData(const QByteArray& data)
{
    const std::vector<std::uint8_t> plaintext = cipher->decrypt(bytesOf(data), std::size_t(data.size()));
    if (plaintext.empty()) {
        spdlog::warn("Failed to decrypt control data ({} bytes)", data.size());
        onUndecryptable();
        return;
    }
    noteOpened();
    const std::uint8_t* payload = plaintext.data() + 1;
    const std::size_t payloadSize = plaintext.size() - 1;
    switch (plaintext[0]) {
    case MSG_INPUT_EVENT: {
        if (currentRole != SessionRole::Target || payloadSize == 0) {
            return;
        }
        InputEvent event;
        try {
            event = InputEvent::deserialize(payload, payloadSize);
        } catch (const std::exception& e) {
            spdlog::warn("Failed to deserialize input event: {}", e.what());
            return;
        }
        emit inputEventReceived(event);
        return;
    }
    case MSG_KEY_FRAME_REQUEST:
        if (currentRole == SessionRole::Target) {
            switch (videoPacer ? videoPacer->askForKeyFrame() : VideoPacer::KeyFrameAnswer::Asked) {
            case VideoPacer::KeyFrameAnswer::Asked:
                spdlog::info("Key frame requested by Master — forwarding to agent");
                if (!videoPacer) {
                    emit keyFrameRequested();
                }
                break;
            case VideoPacer::KeyFrameAnswer::FirstPicture:
                spdlog::info("Key frame requested by Master — the first picture, still to come, is one");
                break;
            case VideoPacer::KeyFrameAnswer::OnItsWay:
                spdlog::info("Key frame requested by Master — the one on its way answers it");
                break;
            case VideoPacer::KeyFrameAnswer::Later:
                spdlog::info("Key frame requested by Master — forwarded once the link has carried the last one");
                break;
            }
        }
        return;
    case MSG_SESSION_COMMAND:
        if (payloadSize > 0) {
            onSessionCommand(std::string_view(reinterpret_cast<const char*>(payload), payloadSize));
        }
        return;
    case ClipboardSharing::MSG_CLIPBOARD_DATA:
        if (clipboardSharing && clipboardEnabled) {
            clipboardSharing->onRemoteClipboardData(
                QByteArray(reinterpret_cast<const char*>(plaintext.data()), qsizetype(plaintext.size())));
        }
        return;
    case MSG_FILE_TRANSFER:
        if (payloadSize > 0 && fileTransfer) {
            // Handled from the event loop, not inside the transport's notification: serving a download runs a
            // loop that lets events through, and the end of the session may come in one of them and destroy the
            // transport, which must not happen while it is still delivering this message.
            QMetaObject::invokeMethod(
                fileTransfer.data(),
                [service = fileTransfer, message = std::vector<std::uint8_t>(payload, payload + payloadSize)] {
                    service->handleIncomingMessage(message.data(), message.size());
                },
                Qt::QueuedConnection);
        }
        return;
    case MSG_CHAT:
        spdlog::info("Chat message received ({} bytes)", payloadSize);
        if (chat && payloadSize > 0) {
            chat->handleIncomingMessage(payload, payloadSize);
        } else {
            spdlog::warn("Chat: service not initialized or message too short");
        }
        return;
    default:
        return;
    }
}

void SessionManager::onSessionCommand(std::string_view text)
{
    spdlog::info("Session command received: {}", escapeForLog(text));
    const SessionCommand command = SessionCommand::parse(text);
    const bool master = currentRole == SessionRole::Master;
    const bool target = currentRole == SessionRole::Target;
    switch (command.kind) {
    case SessionCommand::Kind::Disconnect:
        endLater(QStringLiteral("remote_disconnect"));
        return;
    case SessionCommand::Kind::SendSas:
        if (target) {
            spdlog::info("Master requested SAS — injecting Ctrl+Alt+Delete");
            emit sasRequested();
        }
        return;
    case SessionCommand::Kind::MonitorCount:
    case SessionCommand::Kind::CaptureResolution:
        if (!master) {
            return;
        }
        break;
    case SessionCommand::Kind::SwitchMonitor:
    case SessionCommand::Kind::EncodeResolution:
        if (!target) {
            return;
        }
        break;
    case SessionCommand::Kind::Unknown:
        return;
    }

    if (command.argument == SessionCommand::Argument::Invalid) {
        spdlog::warn("Invalid {} command: {}", SessionCommand::name(command.kind), escapeForLog(text));
        return;
    }
    if (command.argument != SessionCommand::Argument::Valid) {
        return;
    }
    switch (command.kind) {
    case SessionCommand::Kind::MonitorCount: {
        const int count = std::max(command.first, 1);
        spdlog::info("Target has {} monitor(s)", count);
        emit monitorCountReceived(count);
        return;
    }
    case SessionCommand::Kind::SwitchMonitor:
        monitorIndex = std::max(command.first, 0);
        spdlog::info("Switching capture to monitor {}", monitorIndex);
        emit monitorSwitchRequested(monitorIndex);
        return;
    case SessionCommand::Kind::EncodeResolution: {
        const EncodeSize size = normalizeEncodeSize(command.first, command.second);
        spdlog::info("Master requested encode resolution {}x{}", size.width, size.height);
        encodeWidth = size.width;
        encodeHeight = size.height;
        emit encodeResolutionRequested(size.width, size.height);
        return;
    }
    case SessionCommand::Kind::CaptureResolution: {
        const int width = std::max(command.first, 0);
        const int height = std::max(command.second, 0);
        spdlog::info("Target advertised capture resolution {}x{}", width, height);
        emit captureResolutionReceived(width, height);
        return;
    }
    default:
        return;
    }
}

void SessionManager::noteOpened()
{
    if (anythingDecrypted) {
        return;
    }
    anythingDecrypted = true;
    spdlog::info("Session {} authenticated: the peer's first message opened", currentSessionId);
    emit peerAuthenticated();
}

void SessionManager::onUndecryptable()
{
    // Both transports are reliable and ordered: a message that does not open before any has means the peer's
    // keys differ, not that one got lost. Later, one that does not open is dropped and the session goes on.
    if (anythingDecrypted || authenticationFailing) {
        return;
    }
    authenticationFailing = true;
    spdlog::error("The first message of session {} did not decrypt: the session passwords differ", currentSessionId);
    failAuthenticationLater();
}

void SessionManager::failAuthenticationLater()
{
    const quint64 madeBy = attempt;
    // Deferred: the transport that told of the failure is still inside its notification, and the clean-up
    // destroys it.
    QMetaObject::invokeMethod(
        this,
        [this, madeBy] {
            if (isCurrentAttempt(madeBy, "failed authentication")) {
                closeFailedSession(QStringLiteral("authentication_failed"));
                cleanup();
                fail(QStringLiteral("Authentication failed"));
            }
        },
        Qt::QueuedConnection);
}

void SessionManager::sendFirstMessage()
{
    if (currentRole == SessionRole::Master) {
        // The first picture needs a key frame; the decoder was just opened, so it need not be opened again.
        sendKeyFrameRequest(false);
        return;
    }
    // The Master ignores a key-frame request: it only carries the Target's proof.
    if (cipher && transportManager
        && sendControl(std::vector<std::uint8_t>{MSG_KEY_FRAME_REQUEST}) == Sent::NotSealed) {
        spdlog::error("Failed to encrypt the first message of session {}", currentSessionId);
    }
}

void SessionManager::endLater(const QString& reason)
{
    const quint64 madeBy = attempt;
    QMetaObject::invokeMethod(
        this,
        [this, madeBy, reason] {
            if (isCurrentAttempt(madeBy, "end asked for by the peer")) {
                endSession(reason);
            }
        },
        Qt::QueuedConnection);
}

// ---- Key frames (Master)

void SessionManager::openDecoder()
{
    if (decoder) {
        decoder->shutdown();
    } else {
        decoder = std::make_unique<AV1Decoder>();
    }
    decoder->initialize(0, 0);
    awaitingKeyFrame = true;
}

void SessionManager::onKeyFrameCheck()
{
    if (state() == SessionState::Connected && decodeFailures > 0) {
        sendKeyFrameRequest();
    }
}

void SessionManager::sendKeyFrameRequest(bool reopenDecoder)
{
    if (!cipher || !transportManager) {
        return;
    }
    if (decoder && reopenDecoder) {
        openDecoder();
        spdlog::info("Decoder reinitialized before key frame request");
    }
    const std::vector<std::uint8_t> sealed = cipher->encrypt(std::vector<std::uint8_t>{MSG_KEY_FRAME_REQUEST});
    if (sealed.empty()) {
        return;
    }
    if (ITransport* transport = transportManager->activeTransport()) {
        transport->send(ChannelType::Control, sealed.data(), sealed.size());
        emit bytesSent(qint64(sealed.size()));
    }
    spdlog::info("Sent key frame request to target");
}

// ---- Sending on the control channel

SessionManager::Sent SessionManager::sendControl(const std::vector<std::uint8_t>& plaintext)
{
    const std::vector<std::uint8_t> sealed = cipher->encrypt(plaintext);
    if (sealed.empty()) {
        return Sent::NotSealed;
    }
    ITransport* transport = transportManager->activeTransport();
    if (!transport) {
        return Sent::NoTransport;
    }
    if (!transport->send(ChannelType::Control, sealed.data(), sealed.size())) {
        return Sent::Refused;
    }
    emit bytesSent(qint64(sealed.size()));
    return Sent::Sent;
}

bool SessionManager::canSendCommand() const
{
    return state() == SessionState::Connected && cipher && transportManager && transportManager->activeTransport();
}

bool SessionManager::sendCommand(const std::string& command)
{
    return sendControl(controlMessage(MSG_SESSION_COMMAND, reinterpret_cast<const std::uint8_t*>(command.data()),
                                      command.size()))
           == Sent::Sent;
}

void SessionManager::sendInputEvent(const InputEvent& event)
{
    if (state() != SessionState::Connected || currentRole != SessionRole::Master || !cipher || !transportManager) {
        return;
    }
    std::vector<std::uint8_t> plaintext;
    try {
        const std::vector<std::uint8_t> body = event.serialize();
        plaintext = controlMessage(MSG_INPUT_EVENT, body.data(), body.size());
    } catch (const std::exception& e) {
        // The host's event came from the desktop client: one that has no binary form is not sent.
        spdlog::warn("Failed to serialize input event: {}", e.what());
        return;
    }
    if (sendControl(plaintext) == Sent::NotSealed) {
        spdlog::error("Failed to encrypt input event");
    }
}

void SessionManager::requestSendSas()
{
    if (canSendCommand() && currentRole == SessionRole::Master && sendCommand(SessionCommand::sendSas())) {
        spdlog::info("Requested SAS (Ctrl+Alt+Delete) on remote target");
    }
}

void SessionManager::setRemoteEncodeResolution(int width, int height)
{
    if (canSendCommand() && currentRole == SessionRole::Master
        && sendCommand(SessionCommand::encodeResolution(width, height))) {
        spdlog::info("Requested remote encode resolution {}x{}", width, height);
    }
}

void SessionManager::requestMonitorSwitch(int index)
{
    if (canSendCommand() && sendCommand(SessionCommand::switchMonitor(index))) {
        spdlog::info("Requested monitor switch to {}", index);
    }
}

void SessionManager::setCaptureResolution(int width, int height)
{
    if (canSendCommand() && currentRole == SessionRole::Target
        && sendCommand(SessionCommand::captureResolution(width, height))) {
        spdlog::info("Advertised capture resolution {}x{} to master", width, height);
    }
}

void SessionManager::setMonitorCount(int count)
{
    const int sent = std::max(count, 1);
    if (canSendCommand() && currentRole == SessionRole::Target && sendCommand(SessionCommand::monitorCount(sent))) {
        spdlog::info("Advertised monitor count {} to master", sent);
    }
}

void SessionManager::onClipboardDataReady(const QByteArray& data)
{
    if (state() != SessionState::Connected || !cipher || !transportManager) {
        return;
    }
    if (sendControl(std::vector<std::uint8_t>(bytesOf(data), bytesOf(data) + data.size())) == Sent::NotSealed) {
        spdlog::warn("Failed to encrypt clipboard data");
    }
}

FileTransferService::Delivery SessionManager::sendFileTransferMessage(quint64 madeBy,
                                                                      const std::vector<std::uint8_t>& message)
{
    if (madeBy != attempt || state() != SessionState::Connected || !cipher || !transportManager) {
        return FileTransferService::Delivery::Dropped;
    }
    switch (sendControl(controlMessage(MSG_FILE_TRANSFER, message.data(), message.size()))) {
    case Sent::Sent:
        return FileTransferService::Delivery::Sent;
    case Sent::NotSealed:
        spdlog::warn("FileTransfer: encryption failed; message dropped");
        return FileTransferService::Delivery::Dropped;
    case Sent::NoTransport:
    case Sent::Refused:
        // Offered again later, sealed anew: the counter used now goes unused, which the peer's replay window allows.
        return FileTransferService::Delivery::Refused;
    }
    return FileTransferService::Delivery::Dropped;
}

void SessionManager::sendChatMessage(quint64 madeBy, const std::vector<std::uint8_t>& message)
{
    if (madeBy != attempt || state() != SessionState::Connected || !cipher || !transportManager) {
        spdlog::warn("Chat send blocked: state={}, cipher={}, transport={}", static_cast<int>(state()),
                     trueOrFalse(cipher != nullptr), trueOrFalse(transportManager != nullptr));
        return;
    }
    const std::vector<std::uint8_t> plaintext = controlMessage(MSG_CHAT, message.data(), message.size());
    switch (sendControl(plaintext)) {
    case Sent::Sent:
        spdlog::debug("Chat message sent ({} bytes encrypted)", plaintext.size() + AesGcmCipher::HeaderSize);
        return;
    case Sent::NotSealed:
        spdlog::warn("Chat: encryption failed");
        return;
    case Sent::NoTransport:
        spdlog::warn("Chat: no active transport");
        return;
    case Sent::Refused:
        return; // the transport said why
    }
}

// ---- Settings

void SessionManager::setClipboardSharingEnabled(bool enabled)
{
    clipboardEnabled = enabled;
    if (!clipboardSharing) {
        return;
    }
    if (enabled) {
        clipboardSharing->start();
    } else {
        clipboardSharing->stop();
    }
}

void SessionManager::setTargetFps(int fps)
{
    targetFps = std::clamp(fps, MinTargetFps, MaxTargetFps);
}

void SessionManager::setEncoderQuality(int crf, const QString& preset)
{
    encoderCrf = std::clamp(crf, MinCrf, MaxCrf);
    if (!preset.isEmpty()) {
        encoderPreset = preset.toStdString();
    }
}

void SessionManager::setEncoderBitrate(int kbps)
{
    encoderBitrateKbps = std::max(kbps, MinBitrateKbps);
}

int SessionManager::encoderBitrateLimit() const
{
    return videoPacer ? videoPacer->limitKbps() : 0;
}

std::optional<std::chrono::milliseconds> SessionManager::videoWait() const
{
    return videoPacer ? videoPacer->standingWait() : std::nullopt;
}

void SessionManager::setMonitorIndex(int index)
{
    monitorIndex = std::max(index, 0);
}

void SessionManager::setDesktopUser(std::optional<uid_t> uid)
{
    currentDesktopUser = uid;
    if (fileTransfer) {
        fileTransfer->setDesktopUser(uid);
    }
}

} // namespace kivanto
