"""One recording as the server shows it: tarnel info's summary, the picture
index (`tarnel frames`' rows: every picture's time, VOP type, packet and
damage), the timeline drawn from them, thumbnails, and exact pictures
decoded on demand."""

import collections
import io
import os
import threading

import numpy as np
import tarnel
from PIL import Image

# Pictures the timeline's thumbnail strip shows, and their height in pixels.
THUMBNAILS = 24
THUMBNAIL_HEIGHT = 72
# Decoded pictures kept for stepping back without decoding from the start.
RECENT_PICTURE_BYTES = 96 * 1024 * 1024
# A step between pictures this many times the usual one is a gap.
GAP_FACTOR = 3
# The step between pictures when they do not show one (a single picture).
DEFAULT_PICTURE_STEP = 0.04


def file_state(path):
    """What changes when a recording changes: its identity, size and time."""
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


def png(rgb):
    """An RGB array as PNG bytes (lossless, quickly compressed)."""
    output = io.BytesIO()
    Image.fromarray(rgb).save(output, format="PNG", compress_level=1)
    return output.getvalue()


class PictureIndex:
    """A recording's pictures as `tarnel frames` gives them (tarnel.frames,
    one decoding pass, the stream layer's rules): each picture's time, VOP
    type, packet and whether it is corrupted (it may show skipped damage:
    decoded after it, before the next I-VOP picture); the time each packet
    falls in; and how long the recording lasts."""

    def __init__(self, path, info):
        rows = tarnel.frames(path)
        if hasattr(rows, "to_dict"):  # a pandas DataFrame
            rows = rows.to_dict("records")
        times = [float(row["pts"]) for row in rows]
        self.vops = "".join(row["vop"] for row in rows)
        self.packets = [int(row["packet"]) for row in rows]
        self.corrupted = [bool(row["corrupted"]) for row in rows]
        steps = [step for step in np.diff(times) if step > 0]
        self.step = float(np.median(steps)) if steps else DEFAULT_PICTURE_STEP
        # Each part of a joined recording (a new picture size) is timed from
        # 0 again; it goes on where the one before ended, as in the MP4.
        self.times, offset = [], 0.0
        for time in times:
            if self.times and time + offset <= self.times[-1]:
                offset = self.times[-1] + self.step - time
            self.times.append(time + offset)
        # A packet that codes no picture falls in the time of the one before.
        coded = dict(zip(self.packets, self.times))
        self.packet_times, time = {}, 0.0
        for packet in info["packets"]:
            time = coded.get(packet["index"], time)
            self.packet_times[packet["index"]] = time
        audio = [track["seconds"] for track in info["summary"]["audio"]]
        self.duration = max([self.times[-1] + self.step if self.times else 0.0] + audio)


def thumbnail_strip(path, times):
    """THUMBNAILS pictures spread over the recording, side by side at
    THUMBNAIL_HEIGHT pixels, as PNG bytes, and their times; (None, [])
    without pictures."""
    count = len(times)
    if not count:
        return None, []
    chosen = sorted({round(i * (count - 1) / max(THUMBNAILS - 1, 1)) for i in range(THUMBNAILS)})
    wanted, thumbnails = set(chosen), []
    with tarnel.open(path) as clip:
        for picture in clip.pictures(copy=False):
            if picture.index in wanted:
                image = Image.fromarray(picture.to_ndarray("rgb24"))
                width = max(1, round(picture.width * THUMBNAIL_HEIGHT / picture.height))
                thumbnails.append(np.asarray(image.resize((width, THUMBNAIL_HEIGHT), Image.BILINEAR)))
            if picture.index >= chosen[-1]:
                break
    width = max(thumbnail.shape[1] for thumbnail in thumbnails)
    strip = np.zeros((THUMBNAIL_HEIGHT, width * len(thumbnails), 3), np.uint8)
    for position, thumbnail in enumerate(thumbnails):
        strip[:, position * width:position * width + thumbnail.shape[1]] = thumbnail
    return png(strip), [times[number] for number in chosen[:len(thumbnails)]]


def _runs(flags, times, end_of):
    """[start, end) times of each run of pictures whose flag is set."""
    runs, start = [], None
    for position, flag in enumerate(flags):
        if flag and start is None:
            start = position
        if not flag and start is not None:
            runs.append([times[start], times[position]])
            start = None
    if start is not None:
        runs.append([times[start], end_of(len(flags) - 1)])
    return runs


def timeline(info, index, wall_clock_start, thumbnail_times):
    """What the page draws: coded bytes per second (from the packet headers),
    I-VOP ticks, damage and corrupted pictures, gaps, where each picture
    size and audio codec begins, and every picture's time and VOP type for
    stepping."""
    summary = info["summary"]
    times, step, length = index.times, index.step, index.duration
    activity = [0] * (int(length) + 1)
    for packet in info["packets"]:
        second = int(index.packet_times.get(packet["index"], 0.0))
        activity[min(second, len(activity) - 1)] += packet["length"]
    gaps = [[times[position] + step, times[position + 1]] for position in range(len(times) - 1)
            if times[position + 1] - times[position] > GAP_FACTOR * step]
    damage = [dict(entry, time=index.packet_times.get(entry["next_packet"], length)) for entry in summary["damage"]]
    segments = [dict(size, time=index.packet_times.get(size["packet"], 0.0)) for size in summary["sizes"]]
    audio_codecs = []  # where each audio codec begins
    for packet in info["packets"]:
        codec = packet["audio_codec"]
        if codec is not None and (not audio_codecs or audio_codecs[-1]["codec"] != codec):
            audio_codecs.append({"packet": packet["index"], "codec": codec,
                                 "time": index.packet_times.get(packet["index"], 0.0)})
    return {
        "duration": length,
        "picture_step": step,
        "wall_clock_start": wall_clock_start,
        "pictures": {"times": times, "vops": index.vops, "packets": index.packets,
                     "corrupted": [position for position, flag in enumerate(index.corrupted) if flag]},
        "activity": activity,
        "intra": [times[position] for position, vop in enumerate(index.vops) if vop == "I"],
        "damage": damage,
        "corrupted": _runs(index.corrupted, times, lambda position: times[position] + step),
        "gaps": gaps,
        "segments": segments,
        "audio_codecs": audio_codecs,
        "thumbnails": thumbnail_times,
    }


class PictureCursor:
    """Exact pictures by their index, as `tarnel decode` numbers them: one
    decoding kept open and moved forward, the pictures it passed kept up to a
    byte budget so that stepping back is quick too; an earlier picture than
    those starts the decoding over. Calls from several threads take turns."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._pictures = None
        self._next = 0
        self._recent = collections.OrderedDict()
        self._recent_bytes = 0

    def picture(self, number):
        """The tarnel.Picture numbered `number`, or None past the last."""
        with self._lock:
            if number in self._recent:
                self._recent.move_to_end(number)
                return self._recent[number]
            if self._pictures is None or number < self._next:
                self._pictures = tarnel.open(self._path).pictures()
                self._next = 0
            for picture in self._pictures:
                self._next = picture.index + 1
                self._keep(picture)
                if picture.index == number:
                    return picture
            self._pictures = None
            return None

    def close(self):
        """Lets go of the decoding and the pictures kept."""
        with self._lock:
            self._pictures = None
            self._next = 0
            self._recent.clear()
            self._recent_bytes = 0

    def _keep(self, picture):
        self._recent[picture.index] = picture
        self._recent_bytes += picture.array.nbytes
        while self._recent_bytes > RECENT_PICTURE_BYTES and len(self._recent) > 1:
            _, oldest = self._recent.popitem(last=False)
            self._recent_bytes -= oldest.array.nbytes


class Recording:
    """A recording in one state of its file; a changed file gets a new one."""

    def __init__(self, relative, path, wall_clock_start):
        self.relative = relative
        self.path = path
        self.state = file_state(path)
        self.wall_clock_start = wall_clock_start
        # One each, so that the list's summary never waits for a decoding pass.
        self._info_lock, self._index_lock, self._thumbnails_lock = threading.Lock(), threading.Lock(), threading.Lock()
        self._headers_lock = threading.Lock()
        self._info = None
        self._headers = None
        self._index = None
        self._index_error = None
        self._thumbnails = None
        self.cursor = PictureCursor(str(path))

    def info(self):
        """tarnel info --json's report."""
        with self._info_lock:
            if self._info is None:
                self._info = tarnel.open(str(self.path)).info()
            return self._info

    def headers(self):
        """The same report from the packets' headers alone (no damage
        inside the video seen): what the transcode needs, at the speed of
        reading the file rather than decoding it."""
        with self._headers_lock:
            if self._headers is None:
                self._headers = tarnel.open(str(self.path)).info(decode=False)
            return self._headers

    def index(self):
        """The PictureIndex; tarnel.StreamError (a ValueError) for a file
        that holds no packet stream, each time it is asked for."""
        info = self.info()
        with self._index_lock:
            if self._index is None:
                if self._index_error is not None:
                    raise tarnel.StreamError(self._index_error)
                try:
                    self._index = PictureIndex(str(self.path), info)
                except ValueError as error:
                    self._index_error = str(error)
                    raise
            return self._index

    def thumbnails(self):
        """(PNG strip, the thumbnails' times), decoded once."""
        index = self.index()
        with self._thumbnails_lock:
            if self._thumbnails is None:
                self._thumbnails = thumbnail_strip(str(self.path), index.times)
            return self._thumbnails

    def timeline(self):
        return timeline(self.info(), self.index(), self.wall_clock_start, self.thumbnails()[1])

    def listing(self):
        """The list's entry, from tarnel info's summary: path, size,
        duration, pictures, picture sizes, audio codec, damage, corrupted
        pictures, wall-clock start."""
        summary = self.info()["summary"]
        sizes = summary["sizes"]
        audio = summary["audio"]
        error = summary["error"] or (None if summary["packets"] else f"{self.relative}: holds no packets")
        return {
            "path": self.relative,
            "size": self.state[2],
            "duration": max([sum(size["seconds"] for size in sizes)] + [track["seconds"] for track in audio]),
            "pictures": sum(size["pictures"] for size in sizes),
            "width": sizes[0]["width"] if sizes else None,
            "height": sizes[0]["height"] if sizes else None,
            "sizes": [[size["width"], size["height"]] for size in sizes],
            "audio_codec": audio[0]["codec"] if audio else None,
            "damage": summary["damage"],
            "rejected": summary["rejected"],
            "corrupted_pictures": summary["corrupted_pictures"],
            "error": error,
            "wall_clock_start": self.wall_clock_start,
        }
