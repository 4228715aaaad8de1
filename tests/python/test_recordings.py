"""Real recordings through every front end but GStreamer: cut, joined and
damaged files built here from the packed fixtures, each decoded by the tool
(decode, info), by the Python module (pictures, check, the command line)
and remuxed, with the counts, picture times and checksums compared."""

import hashlib
import json
import random
import re
import struct
import subprocess
import sys

import pytest

import tarnel
from conftest import FIXTURES, SOURCE_DIR, TOOL, run_tool


def pack(scratch, name, video, audio="mulaw_8k.ulaw", codec="mulaw"):
    path = scratch / name
    run_tool("pack", "-q", "--video", FIXTURES / "video" / video, "--audio", FIXTURES / "audio" / audio,
             "--codec", codec, "-o", path)
    return path.read_bytes()


def packets(data):
    """(offset, length) of every packet of a well-framed stream."""
    found, offset = [], 0
    while offset < len(data):
        length = struct.unpack_from("<I", data, offset + 4)[0]
        found.append((offset, length))
        offset += length
    return found


def video_of(data, packet):
    """Where a packet's video starts, and its length."""
    offset, _ = packet
    video_length = struct.unpack_from("<i", data, offset + 20)[0]
    leading, chunk_size = data[offset + 25], struct.unpack_from("<H", data, offset + 26)[0]
    return offset + 32 + leading * chunk_size, video_length


def headers_only(data, packet):
    """The packet with its video cut to the stream headers ahead of its VOP."""
    offset, length = packet
    start, video_length = video_of(data, packet)
    video = data[start:start + video_length]
    headers = video[:video.find(b"\x00\x00\x01\xb6")]
    header = bytearray(data[offset:offset + 32])
    struct.pack_into("<I", header, 4, 32 + len(headers))
    struct.pack_into("<i", header, 20, len(headers))
    header[24] = header[25] = 0
    return bytes(header) + headers


# Each recording: how it is made, and what every front end must say of it.
def cut_start(scratch):
    """The first 10 KB cut: the damage at byte 0 is skipped; the VOL headers come with the I-VOPs."""
    return pack(scratch, "nob.tpk", "mpeg4_352x288_nob.m4v")[10000:]


def joined_sizes(scratch):
    return pack(scratch, "a.tpk", "mpeg4_352x288.m4v") + pack(scratch, "b.tpk", "mpeg4_176x144_30000_1001.m4v")


def joined_codecs(scratch):
    return (pack(scratch, "a.tpk", "mpeg4_352x288_nob.m4v", "g721_sine440.g726", "g721")
            + pack(scratch, "b.tpk", "mpeg4_352x288_nob.m4v", "mp2_16k.mp2", "mp2"))


def zeros_in_a_long_gop(scratch):
    """15000 zero bytes in the middle of a stream of one I-VOP and nine P-VOPs."""
    data = bytearray(pack(scratch, "qpel.tpk", "xvid_352x288_qpel.m4v"))
    data[25000:40000] = bytes(15000)
    return bytes(data)


def junk_between_packets(scratch):
    """777 bytes between intact packets 11 and 12: nothing is lost."""
    data = pack(scratch, "nob.tpk", "mpeg4_352x288_nob.m4v")
    at = packets(data)[12][0]
    return data[:at] + b"\xa5" * 777 + data[at:]


def noise_inside_a_vop(scratch):
    """4000 noise bytes inside packet 5's P-VOP; every header is intact."""
    data = bytearray(pack(scratch, "nob.tpk", "mpeg4_352x288_nob.m4v"))
    start, length = video_of(data, packets(data)[5])
    assert length > 5000
    noise = random.Random(7)
    for at in range(start + 1000, start + 5000):
        data[at] = noise.randrange(256)
    return bytes(data)


def stray_bytes_inside_a_vop(scratch):
    """20 noise bytes inside packet 5's P-VOP: the library's decoder reads them
    through; libavcodec's error detection sees them."""
    data = bytearray(pack(scratch, "nob.tpk", "mpeg4_352x288_nob.m4v"))
    start, _ = video_of(data, packets(data)[5])
    noise = random.Random(1)
    for at in range(start + 3000, start + 3020):
        data[at] = noise.randrange(256)
    return bytes(data)


def cut_inside_a_gop(scratch):
    """The stream headers, then the packets from a P-VOP two before an I-VOP
    on: P B B I B B P ..., the P-VOP's reference gone."""
    data = pack(scratch, "ntsc.tpk", "mpeg4_176x144_30000_1001.m4v")
    found = packets(data)
    return headers_only(data, found[0]) + data[found[7][0]:]


def one_picture_b_stream(scratch):
    """A stream allowing B-pictures with one picture: it comes out at the end only."""
    data = pack(scratch, "b.tpk", "mpeg4_352x288.m4v")
    found = packets(data)
    return data[:found[1][0]] + data[found[25][0]:]


RECORDINGS = {
    # name: (maker, decode's exit status, what the front ends must agree on beyond each other)
    "cut_start": (cut_start, 3, {"pictures": 13}),
    "joined_sizes": (joined_sizes, 0, {"pictures": 25 + 90, "parts": 2}),
    "joined_codecs": (joined_codecs, 0, {"pictures": 50, "codecs": ["g721", "mp2"]}),
    # Packet 5 is delivered with zeros over its video's end, 6 to 8 are lost.
    "zeros_in_a_long_gop": (zeros_in_a_long_gop, 3, {"pictures": 7, "corrupted": 2, "video_damaged": [5]}),
    "junk_between_packets": (junk_between_packets, 3, {"pictures": 25, "corrupted": 0}),
    "noise_inside_a_vop": (noise_inside_a_vop, 3, {"pictures": 25, "corrupted": 7, "video_damaged": [5]}),
    # From the I-VOP on, the pictures of the whole file: the 12 shown before it are left out.
    "cut_inside_a_gop": (cut_inside_a_gop, 0, {"pictures": 90 - 12, "tail_of": ("ntsc.tpk", 12)}),
    "one_picture_b_stream": (one_picture_b_stream, 0, {"pictures": 1}),
}

CLEAN_PICTURES = {"cut_start", "joined_sizes", "joined_codecs", "junk_between_packets", "cut_inside_a_gop",
                  "one_picture_b_stream"}


def tool_summary(path, scratch):
    result = subprocess.run([TOOL, "decode", str(path), "-o", str(scratch / "summary.md5")], capture_output=True,
                            text=True)
    line = result.stderr.strip().splitlines()[-1]
    number = lambda pattern: int(match.group(1)) if (match := re.search(pattern, line)) else 0
    pictures = sum(int(count) for count in re.findall(r"(\d+) (?:pictures )?of \d+x\d+", line))
    return result.returncode, {"pictures": pictures, "corrupted": number(r"(\d+) corrupted pictures"),
                               "video_damaged": number(r"(\d+) packets with damaged video")}


def remuxed_parts(path, scratch):
    """Per output file of `tarnel remux`: its video's presentation times (s)
    and ffmpeg's picture md5s; and the packets whose video remux's
    libavcodec check names as damaged."""
    out = scratch / "remux"
    out.mkdir(exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    remux = subprocess.run([TOOL, "remux", "--check-video", str(path), "-o", str(out / "out.mkv")],
                           capture_output=True, text=True)
    damaged = [int(packet) for packet in re.findall(r"packet (\d+): its video is damaged", remux.stderr)]
    parts = []
    for index in range(1, 10):
        mkv = out / ("out.mkv" if index == 1 else f"out-{index}.mkv")
        if not mkv.exists():
            break
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                                "-of", "csv=p=0", str(mkv)], check=True, capture_output=True, text=True).stdout
        times = sorted(float(line) for line in probe.split())
        framemd5 = subprocess.run(["ffmpeg", "-v", "quiet", "-flags", "+bitexact", "-idct", "xvid", "-i", str(mkv),
                                   "-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                                  capture_output=True, text=True).stdout
        md5s = [line.split(",")[-1].strip() for line in framemd5.splitlines() if line and not line.startswith("#")]
        parts.append((times, md5s))
    return parts, damaged


def python_parts(path):
    """Per picture size: the Python module's pictures as (time, md5, corrupted, packet index)."""
    parts, size = [], None
    for picture in tarnel.open(path).pictures():
        if (picture.width, picture.height) != size or not parts:
            parts.append([])
            size = (picture.width, picture.height)
        parts[-1].append((picture.time, hashlib.md5(picture.array).hexdigest(), picture.corrupted,
                          picture.packet_index))
    return parts


@pytest.mark.parametrize("name,corrupted", [
    ("noise_inside_a_vop", 0),  # the noise takes no packet: nothing is corrupted without the decoder's view
    ("zeros_in_a_long_gop", 1),  # the lost packets 6 to 8 corrupt the picture after them; the zeros are not seen
    ("junk_between_packets", 0),
    ("joined_sizes", 0),
])
def test_info_from_the_headers_alone_differs_only_by_damage_inside_the_video(scratch, name, corrupted):
    path = scratch / f"{name}.tpk"
    path.write_bytes(RECORDINGS[name][0](scratch))
    decoded, headers = tarnel.open(path).info(), tarnel.open(path).info(decode=False)
    assert headers["packets"] == decoded["packets"]
    assert headers["summary"]["video_damaged"] == []
    assert headers["summary"]["corrupted_pictures"] == corrupted
    assert sum(size["corrupted"] for size in headers["summary"]["sizes"]) == corrupted
    same = {field: value for field, value in decoded["summary"].items()
            if field not in ("video_damaged", "corrupted_pictures", "sizes")}
    assert {field: headers["summary"][field] for field in same} == same
    assert [dict(size, corrupted=0) for size in headers["summary"]["sizes"]] == \
        [dict(size, corrupted=0) for size in decoded["summary"]["sizes"]]
    if not decoded["summary"]["video_damaged"]:
        assert headers == decoded


@pytest.mark.parametrize("maker, library, second_look", [(noise_inside_a_vop, [5], [5]),
                                                         (stray_bytes_inside_a_vop, [], [5])])
def test_the_second_look_names_the_same_packets_everywhere(scratch, maker, library, second_look):
    path = scratch / "checked.tpk"
    path.write_bytes(maker(scratch))
    assert tarnel.check(path)["video_damaged"] == library
    record = tarnel.check(path, check_video=True)
    assert record["video_damaged"] == second_look
    info = subprocess.run([TOOL, "info", "--json", "--check-video", str(path)], capture_output=True, text=True)
    assert json.loads(info.stdout)["summary"]["video_damaged"] == second_look
    # Packet 5 and the P-VOPs after it up to the I-VOP of packet 12.
    assert json.loads(info.stdout)["summary"]["corrupted_pictures"] == record["corrupted"] == 7
    runs = {
        "decode": [TOOL, "decode", "--check-video", str(path), "-o", str(scratch / "checked.md5")],
        "remux": [TOOL, "remux", "--check-video", str(path), "-o", str(scratch / "checked.mkv")],
        "python": [sys.executable, "-m", "tarnel", "md5", "--check-video", str(path)],
    }
    for name, command in runs.items():
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 3, name
        named = [int(packet) for packet in re.findall(r"packet (\d+): its video is damaged", result.stderr)]
        assert named == second_look, name


@pytest.fixture(scope="module")
def recordings(scratch):
    made = {}
    folder = scratch / "recordings"
    folder.mkdir(exist_ok=True)
    for name, (maker, _, _) in RECORDINGS.items():
        made[name] = folder / f"{name}.tpk"
        made[name].write_bytes(maker(folder))
    return made


@pytest.mark.parametrize("name", RECORDINGS)
def test_every_front_end_gives_what_the_tool_gives(recordings, scratch, name):
    path = recordings[name]
    _, status, expected = RECORDINGS[name]
    info = json.loads(subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True).stdout)
    summary = info["summary"]
    tool_status, tool = tool_summary(path, scratch)
    record = tarnel.check(path)
    assert record["error"] is None
    assert tool_status == status

    # Counts: decode's summary, info, check.
    info_pictures = sum(size["pictures"] for size in summary["sizes"])
    assert tool["pictures"] == info_pictures == record["pictures"]
    assert tool["corrupted"] == summary["corrupted_pictures"] == record["corrupted"]
    assert tool["video_damaged"] == len(summary["video_damaged"]) == len(record["video_damaged"])
    assert summary["video_damaged"] == record["video_damaged"]
    assert [{key: size[key] for key in ("packet", "width", "height", "pictures", "corrupted")}
            for size in summary["sizes"]] == record["sizes"]
    assert [{key: audio[key] for key in ("codec", "samples", "sample_rate")} for audio in summary["audio"]] == \
        record["audio"]
    assert len(record["damage"]) == len(summary["damage"]) == record["damaged"]

    # The md5 report: the tool's file, Python's command line, check's record.
    run = subprocess.run([TOOL, "decode", "-q", str(path), "-o", str(scratch / "tool.md5")], capture_output=True)
    ours = subprocess.run([sys.executable, "-m", "tarnel", "md5", str(path)], capture_output=True, text=True)
    assert ours.stdout == (scratch / "tool.md5").read_text() == record["md5"]
    assert ours.returncode == run.returncode == status

    # The frame table: the tool's, with the same status and marks, and Python's rows.
    frames = subprocess.run([TOOL, "frames", "--json", str(path)], capture_output=True, text=True)
    assert frames.returncode == status
    rows = json.loads(frames.stdout)
    assert len(rows) == record["pictures"]
    assert sum(row["corrupted"] for row in rows) == record["corrupted"]
    named = [int(packet) for packet in re.findall(r"packet (\d+): its video is damaged", frames.stderr)]
    assert named == record["video_damaged"]
    python_rows = tarnel.frames(path)
    python_rows = python_rows.to_dict("records") if hasattr(python_rows, "to_dict") else python_rows
    assert [(row["md5"], bool(row["corrupted"])) for row in python_rows] == \
        [(row["md5"], row["corrupted"]) for row in rows]

    # Pictures: Python's, part by part, against the remuxed files.
    pythons = python_parts(path)
    assert [len(part) for part in pythons] == [size["pictures"] for size in record["sizes"] if size["pictures"]]
    assert sum(corrupted for part in pythons for _, _, corrupted, _ in part) == record["corrupted"]
    # remux goes on in a new file at a size or codec change: the same
    # pictures, file by file, at the same steps and with ffmpeg's decode of
    # them equal to the library's.
    remuxed, remux_damaged = remuxed_parts(path, scratch)
    assert remux_damaged == record["video_damaged"]
    pictures = [picture for part in pythons for picture in part]
    assert sum(len(times) for times, _ in remuxed) == len(pictures)
    begin = 0
    for times, md5s in remuxed:
        part, begin = pictures[begin:begin + len(times)], begin + len(times)
        ours = [float(time - part[0][0]) for time, _, _, _ in part]
        theirs = [time - times[0] for time in times]
        assert ours == pytest.approx(theirs, abs=0.0015)
        if name in CLEAN_PICTURES:
            assert md5s == [md5 for _, md5, _, _ in part]

    # What this recording must show.
    for key, value in expected.items():
        if key == "pictures":
            assert record["pictures"] == value
        elif key == "parts":
            assert len(record["sizes"]) == len(remuxed) == value
            assert record["md5"].count("video from packet ") == value - 1
        elif key == "codecs":
            assert [audio["codec"] for audio in record["audio"]] == value
            assert record["md5"].count("audio from packet ") == len(value) - 1
            assert len(remuxed) == len(value)
        elif key == "corrupted":
            assert record["corrupted"] == value
        elif key == "video_damaged":
            assert record["video_damaged"] == value
        elif key == "tail_of":
            whole, first = value
            tail = [hashlib.md5(picture.array).hexdigest()
                    for picture in tarnel.open(path.parent / whole).pictures()][first:]
            assert [md5 for _, md5, _, _ in pictures] == tail


# The stream's timeline, the same in every front end: 0 is the start of the
# first packet, the first picture shown sits after the audio of the packets
# before the one that coded it, the later pictures follow their VOP times.
def mulaw_sample():
    return (SOURCE_DIR / "samples" / "sample_352x288_mulaw.tpk").read_bytes()


def from_packet(data, index):
    return data[packets(data)[index][0]:]


def audio_seconds_before(data, packet):
    """The mu-law audio of the packets ahead of `packet`, from their headers."""
    samples = 0
    for offset, _ in packets(data)[:packet]:
        assert data[offset + 28] == 0 and data[offset] == 0  # plain mu-law chunks: a sample per byte
        samples += (data[offset + 24] + data[offset + 25]) * struct.unpack_from("<H", data, offset + 26)[0]
    return samples / 8000


TIMELINES = {
    # name: (maker, the first picture's time on the timeline)
    "clean": (lambda scratch: mulaw_sample(), 0.0),
    # VOL and I-VOP in the first packet, VOP times from 1 s: an ordinary file.
    "cut_at_an_i_vop": (lambda scratch: from_packet(mulaw_sample(), 25), 0.0),
    # The P-VOPs of packets 12 to 24 come before the VOL of the I-VOP of packet 25.
    "cut_before_the_first_vol": (lambda scratch: from_packet(mulaw_sample(), 12), 13 * 0.04),
    "cut_inside_a_gop": (cut_inside_a_gop, None),
    "joined_after_a_cut": (lambda scratch: from_packet(mulaw_sample(), 12) + mulaw_sample(), 13 * 0.04),
}


@pytest.mark.parametrize("name", TIMELINES)
def test_pictures_have_the_same_absolute_times_everywhere(scratch, name):
    maker, first = TIMELINES[name]
    path = scratch / f"timeline_{name}.tpk"
    data = maker(scratch)
    path.write_bytes(data)
    rows = json.loads(subprocess.run([TOOL, "frames", "--json", str(path)], capture_output=True, text=True).stdout)
    tool = [row["pts"] for row in rows]
    assert tool[0] == pytest.approx(audio_seconds_before(data, rows[0]["packet"]), abs=1e-6)
    if first is not None:
        assert tool[0] == pytest.approx(first, abs=1e-6)
    python_rows = tarnel.frames(path)
    python_rows = python_rows.to_dict("records") if hasattr(python_rows, "to_dict") else python_rows
    assert [row["pts"] for row in python_rows] == tool
    assert [picture.pts for picture in tarnel.open(path).pictures()] == pytest.approx(tool, abs=1e-6)
    (remuxed, _), = remuxed_parts(path, scratch)[0]
    assert remuxed == pytest.approx(tool, abs=0.0015)
