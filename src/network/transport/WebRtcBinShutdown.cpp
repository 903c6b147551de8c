#include "network/transport/WebRtcBinShutdown.h"

#include "core/CHandle.h"

#include <chrono>
#include <thread>
#include <vector>

namespace kivanto {

namespace {

template <typename T>
using GstPtr = CHandle<T, gst_object_unref>;
using IteratorPtr = CHandle<GstIterator, gst_iterator_free>;

// The elements of one factory anywhere inside webrtcbin. Every element is reached: an iterator that asks for a
// resync (a closing channel's elements going away meanwhile) is resynced, not left half-way.
std::vector<GstPtr<GstElement>> elementsMadeBy(GstElement* webrtc, const char* factoryName)
{
    std::vector<GstPtr<GstElement>> found;
    const IteratorPtr elements(gst_bin_iterate_recurse(GST_BIN(webrtc)));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(elements.get(), &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), factoryName) == 0) {
                found.emplace_back(GST_ELEMENT(gst_object_ref(element)));
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            found.clear();
            gst_iterator_resync(elements.get());
            break;
        default:
            more = false;
        }
    }
    g_value_unset(&item);
    return found;
}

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
            gst_pad_send_event(input.get(), gst_event_new_flush_start());
        }
    }
}

void stopSctpInput(GstElement* webrtc)
{
    constexpr auto InFlightWait = std::chrono::milliseconds(200);
    for (const auto& decoder : elementsMadeBy(webrtc, "sctpdec")) {
        for (const auto& input : sinkPadsOf(decoder.get())) {
            gst_pad_add_probe(
                input.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
            // A piece already inside the decoder may still open a channel: wait for it to leave, though never
            // for ever (the decoder can itself be waiting on a full queue).
            const auto deadline = std::chrono::steady_clock::now() + InFlightWait;
            bool left = false;
            while (!(left = GST_PAD_STREAM_TRYLOCK(input.get())) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (left) {
                GST_PAD_STREAM_UNLOCK(input.get());
            }
        }
    }
}

} // namespace kivanto
