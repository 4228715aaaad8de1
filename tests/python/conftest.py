"""Shared test material: the tool, the committed samples and packet streams
packed from the fixtures by the tool, in a scratch folder."""

import json
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ["TARNEL_SOURCE_DIR"])
TOOL = os.environ["TARNEL_TOOL"]
FIXTURES = SOURCE_DIR / "tests" / "fixtures"

# name: (video fixture, audio fixture, codec); None: a committed sample.
STREAMS = {
    "sample_mulaw": None,
    "sample_g721": None,
    "sample_mp2": None,
    "xvid_bframes_mp2": ("xvid_352x288.m4v", "mp2_16k.mp2", "mp2"),
    "mpeg4_bframes_g721": ("mpeg4_352x288.m4v", "g721_sine440.g726", "g721"),
    "mpeg4_1280x720": ("mpeg4_1280x720_nob.m4v", None, None),
}


def run_tool(*args):
    return subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True, text=True).stdout


def tool_json(path):
    # The tool exits with 3 after skipped damage, 1 after strict reading stopped, having printed everything.
    result = subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True)
    return json.loads(result.stdout)


@pytest.fixture(scope="session")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("tarnel")


@pytest.fixture(scope="session")
def streams(scratch):
    """name -> path of every test stream."""
    paths = {}
    for name, plan in STREAMS.items():
        if plan is None:
            paths[name] = SOURCE_DIR / "samples" / f"sample_352x288_{name.split('_')[1]}.tpk"
            continue
        video, audio, codec = plan
        path = scratch / f"{name}.tpk"
        audio_options = ["--audio", FIXTURES / "audio" / audio, "--codec", codec] if audio else []
        run_tool("pack", "-q", "--video", FIXTURES / "video" / video, *audio_options, "-o", path)
        paths[name] = path
    return paths


@pytest.fixture(scope="session")
def damaged(scratch, streams):
    """Damaged copies of the mu-law sample (100 packets, a picture each):
    name -> (path, packet before which the damage lies)."""
    clean = streams["sample_mulaw"]
    data = clean.read_bytes()
    packets = tool_json(clean)["packets"]
    garbage_at = packets[11]["offset"]
    cut = packets[48]["offset"] + packets[48]["length"] // 2
    negative_chunks = bytearray(data)
    negative_chunks[packets[5]["offset"] + 25] = 0xFF  # leadingChunks -1: the library rejects it
    copies = {
        "garbage": (data[:garbage_at] + b"\xff" * 777 + data[garbage_at:], 11),
        "truncated": (data[:cut], 48),
        "rejected": (bytes(negative_chunks), 5),
    }
    for name, (content, _) in copies.items():
        (scratch / f"{name}.tpk").write_bytes(content)
    return {name: (scratch / f"{name}.tpk", packet) for name, (_, packet) in copies.items()}
