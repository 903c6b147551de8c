/*
 * Helpers for stopping webrtcbin while the peer still sends. flushSctpEncoders() sends flush-start
 * into every SCTP encoder's sink pads to wake a blocked send; stopSctpInput() puts a dropping
 * probe on every SCTP decoder's sink pads and then waits, up to 200 ms per pad, for that pad's
 * stream lock to become free. Both find the elements through elementsMadeBy().
 */
#include "network/transport/WebRtcBinShutdown.h"

#include "network/transport/WebRtcBinElements.h"

#include <chrono>
#include <thread>
#include <vector>

namespace kivanto {

namespace {

template <typename T>
using GstPtr = GstObjectPtr<T>;

// Pads are copied with a reference under the element's object lock, so they stay valid after the
// lock is released even if the element's pad list changes.
std::vector<GstPtr<GstPad>> sinkPadsOf(GstElement* element)
{
    std::vector<GstPtr<GstPad>> pads;
    GST_OBJECT_LOCK(element);
    for (GList* pad = element->sinkpads; pad != nullptr; pad = pad->next) {
        pads.emplace_back(GST_PAD(gst_object_ref(pad->data)));
    }
    GST_OBJECT_UNLOCK(element);
    return pads;
}

} // namespace

void flushSctpEncoders(GstElement* webrtc)
{
    for (const auto& encoder : elementsMadeBy(webrtc, "sctpenc")) {
        for (const auto& input : sinkPadsOf(encoder.get())) {
            // No flush-stop follows, so these pads stay flushing for the rest of the pipeline's
            // life.
            gst_pad_send_event(input.get(), gst_event_new_flush_start());
        }
    }
}

void stopSctpInput(GstElement* webrtc)
{
    constexpr auto InFlightWait = std::chrono::milliseconds(200);
    for (const auto& decoder : elementsMadeBy(webrtc, "sctpdec")) {
        for (const auto& input : sinkPadsOf(decoder.get())) {
            // The probe is never removed and carries no data: it drops every later buffer on this
            // pad.
            gst_pad_add_probe(
                input.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
            // A piece already inside the decoder may still open a channel: wait for it to leave, though never
            // for ever (the decoder can itself be waiting on a full queue).
            const auto deadline = std::chrono::steady_clock::now() + InFlightWait;
            bool left = false;
            // The streaming thread holds the stream lock while a buffer is inside the decoder, so
            // taking it means nothing is in flight. The poll runs every millisecond; the 200 ms
            // limit is per pad, so three pads can take up to 600 ms.
            while (!(left = GST_PAD_STREAM_TRYLOCK(input.get())) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (left) {
                // The lock was only needed to learn that it was free.
                GST_PAD_STREAM_UNLOCK(input.get());
            }
        }
    }
}

} // namespace kivanto
