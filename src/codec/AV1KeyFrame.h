#pragma once

#include <cstddef>
#include <cstdint>

namespace kivanto {

// Whether one AV1 temporal unit, as AV1Encoder emits it (OBUs with size fields), begins a key frame that a
// freshly opened decoder can decode: a sequence header comes before the unit's first frame header, and that
// header shows no existing frame and is of type KEY_FRAME. Temporal delimiters, metadata, padding and reserved
// OBU types are skipped. The bytes come from the remote peer: only [data, data + size) is read, and anything
// malformed (the forbidden bit, a size past the end, a tile group before any frame header) answers false.
bool isAV1KeyFrame(const std::uint8_t* data, std::size_t size);

} // namespace kivanto
