/*
 * Checks that sessionStateToString gives each of the seven SessionState values its exact name and
 * maps any other numeric value, here 7 and 255, to "Unknown".
 */
#include "core/SessionState.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace kivanto {
namespace {

TEST(SessionState, NamesAreTheIpcTexts)
{
    // clang-format off
    const std::pair<SessionState, const char*> rows[] = {
        {SessionState::Idle, "Idle"},
        {SessionState::Initiating, "Initiating"},
        {SessionState::Handshaking, "Handshaking"},
        {SessionState::Connecting, "Connecting"},
        {SessionState::Connected, "Connected"},
        {SessionState::Closing, "Closing"},
        {SessionState::Failed, "Failed"},
        {static_cast<SessionState>(7), "Unknown"},
        {static_cast<SessionState>(255), "Unknown"},
    };
    // clang-format on
    for (const auto& [state, name] : rows) {
        // The int cast in the failure message shows which numeric value failed, since 7 and 255
        // have no enumerator.
        EXPECT_EQ(sessionStateToString(state), QString::fromLatin1(name)) << int(state);
    }
}

} // namespace
} // namespace kivanto
