"""One recording as the server shows it: tarnel info's summary, the picture
index (every picture's time, VOP type and packet), the timeline drawn from
them, thumbnails, and exact pictures decoded on demand."""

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
    """One decoding pass over a recording (no picture copied or converted
    but the thumbnails): each picture's time, VOP type, packet and whether it
    is corrupted (decoded after damage, before the next I-VOP picture); each
    packet's size and the time it falls in."""

    def __init__(self, path, info):
        summary = info["summary"]
        self.low_delay = summary.get("low_delay", True)
        self.times, self.vops, self.packets, self.corrupted = [], [], [], []
        self.durations = []
        self.packet_times = {}
        thumbnails = []
        self.thumbnail_times = []
        expected = sum(size["pictures"] for size in summary["sizes"])
        thumbnail_at = {round(i * (expected - 1) / max(THUMBNAILS - 1, 1)) for i in range(THUMBNAILS)} \
            if expected else set()
        packets = info["packets"]
        by_index = {packet["index"]: packet for packet in packets}
        with tarnel.open(path) as clip:
            decoding = clip.decode(copy=False)
            held, tainted, damage_seen, last_time = None, False, 0, 0.0
            for frame in decoding:
                damage = decoding.damage
                if len(damage) > damage_seen:
                    damage_seen = len(damage)
                    tainted = True
                if frame.rejected:
                    tainted = True
                picture = frame.picture
                packet = by_index.get(frame.index) if frame.packet is not None else None
                # In a stream with B-pictures a reference picture comes out
                # one reference late: its VOP type is the held reference's.
                coded = packet["pictures"].replace("N", "")[-1:] if packet else ""
                if packet is None:
                    vop = held
                elif self.low_delay or coded == "B":
                    vop = coded
                else:
                    vop, held = held, coded or held
                if picture is not None:
                    if vop == "I":
                        tainted = False
                    last_time = picture.pts if picture.pts is not None else last_time
                    self.times.append(last_time)
                    self.durations.append(picture.duration)
                    self.vops.append(vop or "?")
                    self.packets.append(picture.packet_index)
                    self.corrupted.append(tainted)
                    if picture.index in thumbnail_at:
                        thumbnails.append(self._thumbnail(picture))
                        self.thumbnail_times.append(last_time)
                if packet is not None:
                    self.packet_times[frame.index] = last_time
            self.damage = decoding.damage
            self.duration = decoding.duration
        self.thumbnail_strip = self._strip(thumbnails)

    @staticmethod
    def _thumbnail(picture):
        image = Image.fromarray(picture.to_ndarray("rgb24"))
        width = max(1, round(picture.width * THUMBNAIL_HEIGHT / picture.height))
        return np.asarray(image.resize((width, THUMBNAIL_HEIGHT), Image.BILINEAR))

    @staticmethod
    def _strip(thumbnails):
        """The thumbnails side by side, as PNG bytes (None without pictures)."""
        if not thumbnails:
            return None
        width = max(thumbnail.shape[1] for thumbnail in thumbnails)
        strip = np.zeros((THUMBNAIL_HEIGHT, width * len(thumbnails), 3), np.uint8)
        for position, thumbnail in enumerate(thumbnails):
            strip[:, position * width:position * width + thumbnail.shape[1]] = thumbnail
        return png(strip)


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


def timeline(info, index, wall_clock_start):
    """What the page draws: coded bytes per second (from the packet headers),
    I-VOP ticks, damage and corrupted pictures, gaps, size segments, and
    every picture's time and VOP type for stepping."""
    summary = info["summary"]
    times = index.times
    step = float(np.median(np.diff(times))) if len(times) > 1 else 0.04
    step = step if step > 0 else 0.04

    def end_of(position):
        duration = index.durations[position]
        return times[position] + (duration if duration else step)

    length = max(index.duration, end_of(len(times) - 1) if times else 0.0)
    activity = [0] * (int(length) + 1)
    for packet in info["packets"]:
        second = int(index.packet_times.get(packet["index"], 0.0))
        activity[min(second, len(activity) - 1)] += packet["length"]
    gaps = [[end_of(position), times[position + 1]] for position in range(len(times) - 1)
            if times[position + 1] - times[position] > GAP_FACTOR * step]
    first_packet = {}
    for position, packet in enumerate(index.packets):
        if packet is not None:
            first_packet.setdefault(packet, position)
    damage = []
    for entry in summary["damage"]:
        damage.append(dict(entry, time=index.packet_times.get(entry["next_packet"], length)))
    segments = []
    for size in summary["sizes"]:
        segments.append(dict(size, time=index.packet_times.get(size["packet"], 0.0)))
    return {
        "duration": length,
        "picture_step": step,
        "wall_clock_start": wall_clock_start.isoformat() if wall_clock_start else None,
        "pictures": {"times": times, "vops": "".join(index.vops), "packets": index.packets,
                     "corrupted": [position for position, flag in enumerate(index.corrupted) if flag]},
        "activity": activity,
        "intra": [times[position] for position, vop in enumerate(index.vops) if vop == "I"],
        "damage": damage,
        "corrupted": _runs(index.corrupted, times, end_of),
        "gaps": gaps,
        "segments": segments,
        "thumbnails": index.thumbnail_times,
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
        self._lock = threading.Lock()
        self._info = None
        self._index = None
        self._index_error = None
        self.cursor = PictureCursor(str(path))

    def info(self):
        """tarnel info --json's report."""
        with self._lock:
            if self._info is None:
                self._info = tarnel.open(str(self.path)).info()
            return self._info

    def index(self):
        """The PictureIndex; tarnel.StreamError (a ValueError) for a file
        that holds no packet stream, each time it is asked for."""
        info = self.info()
        with self._lock:
            if self._index is None:
                if self._index_error is not None:
                    raise tarnel.StreamError(self._index_error)
                try:
                    self._index = PictureIndex(str(self.path), info)
                except ValueError as error:
                    self._index_error = str(error)
                    raise
            return self._index

    def timeline(self):
        return timeline(self.info(), self.index(), self.wall_clock_start)

    @property
    def indexed(self):
        return self._index is not None or self._index_error is not None

    def listing(self):
        """The list's entry: path, size, duration, pictures, picture size,
        audio codec, damage, corrupted pictures, wall-clock start."""
        summary = self.info()["summary"]
        sizes = summary["sizes"]
        audio = summary["audio"]
        pictures = sum(size["pictures"] for size in sizes)
        duration = max([sum(size["seconds"] for size in sizes)] + [track["seconds"] for track in audio])
        index = self._index
        if index is not None:
            duration = index.duration
        return {
            "path": self.relative,
            "size": self.state[2],
            "duration": duration,
            "pictures": pictures,
            "width": sizes[0]["width"] if sizes else None,
            "height": sizes[0]["height"] if sizes else None,
            "sizes": [[size["width"], size["height"]] for size in sizes],
            "audio_codec": audio[0]["codec"] if audio else None,
            "damage": summary["damage"],
            "rejected": summary["rejected"],
            "corrupted_pictures": sum(index.corrupted) if index is not None else None,
            "error": summary["error"] or self._index_error,
            "wall_clock_start": self.wall_clock_start.isoformat() if self.wall_clock_start else None,
        }
