// Feeds arbitrary bytes, cut into reads of fuzzer-chosen sizes, through what the service does with the bytes
// of its local socket: the de-framer, the strict JSON parse, the command reader and, for every object, the
// input event reader. Checks the de-framer against a plain reference of the frame format, the event reader
// against a plain reference of its members' rules, that an event read writes out and reads back equal, that
// no error text keeps the library's quoted input, and that nothing but the JSON library's errors is thrown.
//
// Input: a sequence of [n][n bytes] reads; n = 0 means "the rest of the input in one read".

#include "core/InputEvent.h"
#include "ipc/protocol/IpcCommand.h"
#include "ipc/protocol/IpcFrame.h"
#include "ipc/protocol/IpcInputEvent.h"
#include "ipc/protocol/IpcJson.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using json = nlohmann::json;
using kivanto::InputEvent;
using kivanto::IpcFrameReader;

constexpr std::uint64_t MaxPayload = kivanto::MaxIpcPayloadBytes;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// ---- the frame format, as plainly as possible: "P<payload>" per payload, "T<length>" when too large
void referenceDeframe(std::string& buffer, std::vector<std::string>& events)
{
    while (buffer.size() >= 4) {
        std::uint64_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = length * 256 + static_cast<std::uint8_t>(buffer[std::size_t(i)]);
        }
        if (length > MaxPayload) {
            events.push_back("T" + std::to_string(length));
            return;
        }
        if (buffer.size() < 4 + length) {
            return;
        }
        events.push_back("P" + buffer.substr(4, length));
        buffer.erase(0, 4 + length);
    }
}

// ---- the event reader's member rules, as plainly as possible; nullopt: the member makes the event invalid
std::optional<long double> referenceInteger(const json& event, const char* name, long double fallback, long double min,
                                            long double max)
{
    if (!event.contains(name)) {
        return fallback;
    }
    const json& member = event.at(name);
    long double value = 0;
    if (member.is_number_unsigned()) {
        value = static_cast<long double>(member.get<std::uint64_t>());
    } else if (member.is_number_integer()) {
        value = static_cast<long double>(member.get<std::int64_t>());
    } else if (member.is_number_float()) {
        value = std::trunc(static_cast<long double>(member.get<double>()));
    } else {
        return std::nullopt;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<InputEvent> referenceEvent(const json& event)
{
    constexpr long double Int32Min = -2147483648.0L;
    constexpr long double Int32Max = 2147483647.0L;
    const auto type = referenceInteger(event, "type", 0, Int32Min, Int32Max);
    const auto timestamp = referenceInteger(event, "timestamp_ms", 0, -9223372036854775808.0L, 9223372036854775807.0L);
    const auto button = referenceInteger(event, "mouse_button", 1, Int32Min, Int32Max);
    const auto wheel = referenceInteger(event, "wheel_delta", 0, Int32Min, Int32Max);
    const auto vk = referenceInteger(event, "vk_code", 0, 0, 4294967295.0L);
    const auto scan = referenceInteger(event, "scan_code", 0, 0, 4294967295.0L);
    if (!type || !timestamp || !button || !wheel || !vk || !scan) {
        return std::nullopt;
    }
    InputEvent expected;
    for (const char* position : {"mouse_x", "mouse_y"}) {
        if (event.contains(position) && !event.at(position).is_number()) {
            return std::nullopt;
        }
    }
    if (event.contains("extended") && !event.at("extended").is_boolean()) {
        return std::nullopt;
    }
    expected.type = static_cast<std::uint8_t>((static_cast<std::int64_t>(*type) % 256 + 256) % 256);
    expected.timestamp_ms = static_cast<std::int64_t>(*timestamp);
    expected.mouse_x = event.contains("mouse_x") ? event.at("mouse_x").get<double>() : 0.0;
    expected.mouse_y = event.contains("mouse_y") ? event.at("mouse_y").get<double>() : 0.0;
    expected.mouse_button = static_cast<std::uint8_t>((static_cast<std::int64_t>(*button) % 256 + 256) % 256);
    std::int64_t wheel16 = (static_cast<std::int64_t>(*wheel) % 65536 + 65536) % 65536;
    if (wheel16 >= 32768) {
        wheel16 -= 65536;
    }
    expected.wheel_delta = static_cast<std::int16_t>(wheel16);
    expected.vk_code = static_cast<std::uint32_t>(*vk);
    expected.scan_code = static_cast<std::uint32_t>(*scan);
    expected.extended = event.contains("extended") && event.at("extended").get<bool>();
    return expected;
}

void checkEventReader(const json& event)
{
    const std::optional<InputEvent> expected = referenceEvent(event);
    std::optional<InputEvent> read;
    try {
        read = kivanto::inputEventFromJson(event);
    } catch (const json::exception& failure) {
        check(kivanto::ipcErrorText(failure.what()) == failure.what());
    }
    check(read.has_value() == expected.has_value());
    if (read) {
        check(*read == *expected);
        // What the writer makes of it reads back equal.
        const std::optional<json> again = kivanto::parseIpcPayload(kivanto::inputEventToJson(*read).dump());
        check(again.has_value() && again->size() == 9);
        check(kivanto::inputEventFromJson(*again) == *read);
    }
}

void handlePayload(const std::string& payload)
{
    std::string error;
    const std::optional<json> parsed = kivanto::parseIpcPayload(payload, &error);
    if (!parsed) {
        check(!error.empty() && error.find("; last read") == std::string::npos);
        return;
    }
    try {
        const kivanto::IpcCommand command = kivanto::readIpcCommand(*parsed);
        if (const auto* input = std::get_if<kivanto::InputCommand>(&command); input && input->event) {
            checkEventReader(parsed->at("event"));
        }
    } catch (const json::exception& failure) {
        check(kivanto::ipcErrorText(failure.what()) == failure.what());
    }
    if (parsed->is_object()) {
        checkEventReader(*parsed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    IpcFrameReader reader;
    std::string reference;
    std::size_t position = 0;
    while (position < size) {
        const std::size_t wanted = data[position++];
        const std::size_t remaining = size - position;
        const std::size_t take = wanted == 0 || wanted > remaining ? remaining : wanted;
        const std::string_view chunk(reinterpret_cast<const char*>(data + position), take);
        position += take;

        reader.append(chunk);
        reference.append(chunk);
        std::vector<std::string> got;
        std::vector<std::string> expected;
        referenceDeframe(reference, expected);
        for (;;) {
            IpcFrameReader::Result next = reader.next();
            if (next.status == IpcFrameReader::Status::NeedMore) {
                break;
            }
            if (next.status == IpcFrameReader::Status::TooLarge) {
                got.push_back("T" + std::to_string(next.length));
                break;
            }
            got.push_back("P" + next.payload);
            handlePayload(next.payload);
        }
        check(got == expected);
        if (!got.empty() && got.back()[0] == 'T') {
            // The service drops the link here; a new one starts empty.
            reader.clear();
            reference.clear();
        }
        check(reader.size() == reference.size());
    }
    return 0;
}
