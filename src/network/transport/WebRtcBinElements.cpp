/*
 * Finds the elements webrtcbin built from one factory, and taps the SCTP encoder's output and the
 * SCTP decoder's input with pad probes so that each SCTP packet is handed to an
 * SctpAcknowledgements object as it is sent or received. follow() looks the elements up through
 * elementsMadeBy() and adds a buffer and buffer-list probe to each one's named static pad. Each
 * probe holds its own heap copy of the shared_ptr, deleted by the probe's destroy notify, so the
 * acknowledgements object lives as long as any probe does. takeBuffer() maps each buffer read-only
 * and calls the member chosen at compile time, stamped with the current clock time.
 */
#include "network/transport/WebRtcBinElements.h"

#include "network/transport/SctpAcknowledgements.h"

namespace kivanto {

namespace {

using IteratorPtr = CHandle<GstIterator, gst_iterator_free>;
using Follower = std::shared_ptr<SctpAcknowledgements>;

using Take = void (SctpAcknowledgements::*)(const std::uint8_t*, std::size_t, SctpAcknowledgements::Clock::time_point);

// Always returns TRUE so that gst_buffer_list_foreach goes on to the next buffer; a buffer that
// cannot be mapped is skipped without a call.
template <Take take>
gboolean takeBuffer(GstBuffer* buffer, SctpAcknowledgements& follower)
{
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        (follower.*take)(map.data, map.size, SctpAcknowledgements::Clock::now());
        gst_buffer_unmap(buffer, &map);
    }
    return TRUE;
}

template <Take take>
GstPadProbeReturn takePackets(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        // The probe's user data is a pointer to a shared_ptr, hence the double dereference.
        takeBuffer<take>(GST_PAD_PROBE_INFO_BUFFER(info), **static_cast<Follower*>(data));
    } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        // The lambda captures nothing (take is a template argument), so it converts to the plain
        // function pointer the foreach expects.
        gst_buffer_list_foreach(
            GST_PAD_PROBE_INFO_BUFFER_LIST(info),
            [](GstBuffer** buffer, guint, gpointer user) {
                return takeBuffer<take>(*buffer, **static_cast<Follower*>(user));
            },
            data);
    }
    // The probe only observes: every buffer passes on unchanged.
    return GST_PAD_PROBE_OK;
}

template <Take take>
bool follow(GstElement* webrtc, const char* factory, const char* padName, const Follower& follower)
{
    const std::vector<GstObjectPtr<GstElement>> elements = elementsMadeBy(webrtc, factory);
    // No such element yet means webrtcbin has no SCTP association to follow.
    if (elements.empty()) {
        return false;
    }
    for (const auto& element : elements) {
        const GstObjectPtr<GstPad> pad(gst_element_get_static_pad(element.get(), padName));
        if (pad == nullptr) {
            return false;
        }
        // Each pad gets its own Follower copy, freed when the probe is removed or the pad is
        // finalized.
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          takePackets<take>, new Follower(follower),
                          [](gpointer data) { delete static_cast<Follower*>(data); });
    }
    return true;
}

} // namespace

// Every element is reached: an iterator that asks for a resync (a closing channel's elements going away meanwhile)
// is resynced, not left half-way.
std::vector<GstObjectPtr<GstElement>> elementsMadeBy(GstElement* webrtc, const char* factoryName)
{
    std::vector<GstObjectPtr<GstElement>> found;
    const IteratorPtr elements(gst_bin_iterate_recurse(GST_BIN(webrtc)));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(elements.get(), &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), factoryName) == 0) {
                // The extra reference keeps the element after g_value_reset releases the
                // iterator's reference.
                found.emplace_back(GST_ELEMENT(gst_object_ref(element)));
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            // A resync restarts the walk from the first element, so what was collected so far is
            // dropped to avoid duplicates.
            found.clear();
            gst_iterator_resync(elements.get());
            break;
        // DONE or ERROR ends the walk; after an ERROR the elements found so far are returned.
        default:
            more = false;
        }
    }
    g_value_unset(&item);
    return found;
}

bool followSctpPackets(GstElement* webrtc, const std::shared_ptr<SctpAcknowledgements>& acknowledgements)
{
    // The association's packets leave the encoder and reach the decoder whole, DTLS already taken off.
    return follow<&SctpAcknowledgements::packetSent>(webrtc, "sctpenc", "src", acknowledgements)
           && follow<&SctpAcknowledgements::packetReceived>(webrtc, "sctpdec", "sink", acknowledgements);
}

} // namespace kivanto
