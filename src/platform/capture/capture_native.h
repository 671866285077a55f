// Host stand-in for the camera's capture service: delivers 8-bit grey frames of the size asked
// for, from the source named by the environment, and a JPEG snapshot stream.
//
// Environment (read at capture_open_native):
//   MEVO_SOURCE        a file path, a folder (its .avi/.mp4/.mkv/.webm/.mov/.mjpeg/.ts files
//                      played one after another in name order), a file://, rtsp:// or
//                      http(s):// URI, v4l2:/dev/videoN, or synthetic:NAME (see synthetic.h).
//                      RTSP: rtsp:// lets the client pick the transport, rtspt:// is TCP only,
//                      rtspu:// UDP only; rtsp://user:password@host/... authenticates. Logs
//                      never show the password.
//                      Unset: synthetic:walkers.
//   MEVO_SOURCE_LOOP   "1": start a file, folder or synthetic scene again at its end.
//   MEVO_SOURCE_START  epoch seconds of the first frame in offline clock mode
//                      (default CLOCK_SOURCE_START_DEFAULT, Monday 2026-01-05 08:00:00 UTC).
//
// Frames are scaled to width x height keeping the source's aspect ratio, with black borders.
// Timestamps: with MEVO_CLOCK=source each frame carries start + its presentation time (loops
// keep counting up) and is reported with clock_set_source_time(); a file or synthetic source is
// then read as fast as it is consumed. Otherwise a file plays at its own pace, live sources
// deliver the newest frame, and frames carry the wall-clock time at delivery.
//
// End of a file or synthetic source that does not loop, or its error, raises SIGTERM (the
// application then runs its normal shutdown) and capture_get_image_native returns null.
// A live source (RTSP, v4l2) that fails, stalls (5 s without a frame) or ends is reconnected
// with back-off (1, 2, 4 ... 30 s between attempts) inside capture_get_image_native, which
// meanwhile returns empty (black) frames five times a second; offline, an RTSP stream's end
// ends the run like a file's. A format without an installed decoder is logged naming the
// missing GStreamer element.
//
// Threads: one capture is used from one thread (the main loop). The snapshot functions may be
// called from any other thread while it runs.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "common/clock.h"

inline constexpr long long MEVO_SOURCE_START_DEFAULT = CLOCK_SOURCE_START_DEFAULT;

struct CaptureNative;

// Frame accounting of a capture, for the caller's dropped-frame figures.
struct CaptureNativeStats {
    uint64_t delivered;     // frames the source produced, including those dropped unread
    uint64_t processed;     // source frames returned by capture_get_image_native
    uint64_t fillers;       // empty frames returned while a live source was down
    bool source_up;         // false while a live source is down or being reconnected
    int64_t down_since_us;  // wall time the current outage began; 0 while up
    uint32_t outages;       // times the source went down since the open
};

// Prepares the source for width x height grey frames. Returns null (and logs why) when the
// source cannot be opened, e.g. a missing file or an unknown synthetic scene.
CaptureNative *capture_open_native(int width, int height);

// Starts delivery. Returns 0, or -1 when the source fails to start.
int capture_start_native(CaptureNative *handle);

// Waits for the next frame; returns width * height bytes (rows of `width` bytes) that stay valid
// until the next call on the same handle, or null at the end of the source or on an error.
const uint8_t *capture_get_image_native(CaptureNative *handle);

// Timestamp of the frame last returned (see above). Zero before the first frame.
void capture_frame_time_native(const CaptureNative *handle, struct timeval *tv);

// Counters of the capture; same thread as capture_get_image_native.
void capture_stats_native(const CaptureNative *handle, CaptureNativeStats *stats);

// Stops delivery and frees the handle (host addition: the camera service needs no close).
void capture_close_native(CaptureNative *handle);

// ---- JPEG snapshot stream ----
//
// media_type must be "image/jpeg"; options is a query string whose "resolution=WxH" (also
// accepted spelled "resoultion") sets the size, default 320x240. A snapshot is the newest frame
// of the open capture when there is one, otherwise one frame read from the source.
struct CaptureStream;
struct CaptureFrame;

CaptureStream *capture_open_stream(const char *media_type, const char *options);
// One encoded frame, or null on failure. Free it with capture_frame_free.
CaptureFrame *capture_get_frame(CaptureStream *stream);
const void *capture_frame_data(const CaptureFrame *frame);
size_t capture_frame_size(const CaptureFrame *frame);
void capture_frame_free(CaptureFrame *frame);
void capture_close_stream(CaptureStream *stream);
