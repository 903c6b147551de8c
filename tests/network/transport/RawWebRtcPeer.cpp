#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "network/transport/RawWebRtcPeer.h"

#include "network/transport/WebRtcBinShutdown.h"

#include <QMetaObject>

namespace kivanto::test {

// State shared between the peer and every GStreamer callback. The open, closed and received
// vectors are read and written only under mutex. Index i of channels, open and closed always
// refers to the same channel, because createChannel appends to all three under one lock.
struct RawWebRtcPeer::Gst {
    // Holds the reference taken by gst_object_ref_sink in the constructor, which the destructor
    // releases last.
    GstElement* pipeline = nullptr;
    // Carries no reference of its own: the pipeline owns the element after gst_bin_add, so this
    // pointer is valid only while pipeline is.
    GstElement* webrtc = nullptr;
    // Mutable so that the const accessors isOpen, isClosed, received and receivedCount can lock
    // it.
    mutable std::mutex mutex;
    RawWebRtcPeer* owner = nullptr; // cleared under the mutex when the peer goes
    // One reference per channel returned by create-data-channel. The destructor moves them out and
    // unrefs them.
    std::vector<GstWebRTCDataChannel*> channels;
    // Set to true by onOpen, or by createChannel when the channel is already open on creation.
    std::vector<bool> open;
    std::vector<bool> closed;
    // Every message in the order onData got it, tagged with the channel index.
    std::vector<Received> received;

    template <typename Call>
    void post(Call&& call)
    {
        // The owner check and the queueing happen under the same mutex the destructor takes to
        // clear owner, so no call can be queued once the destructor has passed that point.
        std::lock_guard lock(mutex);
        if (owner) {
            // GStreamer thread -> the test's thread; dropped if the peer is gone by then.
            QMetaObject::invokeMethod(
                owner, [o = owner, call = std::forward<Call>(call)] { call(o); }, Qt::QueuedConnection);
        }
    }
};

namespace {

// User data of one signal handler on one channel. The shared_ptr keeps the Gst block alive for as
// long as GStreamer keeps the handler. A separate instance is allocated for each connected signal
// and deleted by freeChannelData when its closure goes.
struct ChannelData {
    std::shared_ptr<RawWebRtcPeer::Gst> gst;
    int index;
};

void onOpen(GstWebRTCDataChannel*, gpointer data)
{
    auto* d = static_cast<ChannelData*>(data);
    std::lock_guard lock(d->gst->mutex);
    // The index is always in range: createChannel appends to open and closed before it connects
    // this handler.
    d->gst->open[std::size_t(d->index)] = true;
}

void onClose(GstWebRTCDataChannel*, gpointer data)
{
    auto* d = static_cast<ChannelData*>(data);
    std::lock_guard lock(d->gst->mutex);
    d->gst->closed[std::size_t(d->index)] = true;
}

// Runs on a GStreamer thread for each incoming message. A null GBytes leaves raw null and size 0,
// so the message is still recorded, as an empty QByteArray.
void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data)
{
    auto* d = static_cast<ChannelData*>(data);
    gsize size = 0;
    const char* raw = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::lock_guard lock(d->gst->mutex);
    d->gst->received.push_back({d->index, QByteArray(raw, qsizetype(size))});
}

void freeChannelData(gpointer data, GClosure*)
{
    delete static_cast<ChannelData*>(data);
}

void freeShared(gpointer data, GClosure*)
{
    delete static_cast<std::shared_ptr<RawWebRtcPeer::Gst>*>(data);
}

// Reports each local candidate together with the mid of its m-line, read from the current local
// description. If there is no local description yet, or mline is past its media count, mid stays
// empty.
void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data)
{
    auto& gst = *static_cast<std::shared_ptr<RawWebRtcPeer::Gst>*>(data);
    const QString text = QString::fromUtf8(candidate);
    QString mid;
    GstWebRTCSessionDescription* local = nullptr;
    // The property hands back its own description, which has to be freed below whether or not a
    // mid was found.
    g_object_get(gst->webrtc, "local-description", &local, nullptr);
    if (local != nullptr && mline < gst_sdp_message_medias_len(local->sdp)) {
        mid = QString::fromUtf8(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid"));
    }
    if (local != nullptr) {
        gst_webrtc_session_description_free(local);
    }
    gst->post([text, mid](RawWebRtcPeer* owner) { emit owner->candidateReady(text, mid); });
}

using SharedGst = std::shared_ptr<RawWebRtcPeer::Gst>;

// Each promise owns a separate heap copy of the shared_ptr, which its destroy notify deletes. The
// Gst block therefore stays alive until webrtcbin drops the promise, even after the peer is gone.
GstPromise* promiseFor(GstPromiseChangeFunc func, const SharedGst& gst)
{
    return gst_promise_new_with_change_func(func, new SharedGst(gst),
                                            [](gpointer data) { delete static_cast<SharedGst*>(data); });
}

// Applies the offer or answer just made, then hands it out.
void onDescriptionCreated(GstPromise* promise, SharedGst& gst, bool offer)
{
    GstWebRTCSessionDescription* description = nullptr;
    // A reply exists only for GST_PROMISE_RESULT_REPLIED. On any other result description stays
    // null and nothing is applied or reported.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise) != nullptr) {
        gst_structure_get(gst_promise_get_reply(promise), offer ? "offer" : "answer",
                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    // Releases the reference created in promiseFor once the reply has been read. The description
    // taken out by gst_structure_get is separate and is freed at the end.
    gst_promise_unref(promise);
    if (description == nullptr) {
        return;
    }
    // The SDP text is taken before the description is handed on, and then copied into a QString so
    // the GLib string can be freed at once.
    gchar* text = gst_sdp_message_as_text(description->sdp);
    const QString sdp = QString::fromUtf8(text);
    g_free(text);
    // Applied first, so what the peer sends back cannot arrive before it is in place.
    g_signal_emit_by_name(gst->webrtc, "set-local-description", description, nullptr);
    // The lambda captures the QString and the flag by value. They are read later on the peer's
    // thread, after this function has returned.
    gst->post([sdp, offer](RawWebRtcPeer* owner) {
        if (offer) {
            emit owner->offerReady(sdp);
        } else {
            emit owner->answerReady(sdp);
        }
    });
    gst_webrtc_session_description_free(description);
}

void onOfferCreated(GstPromise* promise, gpointer data)
{
    onDescriptionCreated(promise, *static_cast<SharedGst*>(data), true);
}

void onAnswerCreated(GstPromise* promise, gpointer data)
{
    onDescriptionCreated(promise, *static_cast<SharedGst*>(data), false);
}

// The answering side's chain runs: takeOffer sets the remote description, this callback emits
// create-answer, and onAnswerCreated applies the answer and posts answerReady.
void onOfferApplied(GstPromise* promise, gpointer data)
{
    gst_promise_unref(promise);
    auto& gst = *static_cast<SharedGst*>(data);
    // The new promise gets a fresh shared_ptr copy. The data of this promise is freed along with
    // it.
    g_signal_emit_by_name(gst->webrtc, "create-answer", nullptr, promiseFor(onAnswerCreated, gst));
}

} // namespace

RawWebRtcPeer::RawWebRtcPeer()
    : gst(std::make_shared<Gst>())
{
    gst_init(nullptr, nullptr);
    // Owner is set before any handler is connected, so the first candidate already finds an object
    // to post to.
    gst->owner = this;
    gst->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    gst->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(gst->pipeline), gst->webrtc);
    g_object_set(gst->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GObject* ice = nullptr;
    // Both g_object_get calls return new references to the ICE object and the agent; they are
    // released just below.
    g_object_get(gst->webrtc, "ice-agent", &ice, nullptr);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    NiceAddress loopback;
    nice_address_init(&loopback);
    nice_address_set_from_string(&loopback, "127.0.0.1");
    nice_agent_add_local_address(agent, &loopback);
    g_object_unref(agent);
    g_object_unref(ice);
    // The handler owns its own shared_ptr copy, which freeShared deletes when the handler is
    // disconnected or the element is finalized.
    g_signal_connect_data(gst->webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), new std::shared_ptr<Gst>(gst),
                          freeShared, GConnectFlags(0));
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(gst->pipeline));
    // No one reads this bus, so the sync handler unrefs and drops every message as it is posted
    // and none pile up.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    // Webrtcbin reacts to create-offer and the other negotiation signals only once the pipeline is
    // running.
    gst_element_set_state(gst->pipeline, GST_STATE_PLAYING);
}

RawWebRtcPeer::~RawWebRtcPeer()
{
    std::vector<GstWebRTCDataChannel*> channels;
    {
        // After owner is cleared, Gst::post forwards nothing more. The channel list is moved out
        // under the lock and released outside it.
        std::lock_guard lock(gst->mutex);
        gst->owner = nullptr;
        channels.swap(gst->channels);
    }
    stopSctpInput(gst->webrtc);
    flushSctpEncoders(gst->webrtc);
    // The state change to NULL stops the streaming threads before the channel references and the
    // pipeline are dropped.
    gst_element_set_state(gst->pipeline, GST_STATE_NULL);
    for (GstWebRTCDataChannel* channel : channels) {
        gst_object_unref(channel);
    }
    // Drops the last reference held here. The Gst block may live on in handlers and promises until
    // GStreamer frees them.
    gst_object_unref(gst->pipeline);
}

// Returns the channel's position in the vectors, which is its size before the append: the first
// channel is 0, the second 1. Handlers are connected while the mutex is held. An on-open that
// fires on another thread meanwhile waits on the mutex, and either path ends with open set.
int RawWebRtcPeer::createChannel(const QString& label)
{
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(gst->webrtc, "create-data-channel", label.toUtf8().constData(), nullptr, &channel);
    std::lock_guard lock(gst->mutex);
    const int index = int(gst->channels.size());
    gst->channels.push_back(channel);
    gst->open.push_back(false);
    gst->closed.push_back(false);
    g_signal_connect_data(channel, "on-open", G_CALLBACK(onOpen), new ChannelData{gst, index}, freeChannelData,
                          GConnectFlags(0));
    g_signal_connect_data(channel, "on-close", G_CALLBACK(onClose), new ChannelData{gst, index}, freeChannelData,
                          GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-data", G_CALLBACK(onData), new ChannelData{gst, index}, freeChannelData,
                          GConnectFlags(0));
    // On a running connection the peer's acknowledgement may come before the handler above was in place.
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst->open.back() = true;
    }
    return index;
}

// Starts the offering side: create-offer leads to onOfferCreated, which applies the offer locally
// and posts offerReady. The test passes that SDP to the other side and later calls setAnswer.
void RawWebRtcPeer::makeOffer()
{
    g_signal_emit_by_name(gst->webrtc, "create-offer", nullptr, promiseFor(onOfferCreated, gst));
}

void RawWebRtcPeer::takeOffer(const QString& sdp)
{
    GstSDPMessage* message = nullptr;
    // The parsed message passes to the new description and is freed together with it.
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    // The promise continues the exchange in onOfferApplied, which creates the answer.
    g_signal_emit_by_name(gst->webrtc, "set-remote-description", offer, promiseFor(onOfferApplied, gst));
    gst_webrtc_session_description_free(offer);
}

void RawWebRtcPeer::setAnswer(const QString& sdp)
{
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    // No promise: once the answer is set, connectivity proceeds through the candidates exchanged
    // with addCandidate.
    g_signal_emit_by_name(gst->webrtc, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
}

void RawWebRtcPeer::addCandidate(const QString& candidate, const QString&)
{
    g_signal_emit_by_name(gst->webrtc, "add-ice-candidate", 0u, candidate.toUtf8().constData());
}

bool RawWebRtcPeer::isOpen(int channel) const
{
    std::lock_guard lock(gst->mutex);
    // at() throws std::out_of_range for an index that createChannel never returned.
    return gst->open.at(std::size_t(channel));
}

bool RawWebRtcPeer::isClosed(int channel) const
{
    std::lock_guard lock(gst->mutex);
    return gst->closed.at(std::size_t(channel));
}

bool RawWebRtcPeer::sendBinary(int channel, const QByteArray& sctpMessage)
{
    // The payload is copied into a GBytes. The local reference is released after the send call,
    // whatever its result.
    GBytes* bytes = g_bytes_new(sctpMessage.constData(), gsize(sctpMessage.size()));
    const gboolean ok = gst_webrtc_data_channel_send_data_full(gst->channels.at(std::size_t(channel)), bytes, nullptr);
    g_bytes_unref(bytes);
    return ok != FALSE;
}

bool RawWebRtcPeer::sendText(int channel, const QString& text)
{
    // Not for empty text: webrtcbin's SCTP encoder fails on it and takes the sending association down.
    return gst_webrtc_data_channel_send_string_full(gst->channels.at(std::size_t(channel)), text.toUtf8().constData(),
                                                    nullptr)
           != FALSE;
}

void RawWebRtcPeer::closeChannel(int channel)
{
    // When either side closes, on-close sets closed for this index through onClose.
    gst_webrtc_data_channel_close(gst->channels.at(std::size_t(channel)));
}

// Walks every element inside webrtcbin, recursively. On each element built by the sctpenc factory
// it puts a probe on the src pad that drops buffers and buffer lists, so the association sends
// nothing from then on. The probes are never removed.
void RawWebRtcPeer::fallSilent()
{
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(gst->webrtc));
    GValue item = G_VALUE_INIT;
    // The loop stops on DONE, and also on RESYNC or ERROR without retrying.
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        // An element not created through a factory has no factory and is skipped.
        if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
            GstPad* pad = gst_element_get_static_pad(element, "src");
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
            gst_object_unref(pad);
        }
        // Releases the element reference held in item before the next call fills it again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

std::vector<RawWebRtcPeer::Received> RawWebRtcPeer::received() const
{
    std::lock_guard lock(gst->mutex);
    // Returns a copy taken under the lock, so the test can walk it while onData keeps appending.
    return gst->received;
}

std::size_t RawWebRtcPeer::receivedCount() const
{
    std::lock_guard lock(gst->mutex);
    return gst->received.size();
}

} // namespace kivanto::test
