"""Live inputs, the stand-in camera, and the RTSP relay, on the loopback
interface only; every process is bounded in time and ended by the test."""

import datetime
import json
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest

# The tests end programs with Ctrl-C. A shell that started this run in the
# background (without job control) made SIGINT ignored, and the programs
# would inherit that: they get the default back.
signal.signal(signal.SIGINT, signal.default_int_handler)

SOURCE_DIR = pathlib.Path(os.environ["TARNEL_SOURCE_DIR"])
TOOL = os.environ["TARNEL_TOOL"]
SAMPLES = SOURCE_DIR / "samples"


def sample(codec):
    return SAMPLES / f"sample_352x288_{codec}.tpk"


def tool(*args, **kwargs):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, timeout=60, **kwargs)


class Running:
    """A tarnel command that serves until stopped; its first line is its address."""

    started = []  # ended after each test, should the test have failed before it stopped them (live_command's too)

    def __init__(self, *args, stdin=None):
        self.process = subprocess.Popen([TOOL, *map(str, args)], stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        Running.started.append(self.process)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()))
        reader.start()
        reader.join(10)
        assert line and line[0].strip(), f"{args[0]} printed no address: {self.stop()}"
        self.address = line[0].strip()

    def stop(self, sig=signal.SIGINT):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            _, err = self.process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError(f"did not end after {sig}: {err}")
        return err

    def wait(self, timeout):
        _, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, err


def live_command(*args):
    """A tarnel command reading a live input until Ctrl-C (ended with its test)."""
    process = subprocess.Popen([TOOL, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    Running.started.append(process)
    return process


@pytest.fixture(autouse=True)
def no_server_outlives_its_test():
    yield
    while Running.started:
        process = Running.started.pop()
        if process.poll() is None:
            process.kill()
            process.communicate()


def picture_md5s(path):
    """ffmpeg's pictures of the file's video, remuxed as it is."""
    with tempfile.TemporaryDirectory() as folder:
        copy = pathlib.Path(folder) / "copy.mkv"
        assert tool("remux", path, "-o", copy).returncode == 0
        return decoded_md5s(copy)


def decoded_md5s(recording):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(recording), "-map", "0:v", "-pix_fmt", "yuv420p",
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=60, check=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def assert_run_of(received, pictures, at_least, from_first=False):
    """After the pictures before the first I-VOP (none with `from_first`), the
    received ones are the stream's own, one after another (the stream may
    repeat: --loop)."""
    start = next((i for i, md5 in enumerate(received) if md5 in pictures), None)
    assert start is not None, "no picture of the stream was received"
    assert start == 0 or not from_first, f"{start} pictures before the stream's own"
    run = received[start:]
    assert len(run) >= at_least, f"only {len(run)} pictures"
    first = pictures.index(run[0])
    expected = [pictures[(first + i) % len(pictures)] for i in range(len(run))]
    assert run == expected


def md5_report(path, *inputs):
    result = tool("decode", *inputs, "-o", path)
    assert result.returncode == 0, result.stderr
    return pathlib.Path(path).read_text()


@pytest.mark.parametrize("codec", ["mulaw", "mp2"])
def test_standard_input_and_camera_give_the_files_checksums(tmp_path, codec):
    expected = md5_report(tmp_path / "file.md5", sample(codec))
    piped = tool("decode", "-", "-o", tmp_path / "pipe.md5", input=sample(codec).read_bytes())
    assert piped.returncode == 0, piped.stderr
    assert (tmp_path / "pipe.md5").read_text() == expected
    camera = Running("replay", sample(codec), "--listen", "127.0.0.1:0", "--clients", "1")
    started = time.monotonic()
    assert md5_report(tmp_path / "tcp.md5", camera.address) == expected
    # Sent at the pictures' pace: 100 pictures at 25 fps.
    assert time.monotonic() - started > 3.5
    assert camera.wait(10)[0] == 0


def test_a_size_change_on_standard_input_goes_on_as_in_a_file(tmp_path):
    """176x144 pictures, then 352x288 ones: decode - writes the second size
    to OUT-2, as for the file, with the same pictures."""
    parts = []
    for name in ("mpeg4_176x144_30000_1001", "mpeg4_352x288_nob"):
        packed = tmp_path / f"{name}.tpk"
        assert tool("pack", "-q", "--video", SOURCE_DIR / "tests/fixtures/video" / f"{name}.m4v", "-o",
                    packed).returncode == 0
        parts.append(packed.read_bytes())
    joined = tmp_path / "joined.tpk"
    joined.write_bytes(b"".join(parts))
    for folder, inputs in [("file", {}), ("pipe", {"input": joined.read_bytes()})]:
        (tmp_path / folder).mkdir()
        result = tool("decode", joined if folder == "file" else "-", "-o", tmp_path / folder / "out.y4m", **inputs)
        assert result.returncode == 0, result.stderr
    for name in ("out.y4m", "out-2.y4m"):
        assert (tmp_path / "pipe" / name).read_bytes() == (tmp_path / "file" / name).read_bytes(), name
    assert b"W352 H288" in (tmp_path / "pipe" / "out-2.y4m").read_bytes()[:40]


def mulaw_packets():
    """The mu-law sample (a picture and 40 ms of audio a packet) and the
    (offset, length) of its packets."""
    data = sample("mulaw").read_bytes()
    packets, offset = [], 0
    while offset < len(data):
        length = struct.unpack_from("<I", data, offset + 4)[0]
        packets.append((offset, length))
        offset += length
    return bytearray(data), packets


def damaged_recording(path):
    """The mu-law sample with zeros over the end of packet 20 and the start of
    21 (a loss: corrupted pictures follow), 777 junk bytes between packets 34
    and 35, and its end cut inside packet 48."""
    data, packets = mulaw_packets()
    zeros = packets[20][0] + packets[20][1] // 2
    data[zeros:zeros + 3000] = bytes(3000)
    junk, cut = packets[35][0], packets[48][0] + packets[48][1] // 2
    path.write_bytes(bytes(data[:junk]) + b"\xa5" * 777 + bytes(data[junk:cut]))
    return path


def test_a_damaged_file_reaches_a_live_client_as_it_is(tmp_path):
    """The camera sends the file's bytes, damage and all: a live client
    reports the damaged ranges at the file's offsets, in the same words, the
    same corrupted pictures and checksums, and exit status 3."""
    recording = damaged_recording(tmp_path / "damaged.tpk")
    from_file = tool("decode", recording, "-o", tmp_path / "file.md5")
    file_info = tool("info", "--json", recording)
    assert from_file.returncode == 3 and file_info.returncode == 3, from_file.stderr
    summary = json.loads(file_info.stdout)["summary"]
    assert len(summary["damage"]) == 3 and summary["corrupted_pictures"] > 0, summary
    camera = Running("replay", recording, "--listen", "127.0.0.1:0", "--clients", "2")
    started = time.monotonic()
    live = tool("decode", camera.address, "-o", tmp_path / "live.md5")
    # Sent at the pictures' pace: 48 pictures at 25 fps.
    assert time.monotonic() - started > 1.5
    live_info = tool("info", "--json", camera.address)
    assert camera.wait(10)[0] == 0
    assert live.returncode == 3, live.stderr
    assert (tmp_path / "live.md5").read_bytes() == (tmp_path / "file.md5").read_bytes()
    named = lambda result, name: result.stderr.decode().replace(str(name), "INPUT")
    assert named(live, camera.address) == named(from_file, recording)
    assert live_info.returncode == 3, live_info.stderr
    live_report = json.loads(live_info.stdout)
    assert live_report["summary"] == summary
    assert live_report["packets"] == json.loads(file_info.stdout)["packets"]


def test_a_looped_damaged_file_is_sent_again_byte_for_byte(tmp_path):
    """--loop sends the file's bytes again after its damaged end, as
    `cat FILE FILE` holds them, the second pass at its own pace."""
    data = damaged_recording(tmp_path / "damaged.tpk").read_bytes()
    camera = Running("replay", tmp_path / "damaged.tpk", "--listen", "127.0.0.1:0", "--loop")
    host, port = camera.address.removeprefix("tcp://").rsplit(":", 1)
    wanted = len(data) + 5000
    received = bytearray()
    started = time.monotonic()
    with socket.create_connection((host, int(port)), timeout=10) as connection:
        while len(received) < wanted:
            piece = connection.recv(wanted - len(received))
            assert piece, "the camera closed the connection"
            received += piece
    elapsed = time.monotonic() - started
    camera.stop()
    assert bytes(received) == (data + data)[:wanted]
    assert elapsed > 1.5  # the second pass waits for the first one's 48 pictures


def test_info_frames_and_remux_read_standard_input(tmp_path):
    data = sample("mp2").read_bytes()
    info = tool("info", "--json", "-", input=data)
    assert info.returncode == 0, info.stderr
    assert json.loads(info.stdout)["summary"] == json.loads(tool("info", "--json", sample("mp2")).stdout)["summary"]
    frames = tool("frames", "-", "-o", "-", input=data)
    assert frames.returncode == 0, frames.stderr
    assert frames.stdout == tool("frames", sample("mp2"), "-o", "-").stdout and frames.stdout.count(b"\n") == 101
    remux = tool("remux", "-", "-o", tmp_path / "out.mkv", input=data)
    assert remux.returncode == 0, remux.stderr
    assert tool("remux", sample("mp2"), "-o", tmp_path / "ref.mkv").returncode == 0
    assert decoded_md5s(tmp_path / "out.mkv") == decoded_md5s(tmp_path / "ref.mkv")


def test_bad_live_addresses_fail_clearly(tmp_path):
    cases = [
        (["decode", "tcp://127.0.0.1:1", "-o", tmp_path / "never.md5"], 1, b"cannot connect"),
        (["decode", "tcp://nohost", "-o", tmp_path / "never.md5"], 1, b"tcp://HOST:PORT"),
        (["relay", sample("mulaw"), "--rtsp", "nowhere"], 2, b"not [HOST:]PORT/PATH"),
        (["relay", tmp_path / "missing.tpk", "--rtsp", "127.0.0.1:0/x"], 1, b"cannot open"),
        (["relay", sample("mp2"), "--audio", "pcm", "--rtsp", "127.0.0.1:0/x"], 2, b"--audio copy"),
        (["replay", tmp_path / "missing.tpk"], 1, b"cannot open"),
        (["replay", "-"], 2, b"give a file"),
    ]
    for args, status, words in cases:
        result = tool(*args)
        assert result.returncode == status and words in result.stderr, (args, result.stderr)
    assert not (tmp_path / "never.md5").exists()


def ffmpeg_client(url, out, seconds, *options):
    return subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, *options, "-c", "copy",
                             "-t", str(seconds), "-f", "matroska", "-y", str(out)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def first_video_packet_flags(recording):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of",
                          "csv=p=0", "-read_intervals", "%+#1", str(recording)], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[0]


def codecs_of(recording):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                          str(recording)], capture_output=True, text=True, check=True).stdout
    return out.split()


def test_relay_serves_ffmpeg_and_gstreamer_at_once(tmp_path):
    """Two ffmpeg clients and a GStreamer one; the last two join late, inside
    a group of pictures, and start at the next I-VOP: ffmpeg is told to keep
    what comes before a key frame (-copyinkf), and GStreamer's client keeps
    the depayloaded video as it comes."""
    pictures = picture_md5s(sample("mulaw"))
    relay = Running("relay", sample("mulaw"), "--loop", "--rtsp", "127.0.0.1:0/cam")
    assert relay.address.startswith("rtsp://127.0.0.1:") and relay.address.endswith("/cam")
    first = ffmpeg_client(relay.address, tmp_path / "a.mkv", 4, "-copyinkf")
    time.sleep(1.3)
    second = ffmpeg_client(relay.address, tmp_path / "b.mkv", 4, "-copyinkf")
    time.sleep(0.4)
    gst = subprocess.run(["gst-launch-1.0", "-q", "rtspsrc", f"location={relay.address}", "protocols=tcp",
                          "name=src", "src.", "!", "rtpmp4vdepay", "!", "identity", "eos-after=50", "!", "filesink",
                          f"location={tmp_path / 'c.m4v'}", "src.", "!", "rtppcmudepay", "!", "mulawdec", "!",
                          "filesink", f"location={tmp_path / 'c.s16'}"], capture_output=True, text=True, timeout=30)
    assert gst.returncode == 0, gst.stderr
    assert_run_of(decoded_md5s(tmp_path / "c.m4v"), pictures, at_least=40, from_first=True)
    assert (tmp_path / "c.s16").stat().st_size > 8000 * 2  # a second of 8 kHz audio
    for client, recording in [(first, "a.mkv"), (second, "b.mkv")]:
        assert client.wait(30) == 0, client.stderr.read()
        assert codecs_of(tmp_path / recording) == ["mpeg4", "pcm_mulaw"]
        assert first_video_packet_flags(tmp_path / recording).startswith("K")
        assert_run_of(decoded_md5s(tmp_path / recording), pictures, at_least=60, from_first=True)
    assert relay.process.poll() is None
    relay.stop()


def packet_times(recording):
    """The presentation times (ms) of a recording's video and audio packets."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts", "-of", "csv=p=0",
                          str(recording)], capture_output=True, text=True, check=True).stdout
    rows = [line.split(",") for line in out.split()]
    return [[int(pts) for index, pts in rows if index == stream] for stream in ("0", "1")]


def listening_addresses(port):
    """The local addresses of the IPv4 and IPv6 sockets listening on `port`."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for row in pathlib.Path(table).read_text().splitlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            address, hex_port = local.split(":")
            if state == "0A" and int(hex_port, 16) == port:
                found.append(address)
    return found


def test_relay_serves_a_pipe_on_the_loopback_by_default(tmp_path):
    """A camera's stream piped in as it comes, served at --rtsp PORT/PATH:
    on 127.0.0.1 alone, with the VOL (from the VOS to the first VOP) as the
    SDP's config; the relay ends when the pipe does."""
    data, packets = mulaw_packets()
    read_end, write_end = os.pipe()

    def camera():
        with os.fdopen(write_end, "wb") as pipe:
            started = time.monotonic()
            for n, (offset, length) in enumerate(packets):
                time.sleep(max(0.0, started + n * 0.04 - time.monotonic()))
                pipe.write(data[offset:offset + length])
                pipe.flush()

    writer = threading.Thread(target=camera)
    writer.start()
    relay = Running("relay", "-", "--rtsp", "0/cam", stdin=read_end)
    os.close(read_end)
    port = int(relay.address.removeprefix("rtsp://127.0.0.1:").removesuffix("/cam"))
    assert listening_addresses(port) == ["0100007F"]
    viewer = ffmpeg_client(relay.address, tmp_path / "got.mkv", 2, "-copyinkf")
    described = subprocess.run(["gst-launch-1.0", "-v", "rtspsrc", f"location={relay.address}", "protocols=tcp", "!",
                                "fakesink", "num-buffers=1"], capture_output=True, text=True, timeout=30)
    assert viewer.wait(30) == 0, viewer.stderr.read()
    writer.join()
    code, err = relay.wait(15)
    assert code == 0, err
    headers = bytes(data[data.find(b"\x00\x00\x01\xb0"):data.find(b"\x00\x00\x01\xb6")])
    assert f"config=(string){headers.hex()}," in described.stdout, described.stdout
    assert codecs_of(tmp_path / "got.mkv") == ["mpeg4", "pcm_mulaw"]
    assert_run_of(decoded_md5s(tmp_path / "got.mkv"), picture_md5s(sample("mulaw")), at_least=40, from_first=True)


def test_relay_passes_damage_on_in_place(tmp_path):
    """The relay hands tarnelparse the file's bytes, damage included, and
    reports the damage as decode does. After a lost packet the RTSP client's
    audio goes on with the next picture, as GStreamer gives the file: fed the
    packets alone, or timed by counting samples, the audio ran out of step."""
    data, packets = mulaw_packets()
    zeros = packets[60][0] + packets[60][1] // 2  # past the I-VOP a client joins at
    data[zeros:zeros + packets[60][1]] = bytes(packets[60][1])
    recording = tmp_path / "lost.tpk"
    recording.write_bytes(bytes(data))
    started = time.monotonic()
    relay = Running("relay", recording, "--rtsp", "127.0.0.1:0/cam")
    client = ffmpeg_client(relay.address, tmp_path / "got.mkv", 10)
    assert client.wait(30) == 0, client.stderr.read()
    code, err = relay.wait(15)
    assert code == 0, err
    assert time.monotonic() - started > 3.5  # a file goes out at its pictures' pace: 100 at 25 fps
    decoded = tool("decode", recording, "-o", tmp_path / "file.md5")
    damage = [line.removeprefix(f"tarnel: {recording}: ") for line in decoded.stderr.decode().splitlines()
              if "damaged bytes skipped" in line]
    assert len(damage) == 1 and [line.removeprefix(f"tarnel relay: {recording}: ")
                                 for line in err.splitlines() if "damaged bytes skipped" in line] == damage
    video, audio = packet_times(tmp_path / "got.mkv")
    steps = [b - a for a, b in zip(video, video[1:])]
    assert len(video) > 40 and steps.count(80) == 1, steps  # the lost picture
    assert audio == video


def test_relay_survives_a_client_that_leaves(tmp_path):
    relay = Running("relay", sample("mp2"), "--loop", "--rtsp", "127.0.0.1:0/cam")
    leaving = ffmpeg_client(relay.address, tmp_path / "gone.mkv", 10)
    time.sleep(1.5)
    leaving.kill()
    leaving.wait()
    staying = ffmpeg_client(relay.address, tmp_path / "kept.mkv", 3)
    assert staying.wait(30) == 0, staying.stderr.read()
    assert codecs_of(tmp_path / "kept.mkv") == ["mpeg4", "mp2"]
    assert_run_of(decoded_md5s(tmp_path / "kept.mkv"), picture_md5s(sample("mp2")), at_least=40)
    relay.stop()


@pytest.mark.parametrize("codec, audio", [("g721", "copy"), ("g721", "pcm"), ("mulaw", "pcm")])
def test_relay_audio_is_the_librarys(tmp_path, codec, audio):
    """G.721 goes out as G726-32, which ffmpeg decodes itself: with the code
    words in the wrong order its audio would be noise, not the library's.
    --audio pcm sends L16: the library's own samples, exactly."""
    with tempfile.TemporaryDirectory() as folder:
        pcm = pathlib.Path(folder) / "a.s16"
        assert tool("decode", sample(codec), "--audio", pcm).returncode == 0
        library = np.fromfile(pcm, np.int16)
    relay = Running("relay", sample(codec), "--audio", audio, "--rtsp", "127.0.0.1:0/cam")
    received = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", relay.address, "-map", "0:a",
                               "-f", "s16le", "-"], capture_output=True, timeout=30)
    assert relay.wait(10)[0] == 0
    part = np.frombuffer(received.stdout, np.int16)[4000:8000]  # past a G.726 decoder's settling
    assert len(part) == 4000
    windows = np.lib.stride_tricks.sliding_window_view(library, len(part))
    if audio == "pcm":
        assert (windows == part).all(axis=1).any()
    else:
        best = max(np.corrcoef(part.astype(float), window.astype(float))[0, 1] for window in windows[::20])
        assert best > 0.99


def test_relay_reconnects_to_a_camera_that_comes_back(tmp_path):
    camera = Running("replay", sample("mp2"), "--listen", "127.0.0.1:0", "--clients", "1")
    port = camera.address.rsplit(":", 1)[1]
    relay = Running("relay", camera.address, "--reconnect", "--rtsp", "127.0.0.1:0/cam")
    assert camera.wait(15)[0] == 0  # the camera has sent its 4 s and gone
    back = Running("replay", sample("mp2"), "--listen", f"127.0.0.1:{port}", "--loop")
    viewer = ffmpeg_client(relay.address, tmp_path / "after.mkv", 2)
    assert viewer.wait(30) == 0, viewer.stderr.read()
    assert_run_of(decoded_md5s(tmp_path / "after.mkv"), picture_md5s(sample("mp2")), at_least=25)
    err = relay.stop()
    back.stop()
    assert "the connection dropped" in err and "connected again" in err


@pytest.mark.parametrize("codec", ["mp2", "g721"])
def test_segments_each_decode_and_together_give_the_stream(tmp_path, codec):
    """Each segment is named by the wall clock (UTC) of its first picture,
    starts at an I-VOP with the VOL ahead of it and decodes on its own."""
    camera = Running("replay", sample(codec), "--listen", "127.0.0.1:0", "--clients", "1")
    folder = tmp_path / "rec"
    folder.mkdir()
    began = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    relay = Running("relay", camera.address, "--rtsp", "127.0.0.1:0/cam", "--record", folder, "--segment", "1",
                    "--name", "door")
    code, err = relay.wait(20)
    assert code == 0, err
    ended = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    segments = sorted(folder.iterdir())
    assert len(segments) >= 3 and all(re.fullmatch(r"door_\d{8}T\d{6}\.tpk", s.name) for s in segments), segments
    starts = [datetime.datetime.strptime(s.name, "door_%Y%m%dT%H%M%S.tpk") for s in segments]
    assert began <= starts[0] and starts[-1] <= ended, (began, starts, ended)
    assert all(0 < (b - a).total_seconds() <= 2 for a, b in zip(starts, starts[1:])), starts
    for segment in segments:
        assert tool("info", "--strict", segment).returncode == 0, segment
        assert tool("decode", "--strict", segment, "-o", tmp_path / "segment.md5").returncode == 0, segment
        first = tool("frames", segment, "-o", "-").stdout.decode().splitlines()[1].split(",")
        assert first[3] == "I", (segment, first)
        video = segment.read_bytes()[32:]  # the first packet's video, after its audio
        assert video.find(b"\x00\x00\x01\xb0") < video.find(b"\x00\x00\x01\xb6"), segment
    joined = tmp_path / "joined.tpk"
    joined.write_bytes(b"".join(s.read_bytes() for s in segments))
    assert md5_report(tmp_path / "joined.md5", joined) == md5_report(tmp_path / "whole.md5", sample(codec))


def test_segments_of_a_stream_faster_than_its_pace_keep_their_order(tmp_path):
    """Three passes of a file piped in at once: no two segments start in
    one second, so their names are apart and sort in the order they were
    recorded in, and joined in that order they give the stream."""
    stream = tmp_path / "three.tpk"
    stream.write_bytes(sample("mp2").read_bytes() * 3)
    folder = tmp_path / "rec"
    folder.mkdir()
    with open(stream, "rb") as pipe:
        relay = Running("relay", "-", "--rtsp", "127.0.0.1:0/cam", "--record", folder, "--segment", "1", stdin=pipe)
        code, err = relay.wait(20)
    assert code == 0, err
    recorded = re.findall(r"tarnel relay: recorded .*/(\S+)", err)
    assert recorded and recorded == sorted(s.name for s in folder.iterdir()), (recorded, err)
    joined = tmp_path / "joined.tpk"
    joined.write_bytes(b"".join((folder / name).read_bytes() for name in recorded))
    assert md5_report(tmp_path / "joined.md5", joined) == md5_report(tmp_path / "whole.md5", stream)


def test_ctrl_c_ends_a_recording_with_its_segment_complete(tmp_path):
    camera = Running("replay", sample("mulaw"), "--listen", "127.0.0.1:0", "--loop")
    folder = tmp_path / "rec"
    folder.mkdir()
    relay = Running("relay", camera.address, "--rtsp", "127.0.0.1:0/cam", "--record", folder, "--segment", "60")
    time.sleep(1.5)
    relay.stop(signal.SIGINT)
    camera.stop()
    segments = list(folder.iterdir())
    assert len(segments) == 1 and segments[0].suffix == ".tpk", segments
    summary = json.loads(tool("info", "--json", "--strict", segments[0]).stdout)["summary"]
    assert summary["error"] is None and summary["sizes"][0]["pictures"] >= 25


def frame_count(recording):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", str(recording)], capture_output=True, text=True,
                         timeout=30)
    text = out.stdout.strip()
    return int(text) if text.isdigit() else 0  # not there yet, or nothing in it yet


def test_ctrl_c_completes_what_a_live_input_gave(tmp_path):
    """Ctrl-C ends a recording from a camera: the outputs are completed under
    their names and reported, and Matroska and fragmented MP4 play while
    they are being written."""
    camera = Running("replay", sample("mp2"), "--listen", "127.0.0.1:0", "--loop")
    decode = live_command("decode", camera.address, "-o", tmp_path / "live.y4m", "-a", tmp_path / "live.wav")
    remuxes = [live_command("remux", camera.address, "-o", tmp_path / f"live.{container}")
               for container in ("mp4", "mkv")]
    partials = [tmp_path / "live.mp4.partial", tmp_path / "live.mkv.partial"]
    deadline = time.monotonic() + 10
    while min(map(frame_count, partials)) < 25 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert [frame_count(partial) >= 25 for partial in partials] == [True, True]
    errors = []
    for process in (decode, *remuxes):
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=15)
        assert process.returncode == 0, err
        errors.append(err)
    camera.stop()
    assert not any(partial.exists() for partial in partials)
    assert re.search(r"\b\d+ pictures of 352x288 written", errors[0]), errors[0]
    for container, err in zip(("mp4", "mkv"), errors[1:]):
        assert f"live.{container}" in err, err
        assert frame_count(tmp_path / f"live.{container}") >= 25
    assert frame_count(tmp_path / "live.y4m") >= 25
    wav = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                          str(tmp_path / "live.wav")], capture_output=True, text=True).stdout.strip()
    assert wav == "pcm_s16le"


def doc_examples(path, section=None):
    """The "$ command" lines of a document's code blocks (of one "## " section
    if given), each with the lines it shows."""
    examples, inside, chosen = [], False, section is None
    for line in path.read_text().splitlines():
        if line.startswith("## ") and section is not None:
            chosen = line == section
        if not chosen:
            continue
        if line.startswith("```"):
            inside = not inside
        elif inside and line.startswith("$ "):
            examples.append((line[2:], []))
        elif inside and examples and line.strip():
            examples[-1][1].append(line)
    return examples


def free_ports(examples):
    """The examples with each port they name replaced by one free now: the
    documents' fixed ports may be taken by another run on this machine."""
    text = "\n".join(command + "\n" + "\n".join(shown) for command, shown in examples)
    ports = {}
    for port in sorted(set(re.findall(r"127\.0\.0\.1:(\d+)", text))):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            ports[port] = str(probe.getsockname()[1])
    rename = lambda line: re.sub(r"127\.0\.0\.1:(\d+)", lambda m: "127.0.0.1:" + ports[m.group(1)], line)
    return [(rename(command), [rename(line) for line in shown]) for command, shown in examples]


def played_seconds(ffplay_output):
    """How far ffplay's status line got: '  2.89 A-V: ...' (or M-V, M-A)."""
    times = re.findall(r"(\d+\.\d+) (?:A-V|M-V|M-A):", ffplay_output)
    return max(map(float, times), default=0.0)


@pytest.mark.parametrize("document, section", [("docs/live.md", None), ("README.md", "## Live streams")])
def test_live_documentation_runs_as_written(tmp_path, document, section):
    """The documents' examples in order: the camera, the relay, a player, a
    recording, live decoding; players run headless for a few seconds and
    must play."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tarnel").symlink_to(TOOL)
    (tmp_path / "samples").symlink_to(SAMPLES)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    background = []
    try:
        for command, shown in free_ports(doc_examples(SOURCE_DIR / document, section)):
            if command.endswith("&"):
                process = subprocess.Popen("exec " + command[:-1], shell=True, cwd=tmp_path, env=env, text=True,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
                background.append(process)
                first = process.stdout.readline().strip()
                if [first] != shown:
                    process.kill()
                    raise AssertionError(f"{command}: printed {first!r}: {process.communicate()[1]}")
            elif "ffplay" in command:
                process = subprocess.Popen(command, shell=True, cwd=tmp_path, env=env, text=True,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
                try:
                    output, _ = process.communicate(timeout=8)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGTERM)
                    output, _ = process.communicate()
                assert played_seconds(output) >= 1.0, f"{command}: did not play:\n{output[-2000:]}"
            else:
                result = subprocess.run(command, shell=True, cwd=tmp_path, env=env, text=True, capture_output=True,
                                        timeout=60)
                assert result.returncode == 0, f"{command}: {result.stderr}"
                for line in shown:
                    assert line in (result.stdout + result.stderr).splitlines(), f"{command}: no line {line!r}"
    finally:
        lingering = []
        for process in reversed(background):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGINT)
            try:
                process.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                lingering.append(process.args)
                process.communicate()
        assert not lingering, f"did not end on Ctrl-C: {lingering}"
    recorded = sorted((tmp_path / "recordings").glob("door_*.tpk"))
    assert recorded or section, "the relay recorded nothing"
    for segment in recorded:
        assert tool("info", "--strict", segment).returncode == 0, segment


def test_a_recording_goes_on_across_a_camera_drop_until_ctrl_c(tmp_path):
    """decode, frames, info and remux --reconnect: the camera goes away and
    comes back on its port; each keeps what came before and after, and
    Ctrl-C completes them."""
    camera = Running("replay", sample("mp2"), "--listen", "127.0.0.1:0", "--clients", "4")
    commands = [["decode", "-o", tmp_path / "live.md5"], ["frames", "-o", tmp_path / "frames.csv"],
                ["info", "--json"], ["remux", "-o", tmp_path / "live.mkv"]]
    processes = [live_command(command[0], "--reconnect", camera.address, *command[1:]) for command in commands]
    assert camera.wait(15)[0] == 0  # every client has had the file and the camera has gone
    port = camera.address.rsplit(":", 1)[1]
    back = Running("replay", sample("mp2"), "--listen", f"127.0.0.1:{port}", "--clients", "4")
    assert back.wait(15)[0] == 0  # and again, after the reconnection
    outputs = []
    for process in processes:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=15)
        assert process.returncode == 0, err
        assert "the connection dropped" in err and "connected again" in err
        outputs.append((out, err))
    assert "200 pictures of 352x288 written" in outputs[0][1]
    assert (tmp_path / "live.md5").read_text().startswith("video md5 ")
    rows = (tmp_path / "frames.csv").read_text().splitlines()[1:]
    assert len(rows) == 200, len(rows)
    times = [float(row.split(",")[4]) for row in rows]
    assert times == sorted(times) and len(set(times)) == 200
    assert json.loads(outputs[2][0])["summary"]["sizes"][0]["pictures"] == 200
    assert frame_count(tmp_path / "live.mkv") == 200
