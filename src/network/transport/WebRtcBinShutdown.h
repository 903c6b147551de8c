#pragma once

#include <gst/gst.h>

namespace kivanto {

// Stopping a webrtcbin while its peer still talks to it. Call both, in this order, before the pipeline goes
// to NULL.

// Keeps anything the peer sends from reaching the SCTP decoders from now on, and waits a little for a piece
// already inside one to leave. A stream the decoder opens while the pipeline stops would otherwise outlive
// the stop: its sink, added after the bin walked its children, stays paused and the decoder's thread waits in
// it for ever; or its pad's thread starts after the decoder stopped its pads and reads a queue freed with the
// pad.
void stopSctpInput(GstElement* webrtc);

// A send that waits inside an SCTP encoder for buffer space would keep its streaming thread from stopping, and
// stopping the pipeline would wait for it for ever: this wakes it.
void flushSctpEncoders(GstElement* webrtc);

} // namespace kivanto
