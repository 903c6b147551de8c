/*
 * Checks how many bytes a clipboard text costs once it is written as a JSON string inside an IPC
 * message, and checks the largest text the protocol admits. The first test traces each kind of
 * character through ipcClipboardTextBytes. The second builds real messages with compactJson and
 * sets MaxIpcClipboardTextBytes against MaxIpcPayloadBytes for both message types that carry text.
 */
#include "ipc/protocol/IpcClipboardText.h"
#include "core/JsonFields.h"
#include "ipc/protocol/IpcMessageType.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kivanto {
namespace {

using json = nlohmann::json;

TEST(IpcClipboardText, CountsTheBytesAMessageCarriesEscapesIncluded)
{
    struct Row {
        const char* what;
        std::string utf8;
        std::uint64_t bytes;
    };
    // clang-format off
    const Row rows[] = {
        {"nothing",                   "",                                    0},
        {"ASCII",                     "abc",                                 3},
        {"two- and three-byte UTF-8", "Grüße – ěščř 日本",                   std::string("Grüße – ěščř 日本").size()},
        {"four-byte UTF-8",           "\xF0\x9F\x98\x80",                    4},
        {"quote and backslash",       "\"\\",                                4},
        {"the short escapes",         "\n\r\t\b\f",                          10},
        {"other control characters",  std::string("\x00\x01\x1F", 3),       18},
        {"DEL is not escaped",        "\x7F",                                1},
        {"invalid UTF-8 as U+FFFD",   "a\xFF",                               4},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ipcClipboardTextBytes(row.utf8), row.bytes);
    }
}

TEST(IpcClipboardText, TheLargestTextFitsEitherMessageAndOneByteMoreDoesNot)
{
    const auto payload = [](std::string_view type, std::uint64_t textBytes) {
        return compactJson(json{{"type", type}, {"text", std::string(textBytes, 'x')}}).size();
    };
    EXPECT_EQ(MaxIpcClipboardTextBytes, 1'048'538u);
    // CLIPBOARD_CHANGED has the longer framing, so it alone sets the limit: at the limit it is
    // exactly MaxIpcPayloadBytes long, while SET_CLIPBOARD with the same text stays below it.
    EXPECT_EQ(payload(ipc::command::ClipboardChanged, MaxIpcClipboardTextBytes), MaxIpcPayloadBytes);
    EXPECT_LT(payload(ipc::message::SetClipboard, MaxIpcClipboardTextBytes), MaxIpcPayloadBytes);
    EXPECT_GT(payload(ipc::command::ClipboardChanged, MaxIpcClipboardTextBytes + 1), MaxIpcPayloadBytes);
}

} // namespace
} // namespace kivanto
