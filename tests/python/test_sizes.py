"""The picture size rule: the sizes the library gives whole pictures of
are decoded as the tool decodes them; the others are refused with the
tool's words, by the stream, `python3 -m tarnel` and a Decoder."""

import subprocess
import sys

import numpy as np
import pytest

import tarnel
from conftest import FIXTURES, TOOL, run_tool

# An odd width, an odd height, both, one pixel, one pixel high.
REFUSED = ["mpeg4_353x288", "mpeg4_352x287", "mpeg4_353x287", "mpeg4_1x1", "mpeg4_8191x1"]
SMALLEST_AND_WIDEST = ["mpeg4_2x2", "mpeg4_8190x2"]


def packed(scratch, folder, name):
    path = scratch / f"{name}.sizes.tpk"
    run_tool("pack", "-q", "--video", FIXTURES / folder / f"{name}.m4v", "-o", path)
    return path


def tool_refusal(path):
    """What `tarnel decode` says when it refuses the file, without its "tarnel: " prefix."""
    result = subprocess.run([TOOL, "decode", "-q", str(path), "-o", "-", "--format", "md5"],
                            capture_output=True, text=True)
    assert result.returncode == 1, result.stderr
    lines = [line for line in result.stderr.splitlines() if "picture size" in line]
    assert len(lines) == 1, result.stderr
    return lines[0].removeprefix("tarnel: ")


@pytest.mark.parametrize("name", REFUSED)
def test_refused_sizes_raise_the_tools_message(scratch, name):
    path = packed(scratch, "odd_size", name)
    message = tool_refusal(path)
    width, height = name.split("_")[1].split("x")
    assert f"packet 0: picture size {width}x{height} is not decoded" in message
    with pytest.raises(tarnel.StreamError) as raised, tarnel.open(str(path)) as stream:
        list(stream.pictures())
    assert str(raised.value) == message
    command = subprocess.run([sys.executable, "-m", "tarnel", "md5", str(path)], capture_output=True, text=True)
    assert command.returncode == 1
    assert command.stderr.splitlines() == [f"python3 -m tarnel: {message}"]
    refusal = message.split("packet 0: ")[1]
    with pytest.raises(ValueError) as raised:
        tarnel.Decoder(int(width), int(height))
    assert str(raised.value) == refusal


@pytest.mark.parametrize("width, height, taken", [
    (2, 2, True), (8190, 2, True), (1280, 720, True), (2, 460800, True),
    (353, 288, False), (352, 287, False), (1, 1, False), (8191, 1, False),
    (0, 0, False), (1282, 720, False), (2, 460802, False),
])
def test_decoder_sizes_follow_the_rule(width, height, taken):
    if taken:
        with tarnel.Decoder(width, height) as decoder:
            assert (decoder.width, decoder.height) == (width, height)
    else:
        with pytest.raises(ValueError, match=f"^picture size {width}x{height} is not decoded: the library gives whole "
                                             "pictures of even width and height up to 921600 pixels"):
            tarnel.Decoder(width, height)


@pytest.mark.parametrize("name", SMALLEST_AND_WIDEST)
def test_smallest_and_widest_pictures_equal_the_tools(scratch, name):
    path = packed(scratch, "video", name)
    width, height = map(int, name.split("_")[1].split("x"))
    raw = scratch / f"{name}.yuv"
    run_tool("decode", "-q", path, "-o", raw)
    with tarnel.open(str(path)) as stream:
        pictures = list(stream.pictures())
    assert b"".join(picture.array.tobytes() for picture in pictures) == raw.read_bytes()
    for picture in pictures:
        assert (picture.width, picture.height) == (width, height)
        assert picture.array.shape == (height * 3 // 2, width)
        assert [plane.shape for plane in picture.planes] == [(height, width), (height // 2, width // 2),
                                                              (height // 2, width // 2)]
        for exact in (False, True):
            rgb = picture.to_ndarray("rgb24", exact=exact)
            assert rgb.shape == (height, width, 3)
        fast, exact = (picture.to_ndarray("rgb24", exact=e).astype(int) for e in (False, True))
        assert np.abs(fast - exact).mean() < 3
