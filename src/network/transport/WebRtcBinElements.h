#pragma once

#include "core/CHandle.h"

#include <gst/gst.h>

#include <memory>
#include <vector>

namespace kivanto {

class SctpAcknowledgements;

template <typename T>
using GstObjectPtr = CHandle<T, gst_object_unref>;

// The elements of one factory anywhere inside webrtcbin.
std::vector<GstObjectPtr<GstElement>> elementsMadeBy(GstElement* webrtc, const char* factoryName);

// Hands every SCTP packet the association sends and receives to `acknowledgements`, on GStreamer's streaming
// threads, for as long as webrtcbin's SCTP elements live. False when webrtcbin has no SCTP association yet.
bool followSctpPackets(GstElement* webrtc, const std::shared_ptr<SctpAcknowledgements>& acknowledgements);

} // namespace kivanto
