/*
 * Injects input into a Wayland desktop through libei. initialize takes an EIS descriptor from the
 * portal session or the one given, sets up a sender context on a duplicate of it, and pumps poll()
 * until a pointer or keyboard is resumed or DeviceWait runs out. poll dispatches the connection
 * and feeds each queued event to handleEvent, which keeps the seat, one pointer and one keyboard
 * with their resumed state, and drops them all on disconnect. injectEvent polls first, turns an
 * InputEvent into one libei call on the matching device and closes it with a frame; readyFor tells
 * a holding forwarder whether that device is resumed.
 */
#include "capture/LibeiInputBackend.h"

#include "capture/KeyScanCode.h"
#include "capture/VirtualKeyKeysyms.h"
#include "platform/PortalSession.h"

#include <fcntl.h>
#include <libei.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace kivanto {

namespace {

using EventPtr = CHandle<ei_event, ei_event_unref>;

// libei sends evdev key codes, the keys of a US layout; a keysym is not one (0x61, lower-case a, would be
// read as KEY_RIGHTCTRL). Every keysym keysymOfVirtualKey() gives has its code here.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 82> EvdevKeys{{
    {0x0030, KEY_0},          {0x0031, KEY_1},          {0x0032, KEY_2},         {0x0033, KEY_3},
    {0x0034, KEY_4},          {0x0035, KEY_5},          {0x0036, KEY_6},         {0x0037, KEY_7},
    {0x0038, KEY_8},          {0x0039, KEY_9},          {0x0061, KEY_A},         {0x0062, KEY_B},
    {0x0063, KEY_C},          {0x0064, KEY_D},          {0x0065, KEY_E},         {0x0066, KEY_F},
    {0x0067, KEY_G},          {0x0068, KEY_H},          {0x0069, KEY_I},         {0x006A, KEY_J},
    {0x006B, KEY_K},          {0x006C, KEY_L},          {0x006D, KEY_M},         {0x006E, KEY_N},
    {0x006F, KEY_O},          {0x0070, KEY_P},          {0x0071, KEY_Q},         {0x0072, KEY_R},
    {0x0073, KEY_S},          {0x0074, KEY_T},          {0x0075, KEY_U},         {0x0076, KEY_V},
    {0x0077, KEY_W},          {0x0078, KEY_X},          {0x0079, KEY_Y},         {0x007A, KEY_Z},
    {0xFFBE, KEY_F1},         {0xFFBF, KEY_F2},         {0xFFC0, KEY_F3},        {0xFFC1, KEY_F4},
    {0xFFC2, KEY_F5},         {0xFFC3, KEY_F6},         {0xFFC4, KEY_F7},        {0xFFC5, KEY_F8},
    {0xFFC6, KEY_F9},         {0xFFC7, KEY_F10},        {0xFFC8, KEY_F11},       {0xFFC9, KEY_F12},
    {0xFF08, KEY_BACKSPACE},  {0xFF09, KEY_TAB},        {0xFF0D, KEY_ENTER},     {0xFFE1, KEY_LEFTSHIFT},
    {0xFFE3, KEY_LEFTCTRL},   {0xFFE9, KEY_LEFTALT},    {0xFF13, KEY_PAUSE},     {0xFFE5, KEY_CAPSLOCK},
    {0xFF1B, KEY_ESC},        {0x0020, KEY_SPACE},      {0xFF55, KEY_PAGEUP},    {0xFF56, KEY_PAGEDOWN},
    {0xFF57, KEY_END},        {0xFF50, KEY_HOME},       {0xFF51, KEY_LEFT},      {0xFF52, KEY_UP},
    {0xFF53, KEY_RIGHT},      {0xFF54, KEY_DOWN},       {0xFF63, KEY_INSERT},    {0xFFFF, KEY_DELETE},
    {0xFFEB, KEY_LEFTMETA},   {0xFFEC, KEY_RIGHTMETA},  {0xFE03, KEY_RIGHTALT},  {0x003B, KEY_SEMICOLON},
    {0x003D, KEY_EQUAL},      {0x002C, KEY_COMMA},      {0x002D, KEY_MINUS},     {0x002E, KEY_DOT},
    {0x002F, KEY_SLASH},      {0x0060, KEY_GRAVE},      {0x005B, KEY_LEFTBRACE}, {0x005C, KEY_BACKSLASH},
    {0x005D, KEY_RIGHTBRACE}, {0x0027, KEY_APOSTROPHE},
}};

std::optional<std::uint32_t> evdevKey(std::uint32_t keyValue)
{
    // Linear search; a keysym missing from the table gives nullopt, which injectEvent treats as an
    // unmapped key.
    for (const auto& [keysym, code] : EvdevKeys) {
        if (keysym == keyValue) {
            return code;
        }
    }
    return std::nullopt;
}

// Linux input button codes: 1 left and anything unknown BTN_LEFT, 2 right, 3 middle, 4 back (BTN_SIDE),
// 5 forward (BTN_EXTRA).
std::uint32_t buttonCode(std::uint8_t button)
{
    // Example: button 3 gives BTN_LEFT + 2, which is BTN_MIDDLE; button 0 or 6 gives BTN_LEFT.
    return button >= 2 && button <= 5 ? BTN_LEFT - 1 + button : BTN_LEFT;
}

bool peerClosed(int descriptor)
{
    pollfd state{descriptor, POLLRDHUP, 0};
    // A zero timeout makes this a check, not a wait; readable data without a hangup or error
    // counts as open.
    return ::poll(&state, 1, 0) != 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool withinUnit(double value)
{
    // Positions come as fractions of the screen; anything outside 0..1 makes injectEvent refuse
    // the move.
    return value >= 0.0 && value <= 1.0; // false for NaN
}

} // namespace

void LibeiInputBackend::releaseContext(ei* handle)
{
    // Deleters for the CHandle members: each drops the reference taken by the matching ref or
    // creation call.
    ei_unref(handle);
}

void LibeiInputBackend::releaseSeat(ei_seat* handle)
{
    ei_seat_unref(handle);
}

void LibeiInputBackend::releaseDevice(ei_device* handle)
{
    ei_device_unref(handle);
}

LibeiInputBackend::LibeiInputBackend()
    : ownedSession(std::make_unique<platform::PortalSession>())
    , session(ownedSession.get())
    , usesPortal(true)
{
}

// ownedSession stays null, so initialize never starts this session; if it offers no descriptor,
// initialize fails.
LibeiInputBackend::LibeiInputBackend(platform::PortalSession* session)
    : session(session)
    , usesPortal(true)
{
}

// usesPortal stays false, so initialize takes eisFd from this descriptor and streamOrigin stays
// unset.
LibeiInputBackend::LibeiInputBackend(UniqueFd eisDescriptor)
    : givenDescriptor(std::move(eisDescriptor))
{
}

LibeiInputBackend::~LibeiInputBackend()
{
    // shutdown lets go of the devices before the seat and the seat before the context; the
    // descriptor and an owned session go with the members afterwards.
    shutdown();
}

bool LibeiInputBackend::initialize()
{
    if (initialized) {
        return true;
    }
    if (usesPortal) {
        if (session == nullptr) {
            return false;
        }
        // Only an owned session is created and started here; a borrowed one is used as it is, and
        // its descriptor decides.
        if (ownedSession && !session->isStarted() && !(session->createSession() && session->start())) {
            spdlog::error("LibeiInputBackend: portal session failed");
            return false;
        }
        eisFd = session->eisFd();
        // The first monitor's position becomes streamOrigin, which injectMove uses to pick a
        // region.
        if (!session->monitors().empty()) {
            streamOrigin =
                std::pair<std::int64_t, std::int64_t>(session->monitors().front().x, session->monitors().front().y);
        }
    } else {
        eisFd = givenDescriptor.get();
    }
    if (eisFd < 0) {
        spdlog::warn("LibeiInputBackend: portal did not provide an eis fd (compositor lacks ConnectToEIS) — input "
                     "injection via libei is unavailable");
        return false;
    }

    // A context left by an earlier initialize that found no device is reused, so no second
    // handshake goes over the connection.
    if (!context) {
        // An EIS connection carries one context's conversation: a second handshake on it makes the server drop
        // the connection, which libei 1.3 does not survive.
        if (eisUsed) {
            spdlog::error("LibeiInputBackend: ei_setup_backend_fd failed");
            return false;
        }
        context.reset(ei_new_sender(nullptr));
        if (!context) {
            spdlog::error("LibeiInputBackend: ei_new_sender failed");
            return false;
        }
        // The context owns and closes what it is given; the descriptor's owner keeps its own. libei 1.3 crashes
        // when the other end has closed before its handshake is done, so a connection already closed is refused.
        if (peerClosed(eisFd) || ei_setup_backend_fd(context.get(), ::fcntl(eisFd, F_DUPFD_CLOEXEC, 0)) < 0) {
            spdlog::error("LibeiInputBackend: ei_setup_backend_fd failed");
            context.reset();
            return false;
        }
        // Stays set after shutdown, so the spent connection is refused rather than handshaken
        // again.
        eisUsed = true;
    }

    // The seat and the devices come several round trips after the connection, and devices start paused.
    const auto deadline = std::chrono::steady_clock::now() + DeviceWait;
    poll();
    // poll() resets the context on a disconnect, which ends the wait.
    while (!deviceReady() && context) {
        // Rounding up keeps the last stretch alive: 0.4 ms left waits 1 ms instead of giving 0 and
        // breaking.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            break;
        }
        pollfd descriptor{ei_get_fd(context.get()), POLLIN, 0};
        // An interrupted wait simply goes round again; any other poll failure ends the wait and
        // deviceReady decides.
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        poll();
    }
    if (!deviceReady()) {
        // The context stays, so a later initialize waits on it again without a new handshake.
        return false;
    }
    initialized = true;
    spdlog::info("LibeiInputBackend initialized (pointer={}, keyboard={})", static_cast<bool>(pointer),
                 static_cast<bool>(keyboard));
    return true;
}

void LibeiInputBackend::shutdown()
{
    pointer = {};
    keyboard = {};
    seat.reset();
    context.reset();
    initialized = false;
}

bool LibeiInputBackend::deviceReady() const
{
    // Either device is enough here; readyFor decides per event which one it needs.
    return (pointer && pointer.resumed) || (keyboard && keyboard.resumed);
}

void LibeiInputBackend::poll()
{
    if (!context) {
        return;
    }
    ei_dispatch(context.get());
    bool connected = true;
    while (const EventPtr event{ei_get_event(context.get())}) {
        // handleEvent comes first in the expression, so events after a disconnect are still
        // handled.
        connected = handleEvent(event.get()) && connected;
    }
    if (!connected) {
        // The compositor has gone: what it announced is void, and the context is of no further use.
        pointer = {};
        keyboard = {};
        seat.reset();
        context.reset();
    }
}

bool LibeiInputBackend::handleEvent(ei_event* event)
{
    ei_device* device = ei_event_get_device(event);
    Device* kept = nullptr;
    // kept points at this backend's slot for the event's device, or stays null for a device it did
    // not keep.
    if (device != nullptr && device == pointer.handle.get()) {
        kept = &pointer;
    } else if (device != nullptr && device == keyboard.handle.get()) {
        kept = &keyboard;
    }

    switch (ei_event_get_type(event)) {
    case EI_EVENT_SEAT_ADDED:
        // A new seat replaces the old one; the capability list ends with nullptr.
        seat.reset(ei_seat_ref(ei_event_get_seat(event)));
        ei_seat_bind_capabilities(seat.get(), EI_DEVICE_CAP_POINTER, EI_DEVICE_CAP_POINTER_ABSOLUTE,
                                  EI_DEVICE_CAP_BUTTON, EI_DEVICE_CAP_KEYBOARD, EI_DEVICE_CAP_SCROLL, nullptr);
        break;
    case EI_EVENT_SEAT_REMOVED:
        if (ei_event_get_seat(event) == seat.get()) {
            seat.reset();
        }
        break;
    case EI_EVENT_DEVICE_ADDED:
        // A device with both capabilities serves as the keyboard only. It starts paused.
        if (ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD)) {
            keyboard = Device{decltype(Device::handle)(ei_device_ref(device)), false};
        } else if (ei_device_has_capability(device, EI_DEVICE_CAP_POINTER)
                   || ei_device_has_capability(device, EI_DEVICE_CAP_POINTER_ABSOLUTE)) {
            pointer = Device{decltype(Device::handle)(ei_device_ref(device)), false};
        }
        break;
    case EI_EVENT_DEVICE_RESUMED:
        // Events sent before a resume, or outside an emulation sequence, are discarded.
        if (kept != nullptr) {
            kept->resumed = true;
            // Each resume opens a new sequence with a higher number: the first is 1, the next 2.
            ei_device_start_emulating(device, ++emulationSequence);
        }
        break;
    case EI_EVENT_DEVICE_PAUSED:
        if (kept != nullptr) {
            kept->resumed = false;
        }
        break;
    case EI_EVENT_DEVICE_REMOVED:
        if (kept != nullptr) {
            *kept = {};
        }
        break;
    case EI_EVENT_DISCONNECT:
        // poll then clears the devices, the seat and the context.
        return false;
    default:
        break;
    }
    return true;
}

bool LibeiInputBackend::injectMove(const InputEvent& event)
{
    // A pointer with relative motion only cannot place the cursor, so the move is refused.
    if (!ei_device_has_capability(pointer.handle.get(), EI_DEVICE_CAP_POINTER_ABSOLUTE)) {
        return false;
    }
    ei_device* device = pointer.handle.get();
    // Without regions the move goes to a 1920x1080 screen: mouse_x 0.5 gives 960.
    double x = LogicalScreenWidth * event.mouse_x;
    double y = LogicalScreenHeight * event.mouse_y;
    // Region 0 serves when none matches streamOrigin; the search ends when ei_device_get_region
    // returns null.
    ei_region* region = ei_device_get_region(device, 0);
    if (region != nullptr && streamOrigin) {
        for (std::size_t i = 0; ei_region* candidate = ei_device_get_region(device, i); ++i) {
            if (ei_region_get_x(candidate) == streamOrigin->first
                && ei_region_get_y(candidate) == streamOrigin->second) {
                region = candidate;
                break;
            }
        }
    }
    if (region != nullptr) {
        // libei drops a position outside every region, and a region ends before origin + size: the far edge
        // goes to the last pixel.
        const double left = ei_region_get_x(region);
        const double top = ei_region_get_y(region);
        const double width = ei_region_get_width(region);
        const double height = ei_region_get_height(region);
        // Example: a region at (1920, 0) of 2560x1440 with mouse_x 1.0 and mouse_y 0.5 gives x =
        // 1920 + min(2560, 2559) = 4479 and y = 720.
        x = left + std::min(width * event.mouse_x, std::max(width - 1, 0.0));
        y = top + std::min(height * event.mouse_y, std::max(height - 1, 0.0));
    }
    ei_device_pointer_motion_absolute(device, x, y);
    return true;
}

bool LibeiInputBackend::readyFor(const InputEvent& event)
{
    // Polling first lets a resume or pause the compositor just sent count.
    poll();
    if (!initialized || !context) {
        return true; // nothing will come: the event is refused at once
    }
    switch (event.type) {
    case InputEvent::MouseMove:
    case InputEvent::MousePress:
    case InputEvent::MouseRelease:
    case InputEvent::MouseWheel:
        // A pointer not announced yet counts as not ready, so its events wait.
        return pointer && pointer.resumed;
    case InputEvent::KeyPress:
    case InputEvent::KeyRelease:
        return keyboard && keyboard.resumed;
    default:
        return true;
    }
}

bool LibeiInputBackend::injectEvent(const InputEvent& event)
{
    if (!initialized) {
        return false;
    }
    // Takes pauses, removals and a disconnect before anything is sent.
    poll();
    if (!context) {
        return false;
    }
    const std::uint64_t now = ei_now(context.get()); // monotonic, microseconds
    const bool pointerReady = pointer && pointer.resumed;
    const bool keyboardReady = keyboard && keyboard.resumed;
    ei_device* device = nullptr;

    switch (event.type) {
    case InputEvent::MouseMove:
        // The range check comes before injectMove, so no motion call is made for an out-of-range
        // position.
        if (!pointerReady || !withinUnit(event.mouse_x) || !withinUnit(event.mouse_y) || !injectMove(event)) {
            return false;
        }
        device = pointer.handle.get();
        break;
    case InputEvent::MousePress:
    case InputEvent::MouseRelease:
        if (!pointerReady || !ei_device_has_capability(pointer.handle.get(), EI_DEVICE_CAP_BUTTON)) {
            return false;
        }
        device = pointer.handle.get();
        ei_device_button_button(device, buttonCode(event.mouse_button), event.type == InputEvent::MousePress);
        break;
    case InputEvent::MouseWheel:
        if (!pointerReady || !ei_device_has_capability(pointer.handle.get(), EI_DEVICE_CAP_SCROLL)) {
            return false;
        }
        device = pointer.handle.get();
        // Vertical discrete scroll only, with the sign of wheel_delta flipped; the horizontal part
        // is 0.
        ei_device_scroll_discrete(device, 0, -static_cast<std::int32_t>(event.wheel_delta));
        break;
    case InputEvent::KeyPress:
    case InputEvent::KeyRelease: {
        if (!keyboardReady) {
            return false;
        }
        std::optional<std::uint32_t> code;
        // A nonzero virtual-key code always wins: one missing from the table is refused, not
        // retried by its scan code.
        if (event.vk_code != 0) {
            const std::uint32_t keysym = keysymOfVirtualKey(event.vk_code);
            code = keysym != 0 ? evdevKey(keysym) : std::nullopt;
        } else if (const std::uint32_t evdev = evdevKeyCodeOfScanCode(event.scan_code)) {
            // Example: scan code 38 gives evdev 30, KEY_A.
            code = evdev; // a key without a virtual-key code goes by its scan code
        }
        if (!code) {
            spdlog::debug("LibeiInputBackend: unmapped VK {}", event.vk_code);
            return false;
        }
        device = keyboard.handle.get();
        ei_device_keyboard_key(device, *code, event.type == InputEvent::KeyPress);
        break;
    }
    default:
        return false;
    }
    // Every successful case sets `device`; the frame groups the event under the time taken above.
    ei_device_frame(device, now);
    return true;
}

} // namespace kivanto
