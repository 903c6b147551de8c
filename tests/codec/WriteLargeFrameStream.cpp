// Writes tests/codec/data/flat-8192x8192.av1, twelve flat 8192x8192 pictures straight from libaom: a stream
// of pictures far larger than the frame segment carries. Encoding it takes about ten seconds and 1.5 GB, too
// much for every test run, so the 1.5 KB stream is committed and this program only remakes it (libaom 3.6
// writes the same bytes each time).
// Usage: av1_large_frame_stream <file>
#include "StreamMaker.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    const auto packets = kivanto::test::encodeFlatStream({8, false}, 8192, 8192, 12);
    return packets.size() == 12 && kivanto::test::writePacketFile(argv[1], packets) ? 0 : 1;
}
