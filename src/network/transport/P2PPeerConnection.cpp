// GStreamer and GLib first: Qt's keyword macros (signals, slots) clash with names in their headers.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "network/transport/P2PPeerConnection.h"

#include "core/CHandle.h"
#include "core/LogText.h"
#include "core/QtFormat.h"
#include "network/transport/DtlsFingerprint.h"
#include "network/transport/ITransport.h"
#include "network/transport/P2PMessageAssembler.h"
#include "network/transport/SctpAcknowledgements.h"
#include "network/transport/WebRtcBinElements.h"
#include "network/transport/WebRtcBinShutdown.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kivanto {

namespace {

enum class PeerCheck { Pending, Verified, Refused };

constexpr std::array<const char*, 2> ChannelLabels{"control", "video"};

// Channels a peer may announce besides "control" and "video" (another label, or a second of either) before it
// is refused. Each is closed at once, which ends its receiving thread, but webrtcbin keeps a closed channel's
// sending element, and that element's thread, until the pipeline stops: the bound caps that cost, and leaves a
// later version of the peer room to offer a channel this one does not know.
constexpr int MaxExtraChannels = 8;

// What the sending thread lets wait in a channel's webrtcbin buffer (an appsrc queue that is never full): enough to
// keep the SCTP association busy until its next look, little enough that a ping or a control message behind it is
// not held up. webrtcbin tells of a drained buffer only through its own thread, which a flood of received pieces
// keeps busy, so a full one is looked at again after BufferPoll.
constexpr guint64 ChannelBufferTarget = 4 * P2PMessageAssembler::MaxSctpMessageSize;
constexpr std::chrono::milliseconds BufferPoll{2};

int indexOf(ChannelType channel)
{
    return channel == ChannelType::Control ? 0 : 1;
}

ChannelType channelAt(int index)
{
    return index == 0 ? ChannelType::Control : ChannelType::Video;
}

using Clock = std::chrono::steady_clock;

std::int64_t nowTicks()
{
    return Clock::now().time_since_epoch().count();
}

// References and copies this file owns. What a getter lends (gst_promise_get_reply, gst_element_get_factory,
// the objects inside a GValue) is used without one.
template <typename T>
using GstPtr = CHandle<T, gst_object_unref>;
using GObjectPtr = CHandle<GObject, g_object_unref>;
using NiceAgentPtr = CHandle<NiceAgent, g_object_unref>;
using PromisePtr = CHandle<GstPromise, gst_promise_unref>;
using MessagePtr = CHandle<GstMessage, gst_message_unref>;
using SessionDescriptionPtr = CHandle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using SdpMessagePtr = CHandle<GstSDPMessage, gst_sdp_message_free>;
using BytesPtr = CHandle<GBytes, g_bytes_unref>;
using GCharPtr = CHandle<gchar, g_free>;

// A property g_object_get hands out with a reference or copy of its own (objects, boxed types, strings).
template <typename Handle>
Handle ownedProperty(gpointer object, const char* name)
{
    typename Handle::pointer value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return Handle(value);
}

// GStreamer is set up once per process; the registry it builds stays for the process's life.
bool initGStreamer()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ok = gst_init_check(nullptr, nullptr, &error) != FALSE;
        if (!ok) {
            spdlog::error("P2PTransport: GStreamer could not be initialised: {}",
                          error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
        }
    });
    return ok;
}

std::string takeString(GCharPtr text)
{
    return text != nullptr ? text.get() : "";
}

// The media IDs of a description, by m-line index.
std::vector<std::string> midsOf(const GstSDPMessage* sdp)
{
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.emplace_back(mid != nullptr ? mid : "");
    }
    return mids;
}

// The m-line index of a media ID in `mids`.
std::optional<guint> mlineOf(const std::vector<std::string>& mids, const std::string& mid)
{
    const auto found = std::find(mids.begin(), mids.end(), mid);
    return found != mids.end() ? std::optional<guint>(guint(found - mids.begin())) : std::nullopt;
}

} // namespace

struct P2PPeerConnection::Shared {
    Config config;
    bool offerer = false;

    // Guards what follows up to the assemblers. Listener calls are made while it is held, so close(),
    // which clears the listener under it, waits for a call in progress and none starts afterwards.
    std::mutex mutex;
    std::condition_variable goodbyeArrived;
    bool peerSaidGoodbye = false;
    Listener* listener = nullptr;
    GstPtr<GstElement> pipeline;
    GstElement* webrtc = nullptr; // owned by the pipeline
    std::array<GstPtr<GstWebRTCDataChannel>, 2> channels;
    std::array<bool, 2> openReported{};
    bool remoteDescriptionSet = false;
    std::vector<std::string> remoteMids;
    std::vector<std::pair<std::string, std::string>> queuedCandidates; // candidate, mid
    std::optional<DtlsFingerprint> expectedFingerprint;
    int extraChannels = 0; // announced by the peer and closed

    std::atomic<bool> goodbyeSent{false};
    std::atomic<PeerCheck> peerCheck{PeerCheck::Pending};

    // The association's own packets, followed once both channels are open, and the bytes handed to webrtcbin since
    // then: together they tell what waits below us and what the peer has taken.
    const std::shared_ptr<SctpAcknowledgements> acknowledgements = std::make_shared<SctpAcknowledgements>();
    std::atomic<bool> following{false};
    std::atomic<std::uint64_t> handedBytes{0};
    std::atomic<std::int64_t> lastActivity{nowTicks()};

    // One per channel; each channel's messages arrive on one streaming thread at a time.
    std::array<std::mutex, 2> assemblerMutex;
    std::array<std::optional<P2PMessageAssembler>, 2> assemblers;

    // The sending thread and what it works on, guarded by sendMutex: the pieces each channel has still to hand to
    // webrtcbin, in order, and the keep-alive clock, which runs once both channels are open.
    std::mutex sendMutex;
    std::condition_variable sendWake;
    std::array<std::deque<BytesPtr>, 2> outgoing;
    std::array<std::size_t, 2> outgoingMessages{}; // messages with a piece still in `outgoing`
    std::array<std::size_t, 2> outgoingBytes{};    // the bytes of the pieces in `outgoing`
    std::optional<Clock::time_point> upSince;
    Clock::time_point nextPing;
    bool stopSending = false;
    bool dataStopped = false; // a goodbye went out: no piece may follow it
    bool silenceReported = false;
    std::thread sender;

    template <typename Call>
    void report(Call&& call)
    {
        std::lock_guard lock(mutex);
        if (listener != nullptr) {
            call(*listener);
        }
    }

    // A reference to webrtcbin that stays valid outside the lock; null once closing has begun.
    GstPtr<GstElement> webrtcRef()
    {
        std::lock_guard lock(mutex);
        return GstPtr<GstElement>(listener != nullptr && webrtc != nullptr ? GST_ELEMENT(gst_object_ref(webrtc))
                                                                           : nullptr);
    }

    bool verifyPeer();
    void dropChannel(GstWebRTCDataChannel* channel);
    void onChannelOpen(int index);
    void onChannelMessage(int index, GBytes* data);
    void onGoodbye();
    void publishDescription(GstWebRTCSessionDescription* description);

    void followAssociation();
    void handedOver(std::size_t bytes);
    void runSender();
    bool handOverPiece(int index);
    void keepAlive(Clock::time_point now, Clock::time_point up);
    void startKeepAlive();
    void stopData();
    void stopSender();
};

namespace {

using SharedPtr = std::shared_ptr<P2PPeerConnection::Shared>;

// What a GStreamer callback is registered with: it keeps the shared state alive for as long as GStreamer
// may call, whatever happens to the P2PPeerConnection meanwhile.
struct CallbackData {
    SharedPtr shared;
    int channel = -1;
};

void freeCallbackData(gpointer data, GClosure*)
{
    delete static_cast<CallbackData*>(data);
}

void freeCallbackDataNotify(gpointer data)
{
    delete static_cast<CallbackData*>(data);
}

template <typename Callback>
void connectSignal(gpointer instance, const char* signal, Callback callback, const SharedPtr& shared, int channel = -1)
{
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new CallbackData{shared, channel}, freeCallbackData,
                          GConnectFlags(0));
}

// The reference returned belongs to `func`, which releases it; the signal it is emitted with takes its own.
GstPromise* promiseFor(GstPromiseChangeFunc func, const SharedPtr& shared)
{
    return gst_promise_new_with_change_func(func, new CallbackData{shared}, freeCallbackDataNotify);
}

// Whether a settled promise was answered without an error; a failure is logged naming `what`.
bool promiseSucceeded(GstPromise* promise, const char* what)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return false;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        // webrtcbin's texts quote what the remote description said.
        spdlog::warn("P2PTransport: {} failed: {}", what,
                     error != nullptr ? escapeForLog(error->message) : std::string("unknown error"));
        g_clear_error(&error);
        return false;
    }
    return true;
}

bool adoptChannel(const SharedPtr& shared, GstWebRTCDataChannel* channel, int index);
GstPtr<GstWebRTCDataChannel> channelRef(P2PPeerConnection::Shared& shared, int index);
bool sendPiece(GstWebRTCDataChannel* channel, P2PMessageKind kind, const std::uint8_t* data, std::size_t size);
bool sendBytes(GstWebRTCDataChannel* channel, GBytes* bytes);

// --- webrtcbin callbacks (webrtcbin's and libnice's threads) ---

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto* shared = static_cast<CallbackData*>(data)->shared.get();
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    spdlog::info("P2PTransport: PeerConnection state -> {}", int(state));
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        // ICE and DTLS are up: check the peer before SCTP carries anything.
        shared->verifyPeer();
    } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        shared->report([&](P2PPeerConnection::Listener& l) { l.onPeerConnectionState(int(state)); });
    }
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer)
{
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    spdlog::info("P2PTransport: ICE gathering state -> {}", int(state));
}

void onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data)
{
    auto* shared = static_cast<CallbackData*>(data)->shared.get();
    if (candidate == nullptr || *candidate == '\0') {
        return;
    }
    std::string mid;
    if (const auto local = ownedProperty<SessionDescriptionPtr>(webrtc, "local-description")) {
        const auto mids = midsOf(local->sdp);
        if (mline < mids.size()) {
            mid = mids[mline];
        }
    }
    spdlog::debug("P2PTransport: local ICE candidate: {}", candidate);
    const QString text = QString::fromUtf8(candidate);
    const QString mediaId = QString::fromStdString(mid);
    shared->report([&](P2PPeerConnection::Listener& l) { l.onLocalCandidate(text, mediaId); });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data)
{
    const SharedPtr& shared = static_cast<CallbackData*>(data)->shared;
    const std::string label = takeString(ownedProperty<GCharPtr>(channel, "label"));
    spdlog::info("P2PTransport: incoming data channel: {}", escapeForLog(label));
    for (int index = 0; index < 2; ++index) {
        if (label == ChannelLabels[std::size_t(index)] && adoptChannel(shared, channel, index)) {
            return;
        }
    }
    shared->dropChannel(channel);
}

void onOfferOrAnswerCreated(GstPromise* promise, gpointer data)
{
    const PromisePtr owned(promise); // the reference promiseFor() made
    const SharedPtr& shared = static_cast<CallbackData*>(data)->shared;
    const char* field = shared->offerer ? "offer" : "answer";
    SessionDescriptionPtr description;
    if (promiseSucceeded(promise, shared->offerer ? "create-offer" : "create-answer")) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply != nullptr) {
            GstWebRTCSessionDescription* copy = nullptr;
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &copy, nullptr);
            description.reset(copy);
        }
    }
    if (description != nullptr) {
        shared->publishDescription(description.get());
    }
}

void onRemoteDescriptionSet(GstPromise* promise, gpointer data)
{
    const PromisePtr owned(promise); // the reference promiseFor() made
    const SharedPtr& shared = static_cast<CallbackData*>(data)->shared;
    const bool ok = promiseSucceeded(promise, "set-remote-description");
    const GstPtr<GstElement> webrtc = ok ? shared->webrtcRef() : nullptr;
    if (webrtc == nullptr) {
        return;
    }
    std::vector<std::pair<std::string, std::string>> queued;
    std::vector<std::string> mids;
    {
        std::lock_guard lock(shared->mutex);
        shared->remoteDescriptionSet = true;
        queued.swap(shared->queuedCandidates);
        mids = shared->remoteMids;
    }
    for (const auto& [candidate, mid] : queued) {
        if (const auto mline = mlineOf(mids, mid)) {
            g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", *mline, candidate.c_str());
        }
    }
    // setRemoteDescription() lets only an offer reach the answerer.
    if (!shared->offerer) {
        g_signal_emit_by_name(webrtc.get(), "create-answer", nullptr, promiseFor(onOfferOrAnswerCreated, shared));
    }
}

// --- data channel callbacks (webrtcbin's and the SCTP streaming threads) ---

void onChannelOpen(GstWebRTCDataChannel*, gpointer data)
{
    auto* callback = static_cast<CallbackData*>(data);
    callback->shared->onChannelOpen(callback->channel);
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data)
{
    auto* callback = static_cast<CallbackData*>(data);
    spdlog::info("P2PTransport: '{}' data channel closed", ChannelLabels[std::size_t(callback->channel)]);
}

void onChannelMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data)
{
    auto* callback = static_cast<CallbackData*>(data);
    callback->shared->onChannelMessage(callback->channel, bytes);
}

void onChannelMessageString(GstWebRTCDataChannel*, gchar*, gpointer data)
{
    // Text is no part of this transport: dropped unread (an empty text arrives as a null pointer).
    static_cast<CallbackData*>(data)->shared->lastActivity.store(nowTicks(), std::memory_order_relaxed);
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer)
{
    // Nobody polls this bus: every message ends here, on the thread that posted it. A sync handler that
    // drops a message owns it.
    const MessagePtr dropped(message);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* error = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(message, &error, nullptr);
        } else {
            gst_message_parse_warning(message, &error, nullptr);
        }
        spdlog::warn("P2PTransport: GStreamer {} from {}: {}",
                     GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error" : "warning",
                     GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
    return GST_BUS_DROP;
}

void configureIceAgent(GstElement* webrtc, const std::vector<std::string>& localAddresses)
{
    const auto ice = ownedProperty<GObjectPtr>(webrtc, "ice-agent");
    if (ice == nullptr) {
        return;
    }
    // UDP only, and no UPnP port mapping requests into the local network.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp") != nullptr) {
        g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") != nullptr) {
        if (const auto agent = ownedProperty<NiceAgentPtr>(ice.get(), "agent")) {
            g_object_set(agent.get(), "upnp", FALSE, "ice-tcp", FALSE, nullptr);
            for (const std::string& address : localAddresses) {
                NiceAddress niceAddress;
                nice_address_init(&niceAddress);
                if (nice_address_set_from_string(&niceAddress, address.c_str()) != FALSE) {
                    nice_agent_add_local_address(agent.get(), &niceAddress);
                } else {
                    spdlog::warn("P2PTransport: ignoring local address '{}'", address);
                }
            }
        }
    }
}

void setBusHandler(GstElement* pipeline, GstBusSyncHandler handler)
{
    const GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
    gst_bus_set_sync_handler(bus.get(), handler, nullptr, nullptr);
}

} // namespace

// --- Shared ---

bool P2PPeerConnection::Shared::verifyPeer()
{
    const PeerCheck known = peerCheck.load();
    if (known != PeerCheck::Pending) {
        return known == PeerCheck::Verified;
    }
    std::string pem;
    {
        const GstPtr<GstElement> element = webrtcRef();
        if (element == nullptr) {
            return false;
        }
        if (const auto sctp = ownedProperty<GstPtr<GstWebRTCSCTPTransport>>(element.get(), "sctp-transport")) {
            if (const auto dtls = ownedProperty<GstPtr<GstWebRTCDTLSTransport>>(sctp.get(), "transport")) {
                pem = takeString(ownedProperty<GCharPtr>(dtls.get(), "remote-certificate"));
            }
        }
    }

    std::optional<DtlsFingerprint> expected;
    {
        std::lock_guard lock(mutex);
        expected = expectedFingerprint;
    }
    std::optional<DtlsFingerprint> presented;
    if (expected && !pem.empty()) {
        presented = DtlsFingerprint::ofCertificatePem(pem, expected->algorithm);
    }
    const bool match = expected && presented && *presented == *expected;
    PeerCheck pending = PeerCheck::Pending;
    if (!peerCheck.compare_exchange_strong(pending, match ? PeerCheck::Verified : PeerCheck::Refused)) {
        return pending == PeerCheck::Verified;
    }
    if (match) {
        spdlog::info("P2PTransport: peer certificate matches the remote fingerprint ({})", expected->toString());
        return true;
    }
    spdlog::error("P2PTransport: peer certificate does not match the remote description (expected {}, presented "
                  "{}); refusing the connection",
                  expected ? expected->toString() : QStringLiteral("no fingerprint"),
                  presented ? presented->toString()
                            : (pem.empty() ? QStringLiteral("no certificate") : QStringLiteral("unreadable")));
    report([](Listener& l) { l.onPeerRefused(); });
    return false;
}

// A channel announced by the peer that is not kept: webrtcbin would hold it open, with its threads, for as long
// as the connection lives.
void P2PPeerConnection::Shared::dropChannel(GstWebRTCDataChannel* channel)
{
    int dropped = 0;
    {
        std::lock_guard lock(mutex);
        if (listener == nullptr) {
            return; // closing: the pipeline takes the channel down with it
        }
        dropped = ++extraChannels;
    }
    gst_webrtc_data_channel_close(channel);
    // Refused as a peer with the wrong certificate is: nothing more is reported open or delivered.
    if (dropped > MaxExtraChannels && peerCheck.exchange(PeerCheck::Refused) != PeerCheck::Refused) {
        spdlog::error("P2PTransport: peer announced too many data channels ({}), refusing", dropped);
        report([](Listener& l) { l.onPeerRefused(); });
    }
}

void P2PPeerConnection::Shared::onChannelOpen(int index)
{
    {
        std::lock_guard lock(mutex);
        if (openReported[std::size_t(index)]) {
            return;
        }
        openReported[std::size_t(index)] = true;
    }
    spdlog::info("P2PTransport: '{}' data channel open{}", ChannelLabels[std::size_t(index)],
                 offerer ? "" : " (answerer)");
    if (!verifyPeer()) {
        return;
    }
    report([&](Listener& l) { l.onChannelOpen(channelAt(index)); });
    bool bothOpen = false;
    {
        std::lock_guard lock(mutex);
        bothOpen = openReported[0] && openReported[1];
    }
    if (bothOpen) {
        followAssociation();
        startKeepAlive();
    }
}

void P2PPeerConnection::Shared::followAssociation()
{
    const GstPtr<GstElement> element = webrtcRef();
    if (element == nullptr || following.exchange(true)) {
        return;
    }
    if (!followSctpPackets(element.get(), acknowledgements)) {
        following = false;
        spdlog::warn("P2PTransport: no SCTP association to follow: what waits in front of the link cannot be told");
    }
}

void P2PPeerConnection::Shared::handedOver(std::size_t bytes)
{
    if (following.load(std::memory_order_relaxed)) {
        handedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

void P2PPeerConnection::Shared::onChannelMessage(int index, GBytes* bytes)
{
    lastActivity.store(nowTicks(), std::memory_order_relaxed);
    if (!verifyPeer()) {
        return;
    }
    gsize size = 0;
    const auto* data = bytes != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;

    std::lock_guard assemblerLock(assemblerMutex[std::size_t(index)]);
    auto& assembler = assemblers[std::size_t(index)];
    switch (assembler->feed(data, size)) {
    case P2PMessageAssembler::Result::Incomplete:
        return;
    case P2PMessageAssembler::Result::Ping:
        spdlog::trace("P2PTransport: ping from the peer ({})", offerer ? "offerer" : "answerer");
        return;
    case P2PMessageAssembler::Result::Goodbye:
        onGoodbye();
        return;
    case P2PMessageAssembler::Result::Invalid:
        spdlog::warn("P2PTransport: malformed message piece on the '{}' channel; message dropped",
                     ChannelLabels[std::size_t(index)]);
        return;
    case P2PMessageAssembler::Result::TooLarge:
        spdlog::warn("P2PTransport: message on the '{}' channel exceeds {} bytes; dropped",
                     ChannelLabels[std::size_t(index)], config.maxMessageSize);
        return;
    case P2PMessageAssembler::Result::Message:
        break;
    }
    QByteArray message = assembler->takeMessage();
    if (index == 0) {
        spdlog::info("P2PTransport: control channel received {} bytes ({})", message.size(),
                     offerer ? "offerer" : "answerer");
    }
    report([&](Listener& l) { l.onMessage(channelAt(index), std::move(message)); });
}

// A goodbye is answered with one, so the side that said it first knows it has arrived. The answer to
// our own goodbye ends the wait in sayGoodbye() and is not reported.
void P2PPeerConnection::Shared::onGoodbye()
{
    GstPtr<GstWebRTCDataChannel> control;
    {
        std::lock_guard lock(mutex);
        peerSaidGoodbye = true;
        goodbyeArrived.notify_all();
        if (!goodbyeSent.exchange(true) && listener != nullptr && channels[0] != nullptr) {
            control.reset(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channels[0].get())));
        }
    }
    if (control == nullptr) {
        return;
    }
    stopData();
    sendPiece(control.get(), P2PMessageKind::Goodbye, nullptr, 0);
    report([](Listener& l) { l.onGoodbye(); });
}

void P2PPeerConnection::Shared::publishDescription(GstWebRTCSessionDescription* description)
{
    const GstPtr<GstElement> element = webrtcRef();
    if (element == nullptr) {
        return;
    }
    const QString sdp = QString::fromStdString(takeString(GCharPtr(gst_sdp_message_as_text(description->sdp))));
    const QString type = QString::fromLatin1(gst_webrtc_sdp_type_to_string(description->type));
    spdlog::info("P2PTransport: local description ready (type={})", type);
    // Applied before it is published, or the peer's answer can overtake it and find us still "stable". This
    // runs on webrtcbin's operation thread, so applying is only queued behind us: the candidates it gathers are
    // still reported after the description.
    g_signal_emit_by_name(element.get(), "set-local-description", description, nullptr);
    report([&](Listener& l) { l.onLocalDescription(sdp, type); });
}

// The sending thread: hands each channel's pieces to webrtcbin while the channel's buffer is short, the two channels
// taking turns piece by piece, and every ping interval checks the silence and sends a ping. It never waits for the
// event loop, and a ping waits behind at most a short buffer, never behind the rest of a long message.
void P2PPeerConnection::Shared::runSender()
{
    std::unique_lock lock(sendMutex);
    int next = 0; // the channel whose turn comes first
    while (!stopSending) {
        const Clock::time_point now = Clock::now();
        if (upSince && now >= nextPing) {
            // Paced from now, not from the missed tick: after a stall the next ping comes one interval later.
            nextPing = now + config.pingInterval;
            const Clock::time_point up = *upSince;
            lock.unlock();
            keepAlive(now, up);
            lock.lock();
            continue;
        }
        bool bufferFull = false;
        bool handed = false;
        for (int turn = 0; turn < 2 && !handed && !stopSending; ++turn) {
            const int index = (next + turn) % 2;
            if (outgoing[std::size_t(index)].empty()) {
                continue;
            }
            lock.unlock();
            const bool sent = handOverPiece(index);
            lock.lock();
            if (sent) {
                handed = true;
                next = index + 1;
            } else {
                bufferFull = bufferFull || !outgoing[std::size_t(index)].empty();
            }
        }
        if (handed || stopSending) {
            continue;
        }
        if (bufferFull) {
            const Clock::time_point poll = now + BufferPoll;
            sendWake.wait_until(lock, upSince ? std::min(poll, nextPing) : poll);
        } else if (upSince) {
            sendWake.wait_until(lock, nextPing);
        } else {
            sendWake.wait(lock);
        }
    }
}

// Hands the channel's next piece to webrtcbin unless its buffer is full; false when nothing was handed. A piece
// webrtcbin refuses takes the rest of its message with it: the peer must not join the next message to its start.
bool P2PPeerConnection::Shared::handOverPiece(int index)
{
    auto& queue = outgoing[std::size_t(index)];
    const GstPtr<GstWebRTCDataChannel> channel = channelRef(*this, index);
    if (channel == nullptr) {
        std::lock_guard lock(sendMutex);
        queue.clear(); // closing
        outgoingMessages[std::size_t(index)] = 0;
        outgoingBytes[std::size_t(index)] = 0;
        return false;
    }
    guint64 buffered = 0;
    g_object_get(channel.get(), "buffered-amount", &buffered, nullptr);
    if (buffered >= ChannelBufferTarget) {
        return false;
    }
    const auto isLast = [](const BytesPtr& bytes) {
        return *static_cast<const std::uint8_t*>(g_bytes_get_data(bytes.get(), nullptr))
               == std::uint8_t(P2PMessageKind::Last);
    };
    // Handed over under the lock, so that no piece can follow a goodbye (stopData); webrtcbin only queues it.
    std::lock_guard lock(sendMutex);
    if (queue.empty()) {
        return false;
    }
    auto& bytes = outgoingBytes[std::size_t(index)];
    const BytesPtr piece = std::move(queue.front());
    queue.pop_front();
    bytes -= g_bytes_get_size(piece.get());
    const bool wasLast = isLast(piece);
    const bool sent = sendBytes(channel.get(), piece.get());
    if (sent) {
        handedOver(g_bytes_get_size(piece.get()));
    }
    if (!sent && !wasLast) {
        while (!queue.empty()) {
            const bool last = isLast(queue.front());
            bytes -= g_bytes_get_size(queue.front().get());
            queue.pop_front();
            if (last) {
                break;
            }
        }
        --outgoingMessages[std::size_t(index)];
    } else if (wasLast) {
        --outgoingMessages[std::size_t(index)];
    }
    return true;
}

// Silence counts from the later of the last thing received and the moment both channels were open. A packet of the
// peer's association counts as much as a message: after a drop-out its stack resends what was lost only when its
// backed-off timer runs out, seconds after the link came back, while its acknowledgements of what we resend come at
// once.
void P2PPeerConnection::Shared::keepAlive(Clock::time_point now, Clock::time_point up)
{
    Clock::time_point heard =
        std::max(Clock::time_point(Clock::duration(lastActivity.load(std::memory_order_relaxed))), up);
    if (following.load(std::memory_order_relaxed)) {
        heard = std::max(heard, acknowledgements->lastReceived().value_or(heard));
    }
    const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard);
    if (silence >= config.peerTimeout) {
        bool first = false;
        {
            std::lock_guard lock(sendMutex);
            first = !std::exchange(silenceReported, true);
        }
        if (first) {
            report([&](Listener& l) { l.onPeerSilent(silence); });
        }
        return;
    }
    if (const GstPtr<GstWebRTCDataChannel> control = channelRef(*this, 0)) {
        if (sendPiece(control.get(), P2PMessageKind::Ping, nullptr, 0)) {
            handedOver(1);
        }
    }
}

void P2PPeerConnection::Shared::startKeepAlive()
{
    {
        std::lock_guard lock(sendMutex);
        if (upSince) {
            return;
        }
        upSince = Clock::now();
        nextPing = *upSince + config.pingInterval;
    }
    sendWake.notify_one();
}

// Once a goodbye is on its way, what is still queued would reach a peer that is leaving, or arrive after our own
// goodbye: it is dropped, and nothing more is queued.
void P2PPeerConnection::Shared::stopData()
{
    std::lock_guard lock(sendMutex);
    dataStopped = true;
    for (auto& queue : outgoing) {
        queue.clear();
    }
    outgoingMessages = {};
    outgoingBytes = {};
}

void P2PPeerConnection::Shared::stopSender()
{
    std::thread thread;
    {
        std::lock_guard lock(sendMutex);
        stopSending = true;
        thread = std::move(sender);
        for (auto& queue : outgoing) {
            queue.clear();
        }
        outgoingMessages = {};
        outgoingBytes = {};
    }
    sendWake.notify_one();
    if (thread.joinable()) {
        thread.join();
    }
}

namespace {

// Keeps the channel and registers its callbacks; false when closing has begun or the place is taken. A
// channel the peer announced may already be open when it reaches us: its open is then reported here.
bool adoptChannel(const SharedPtr& shared, GstWebRTCDataChannel* channel, int index)
{
    {
        std::lock_guard lock(shared->mutex);
        if (shared->listener == nullptr || shared->channels[std::size_t(index)] != nullptr) {
            return false;
        }
        shared->channels[std::size_t(index)].reset(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
    }
    connectSignal(channel, "on-open", onChannelOpen, shared, index);
    connectSignal(channel, "on-close", onChannelClose, shared, index);
    connectSignal(channel, "on-message-data", onChannelMessageData, shared, index);
    connectSignal(channel, "on-message-string", onChannelMessageString, shared, index);
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        shared->onChannelOpen(index);
    }
    return true;
}

} // namespace

// --- P2PPeerConnection ---

P2PPeerConnection::P2PPeerConnection(std::shared_ptr<Shared> state)
    : shared(std::move(state))
{
}

P2PPeerConnection::~P2PPeerConnection()
{
    close();
}

std::unique_ptr<P2PPeerConnection> P2PPeerConnection::create(const Config& config, bool offerer, Listener* listener)
{
    if (!initGStreamer()) {
        return nullptr;
    }
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (webrtc == nullptr) {
        spdlog::error("P2PTransport: GStreamer element 'webrtcbin' is not available");
        return nullptr;
    }
    auto shared = std::make_shared<Shared>();
    shared->config = config;
    shared->offerer = offerer;
    shared->listener = listener;
    shared->pipeline.reset(gst_pipeline_new(nullptr));
    gst_object_ref_sink(shared->pipeline.get()); // the floating reference becomes the one the handle owns
    shared->webrtc = webrtc;
    gst_bin_add(GST_BIN(shared->pipeline.get()), webrtc); // takes webrtcbin's floating reference
    for (auto& assembler : shared->assemblers) {
        assembler.emplace(config.maxMessageSize);
    }

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!config.stunServer.empty()) {
        g_object_set(webrtc, "stun-server", config.stunServer.c_str(), nullptr);
    }
    if (!config.turnServer.empty()) {
        g_object_set(webrtc, "turn-server", config.turnServer.c_str(), nullptr);
    }
    configureIceAgent(webrtc, config.localAddresses);

    connectSignal(webrtc, "notify::connection-state", onConnectionState, shared);
    connectSignal(webrtc, "notify::ice-gathering-state", onGatheringState, shared);
    connectSignal(webrtc, "on-ice-candidate", onIceCandidate, shared);
    // The answerer adopts the two channels here; on either side every other channel the peer announces is closed.
    connectSignal(webrtc, "on-data-channel", onDataChannel, shared);
    setBusHandler(shared->pipeline.get(), onBusMessage);

    std::unique_ptr<P2PPeerConnection> connection(new P2PPeerConnection(shared));
    // Joined by close(), before the state it works on goes.
    shared->sender = std::thread([state = shared.get()] { state->runSender(); });
    if (gst_element_set_state(shared->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        spdlog::error("P2PTransport: the WebRTC pipeline does not start (are the nice, dtls and sctp GStreamer "
                      "plugins installed?)");
        return nullptr;
    }
    return connection;
}

void P2PPeerConnection::createDataChannels()
{
    const GstPtr<GstElement> webrtc = shared->webrtcRef();
    if (webrtc == nullptr) {
        return;
    }
    for (int index = 0; index < 2; ++index) {
        GstWebRTCDataChannel* created = nullptr;
        g_signal_emit_by_name(webrtc.get(), "create-data-channel", ChannelLabels[std::size_t(index)], nullptr,
                              &created);
        const GstPtr<GstWebRTCDataChannel> channel(created);
        if (channel == nullptr) {
            spdlog::error("P2PTransport: could not create the '{}' data channel", ChannelLabels[std::size_t(index)]);
            continue;
        }
        adoptChannel(shared, channel.get(), index);
    }
    g_signal_emit_by_name(webrtc.get(), "create-offer", nullptr, promiseFor(onOfferOrAnswerCreated, shared));
}

bool P2PPeerConnection::setRemoteDescription(const std::string& sdp, const std::string& type)
{
    GstWebRTCSDPType sdpType{};
    if (type == "offer") {
        sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (type == "answer") {
        sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else {
        spdlog::warn("P2PTransport: remote description of unknown type '{}' ignored", escapeForLog(type));
        return false;
    }
    if ((sdpType == GST_WEBRTC_SDP_TYPE_OFFER) == shared->offerer) {
        spdlog::warn("P2PTransport: remote description of type '{}' does not fit this side; ignored",
                     escapeForLog(type));
        return false;
    }
    GstSDPMessage* parsed = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &parsed);
    SdpMessagePtr message(parsed);
    if (message == nullptr || gst_sdp_message_medias_len(message.get()) == 0) {
        spdlog::warn("P2PTransport: remote description is not a usable session description; ignored");
        return false;
    }
    const GstPtr<GstElement> webrtc = shared->webrtcRef();
    if (webrtc == nullptr) {
        return false;
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->remoteMids = midsOf(message.get());
        shared->expectedFingerprint = DtlsFingerprint::fromSdp(sdp);
    }
    // The description takes the message.
    const SessionDescriptionPtr description(gst_webrtc_session_description_new(sdpType, message.release()));
    g_signal_emit_by_name(webrtc.get(), "set-remote-description", description.get(),
                          promiseFor(onRemoteDescriptionSet, shared));
    return true;
}

void P2PPeerConnection::addRemoteCandidate(const std::string& candidate, const std::string& mid)
{
    const GstPtr<GstElement> webrtc = shared->webrtcRef();
    if (webrtc == nullptr) {
        return;
    }
    std::optional<guint> mline;
    {
        std::lock_guard lock(shared->mutex);
        if (!shared->remoteDescriptionSet) {
            shared->queuedCandidates.emplace_back(candidate, mid);
        } else {
            mline = mlineOf(shared->remoteMids, mid);
            if (!mline) {
                spdlog::warn("P2PTransport: remote ICE candidate for unknown media ID '{}' ignored", escapeForLog(mid));
            }
        }
    }
    if (mline) {
        g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", *mline, candidate.c_str());
    }
}

namespace {

GstPtr<GstWebRTCDataChannel> channelRef(P2PPeerConnection::Shared& shared, int index)
{
    std::lock_guard lock(shared.mutex);
    GstWebRTCDataChannel* found = shared.channels[std::size_t(index)].get();
    return GstPtr<GstWebRTCDataChannel>(
        shared.listener != nullptr && found != nullptr ? GST_WEBRTC_DATA_CHANNEL(gst_object_ref(found)) : nullptr);
}

BytesPtr makePiece(P2PMessageKind kind, const std::uint8_t* data, std::size_t size)
{
    auto* piece = static_cast<std::uint8_t*>(g_malloc(size + 1));
    piece[0] = std::uint8_t(kind);
    if (size > 0) {
        std::memcpy(piece + 1, data, size);
    }
    return BytesPtr(g_bytes_new_take(piece, size + 1));
}

bool sendBytes(GstWebRTCDataChannel* channel, GBytes* bytes)
{
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error) != FALSE;
    if (!sent) {
        spdlog::warn("P2PTransport::send failed: {}", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
    }
    return sent;
}

bool sendPiece(GstWebRTCDataChannel* channel, P2PMessageKind kind, const std::uint8_t* data, std::size_t size)
{
    return sendBytes(channel, makePiece(kind, data, size).get());
}

} // namespace

// The message is cut into its pieces here, in one copy, and queued for the sending thread.
bool P2PPeerConnection::send(ChannelType channel, const std::uint8_t* data, std::size_t size)
{
    if (size > shared->config.maxMessageSize) {
        spdlog::warn("P2PTransport::send failed: message of {} bytes exceeds {}", size, shared->config.maxMessageSize);
        return false;
    }
    const GstPtr<GstWebRTCDataChannel> dataChannel = channelRef(*shared, indexOf(channel));
    if (dataChannel == nullptr) {
        return false;
    }
    GstWebRTCDataChannelState state{};
    g_object_get(dataChannel.get(), "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        spdlog::warn("P2PTransport::send failed: the '{}' data channel is not open",
                     ChannelLabels[std::size_t(indexOf(channel))]);
        return false;
    }
    std::vector<BytesPtr> pieces;
    pieces.reserve(P2PMessageAssembler::pieceCount(size));
    P2PMessageAssembler::split(data, size, [&](P2PMessageKind kind, const std::uint8_t* piece, std::size_t pieceSize) {
        pieces.push_back(makePiece(kind, piece, pieceSize));
        return true;
    });
    const std::size_t index = std::size_t(indexOf(channel));
    {
        std::lock_guard lock(shared->sendMutex);
        if (shared->stopSending || shared->dataStopped) {
            return false;
        }
        // The pieces are as large as the message plus one kind byte each.
        const std::size_t bytes = size + pieces.size();
        if (shared->outgoingBytes[index] + bytes > ITransport::MaxWaitingBytes) {
            spdlog::warn("P2PTransport::send refused: {} bytes already wait on the '{}' channel, {} more would pass {}",
                         shared->outgoingBytes[index], ChannelLabels[index], bytes, ITransport::MaxWaitingBytes);
            return false;
        }
        auto& queue = shared->outgoing[index];
        std::move(pieces.begin(), pieces.end(), std::back_inserter(queue));
        ++shared->outgoingMessages[index];
        shared->outgoingBytes[index] += bytes;
    }
    shared->sendWake.notify_one();
    return true;
}

std::size_t P2PPeerConnection::waitingToSend(ChannelType channel) const
{
    std::lock_guard lock(shared->sendMutex);
    return shared->outgoingMessages[std::size_t(indexOf(channel))];
}

std::size_t P2PPeerConnection::bytesWaitingToSend(ChannelType channel) const
{
    std::lock_guard lock(shared->sendMutex);
    return shared->outgoingBytes[std::size_t(indexOf(channel))];
}

std::optional<ITransport::SendProgress> P2PPeerConnection::sendProgress() const
{
    if (!shared->following.load()) {
        return std::nullopt;
    }
    const SctpAcknowledgements::Counts counts = shared->acknowledgements->counts();
    const std::uint64_t handed = shared->handedBytes.load(std::memory_order_relaxed);
    std::uint64_t queued = 0;
    {
        std::lock_guard lock(shared->sendMutex);
        queued = shared->outgoingBytes[0] + shared->outgoingBytes[1];
    }
    const auto beyond = [](std::uint64_t total, std::uint64_t part) { return total > part ? total - part : 0; };
    // Handed to webrtcbin and not yet sent waits in its queue or in the association's send buffer.
    return ITransport::SendProgress{
        .taken = counts.acknowledged,
        .inFlight = beyond(counts.sent, counts.acknowledged),
        .unsent = queued + beyond(handed, counts.sent),
        .roundTrip = counts.roundTrip,
        .leastRoundTrip = counts.leastRoundTrip,
    };
}

void P2PPeerConnection::sayGoodbye(std::chrono::milliseconds maxWait)
{
    const GstPtr<GstWebRTCDataChannel> control = channelRef(*shared, 0);
    if (control == nullptr) {
        return;
    }
    // Closing the channels right behind the goodbye can lose it; the peer's answer shows it arrived.
    if (shared->goodbyeSent.exchange(true)) {
        return;
    }
    shared->stopData();
    if (sendPiece(control.get(), P2PMessageKind::Goodbye, nullptr, 0)) {
        std::unique_lock lock(shared->mutex);
        shared->goodbyeArrived.wait_for(lock, maxWait, [&] { return shared->peerSaidGoodbye; });
    }
}

std::chrono::steady_clock::time_point P2PPeerConnection::lastPeerActivity() const
{
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(shared->lastActivity.load(std::memory_order_relaxed)));
}

void P2PPeerConnection::close()
{
    // Released when this returns, after the pipeline has stopped: the channels first, then the pipeline.
    GstPtr<GstElement> pipeline;
    GstElement* webrtc = nullptr;
    std::array<GstPtr<GstWebRTCDataChannel>, 2> channels;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->pipeline == nullptr) {
            return;
        }
        shared->listener = nullptr;
        pipeline = std::move(shared->pipeline);
        webrtc = std::exchange(shared->webrtc, nullptr);
        channels = std::move(shared->channels);
    }
    stopSctpInput(webrtc);
    shared->stopSender();
    for (const auto& channel : channels) {
        if (channel != nullptr) {
            gst_webrtc_data_channel_close(channel.get());
        }
    }
    flushSctpEncoders(webrtc);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    setBusHandler(pipeline.get(), nullptr);
}

} // namespace kivanto
