"""A folder of recordings and `tarnel serve` on it, for the HTTP and
browser tests: the samples (one in a subfolder), a 12 s 25 fps recording
named by its start, damaged copies of both, one with a gap in its times,
and links leading out of the folder."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import time
import urllib.request

import pytest

SOURCE_DIR = pathlib.Path(os.environ["TARNEL_SOURCE_DIR"])
TOOL = os.environ["TARNEL_TOOL"]
START_FORMAT = "cam_%Y%m%dT%H%M%S"
LONG = "cam_20261223T100000.tpk"
DAMAGED = "damaged/garbage_before_11.tpk"
# The damaged copy: 777 bytes of garbage before packet 11 of the mu-law
# sample (25 fps, an I-VOP every 25 pictures). It takes no packet, so no
# picture is corrupted.
GARBAGE_PACKET = 11
# The long recording with noise over packets 130 and 131, named by its
# start: the pictures of packets 132 to 149 (130 to 147, at 5.28 s to 6 s)
# predict from what the noise took; packet 150 is an I-VOP.
NOISY = "damaged/cam_20261223T101500.tpk"
NOISE_PACKETS = (130, 132)
NOISY_CORRUPTED = (130, 148)  # pictures [from, to)
# 100 pictures at 25 fps whose times jump from 1.96 s to 5 s.
GAP = "sub/gap.tpk"
GAP_SECONDS = (2.0, 5.0)


# For programs of the system (the browser, curl), not the sanitizer runtimes
# a sanitized build preloads for its own programs: curl hangs with them.
SYSTEM_PROGRAM_ENV = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def run(*command):
    return subprocess.run([str(part) for part in command], check=True, capture_output=True, text=True).stdout


def tool_info(path):
    # 3: damage was skipped, the report is whole.
    return json.loads(subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True).stdout)


def make_gap_recording(target, scratch):
    video = scratch / "gap.m4v"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "100",
        "-vf", "setpts='if(gte(N,50),PTS+75,PTS)'", "-fps_mode", "passthrough", "-c:v", "mpeg4", "-g", "25",
        "-bf", "0", "-q:v", "5", "-f", "m4v", video)
    run(TOOL, "pack", "-q", "--video", video, "-o", target)


def make_long_recording(target, scratch):
    """12 s of ffmpeg's testsrc2 at 352x288 and 25 fps, every picture
    different, with mu-law audio."""
    video, audio = scratch / "long.m4v", scratch / "long.ulaw"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25", "-t", "12",
        "-c:v", "libxvid", "-q:v", "6", "-g", "50", "-bf", "0", "-f", "m4v", video)
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "12",
        "-ac", "1", "-f", "mulaw", audio)
    run(TOOL, "pack", "-q", "--video", video, "--audio", audio, "--codec", "mulaw", "-o", target)


def make_joined_recording(target, scratch):
    """Two recordings joined with cat: the mu-law sample (352x288, 25 a
    second, 100 packets), then 176x144 at 30000/1001 with Layer II."""
    small = scratch / "small.tpk"
    run(TOOL, "pack", "-q", "--video", SOURCE_DIR / "tests/fixtures/video/mpeg4_176x144_30000_1001.m4v",
        "--audio", SOURCE_DIR / "tests/fixtures/audio/mp2_16k.mp2", "--codec", "mp2", "-o", small)
    target.write_bytes((SOURCE_DIR / "samples" / "sample_352x288_mulaw.tpk").read_bytes() + small.read_bytes())


@pytest.fixture(scope="session")
def library(tmp_path_factory):
    """(folder, outside): the served folder and a folder beside it."""
    base = tmp_path_factory.mktemp("serve")
    folder, outside = base / "recordings", base / "outside"
    (folder / "sub").mkdir(parents=True)
    (folder / "damaged").mkdir()
    outside.mkdir()
    samples = SOURCE_DIR / "samples"
    shutil.copy(samples / "sample_352x288_mulaw.tpk", folder)
    shutil.copy(samples / "sample_352x288_g721.tpk", folder / "sub")
    make_long_recording(folder / LONG, base)
    make_gap_recording(folder / GAP, base)
    clean = (samples / "sample_352x288_mulaw.tpk").read_bytes()
    at = tool_info(samples / "sample_352x288_mulaw.tpk")["packets"][GARBAGE_PACKET]["offset"]
    (folder / DAMAGED).write_bytes(clean[:at] + b"\xff" * 777 + clean[at:])
    noisy = bytearray((folder / LONG).read_bytes())
    packets = tool_info(folder / LONG)["packets"]
    for offset in range(packets[NOISE_PACKETS[0]]["offset"], packets[NOISE_PACKETS[1]]["offset"]):
        noisy[offset] = (offset * 7919 >> 5) & 0xFF
    (folder / NOISY).write_bytes(bytes(noisy))
    shutil.copy(samples / "sample_352x288_mp2.tpk", outside / "secret.tpk")
    (folder / "inside_link.tpk").symlink_to(folder / "sub" / "sample_352x288_g721.tpk")
    (folder / "outside_link.tpk").symlink_to(outside / "secret.tpk")
    (folder / "outside_folder").symlink_to(outside)
    (folder / "notes.txt").write_text("not a recording")
    return folder, outside


class Server:
    """`tarnel serve` run as a user runs it; stops at the end."""

    def __init__(self, folder, cache, *options, tool=TOOL, env=None, cwd=None):
        self.process = subprocess.Popen(
            [str(tool), "serve", str(folder), "--port", "0", "--cache", str(cache), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        line = self.process.stdout.readline().strip()
        if not re.fullmatch(r"http://127\.0\.0\.1:\d+/", line):
            self.stop()
            raise RuntimeError(f"tarnel serve printed {line!r}: {self.process.stderr.read()}")
        self.url = line
        self.port = int(line.rsplit(":", 1)[1].strip("/"))
        self.cache = pathlib.Path(cache)

    def get(self, path, headers=None):
        request = urllib.request.Request(self.url + path.lstrip("/"), headers=headers or {})
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status, dict(response.headers), response.read()

    def json(self, path):
        return json.loads(self.get(path)[2])

    def stop(self):
        """Stops the server; answers what it wrote on standard error."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            _, errors = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, errors = self.process.communicate()
        return errors


@pytest.fixture(scope="session")
def server(library, tmp_path_factory):
    started = Server(library[0], tmp_path_factory.mktemp("cache"), "--start-from-name", START_FORMAT)
    yield started
    started.stop()


@pytest.fixture
def fresh_server(library, tmp_path):
    """A server of its own with an empty cache, for what counts transcodes."""
    servers = []

    def start(*options, folder=None):
        servers.append(Server(folder or library[0], tmp_path / f"cache{len(servers)}", *options))
        return servers[-1]
    yield start
    for started in servers:
        started.stop()


def wait_until(condition, seconds=30, step=0.05):
    """Polls a condition; False after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return False
