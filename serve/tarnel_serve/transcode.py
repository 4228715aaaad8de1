"""The browser's MP4: a recording decoded by the GStreamer plugin's
tarnelparse and tarneldec (the library's own pictures and PCM), encoded to
H.264 by x264enc and Opus by opusenc, muxed by mp4mux with its index first.
Transcodes are kept on disk under a size limit, named by what the recording
was when it was transcoded, and made once however many viewers ask."""

import asyncio
import collections
import hashlib
import os
import pathlib
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstVideo  # noqa: E402

# Changes when the pipeline does, so older transcodes are not served.
PIPELINE_VERSION = "2"
# x264's speed: superfast, and ultrafast for pictures larger than
# STANDARD_PICTURE, so that 1280x720 transcodes well ahead of real time on
# one core too.
SPEED_PRESET, LARGE_SPEED_PRESET = "superfast", "ultrafast"
STANDARD_PICTURE = 720 * 576
# x264's constant quality (its CRF): lower is better and larger.
QUALITY = 23
# The longest time between key pictures, by the pictures' own times, so
# that a seek decodes little.
KEY_PICTURE_INTERVAL = Gst.SECOND


# The elements the pipeline takes, and the Debian package of each.
ELEMENTS = {"tarnelparse": "gstreamer1.0-tarnel", "tarneldec": "gstreamer1.0-tarnel",
            "videoscale": "gstreamer1.0-plugins-base", "capssetter": "gstreamer1.0-plugins-bad",
            "x264enc": "gstreamer1.0-plugins-ugly",
            "h264parse": "gstreamer1.0-plugins-bad", "audioconvert": "gstreamer1.0-plugins-base",
            "audioresample": "gstreamer1.0-plugins-base", "opusenc": "gstreamer1.0-plugins-base",
            "mp4mux": "gstreamer1.0-plugins-good"}


class TranscodeError(RuntimeError):
    pass


def missing_elements():
    """Starts GStreamer; answers the pipeline's elements it lacks, with the
    package of each."""
    Gst.init(None)
    return {name: package for name, package in ELEMENTS.items() if Gst.ElementFactory.find(name) is None}


def one_constant_rate(summary):
    """Whether a recording is one part at one picture rate, which x264enc's
    ticks hold exactly; a variable rate or a joined recording's parts take
    the slower way of PictureDurations and ContinuousTimes."""
    return len(summary["sizes"]) == 1 and bool(summary["sizes"][0].get("picture_rate")) and len(summary["audio"]) <= 1


def pipeline_description(summary):
    """gst-launch syntax for a recording of this summary (tarnel info's):
    video at its first picture size, audio when it has audio."""
    sizes, audio = summary["sizes"], summary["audio"]
    parts = ["filesrc name=source ! tarnelparse ! tarneldec name=decoder",
             "mp4mux name=mux faststart=true ! filesink name=sink"]
    if sizes:
        preset = LARGE_SPEED_PRESET if sizes[0]["width"] * sizes[0]["height"] > STANDARD_PICTURE else SPEED_PRESET
        # Otherwise the caps say "variable rate" (0/1), so that x264enc keeps
        # every picture's own time to the nanosecond (with a rate it rounds
        # them to its ticks, and a joined recording's parts have rates of
        # their own); the durations lost so are given back after h264parse.
        variable = "" if one_constant_rate(summary) else "capssetter caps=video/x-raw,framerate=0/1 ! "
        # One picture size for the whole MP4: pictures of a later size are
        # scaled into it, their shape kept.
        parts.append(
            "decoder.video ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=3000000000 ! "
            f"videoscale add-borders=true ! video/x-raw,width={sizes[0]['width']},height={sizes[0]['height']},"
            f"pixel-aspect-ratio=1/1 ! {variable}"
            f"x264enc name=encoder speed-preset={preset} pass=qual quantizer={QUALITY} "
            "bframes=0 sliced-threads=true ! video/x-h264,profile=constrained-baseline ! h264parse name=parser ! mux.")
    if audio:
        # One rate for the whole MP4: a joined recording's codecs have their own.
        parts.append(
            "decoder.audio ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=3000000000 ! "
            "audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc ! mux.")
    return " ".join(parts)


class ContinuousTimes:
    """A pad probe that keeps a pad's timestamps from going back: the
    stream layer times each part of a joined recording (a new picture size)
    from 0 again, which mp4mux refuses; each such part goes on where the one
    before ended, as the server's timeline shows it."""

    def __init__(self):
        self._offset = 0
        self._last = None  # the last buffer's time
        self._end = None  # and the end of its duration

    def __call__(self, pad, info):
        buffer = info.get_buffer()
        if buffer.pts == Gst.CLOCK_TIME_NONE:
            return Gst.PadProbeReturn.OK
        pts = buffer.pts + self._offset
        if self._last is not None and pts <= self._last:
            self._offset += self._end - pts
            pts = self._end
        buffer.pts = pts
        duration = buffer.duration if buffer.duration != Gst.CLOCK_TIME_NONE else 0
        self._last, self._end = pts, pts + duration
        return Gst.PadProbeReturn.OK


def _continue_times(element, pad):
    pad.add_probe(Gst.PadProbeType.BUFFER, ContinuousTimes())


class PictureDurations:
    """Gives the coded pictures the durations their raw pictures had: mp4mux
    takes the last picture's from its buffer, and without it its edit list
    leaves that picture out. Without B-pictures x264enc keeps the order, so
    the durations wait in a queue."""

    def __init__(self, encoder, parser):
        self._durations = collections.deque()
        encoder.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self._raw)
        parser.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self._coded)

    def _raw(self, pad, info):
        self._durations.append(info.get_buffer().duration)
        return Gst.PadProbeReturn.OK

    def _coded(self, pad, info):
        if self._durations:
            info.get_buffer().duration = self._durations.popleft()
        return Gst.PadProbeReturn.OK


class KeyPictures:
    """A probe on x264enc's input that makes a picture a key picture when
    the next one (by its duration) would come a second or more after the
    last key picture: whatever the rate, constant or not, every picture is
    less than a second after a key picture, and at a steady rate key
    pictures are at most a second apart. (x264enc's own interval counts
    pictures, a time only at a known constant rate.) The request is a
    force-key-unit event for the picture that follows it; x264enc's
    sliced threads take each picture in and out at once, so one request is
    done before the next is made."""

    def __init__(self, encoder):
        encoder.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self)
        self._last_key = None

    def __call__(self, pad, info):
        buffer = info.get_buffer()
        if buffer.pts == Gst.CLOCK_TIME_NONE:
            return Gst.PadProbeReturn.OK
        if self._last_key is None:  # the first picture, a key picture anyway
            self._last_key = buffer.pts
            return Gst.PadProbeReturn.OK
        reach = buffer.pts + (buffer.duration if buffer.duration != Gst.CLOCK_TIME_NONE else 0)
        if reach > self._last_key + KEY_PICTURE_INTERVAL:
            self._last_key = buffer.pts
            pad.send_event(GstVideo.video_event_new_downstream_force_key_unit(
                buffer.pts, buffer.pts, Gst.CLOCK_TIME_NONE, False, 0))
        return Gst.PadProbeReturn.OK


def transcode(source, target, summary, progress=None, stop=None):
    """Writes the MP4 of `source` to `target` (under a temporary name
    beside it first); `progress`, if given, is a list whose first item is
    set to the stream time reached, in seconds. Once `stop` (a
    threading.Event) is set it ends, leaving nothing behind."""
    if not summary["sizes"] and not summary["audio"]:
        raise TranscodeError(f"{source}: no pictures and no sound to transcode")
    Gst.init(None)  # once per process; at once after the first
    try:
        pipeline = Gst.parse_launch(pipeline_description(summary))
    except GLib.Error as error:
        raise TranscodeError(f"{source}: {error.message}") from None
    encoder = pipeline.get_by_name("encoder")
    if encoder:
        keys = KeyPictures(encoder)  # noqa: F841
    if not one_constant_rate(summary):
        pipeline.get_by_name("decoder").connect("pad-added", _continue_times)
        if encoder:
            durations = PictureDurations(encoder, pipeline.get_by_name("parser"))  # noqa: F841
    partial = target.with_name(target.name + ".part")
    pipeline.get_by_name("source").set_property("location", str(source))
    pipeline.get_by_name("sink").set_property("location", str(partial))
    bus = pipeline.get_bus()
    try:
        if pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
            raise TranscodeError(f"{source}: the pipeline does not start")
        while True:
            message = bus.timed_pop_filtered(250 * Gst.MSECOND, Gst.MessageType.ERROR | Gst.MessageType.EOS)
            if progress is not None:
                known, position = pipeline.query_position(Gst.Format.TIME)
                if known:
                    progress[0] = position / Gst.SECOND
            if stop is not None and stop.is_set():
                raise TranscodeError(f"{source}: stopped")
            if message is None:
                continue
            if message.type == Gst.MessageType.ERROR:
                raise TranscodeError(f"{source}: {message.parse_error()[0].message}")
            break
    except BaseException:
        pipeline.set_state(Gst.State.NULL)
        partial.unlink(missing_ok=True)
        raise
    pipeline.set_state(Gst.State.NULL)
    if not partial.exists():
        raise TranscodeError(f"{source}: no MP4 was written")
    os.replace(partial, target)


class TranscodeCache:
    """MP4s in `folder`, named KEY.mp4 where KEY hashes the recording's path
    and, after a dash, its file's state: a changed recording drops its older
    transcode. Past `limit` bytes the least recently served go first."""

    def __init__(self, folder, limit):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for leftover in self.folder.glob("*.part"):
            leftover.unlink()
        self.limit = limit
        self._running = {}
        self._progress = {}
        self._stop = threading.Event()

    def stop(self):
        """Ends the transcodes running; they leave nothing behind."""
        self._stop.set()

    @staticmethod
    def _names(recording):
        path_key = hashlib.sha256(str(recording.path).encode()).hexdigest()[:24]
        state_key = hashlib.sha256(repr((recording.state, PIPELINE_VERSION)).encode()).hexdigest()[:16]
        return path_key, f"{path_key}-{state_key}.mp4"

    def ready(self, recording):
        """The transcode's path when it is on disk, else None."""
        path = self.folder / self._names(recording)[1]
        return path if path.exists() else None

    def progress(self, recording):
        """Seconds of the recording transcoded so far, None when not running."""
        progress = self._progress.get(self._names(recording)[1])
        return None if progress is None else progress[0]

    async def mp4(self, recording):
        """The path of the recording's MP4, transcoding it first unless it is
        on disk; viewers asking meanwhile wait for the same transcode."""
        path_key, name = self._names(recording)
        target = self.folder / name
        try:
            os.utime(target)  # served now: the last to be evicted
            return target
        except FileNotFoundError:
            pass
        task = self._running.get(name)
        if task is None:
            task = asyncio.ensure_future(self._transcode(recording, path_key, target))
            self._running[name] = task
        return await asyncio.shield(task)

    async def _transcode(self, recording, path_key, target):
        progress = [0.0]
        self._progress[target.name] = progress
        print(f"tarnel serve: transcoding {recording.relative}", file=sys.stderr, flush=True)
        began = time.monotonic()
        try:
            summary = (await asyncio.to_thread(recording.headers))["summary"]
            await asyncio.to_thread(transcode, recording.path, target, summary, progress, self._stop)
            seconds = time.monotonic() - began
            print(f"tarnel serve: transcoded {recording.relative}: {progress[0]:.2f} s of video in {seconds:.2f} s",
                  file=sys.stderr, flush=True)
        finally:
            del self._running[target.name]
            del self._progress[target.name]
        for older in self.folder.glob(f"{path_key}-*.mp4"):
            if older != target:
                older.unlink(missing_ok=True)
        self._evict(keep=target)
        return target

    def _evict(self, keep):
        """Removes the least recently served transcodes beyond the limit; an
        open response keeps reading a removed file."""
        entries = sorted((entry.stat().st_mtime, entry) for entry in self.folder.glob("*.mp4"))
        total = sum(entry.stat().st_size for _, entry in entries)
        for _, entry in entries:
            if total <= self.limit:
                break
            if entry != keep:
                total -= entry.stat().st_size
                entry.unlink(missing_ok=True)
