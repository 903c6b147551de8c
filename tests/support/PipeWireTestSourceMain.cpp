// kivanto-pw-test-source: a PipeWire video source for capture tests. It offers one BGRA format of a fixed size,
// drives its own graph from a timer (pw_stream_trigger_process), so it serves one consumer after another, and
// fills every buffer with one colour. The chunk it declares can be bent the ways a faulty producer bends it.
// Prints "ready" once its node is in the graph, "streaming" when a consumer is linked, "format WxH" after each
// negotiation and "frames N" when it ends. With --manual it sends one frame per "n" read from its standard
// input instead of running a timer, and prints "done N" once the graph cycle of frame N has completed, that
// is once every linked consumer has processed it. With --stamp the first 12 bytes of each picture hold the
// frame number (32 bits) and the CLOCK_MONOTONIC time of the fill in nanoseconds (64 bits), little-endian.

#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace {

// Command-line settings, fixed once parseArguments returns; the negotiated size is kept in Source
// instead.
struct Settings {
    int width = 64;
    int height = 48;
    std::uint8_t bgra[4] = {0x10, 0x20, 0x30, 0xff};
    int fps = 30;
    int declaredStride = -1; // -1: the real row pitch; any other value goes into the chunk as it is
    std::uint32_t offset = 0;
    bool shortChunk = false; // one byte less than the last row needs
    bool oversize = false;   // a chunk that runs past its block
    bool corrupted = false;
    long resizeAfter = 0; // frames; 0: never
    int newWidth = 0;
    int newHeight = 0;
    long stopAfter = 0; // frames; 0: never
    bool manual = false;
    bool stamp = false;
};

constexpr std::uint8_t Filler = 0xee; // bytes outside the picture: before the offset, row padding

// All state the PipeWire callbacks share, passed to each as its data pointer; it lives in main for
// the whole run.
struct Source {
    Settings settings;
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    int width = 0;  // negotiated
    int height = 0; // negotiated
    // Buffers filled and queued so far. The next picture is number frames + 1, and the total is
    // printed as "frames N" at exit.
    long frames = 0;
    // Graph cycles completed, counted from trigger_done; printed as "done N" in manual mode.
    long done = 0;
    // Lets "ready" appear only on the first pause, not on later ones.
    bool ready = false;
    bool streaming = false;
};

// Exit code 2 marks a bad command line, apart from a failed connect (1).
void usage()
{
    std::fprintf(stderr, "usage: kivanto-pw-test-source [--size WxH] [--colour BBGGRRAA] [--fps N] [--stride N] "
                         "[--offset N] [--short] [--oversize] [--corrupted] [--resize-after N:WxH] "
                         "[--stop-after N] [--manual] [--stamp]\n");
    std::exit(2);
}

bool parseSize(const char* text, int& width, int& height)
{
    // Both numbers must parse and be positive: "64x48" passes, while "0x48" and "64" fail.
    return std::sscanf(text, "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

Settings parseArguments(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The next argument, read only by options that take a value.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Consumes the value, so the loop skips over it; a missing value ends the program through
        // usage().
        const auto takeValue = [&] {
            if (value == nullptr) {
                usage();
            }
            ++i;
            return value;
        };
        if (option == "--size") {
            if (!parseSize(takeValue(), settings.width, settings.height)) {
                usage();
            }
        } else if (option == "--colour") {
            // Eight hex digits in BBGGRRAA order, with the highest byte going to bgra[0]:
            // "102030ff" gives 0x10, 0x20, 0x30, 0xff.
            const unsigned long packed = std::strtoul(takeValue(), nullptr, 16);
            for (int byte = 0; byte < 4; ++byte) {
                settings.bgra[byte] = static_cast<std::uint8_t>(packed >> (24 - 8 * byte));
            }
        } else if (option == "--fps") {
            settings.fps = std::atoi(takeValue());
        } else if (option == "--stride") {
            settings.declaredStride = std::atoi(takeValue());
        } else if (option == "--offset") {
            settings.offset = static_cast<std::uint32_t>(std::strtoul(takeValue(), nullptr, 10));
        } else if (option == "--short") {
            settings.shortChunk = true;
        } else if (option == "--oversize") {
            settings.oversize = true;
        } else if (option == "--corrupted") {
            settings.corrupted = true;
        } else if (option == "--resize-after") {
            const std::string text = takeValue();
            const auto colon = text.find(':');
            if (colon == std::string::npos
                || !parseSize(text.c_str() + colon + 1, settings.newWidth, settings.newHeight)) {
                usage();
            }
            // The count before the colon: "10:32x24" resizes to 32x24 after 10 frames.
            settings.resizeAfter = std::atol(text.substr(0, colon).c_str());
        } else if (option == "--stop-after") {
            settings.stopAfter = std::atol(takeValue());
        } else if (option == "--manual") {
            settings.manual = true;
        } else if (option == "--stamp") {
            settings.stamp = true;
        } else {
            usage();
        }
    }
    // The timer interval divides a second by fps, so zero or a negative rate is refused.
    if (settings.fps <= 0) {
        usage();
    }
    return settings;
}

// A declared stride wider than a row becomes the real pitch, with padding. A narrower one, or -1,
// leaves the pitch at 4 x width. With width 64, stride 300 gives pitch 300; stride 100 gives pitch
// 256, but 100 is still declared in the chunk.
int rowPitch(const Source& source)
{
    const int rowBytes = 4 * source.width;
    return source.settings.declaredStride > rowBytes ? source.settings.declaredStride : rowBytes;
}

// One fixed format, raw BGRA video at exactly this size and rate with no ranges, so a consumer can
// only accept or refuse it.
const spa_pod* buildFormat(spa_pod_builder* builder, int width, int height, int fps)
{
    spa_pod_frame object{};
    spa_pod_builder_push_object(builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(builder, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(builder, SPA_VIDEO_FORMAT_BGRA);
    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(builder, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(builder, static_cast<std::uint32_t>(fps), 1);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

const spa_pod* buildBuffers(spa_pod_builder* builder, const Source& source)
{
    const int pitch = rowPitch(source);
    // Room for the offset plus every padded row: offset 0, pitch 256 and height 48 give 12288
    // bytes.
    const auto size = static_cast<int>(source.settings.offset) + pitch * source.height;
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(builder, SPA_PARAM_BUFFERS_buffers, 0);
    // A range choice: 4 buffers by default, at least 2 and at most 8.
    spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(builder, 4);
    spa_pod_builder_int(builder, 2);
    spa_pod_builder_int(builder, 8);
    spa_pod_builder_pop(builder, &choice);
    spa_pod_builder_prop(builder, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(builder, 1);
    spa_pod_builder_prop(builder, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(builder, size);
    spa_pod_builder_prop(builder, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(builder, pitch);
    spa_pod_builder_prop(builder, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Flags, 0);
    // Shared memory or plain pointer memory; the stream maps either one for filling.
    spa_pod_builder_int(builder, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(builder, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* source = static_cast<Source*>(data);
    pw_loop* loop = pw_main_loop_get_loop(source->loop);
    // The stream reaches PAUSED once connected, with its node in the graph; "ready" is printed
    // that first time only.
    if (state == PW_STREAM_STATE_PAUSED && !source->ready) {
        source->ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
    }
    // streaming is updated on every state change, and "streaming" is printed each time the stream
    // enters that state.
    source->streaming = state == PW_STREAM_STATE_STREAMING;
    if (source->streaming) {
        std::printf("streaming\n");
        std::fflush(stdout);
    }
    // In manual mode frames come only from onInput, so the timer is never armed.
    if (source->settings.manual) {
        return;
    }
    // Both stay zero unless streaming, which disarms the timer when the stream leaves that state.
    timespec interval{0, 0};
    timespec first{0, 0};
    if (state == PW_STREAM_STATE_STREAMING) {
        // A first expiry of 1 ns fires almost at once, where a zero value would disarm the timer.
        first.tv_nsec = 1;
        interval.tv_sec = 0;
        // For example, fps 30 gives 33333333 ns.
        interval.tv_nsec = 1000000000L / source->settings.fps;
        // At fps 1 the quotient is a full 1000000000 ns, past the largest value tv_nsec may hold,
        // so the interval becomes one second instead.
        if (source->settings.fps == 1) {
            interval = {1, 0};
        }
    }
    pw_loop_update_timer(loop, source->timer, &first, &interval, false);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto* source = static_cast<Source*>(data);
    // Only the negotiated format matters here; a null param, which clears it, is ignored.
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    source->width = static_cast<int>(info.size.width);
    source->height = static_cast<int>(info.size.height);
    // width and height now follow the negotiation, which after a resize is the new size.
    std::printf("format %dx%d\n", source->width, source->height);
    std::fflush(stdout);
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    // The buffer requirements depend on the negotiated size, so they are sent again after every
    // format.
    const spa_pod* params[] = {buildBuffers(&builder, *source)};
    pw_stream_update_params(source->stream, params, 1);
}

void fill(const Source& source, spa_data& block, std::uint32_t number)
{
    const Settings& settings = source.settings;
    const int pitch = rowPitch(source);
    const std::uint64_t pictureBytes = std::uint64_t(pitch) * std::uint64_t(source.height);
    // A picture that would not fit the buffer is sent as an empty chunk flagged corrupted, and no
    // bytes are written.
    if (std::uint64_t(settings.offset) + pictureBytes > block.maxsize) {
        block.chunk->size = 0;
        block.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
        return;
    }
    auto* bytes = static_cast<std::uint8_t*>(block.data);
    // Every byte of the block starts as Filler, so the offset gap and the row padding read 0xee.
    std::memset(bytes, Filler, block.maxsize);
    for (int y = 0; y < source.height; ++y) {
        std::uint8_t* row = bytes + settings.offset + std::size_t(y) * std::size_t(pitch);
        for (int x = 0; x < source.width; ++x) {
            std::memcpy(row + 4 * x, settings.bgra, 4);
        }
    }
    // The stamp's 12 bytes lie in the first row, which holds 4 x width bytes, so at least 3 pixels
    // are needed.
    if (settings.stamp && source.width >= 3) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nanoseconds = std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
        std::uint8_t* stamp = bytes + settings.offset;
        for (int byte = 0; byte < 4; ++byte) {
            stamp[byte] = static_cast<std::uint8_t>(number >> (8 * byte));
        }
        for (int byte = 0; byte < 8; ++byte) {
            stamp[4 + byte] = static_cast<std::uint8_t>(nanoseconds >> (8 * byte));
        }
    }
    block.chunk->offset = settings.offset;
    // A declared stride goes into the chunk as it is, even when smaller than a row; -1 declares
    // the real pitch.
    block.chunk->stride = settings.declaredStride >= 0 ? settings.declaredStride : pitch;
    block.chunk->size = static_cast<std::uint32_t>(pictureBytes);
    if (settings.shortChunk) {
        // One byte short of the last row's end: pitch 256, height 48 and width 64 give 256 x 47 +
        // 256 - 1 = 12287 instead of 12288.
        block.chunk->size = static_cast<std::uint32_t>(pitch * (source.height - 1) + 4 * source.width - 1);
    }
    if (settings.oversize) {
        // offset + size then passes maxsize by 64 bytes.
        block.chunk->size = block.maxsize - settings.offset + 64;
    }
    block.chunk->flags = settings.corrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
}

void onProcess(void* data)
{
    auto* source = static_cast<Source*>(data);
    // With no free buffer the cycle passes without a frame, and frames does not grow.
    pw_buffer* buffer = pw_stream_dequeue_buffer(source->stream);
    if (buffer == nullptr) {
        return;
    }
    spa_buffer* block = buffer->buffer;
    // Nothing is written before the first format sets width, or when the block has no mapped
    // memory; the buffer is still queued and counted.
    if (block->n_datas > 0 && block->datas[0].data != nullptr && source->width > 0) {
        fill(*source, block->datas[0], static_cast<std::uint32_t>(source->frames + 1));
    }
    pw_stream_queue_buffer(source->stream, buffer);
    ++source->frames;

    const Settings& settings = source->settings;
    // Offering a new format starts a renegotiation, and onParamChanged then takes the new size and
    // resends the buffer requirements. The equality test makes this happen once.
    if (settings.resizeAfter > 0 && source->frames == settings.resizeAfter) {
        std::uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof storage);
        const spa_pod* params[] = {buildFormat(&builder, settings.newWidth, settings.newHeight, settings.fps)};
        pw_stream_update_params(source->stream, params, 1);
    }
    // Quitting the loop makes main print "frames N" and end.
    if (settings.stopAfter > 0 && source->frames >= settings.stopAfter) {
        pw_main_loop_quit(source->loop);
    }
}

void onTimeout(void* data, std::uint64_t)
{
    // Each tick starts one graph cycle, which calls onProcess for the frame.
    pw_stream_trigger_process(static_cast<Source*>(data)->stream);
}

void onTriggerDone(void* data)
{
    auto* source = static_cast<Source*>(data);
    // Counted in either mode. The wrapper waits on "done N" to know that every linked consumer has
    // processed frame N.
    ++source->done;
    if (source->settings.manual) {
        std::printf("done %ld\n", source->done);
        std::fflush(stdout);
    }
}

// --manual: one frame per "n" on the standard input; its end stops the source.
void onInput(void* data, int fd, std::uint32_t)
{
    auto* source = static_cast<Source*>(data);
    char bytes[64];
    // Reads up to 64 bytes at a time: each 'n' in a read starts one cycle, and other bytes are
    // ignored.
    const ssize_t count = ::read(fd, bytes, sizeof bytes);
    // End of input (the parent closed the pipe) or a read error stops the source.
    if (count <= 0) {
        pw_main_loop_quit(source->loop);
        return;
    }
    for (ssize_t i = 0; i < count; ++i) {
        if (bytes[i] == 'n') {
            pw_stream_trigger_process(source->stream);
        }
    }
}

void onSignal(void* data, int)
{
    // SIGINT and SIGTERM end the loop rather than the process, so "frames N" is still printed and
    // the stream destroyed.
    pw_main_loop_quit(static_cast<Source*>(data)->loop);
}

pw_stream_events streamEvents()
{
    // Zero-initialised, so any callback not set here stays absent.
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.param_changed = onParamChanged;
    events.process = onProcess;
    events.trigger_done = onTriggerDone;
    return events;
}

} // namespace

int main(int argc, char** argv)
{
    pw_init(&argc, &argv);
    Source source;
    source.settings = parseArguments(argc, argv);
    source.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(source.loop);
    pw_loop_add_signal(loop, SIGINT, onSignal, &source);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &source);
    // One timer for automatic frames, armed and disarmed only in onStateChanged.
    source.timer = pw_loop_add_timer(loop, onTimeout, &source);
    if (source.settings.manual) {
        // Standard input is watched only in manual mode; a hang-up also reaches onInput, where the
        // read then returns 0.
        pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, onInput, &source);
    }

    // static, so the table outlives every callback the stream makes through it.
    static const pw_stream_events events = streamEvents();
    source.stream = pw_stream_new_simple(
        loop, "kivanto-test-source",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr), &events, &source);

    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[] = {
        buildFormat(&builder, source.settings.width, source.settings.height, source.settings.fps)};
    // DRIVER lets the stream start graph cycles itself through pw_stream_trigger_process;
    // MAP_BUFFERS gives each data block a mapped pointer before onProcess sees it.
    if (pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1)
        < 0) {
        std::fprintf(stderr, "kivanto-pw-test-source: pw_stream_connect failed\n");
        return 1;
    }
    // Runs until a signal, the end of input in manual mode, or stopAfter quits it.
    pw_main_loop_run(source.loop);
    std::printf("frames %ld\n", source.frames);
    std::fflush(stdout);

    pw_stream_destroy(source.stream);
    pw_main_loop_destroy(source.loop);
    pw_deinit();
    return 0;
}
