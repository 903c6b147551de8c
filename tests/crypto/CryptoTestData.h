#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivanto::test {

std::vector<uint8_t> unhex(std::string_view hex);
std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytesOf(std::string_view text);

// One of the JSON files that tests/crypto/generate_vectors.py writes into tests/crypto/data.
nlohmann::json loadVectors(const std::string& fileName);

} // namespace kivanto::test
