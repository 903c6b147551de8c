// Feeds arbitrary bytes, cut into reads of fuzzer-chosen sizes, through what the desktop client does with the
// bytes of its local socket: the de-framer, the strict JSON parse and, for every parsed value, every reader of
// a service message. Checks that nothing but the JSON library's errors is thrown and that no error text keeps
// the library's quoted input.
//
// Input: a sequence of [n][n bytes] reads; n = 0 means "the rest of the input in one read".

#include "ipc/protocol/IpcFrame.h"
#include "ipc/protocol/IpcJson.h"
#include "ipc/protocol/IpcMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using json = nlohmann::json;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

template <typename Message>
void readAs(const json& message)
{
    try {
        (void)Message::read(message);
    } catch (const json::exception& failure) {
        check(kivanto::ipcErrorText(failure.what()) == failure.what());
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
        (void)kivanto::readMessageType(*parsed);
    } catch (const json::exception&) {
        return; // not an object, or a "type" that is no string: the message goes no further
    }
    for (const std::optional<std::string>& stopped :
         {kivanto::StateMessage::read(*parsed).error, kivanto::AuthStatusMessage::read(*parsed).error}) {
        check(!stopped || stopped->find("; last read") == std::string::npos);
    }
    using namespace kivanto;
    readAs<ErrorMessage>(*parsed);
    readAs<FrameMessage>(*parsed);
    readAs<StatsMessage>(*parsed);
    readAs<ChatMsgMessage>(*parsed);
    readAs<RemoteMonitorCountMessage>(*parsed);
    readAs<RemoteCaptureResolutionMessage>(*parsed);
    readAs<CompanyClientsMessage>(*parsed);
    readAs<FileDirListedMessage>(*parsed);
    readAs<FileProgressMessage>(*parsed);
    readAs<FileDownloadCompleteMessage>(*parsed);
    readAs<FileErrorMessage>(*parsed);
    readAs<StartCaptureMessage>(*parsed);
    readAs<SwitchCaptureMonitorMessage>(*parsed);
    readAs<SetEncodeResolutionMessage>(*parsed);
    readAs<InputInjectMessage>(*parsed);
    readAs<SetClipboardMessage>(*parsed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivanto::IpcFrameReader reader;
    std::size_t position = 0;
    while (position < size) {
        const std::size_t wanted = data[position++];
        const std::size_t remaining = size - position;
        const std::size_t take = wanted == 0 || wanted > remaining ? remaining : wanted;
        reader.append(std::string_view(reinterpret_cast<const char*>(data + position), take));
        position += take;
        for (;;) {
            kivanto::IpcFrameReader::Result next = reader.next();
            if (next.status == kivanto::IpcFrameReader::Status::NeedMore) {
                break;
            }
            if (next.status == kivanto::IpcFrameReader::Status::TooLarge) {
                reader.clear(); // the client drops the link; a new one starts empty
                break;
            }
            handlePayload(next.payload);
        }
    }
    return 0;
}
