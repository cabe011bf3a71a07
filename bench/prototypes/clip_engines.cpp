// A prototype, not part of the build: clip engines decoding a clip into
// memory at the picture area's size, looping, timed. gst: GStreamer
// (decodebin, a queue of 8 decoded frames, BGRx at the shown size into an
// appsink that keeps the pipeline's clock), looping by segment seeks; gst2:
// two such pipelines on one clock, one prerolled at its first frame while
// the other plays, started at the clock time one clip's length on, no seek
// at the loop point; mpv: libmpv's software render API with loop-file.
// Prints the first frame after the start, the frames a loop, the spacing
// of frames (median, least, worst, those over 1.5 intervals) and the
// processor time per second of clip.
//   g++ -O2 -std=c++20 bench/prototypes/clip_engines.cpp -o /tmp/clip_engines \
//       $(pkg-config --cflags --libs gstreamer-1.0 gstreamer-app-1.0 mpv) -lpthread
//   /tmp/clip_engines gst|gst2|mpv FILE WIDTH HEIGHT LOOPS CLIP_SECONDS
// START and STOP (seconds) set gst's segment seek's start and stop.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <mpv/client.h>
#include <mpv/render.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
static double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}
// User and system time of the whole process, so the engines' own decoding threads are counted too.
// Only the difference between two readings is used.
static double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a run hands to report(). The frames are arrival times in order, across loop points as well;
// cpu and wall are in seconds and cover the same stretch of the run.
struct Figures {
    double firstFrameMs = 0;
    std::vector<Clock::time_point> frames;
    double cpu = 0, wall = 0;
};

static void report(const char *engine, const Figures &f, int loops, double clipSeconds)
{
    // One gap fewer than there are frames. The gaps across loop points are among them, so a pause
    // at a loop shows up as the worst gap or as a stall.
    std::vector<double> gaps;
    for (size_t i = 1; i < f.frames.size(); ++i)
        gaps.push_back(ms(f.frames[i] - f.frames[i - 1]));
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double worst = sorted.empty() ? 0 : sorted.back();
    const double least = sorted.empty() ? 0 : sorted.front();
    // Measured against the clip's own rhythm: with a median of 40 ms, a gap of 80 ms (one frame
    // missed) counts, and one of 50 ms (jitter) does not.
    const long stalls =
        std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g > 1.5 * median; });
    // The two processor figures have different bases. 3 s of processor time for 5 loops of a 10 s
    // clip is 0.06 s per second of clip, while the percentage divides by the wall time, start and
    // closing waits included.
    std::printf(
        "%s: first frame %.1f ms; %zu frames in %d loops (%.1f a loop); interval median %.2f ms, "
        "least %.1f, worst %.1f ms, %ld over 1.5x; CPU %.3f s per second of clip (%.1f %% of a "
        "core)\n",
        engine, f.firstFrameMs, f.frames.size(), loops, double(f.frames.size()) / loops, median,
        least, worst, stalls, f.cpu / (clipSeconds * loops), 100 * f.cpu / f.wall);
}

static Figures runGst(const char *file, int w, int h, int loops, double clipSeconds)
{
    gst_init(nullptr, nullptr);
    Figures f;
    // The zeros lift the queue's limits on time and bytes, so that only the count of 8 frames
    // bounds it. With sync=true the sink hands out each frame at its time on the clock, which
    // makes the arrival times a measure of playback and not of decoding speed.
    const std::string desc =
        std::string("filesrc location=\"") + file +
        "\" ! decodebin ! queue max-size-buffers=8 max-size-time=0 max-size-bytes=0 ! videoconvert "
        "n-threads=4 ! videoscale n-threads=4 ! "
        "video/x-raw,format=BGRx,width=" +
        std::to_string(w) + ",height=" + std::to_string(h) +
        " ! appsink name=sink sync=true max-buffers=2";
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "%s\n", error->message);
        return f;
    }
    GstAppSink *sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // In PAUSED the sink holds the first decoded frame without the clock running. The time up to
    // here therefore covers building the pipeline, finding the decoder, decoding and scaling. If
    // nothing comes within 5 s the sample is null and firstPts stays 0.
    GstSample *preroll = gst_app_sink_try_pull_preroll(sink, 5 * GST_SECOND);
    f.firstFrameMs = ms(Clock::now() - start);
    GstClockTime firstPts = 0;
    if (preroll) {
        firstPts = GST_BUFFER_PTS(gst_sample_get_buffer(preroll));
        gst_sample_unref(preroll);
    }
    std::fprintf(stderr, "first pts %.3f\n", firstPts / 1e9);
    // The change to PAUSED goes on in the background; the seek below needs it finished.
    gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    // A segment seek: at its end the pipeline posts SEGMENT_DONE instead of
    // EOS, and a seek from there goes on without a flush: no gap.
    const gint64 startAt = std::getenv("START") ? gint64(std::atof(std::getenv("START")) * 1e9) : 0;
    // -1 stands for no stop: the seek then leaves the stop position as it is. START=1.5 becomes
    // 1500000000 ns.
    const gint64 stopAt = std::getenv("STOP") ? gint64(std::atof(std::getenv("STOP")) * 1e9) : -1;
    auto seek = [&](bool flush) {
        gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                         GstSeekFlags((flush ? GST_SEEK_FLAG_FLUSH : 0) | GST_SEEK_FLAG_SEGMENT),
                         GST_SEEK_TYPE_SET, startAt,
                         stopAt < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, stopAt);
    };
    // The first seek flushes, to discard what was prerolled without the segment flag. It comes
    // before PLAYING so that the first pass, too, ends in SEGMENT_DONE.
    seek(true);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::atomic<int> done{0};
    GstBus *bus = gst_element_get_bus(pipeline);
    // Pulling has its own thread because the loop below blocks on the bus. Only this thread
    // touches f.frames until it is joined.
    std::thread pull([&] {
        while (!done) {
            // The wait is limited to 100 ms so that done is noticed even when no frames come.
            GstSample *s = gst_app_sink_try_pull_sample(sink, GST_SECOND / 10);
            if (s) {
                f.frames.push_back(Clock::now());
                GstBuffer *b = gst_sample_get_buffer(s);
                static GstClockTime last = 0;
                const GstClockTime pts = GST_BUFFER_PTS(b);
                // Reports a timestamp that goes back, as at a loop point, or leaps by more than 40
                // ms. At 30 frames a second the usual step is 33 ms, and a dropped frame makes it
                // 67 ms. The size check comes first because the message reads the frame before
                // this one.
                if (f.frames.size() > 1 && (pts < last || pts - last > 40 * GST_MSECOND))
                    std::fprintf(stderr, "frame %zu: pts %.3f after %.3f, %.1f ms after the last\n",
                                 f.frames.size(), pts / 1e9, last / 1e9,
                                 ms(f.frames.back() - f.frames[f.frames.size() - 2]));
                last = pts;
                gst_sample_unref(s);
            }
        }
    });
    // Counts the pass being played. With 3 loops the first two SEGMENT_DONE messages each seek
    // back, and the third takes loop to 4 and ends the run without a seek.
    int loop = 1;
    while (loop <= loops) {
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, GST_SECOND,
            GstMessageType(GST_MESSAGE_SEGMENT_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        // Null only means that a second passed without one of these messages.
        if (!m)
            continue;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_SEGMENT_DONE) {
            if (++loop <= loops)
                seek(false);
        } else {
            std::fprintf(stderr, "gst: %s\n", GST_MESSAGE_TYPE_NAME(m));
            gst_message_unref(m);
            break;
        }
        gst_message_unref(m);
    }
    // Frames may still be on their way through the queue and the sink; this lets the pulling
    // thread take them before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = 1;
    pull.join();
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = cpuSeconds() - cpu0;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return f;
}

static Figures runMpv(const char *file, int w, int h, int loops, double clipSeconds)
{
    Figures f;
    mpv_handle *mpv = mpv_create();
    mpv_set_option_string(mpv, "vo", "libmpv");
    mpv_set_option_string(mpv, "ao", "null");
    mpv_set_option_string(mpv, "hwdec", "no");
    // The option counts repeats after the first play: 5 loops are "4", and 1 loop is "0". Like the
    // others here it is set before mpv_initialize. Hardware decoding is off so that the work shows
    // in the processor time.
    mpv_set_option_string(mpv, "loop-file", std::to_string(loops - 1).c_str());
    mpv_set_option_string(mpv, "idle", "yes");
    mpv_initialize(mpv);
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context *render = nullptr;
    if (mpv_render_context_create(&render, mpv, params) < 0) {
        std::fprintf(stderr, "no sw render\n");
        return f;
    }
    std::mutex lock;
    std::condition_variable wake;
    bool update = false;
    // The callback is a plain C function pointer and can capture nothing, so it reaches the lock,
    // the condition and the flag through this struct. All of them live on this stack frame and
    // must outlast the render context, which is freed before the function returns.
    struct Ctx {
        std::mutex *lock;
        std::condition_variable *wake;
        bool *update;
    } ctx{&lock, &wake, &update};
    // Called from the player's own threads, where calling back into mpv is not allowed. It only
    // raises the flag; the loop below does the rendering.
    mpv_render_context_set_update_callback(
        render,
        [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            std::lock_guard g(*c->lock);
            *c->update = true;
            c->wake->notify_one();
        },
        &ctx);
    // Four bytes a pixel, rows without padding: 640 by 480 gives a stride of 2560 and 1228800
    // bytes. The parameters below hold pointers to size, stride and pixels, so none of these may
    // move or go away while frames are rendered.
    std::vector<unsigned char> pixels(size_t(w) * h * 4);
    int size[2] = {w, h};
    size_t stride = size_t(w) * 4;
    mpv_render_param rp[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                             {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>("0bgr")},
                             {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                             {MPV_RENDER_PARAM_SW_POINTER, pixels.data()},
                             {MPV_RENDER_PARAM_INVALID, nullptr}};
    // Taken after the player is set up, so its creation is not in the figures; the GStreamer runs
    // do count building their pipelines.
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    const char *cmd[] = {"loadfile", file, nullptr};
    mpv_command(mpv, cmd);
    bool ended = false;
    while (!ended) {
        {
            std::unique_lock g(lock);
            // The flag catches an update that came before the wait began. The 50 ms limit keeps
            // the events below polled when no frame is due, or the end of the file could go
            // unseen.
            wake.wait_for(g, std::chrono::milliseconds(50), [&] { return update; });
            update = false;
        }
        // A wake-up need not mean a new picture; only this bit does, and counting the others would
        // add false frames.
        if (mpv_render_context_update(render) & MPV_RENDER_UPDATE_FRAME) {
            mpv_render_context_render(render, rp);
            if (f.frames.empty())
                f.firstFrameMs = ms(Clock::now() - start);
            f.frames.push_back(Clock::now());
        }
        // With a timeout of 0 the call returns an event of type NONE when the queue is empty, not
        // a null pointer, so the break below is what ends this loop.
        while (mpv_event *e = mpv_wait_event(mpv, 0)) {
            if (e->event_id == MPV_EVENT_NONE)
                break;
            // Repeats made by loop-file stay within one playback, so this comes after the last of
            // them. It comes as well when the file cannot be opened, which ends the run without
            // frames.
            if (e->event_id == MPV_EVENT_END_FILE)
                ended = true;
        }
    }
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = cpuSeconds() - cpu0;
    // The render context has to be freed before the player it belongs to.
    mpv_render_context_free(render);
    mpv_terminate_destroy(mpv);
    return f;
}

// Two pipelines of the same clip on one clock: while one plays, the other
// waits prerolled at its first frame, and starts at the very clock time
// one clip's length after the first began. No seek at the loop point.
static Figures runGst2(const char *file, int w, int h, int loops, double)
{
    gst_init(nullptr, nullptr);
    Figures f;
    std::mutex lock;
    const std::string desc =
        std::string("filesrc location=\"") + file +
        "\" ! decodebin ! queue max-size-buffers=8 max-size-time=0 max-size-bytes=0 ! "
        "videoconvert n-threads=4 ! videoscale n-threads=4 ! "
        "video/x-raw,format=BGRx,width=" +
        std::to_string(w) + ",height=" + std::to_string(h) +
        " ! appsink name=sink sync=true max-buffers=2";
    // Both pipelines get this one clock, so that base times computed from it mean the same moment
    // in each.
    GstClock *clock = gst_system_clock_obtain();
    GstElement *p[2];
    GstAppSink *sink[2];
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i) {
        p[i] = gst_parse_launch(desc.c_str(), nullptr);
        gst_pipeline_use_clock(GST_PIPELINE(p[i]), clock);
        // Without this the pipeline would choose its own base time on going to PLAYING and
        // overwrite the one set in the loop below.
        gst_element_set_start_time(p[i], GST_CLOCK_TIME_NONE);
        sink[i] = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(p[i]), "sink"));
        gst_element_set_state(p[i], GST_STATE_PAUSED);
    }
    // Waits for the first pipeline's preroll. The second is starting at the same time and competes
    // for the processor, so this figure is not quite that of a single pipeline.
    gst_element_get_state(p[0], nullptr, nullptr, 5 * GST_SECOND);
    f.firstFrameMs = ms(Clock::now() - start);
    gst_element_get_state(p[1], nullptr, nullptr, 5 * GST_SECOND);
    gint64 duration = 0;
    gst_element_query_duration(p[0], GST_FORMAT_TIME, &duration);
    std::atomic<int> done{0};
    std::thread pulls[2];
    for (int i = 0; i < 2; ++i)
        pulls[i] = std::thread([&, i] {
            while (!done) {
                if (GstSample *s = gst_app_sink_try_pull_sample(sink[i], GST_SECOND / 10)) {
                    std::lock_guard g(lock);
                    f.frames.push_back(Clock::now());
                    gst_sample_unref(s);
                }
            }
        });
    // A lead of 20 ms, so that the first pipeline can get to PLAYING before its first frame is
    // due.
    const GstClockTime base0 = gst_clock_get_time(clock) + 20 * GST_MSECOND;
    for (int k = 0; k < loops; ++k) {
        GstElement *now = p[k % 2];
        // A frame is due at the base time plus its position in the clip. For a 10 s clip the
        // passes begin at base0, base0 + 10 s, base0 + 20 s and so on. Each is computed from base0
        // and not from the pass before, so delays do not add up.
        gst_element_set_base_time(now, base0 + GstClockTime(k) * duration);
        gst_element_set_state(now, GST_STATE_PLAYING);
        // Wait for its end, then make it ready again for the loop after next.
        GstBus *bus = gst_element_get_bus(now);
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (m)
            gst_message_unref(m);
        gst_object_unref(bus);
        gst_element_set_state(now, GST_STATE_PAUSED);
        // The flush clears the end-of-stream state and prerolls the first frame again. It runs in
        // the background while the other pipeline plays its pass.
        gst_element_seek_simple(now, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = 1;
    for (auto &t : pulls)
        t.join();
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = cpuSeconds() - cpu0;
    return f;
}

int main(int argc, char **argv)
{
    // All six arguments are required.
    if (argc < 7)
        return 2;
    const std::string engine = argv[1];
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]), loops = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    // Any name other than gst and gst2 runs mpv.
    const Figures f = engine == "gst"    ? runGst(argv[2], w, h, loops, seconds)
                      : engine == "gst2" ? runGst2(argv[2], w, h, loops, seconds)
                                         : runMpv(argv[2], w, h, loops, seconds);
    report(engine.c_str(), f, loops, seconds);
}
