"""The binding decodes as the tool does: pictures, PCM, timestamps, info,
md5, damage, and two files on two threads at once."""

import hashlib
import io
import json
import statistics
import subprocess
import sys
import threading
from fractions import Fraction

import numpy as np
import pytest

import tarnel
from conftest import FIXTURES, STREAMS, TOOL, run_tool, tool_json


@pytest.fixture(scope="module")
def tool_output(streams, scratch):
    """name -> (I420 bytes, PCM bytes, Y4M header) as `tarnel decode` writes them."""
    outputs = {}
    for name, path in streams.items():
        pictures, pcm, y4m = (scratch / f"{name}.{ext}" for ext in ("yuv", "raw", "y4m"))
        run_tool("decode", "-q", path, "-o", pictures, "-a", pcm)
        run_tool("decode", "-q", path, "-o", y4m, "--frames", "1")
        outputs[name] = (pictures.read_bytes(), pcm.read_bytes(), y4m.read_bytes().split(b"\n", 1)[0].decode())
    return outputs


@pytest.mark.parametrize("copy", [True, False], ids=["copies", "views"])
@pytest.mark.parametrize("name", STREAMS)
def test_pictures_pcm_and_rate_equal_the_tool(streams, tool_output, name, copy):
    pictures, pcm, y4m_header = tool_output[name]
    rate = next(field[1:] for field in y4m_header.split() if field.startswith("F"))
    num, den = map(int, rate.split(":"))
    with tarnel.open(streams[name]) as stream:
        decoded, times = bytearray(), []
        for picture in stream.pictures(copy=copy):
            decoded += picture.array.tobytes()
            times.append(picture.time)
        samples = b"".join(block.samples.astype("<i2").tobytes() for block in stream.audio(copy=copy))
    assert bytes(decoded) == pictures
    assert samples == pcm
    steps = [later - earlier for earlier, later in zip(times, times[1:])]
    assert statistics.median(steps) == Fraction(den, num)


def framemd5(fixture):
    """(time, md5) of every picture ffmpeg's decode of a fixture gives, in output order."""
    lines = (FIXTURES / "video" / f"{fixture}.framemd5").read_text().splitlines()
    time_base = Fraction(next(line for line in lines if line.startswith("#tb")).split(":")[1].strip())
    rows = [line.split(",") for line in lines if not line.startswith("#")]
    return [(int(row[2]) * time_base, row[5].strip()) for row in rows]


# Every video fixture, B-pictures, 30000/1001 and a variable rate included:
# the times its VOPs give, and the pictures, equal ffmpeg's.
@pytest.mark.parametrize("fixture", sorted(path.stem for path in (FIXTURES / "video").glob("*.m4v")))
def test_picture_times_and_pictures_equal_ffmpegs(scratch, fixture):
    path = scratch / f"{fixture}.video.tpk"
    # --fps only spaces the packets' tags, for streams whose VOL fixes no rate.
    run_tool("pack", "-q", "--video", FIXTURES / "video" / f"{fixture}.m4v", "--fps", "30", "-o", path)
    pictures = [(picture.time, hashlib.md5(picture.array).hexdigest()) for picture in tarnel.open(path).pictures()]
    assert pictures == framemd5(fixture)


@pytest.mark.parametrize("kind", [bytes, memoryview, lambda data: np.frombuffer(data, np.uint8)], ids=["bytes", "memoryview", "ndarray"])
def test_decoder_takes_packets_from_any_buffer(streams, kind):
    stream = tarnel.open(streams["xvid_bframes_mp2"])
    with tarnel.Decoder(352, 288) as decoder:
        for packet, frame in zip(stream, stream.decode()):
            output = decoder.decode(kind(packet.data))
            assert not output.rejected and output.tag == packet.tag
            if frame.picture is not None:
                assert np.array_equal(output.picture, frame.picture.array)
                assert np.array_equal(output.y, output.picture[:288])
            expected_pcm = frame.audio.samples if frame.audio else np.zeros(0, np.int16)
            assert np.array_equal(output.pcm, expected_pcm)


# The library has 32 instances: 40 decoders one after the other need each
# one released, however it is let go.
@pytest.mark.parametrize("let_go", ["close", "with", "collect"])
def test_decoders_release_their_instance(let_go):
    for _ in range(40):
        decoder = tarnel.Decoder(64, 64)
        if let_go == "close":
            decoder.close()
        elif let_go == "with":
            with decoder:
                pass
        del decoder
    views = []
    with pytest.raises(RuntimeError, match="in use"):
        for _ in range(40):
            with tarnel.Decoder(64, 64) as decoder:
                views.append(decoder.decode(bytes(32), copy=False).pcm)  # keeps its instance


def test_rejected_packet_gives_nothing():
    with tarnel.Decoder(352, 288) as decoder:
        header = bytearray(32)
        header[4:8] = (64).to_bytes(4, "little")  # declares more than it holds
        output = decoder.decode(bytes(header))
        assert output.rejected and output.picture is None and len(output.pcm) == 0


def test_views_raise_after_close_and_after_the_next_decode(streams):
    packets = [packet.data for packet in tarnel.open(streams["sample_mulaw"])]
    decoder = tarnel.Decoder(352, 288)
    first = decoder.decode(packets[0], copy=False)
    kept = first.picture
    copied = kept.copy()
    second = decoder.decode(packets[1], copy=False)
    with pytest.raises(ValueError, match="next decode"):
        first.picture
    decoder.close()
    for use in (lambda: second.picture, lambda: second.pcm, lambda: second.y, lambda: decoder.decode(packets[2])):
        with pytest.raises(ValueError, match="close"):
            use()
    # An array taken earlier keeps the instance's memory: still readable.
    assert kept.shape == copied.shape and not kept.flags.writeable
    with tarnel.open(streams["sample_mulaw"]) as stream:
        pictures = stream.pictures(copy=False)
        picture = next(pictures)
        next(pictures)
        with pytest.raises(ValueError, match="next decode"):
            picture.to_ndarray("gray")


# Damage is skipped: the packets on both sides of it decode as they would
# without it; a file cut off ends at its last whole packet.
@pytest.mark.parametrize("name, packets, same_as_clean", [("garbage", 100, True), ("truncated", 48, False)])
def test_damage_is_counted_and_skipped(streams, damaged, name, packets, same_as_clean):
    path, damaged_packet = damaged[name]
    record = tarnel.check(path)
    assert (record["packets"], record["pictures"], record["rejected"]) == (packets, packets, 0)
    assert (record["damaged"], record["first_damaged_packet"], record["error"]) == (1, damaged_packet, None)
    assert (tarnel.md5(path) == tarnel.md5(streams["sample_mulaw"])) == same_as_clean
    with pytest.raises(tarnel.StreamError, match=f"^{path}: packet {damaged_packet} at offset ") as raised:
        for _ in tarnel.open(path, strict=True).pictures():
            pass
    assert isinstance(raised.value, ValueError)


def test_packet_the_library_rejects_is_damage_or_rejected_when_strict(damaged):
    path, packet = damaged["rejected"]
    record = tarnel.check(path)
    assert (record["packets"], record["rejected"], record["damaged"], record["first_damaged_packet"]) == \
        (99, 0, 1, packet)
    decoding = tarnel.open(path, strict=True).decode()
    assert [frame.index for frame in decoding if frame.rejected] == [packet]
    assert (decoding.packets, decoding.rejected, decoding.damage) == (100, 1, [])


def test_errors_name_the_source():
    with pytest.raises(tarnel.StreamError, match="^<bytes>: packet 0 at offset 0: malformed header"):
        list(tarnel.open(b"\0" * 40, strict=True))
    with pytest.raises(tarnel.StreamError, match="^<bytes>: holds no packets, 40 damaged bytes skipped at offset 0, at the end of the file: "):
        tarnel.open(b"\0" * 40).decode()
    with pytest.raises(tarnel.StreamError, match="no-such.tpk: cannot open"):
        tarnel.open("no-such.tpk").decode()


def test_info_equals_the_tools_json(streams, damaged):
    for path in [*streams.values(), *(path for path, _ in damaged.values())]:
        assert tarnel.open(str(path)).info() == tool_json(path), path


def test_command_line_equals_the_tool(streams, damaged, scratch):
    truncated = damaged["truncated"][0]
    audio_only_path = scratch / "md5_audio_only.tpk"
    audio_only_path.write_bytes(audio_only(streams["sample_mp2"].read_bytes()))
    # The 1280x720 stream has no audio, the other no video: each report and
    # record says so rather than sum nothing.
    lacking = {streams["mpeg4_1280x720"]: "audio", audio_only_path: "video"}
    for path in (streams["mpeg4_bframes_g721"], streams["mpeg4_1280x720"], audio_only_path, truncated):
        md5 = scratch / "tool.md5"
        subprocess.run([TOOL, "decode", "-q", str(path), "-o", str(md5)], capture_output=True)
        ours = subprocess.run([sys.executable, "-m", "tarnel", "md5", str(path)], capture_output=True, text=True)
        assert ours.stdout == md5.read_text()
        record = tarnel.check(path)
        for kind in ("video", "audio"):
            assert (f"no {kind}\n" in ours.stdout) == (lacking.get(path) == kind), ours.stdout
            assert (record[f"{kind}_md5"] is None) == (lacking.get(path) == kind), (path, kind)
        assert ours.returncode == (3 if path == truncated else 0)
        info = subprocess.run([sys.executable, "-m", "tarnel", "info", str(path)], capture_output=True, text=True)
        tool_info = subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True)
        assert json.loads(info.stdout) == json.loads(tool_info.stdout)
        assert info.returncode == tool_info.returncode == (3 if path == truncated else 0)


def test_files_without_a_packet_fail_as_the_tools_do(scratch):
    noise = bytes((i * 7919 >> 5) & 0xFF for i in range(5000))
    for name, content in (("empty", b""), ("text", b"hello, world\n"), ("noise", noise)):
        path = scratch / f"{name}.tpk"
        path.write_bytes(content)
        for command in (["info"], ["md5"]):
            ours = subprocess.run([sys.executable, "-m", "tarnel", *command, str(path)], capture_output=True, text=True)
            assert (ours.returncode, ours.stdout) == (1, ""), (name, command)
            assert f"{path}: holds no packets" in ours.stderr, ours.stderr
        tool = subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True)
        assert (tool.returncode, tool.stdout) == (1, ""), name
        assert f"{path}: holds no packets" in tool.stderr, tool.stderr


def test_bytes_and_file_objects_read_like_paths(streams):
    path = streams["sample_g721"]
    expected = tarnel.md5(path)
    with open(path, "rb") as file:
        assert tarnel.md5(file) == expected
        assert tarnel.md5(io.BytesIO(file.read())) == expected
    assert tarnel.md5(path.read_bytes()) == expected


def test_two_threads_decode_like_one_after_the_other(streams):
    paths = [streams["mpeg4_1280x720"], streams["xvid_bframes_mp2"]]
    sequential = [tarnel.md5(path) for path in paths]
    results = [None, None]

    def decode(slot):
        results[slot] = tarnel.md5(paths[slot])

    threads = [threading.Thread(target=decode, args=(slot,)) for slot in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == sequential


# Uniform pictures: libswscale's BT.601 limited-range colours.
@pytest.mark.parametrize("yuv, rgb", [
    ((16, 128, 128), (0, 0, 0)),
    ((235, 128, 128), (255, 255, 255)),
    ((81, 90, 240), (255, 0, 0)),
    ((145, 54, 34), (0, 255, 0)),
    ((41, 240, 110), (0, 0, 255)),
    ((128, 128, 128), (130, 130, 130)),
])
# The fast conversion works in blocks of 16 pixels: widths of a part block
# go through padded copies, every pixel converted.
@pytest.mark.parametrize("width", [8, 18, 64])
@pytest.mark.parametrize("exact", [False, True], ids=["fast", "exact"])
def test_rgb24_conversion(yuv, rgb, width, exact):
    height = 4
    i420 = np.concatenate([np.full(width * height, yuv[0]), np.full(width * height // 4, yuv[1]),
                           np.full(width * height // 4, yuv[2])]).astype(np.uint8).reshape(-1, width)
    picture = tarnel.Picture(i420)
    converted = picture.to_ndarray("rgb24", exact=exact)
    assert converted.shape == (height, width, 3)
    assert np.abs(converted.astype(int) - rgb).max() <= 2
    assert np.array_equal(picture.to_ndarray("gray"), np.full((height, width), yuv[0]))
    with pytest.raises(ValueError, match="rgb24"):
        picture.to_ndarray("bgr")


# On a decoded picture the fast conversion stays close to the exact one,
# which is what it was before the fast one became the default.
def test_fast_rgb24_is_close_to_the_exact_conversion(streams):
    with tarnel.open(str(streams["sample_mulaw"])) as stream:
        picture = next(iter(stream.pictures()))
        fast = picture.to_ndarray("rgb24").astype(int)
        exact = picture.to_ndarray("rgb24", exact=True).astype(int)
        assert np.array_equal(exact, picture.to_ndarray("rgb24", exact=True))
    difference = np.abs(fast - exact)
    assert 0 < difference.mean() < 3
    assert np.percentile(difference, 90) <= 4


def audio_only(data):
    """Each packet of a packet stream with its video taken out."""
    out, offset = bytearray(), 0
    while offset + 32 <= len(data):
        header = bytearray(data[offset:offset + 32])
        length, video = int.from_bytes(header[4:8], "little"), int.from_bytes(header[20:24], "little")
        leading = header[25] * int.from_bytes(header[26:28], "little")
        body = data[offset + 32:offset + length]
        audio = body[:leading] + body[leading + video:]
        header[4:8] = (32 + len(audio)).to_bytes(4, "little")
        header[20:24] = bytes(4)
        out += header + audio
        offset += length
    return bytes(out)


@pytest.mark.parametrize("recording", ["audio_only", "joined_sizes"])
def test_streams_without_video_or_with_a_size_change_decode_as_the_tool(streams, scratch, recording):
    if recording == "audio_only":
        content = audio_only(streams["sample_mp2"].read_bytes())
    else:
        content = streams["sample_mulaw"].read_bytes() + streams["mpeg4_1280x720"].read_bytes()
    path = scratch / f"{recording}.tpk"
    path.write_bytes(content)
    pictures, pcm = scratch / f"{recording}.yuv", scratch / f"{recording}.raw"
    run_tool("decode", "-q", path, "-o", pictures, "-a", pcm)
    # The tool writes the pictures after a size change to a numbered file.
    parts = [pictures, scratch / f"{recording}-2.yuv"]
    expected = b"".join(part.read_bytes() for part in parts if part.exists())
    with tarnel.open(path) as stream:
        decoded = b"".join(picture.array.tobytes() for picture in stream.pictures())
        samples = b"".join(block.samples.astype("<i2").tobytes() for block in stream.audio())
    assert decoded == expected
    assert samples == pcm.read_bytes()
    assert (len(decoded) == 0) == (recording == "audio_only")
    assert len(samples) > 0


# Several instances at once give the same frames and records as one: B-pictures,
# packed B-pictures, audio, damage, a cut-off end, a size change.
def test_threads_give_what_one_instance_gives(streams, damaged, scratch):
    joined = scratch / "joined_for_threads.tpk"
    joined.write_bytes(streams["xvid_bframes_mp2"].read_bytes() + streams["mpeg4_1280x720"].read_bytes() +
                       streams["mpeg4_bframes_g721"].read_bytes())
    paths = [streams["xvid_bframes_mp2"], streams["mpeg4_bframes_g721"], streams["sample_mp2"],
             damaged["garbage"][0], damaged["truncated"][0], joined]
    for path in paths:
        expected = tarnel.check(path, threads=1)
        assert expected["error"] is None and expected["pictures"] > 0
        for threads in (2, 5, None):
            assert tarnel.check(path, threads=threads) == expected, (path, threads)

    def frames(threads):
        with tarnel.open(joined) as stream:
            decoding = stream.decode(threads=threads)
            return [(frame.index, frame.rejected, frame.picture and (frame.picture.pts, frame.picture.array.tobytes()),
                     frame.audio and frame.audio.samples.tobytes()) for frame in decoding], decoding.damage
    assert frames(4) == frames(1)


@pytest.mark.parametrize("threads", [0, -1, 1.5, "2"])
def test_threads_must_be_a_positive_number(streams, threads):
    with pytest.raises(ValueError, match="threads"):
        tarnel.check(streams["sample_mp2"], threads=threads)
