#include "network/transport/P2PWarmUp.h"

#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include <chrono>

namespace kivanto {

namespace {

void warmUp()
{
    const auto start = std::chrono::steady_clock::now();
    if (gst_init_check(nullptr, nullptr, nullptr) == FALSE) {
        return; // the first connection reports it
    }
    // Made and dropped: the plugins stay loaded, and the DTLS elements keep the certificate they made for the
    // whole process.
    for (const char* factory : {"webrtcbin", "dtlsdec", "dtlsenc", "sctpenc", "sctpdec", "nicesrc", "nicesink"}) {
        if (GstElement* element = gst_element_factory_make(factory, nullptr)) {
            gst_object_unref(gst_object_ref_sink(element));
        }
    }
    spdlog::debug(
        "P2PTransport: GStreamer ready in {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

P2PWarmUp::P2PWarmUp()
    : thread(warmUp)
{
}

P2PWarmUp::~P2PWarmUp()
{
    thread.join();
}

} // namespace kivanto
