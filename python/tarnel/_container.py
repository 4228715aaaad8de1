"""Packet stream files in Python: packets, pictures in display order, audio."""

import fractions
import hashlib
import json
import os
import stat

import numpy as np

from . import _tarnel

StreamError = _tarnel.StreamError
Packet = _tarnel.Packet

PICTURE_FORMATS = ("yuv420p", "gray", "rgb24")


def _planes(i420, width, height):
    """The Y, U and V planes of an I420 array, as views of it."""
    flat = i420.reshape(-1)
    luma = width * height
    chroma = luma // 4
    return (flat[:luma].reshape(height, width),
            flat[luma:luma + chroma].reshape(height // 2, width // 2),
            flat[luma + chroma:luma + 2 * chroma].reshape(height // 2, width // 2))


class _Lease:
    """Whether arrays that view a decoder's buffers are still current."""

    __slots__ = ("_owner", "_generation")

    def __init__(self, owner, copy):
        self._owner = owner
        self._generation = None if copy else owner.generation

    def check(self):
        if self._generation is None:
            return
        if self._owner.closed:
            raise ValueError("zero-copy view used after close(); decode with copy=True to keep arrays")
        if self._owner.generation != self._generation:
            raise ValueError("zero-copy view used after the next decode; decode with copy=True to keep arrays")


class Output:
    """What Decoder.decode gives for one packet.

    picture: None or the (height * 3 / 2, width) uint8 I420 picture; y, u, v
    are its planes. pcm: the packet's int16 samples. tag: the header's tag.
    rejected: the library rejected the packet (no picture, no PCM).
    """

    def __init__(self, lease, picture, pcm, tag, rejected, width, height):
        self._lease = lease
        self._picture = picture
        self._pcm = pcm
        self._size = (width, height)
        self.tag = tag
        self.rejected = rejected

    @property
    def picture(self):
        self._lease.check()
        return self._picture

    @property
    def planes(self):
        self._lease.check()
        return None if self._picture is None else _planes(self._picture, *self._size)

    def _plane(self, index):
        planes = self.planes
        return None if planes is None else planes[index]

    y = property(lambda self: self._plane(0), doc="The Y plane, (height, width), or None.")
    u = property(lambda self: self._plane(1), doc="The U plane, (height / 2, width / 2), or None.")
    v = property(lambda self: self._plane(2), doc="The V plane, (height / 2, width / 2), or None.")

    @property
    def pcm(self):
        self._lease.check()
        return self._pcm


class Decoder:
    """One library decoder instance for pictures of width x height.

    decode() takes one whole media packet (bytes, bytearray, memoryview or a
    1-D uint8 array). Arrays are copies unless copy=False: then they view the
    instance's buffers and are valid until the next decode; through the
    Output they raise ValueError once a later decode or close() has happened.
    The instance is released by close(), at the end of a with block, or
    when the Decoder is collected (after the last view array is gone).
    """

    def __init__(self, width, height):
        self._instance = _tarnel.Instance(width, height)
        self.width = width
        self.height = height

    def decode(self, packet, copy=True):
        picture, pcm, tag, rejected = self._instance.decode(packet, copy)
        return Output(_Lease(self._instance, copy), picture, pcm, tag, rejected, self.width, self.height)

    def close(self):
        self._instance.close()

    @property
    def closed(self):
        return self._instance.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _fraction(time):
    return None if time is None else fractions.Fraction(*time)


class Picture:
    """A picture in display order, from an (height * 3 / 2, width) I420 array.

    time: its display time as the stream's VOPs give it, on the stream's
    timeline as every front end places it (0 is the first packet; the first
    picture after the audio of the packets before its own), a Fraction of
    seconds; pts: the same in seconds, a float; duration: how long it is
    shown as far as the stream tells (seconds, or None). index: its number
    in display order. packet_index: the packet that gave it (None for the
    picture a B-picture stream releases at its end). corrupted: it was
    decoded from references that damage took packets from, so it is
    smeared (from a loss until the next I-VOP), as `tarnel decode` counts
    them.
    """

    def __init__(self, i420, time=None, duration=None, index=None, packet_index=None, lease=None, corrupted=False):
        self._lease = lease or _Lease(None, True)
        self._i420 = i420
        self.height, self.width = i420.shape[0] * 2 // 3, i420.shape[1]
        self.time = time
        self.pts = None if time is None else float(time)
        self.duration = None if duration is None else float(duration)
        self.index = index
        self.packet_index = packet_index
        self.corrupted = corrupted

    @property
    def array(self):
        """The (height * 3 / 2, width) uint8 I420 picture."""
        self._lease.check()
        return self._i420

    @property
    def planes(self):
        """The Y, U and V planes, views of array."""
        return _planes(self.array, self.width, self.height)

    def to_ndarray(self, format="yuv420p", exact=False):
        """yuv420p: the I420 array; gray: the Y plane (height, width);
        rgb24: a new (height, width, 3) array, converted by libswscale
        (BT.601, limited range). rgb24 uses libswscale's fast conversion,
        within a few levels of the exact one; exact=True gives its
        bit-exact conversion (accurate rounding, chroma interpolated to
        every pixel), several times slower. exact applies to rgb24 only."""
        if format == "yuv420p":
            return self.array
        if format == "gray":
            return self.planes[0]
        if format == "rgb24":
            return _tarnel.i420_to_rgb24(self.array, exact)
        raise ValueError(f"format {format!r} is not one of {', '.join(PICTURE_FORMATS)}")

    def __repr__(self):
        return f"<tarnel.Picture {self.index} {self.width}x{self.height} pts={self.pts}>"


class AudioBlock:
    """One packet's PCM: samples (int16), start (seconds, from the samples
    before it), sample_rate, codec and packet_index."""

    def __init__(self, lease, samples, start, sample_rate, codec, packet_index):
        self._lease = lease
        self._samples = samples
        self.start = start
        self.sample_rate = sample_rate
        self.codec = codec
        self.packet_index = packet_index

    @property
    def samples(self):
        self._lease.check()
        return self._samples

    def to_ndarray(self):
        return self.samples

    def __repr__(self):
        return f"<tarnel.AudioBlock {len(self._samples)} {self.codec} samples at {self.start:.3f} s>"


class Frame:
    """What one packet decodes to: packet (None for the flush at the end),
    index, rejected, picture (a Picture when it gives a new one), audio (an
    AudioBlock when it gives samples)."""

    __slots__ = ("packet", "index", "rejected", "picture", "audio")

    def __init__(self, packet, index, rejected, picture, audio):
        self.packet = packet
        self.index = index
        self.rejected = rejected
        self.picture = picture
        self.audio = audio


class Decoding:
    """Iterates the Frames of one pass over a file, with running counts:
    packets, pictures, corrupted (pictures), rejected, samples (per codec
    name), duration, video_damaged (the packets whose video is damaged
    inside, as `tarnel decode` names them) and video_damage (its words for
    each), and damage: the damaged
    ranges skipped, as dicts with
    packet (the index of the packet after the range), offset, length,
    reason and message (worded as the tool words it). The parts the tool
    makes: sizes, one dict per picture size as `tarnel info --json` has
    them (packet, width, height, pictures, corrupted), and audio_parts, one
    per audio codec taking over (packet, codec, sample_rate, samples).
    close() releases the library instance (once no view holds it)."""

    def __init__(self, container, copy, damaged_by_libavcodec=(), threads=1):
        self._stream = _tarnel.Stream(container._path, container.name, container._size, container.strict,
                                      list(damaged_by_libavcodec), _threads(threads))
        self._copy = copy
        self.size = self._stream.size
        self.packets = 0
        self.pictures = 0
        self.corrupted = 0
        self.rejected = 0
        self.samples = {}
        self.sizes = []
        self.audio_parts = []
        self.video_damaged = []
        self.video_damage = []
        self._name = container.name
        self._spans = []  # per size: [first picture's time, end of the last one]

    @property
    def damage(self):
        return self._stream.damage

    @property
    def duration(self):
        """Seconds so far: the longer of the pictures (each size's from its
        first picture's time to the end of its last one, added up) and the
        audio (every codec's samples)."""
        pictures = sum(float(end - first) for first, end in self._spans if first is not None)
        audio = sum(part["samples"] / part["sample_rate"] for part in self.audio_parts)
        return max(pictures, audio)

    def __iter__(self):
        return self

    def __next__(self):
        step = self._stream.next(self._copy)
        if step is None:
            raise StopIteration
        packet, index, rejected, new_picture, corrupted, time, duration, i420, pcm, _tag, part, seen_by = step
        lease = _Lease(self._stream, self._copy)
        if packet is not None:
            self.packets += 1
        self.rejected += rejected
        if seen_by is not None:
            self.video_damaged.append(index)
            self.video_damage.append(f"{self._name}: {_tarnel.video_damage_message(index, seen_by)}")
        if part is not None:
            self.sizes.append({"packet": part[0], "width": part[1], "height": part[2], "pictures": 0, "corrupted": 0})
            self._spans.append([None, None])
        picture = None
        if new_picture:
            time, duration = _fraction(time), _fraction(duration)
            picture = Picture(i420, time, duration, self.pictures, None if packet is None else index, lease, corrupted)
            self.pictures += 1
            self.corrupted += corrupted
            if self.sizes:
                self.sizes[-1]["pictures"] += 1
                self.sizes[-1]["corrupted"] += corrupted
            if time is not None and self._spans:
                span, end = self._spans[-1], time + (duration or 0)
                span[0] = time if span[0] is None else min(span[0], time)
                span[1] = end if span[1] is None else max(span[1], end)
        audio = None
        if len(pcm) and packet is not None:
            codec, rate = _tarnel.audio_codec(packet.audio_codec_code)
            if not self.audio_parts or self.audio_parts[-1]["codec"] != codec:
                self.audio_parts.append({"packet": index, "codec": codec, "sample_rate": rate, "samples": 0})
            before = self.samples.get(codec, 0)
            audio = AudioBlock(lease, pcm, before / rate, rate, codec, index)
            self.samples[codec] = before + len(pcm)
            self.audio_parts[-1]["samples"] += len(pcm)
        return Frame(packet, index, rejected, picture, audio)

    def close(self):
        self._stream.close()


class Container:
    """A packet stream file opened by tarnel.open."""

    def __init__(self, source, size=None, strict=False):
        self._fd = None
        self.strict = strict
        self._size = None if size is None else (int(size[0]), int(size[1]))
        if isinstance(source, (str, os.PathLike)):
            self._path = os.fspath(source)
            self.name = self._path
        elif hasattr(source, "read"):
            self.name = str(getattr(source, "name", "<file>"))
            self._path = self._regular_file(source) or self._hold(source.read())
        else:
            self.name = "<bytes>"
            self._path = self._hold(source)

    def _regular_file(self, file):
        try:
            fd = file.fileno()
        except (AttributeError, OSError, ValueError):
            return None
        return f"/proc/self/fd/{fd}" if stat.S_ISREG(os.fstat(fd).st_mode) else None

    def _hold(self, data):
        """Keeps in-memory bytes in an anonymous file the stream layer reads."""
        self._fd = os.memfd_create("tarnel-stream")
        view = memoryview(data).cast("B")
        written = 0
        while written < len(view):
            written += os.write(self._fd, view[written:])
        return f"/proc/self/fd/{self._fd}"

    def __iter__(self):
        """The packets, read but not decoded; the iterator's damage lists
        the damaged ranges skipped so far."""
        return _tarnel.PacketIterator(self._path, self.name, self.strict)

    packets = __iter__

    def decode(self, copy=True, check_video=False, threads=1):
        """One pass over the file: a Decoding of Frames. check_video=True
        first has libavcodec's error detection look at the video (as
        `tarnel decode --check-video`): the packets it finds damaged count
        as damaged video too, with the pictures they corrupt.

        threads: library instances decoding at once, each a stretch of the
        file from an I-VOP on (None: the CPUs the process may use); the
        Frames are the same for any number."""
        return Decoding(self, copy, _video_damage_by_libavcodec(self) if check_video else (), threads)

    def pictures(self, copy=True):
        """Pictures in display order. With copy=False each is a zero-copy
        view, valid until the next picture is asked for."""
        for frame in self.decode(copy):
            if frame.picture is not None:
                yield frame.picture

    def audio(self, copy=True):
        """The PCM, one AudioBlock per packet that has samples."""
        for frame in self.decode(copy):
            if frame.audio is not None:
                yield frame.audio

    def info(self, decode=True):
        """What `tarnel info --json` prints, as Python objects: damage is
        skipped and listed, or with strict=True ends the report with its
        error. It decodes the video to see damage inside packets (as long
        as decode() takes); decode=False reads the packets' headers alone,
        at the speed of reading the file: the same report, but no video
        counts as damaged (video_damaged is empty) and only the packets
        damage took corrupt pictures."""
        return _info(self, decode)

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


def open(source, size=None, strict=False):
    """Opens a packet stream: a path, a file object or bytes.

    size=(width, height) overrides the picture size of the first packet's
    VOL header. strict=True raises StreamError at the first damaged packet;
    otherwise damage is counted and skipped as the tool does.
    """
    return Container(source, size, strict)


FRAME_COLUMNS = ("index", "packet", "offset", "vop", "pts", "wallclock", "bytes", "corrupted", "md5")


def frames(source, start=None, start_from_name=None):
    """One row per picture shown, as `tarnel frames` prints them: index,
    packet, offset, vop (I, P, B or S), pts (seconds, as Picture.pts),
    wallclock (ISO text, None when no start is known), bytes (the
    VOP's coded size), corrupted (it may show skipped damage) and md5 (of its
    I420 bytes, as ffmpeg's framemd5 gives them).

    start: the wall-clock start as ISO text ("2026-12-23T10:00:00+01:00");
    start_from_name: strptime's directives that read it from the file's name
    ("cam_%Y%m%dT%H%M%S"). A pandas DataFrame when pandas is installed, else
    a list of dicts.
    """
    with Container(source) as container:
        rows = _tarnel.frame_rows(container._path, container.name, start, start_from_name)
    records = [dict(zip(FRAME_COLUMNS, row)) for row in rows]
    try:
        import pandas
    except ImportError:
        return records
    return pandas.DataFrame.from_records(records, columns=FRAME_COLUMNS)


def start_from_name(path, format):
    """The wall-clock start a file's name gives with strptime's directives
    (the format matches the start of the name, folder left out), as ISO
    text, or None when it does not match."""
    return _tarnel.start_from_name(os.fspath(path), format)


def _info(container, decode=True):
    return json.loads(_tarnel.info_json(container._path, container.name, container.strict, decode))


def _threads(threads):
    """The instances to decode on: `threads`, or the CPUs the process may use for None."""
    if threads is not None and (not isinstance(threads, int) or isinstance(threads, bool) or threads < 1):
        raise ValueError(f"threads is a positive number or None, not {threads!r}")
    return _tarnel.decoding_threads(threads or 0)


class _Sum:
    """One part's MD5, and whether anything went into it."""

    def __init__(self, change=""):
        self.change = change
        self.hasher = hashlib.md5()
        self.summed = False

    def update(self, data):
        self.hasher.update(data)
        self.summed = True

    def line(self, kind):
        return f"{kind} md5 {self.hasher.hexdigest()}" if self.summed else f"no {kind}"


def _md5_report(video, audio):
    """The text `tarnel decode -o FILE.md5` writes: per kind, each part's
    sum ("no video" where nothing went into it), a part after a change
    headed by "KIND from packet N: WHAT"."""
    lines = []
    for kind, parts in (("video", video), ("audio", audio)):
        for part in parts or [_Sum()]:
            if part.change:
                lines.append(f"{kind} from {part.change}")
            lines.append(part.line(kind))
    return "".join(line + "\n" for line in lines)


def _video_damage_by_libavcodec(container):
    """The packets libavcodec's error detection finds damaged video in."""
    check = _tarnel.VideoCheck()
    for packet in container.packets():
        if packet.problem is None:
            start = 32 + packet.leading_chunks * packet.chunk_size
            check.add(packet.index, packet.data[start:start + packet.video_length], "I" in packet.vop_types)
    check.finish()
    return check.damaged


def check(source, size=None, check_video=False, threads=1):
    """Decodes a whole file and sums it up as one record (a dict), with
    what `tarnel info --json` and `tarnel decode -o FILE.md5` tell of it:
    path; packets, pictures, corrupted (pictures decoded after a loss until
    the next I-VOP) and rejected; sizes (one dict per picture size: packet,
    width, height, pictures, corrupted) and audio (one per codec: codec,
    samples, sample_rate), as info's summary lists them; duration (seconds,
    the longer of all pictures and all audio); audio_codec (the first);
    md5 (the tool's md5 report, a sum per part); video_md5 and audio_md5
    (over every part; the report's lines for a file of one part each; None
    where there was nothing to sum, as the tool writes "no video");
    damaged (stretches skipped), first_damaged_packet (None without damage)
    and damage (their messages, as the tool words them); video_damaged
    (the packets whose video is damaged inside, as decode and info name
    them) and video_damage (the tool's words for each); error (None, or
    why the file could not be decoded at all). check_video=True adds
    libavcodec's second look (as `tarnel remux --check-video`), which sees
    small damage the library's decoder reads through, at the cost of
    decoding every picture once more.

    threads: library instances decoding at once, as `tarnel decode
    --threads` (default 1, one instance as every front end decodes; None: the
    CPUs the process may use, os.sched_getaffinity);
    the record is the same for any number."""
    threads = _threads(threads)
    with Container(source, size) as container:
        record = {"path": container.name, "packets": 0, "pictures": 0, "corrupted": 0, "rejected": 0,
                  "sizes": [], "audio": [], "duration": 0.0, "audio_codec": None, "md5": None,
                  "video_md5": None, "audio_md5": None, "damaged": 0, "first_damaged_packet": None,
                  "damage": [], "video_damaged": [], "video_damage": [], "error": None}
        try:
            code = _tarnel.first_audio_codec(container._path)
            record["audio_codec"] = None if code is None else _tarnel.audio_codec(code)[0]
            decoding = container.decode(copy=False, check_video=check_video, threads=threads)
            video, audio = hashlib.md5(), hashlib.md5()
            video_parts, audio_parts = [], []
            for frame in decoding:
                if len(decoding.sizes) > len(video_parts):
                    part = decoding.sizes[-1]
                    change = f"packet {part['packet']}: {part['width']}x{part['height']}" if video_parts else ""
                    video_parts.append(_Sum(change))
                if len(decoding.audio_parts) > len(audio_parts):
                    part = decoding.audio_parts[-1]
                    change = f"packet {part['packet']}: {part['codec']} at {part['sample_rate']} Hz" \
                        if audio_parts else ""
                    audio_parts.append(_Sum(change))
                if frame.picture is not None:
                    video.update(frame.picture.array)
                    video_parts[-1].update(frame.picture.array)
                if frame.audio is not None:
                    samples = frame.audio.samples.astype("<i2", copy=False)
                    audio.update(samples)
                    audio_parts[-1].update(samples)
        except (ValueError, RuntimeError, OSError) as error:
            record["error"] = str(error)
            return record
        damage = decoding.damage
        by_codec = {}
        for part in decoding.audio_parts:
            entry = by_codec.setdefault(part["codec"], {"codec": part["codec"], "samples": 0,
                                                        "sample_rate": part["sample_rate"]})
            entry["samples"] += part["samples"]
        record.update(packets=decoding.packets, pictures=decoding.pictures, corrupted=decoding.corrupted,
                      rejected=decoding.rejected, sizes=decoding.sizes,
                      audio=sorted(by_codec.values(), key=lambda entry: _tarnel.audio_codec_code(entry["codec"])),
                      duration=decoding.duration, md5=_md5_report(video_parts, audio_parts),
                      video_md5=video.hexdigest() if any(part.summed for part in video_parts) else None,
                      audio_md5=audio.hexdigest() if any(part.summed for part in audio_parts) else None,
                      damaged=len(damage),
                      first_damaged_packet=damage[0]["packet"] if damage else None,
                      damage=[range_["message"] for range_ in damage],
                      video_damaged=decoding.video_damaged, video_damage=decoding.video_damage)
        return record
