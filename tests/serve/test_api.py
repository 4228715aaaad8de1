"""tarnel serve's HTTP interface: the list, the summary, exact pictures,
the browser's MP4 (its pictures, key pictures, Range requests, the cache),
and 404 for everything outside the folder."""

import concurrent.futures
import http.client
import io
import json
import os
import shutil
import urllib.error
import urllib.request
import subprocess
import urllib.error

import numpy as np
import pytest
import tarnel
from PIL import Image

from conftest import (DAMAGED, GAP, GAP_SECONDS, GARBAGE_PACKET, LONG, NOISE_PACKETS, NOISY, NOISY_CORRUPTED,
                      SOURCE_DIR, TOOL, Server, make_joined_recording, tool_info, wait_until)


def decoded_pictures(path):
    """Every picture `tarnel decode` writes, as I420 bytes."""
    info = tool_info(path)["summary"]["sizes"][0]
    size = info["width"] * info["height"] * 3 // 2
    raw = subprocess.run([TOOL, "decode", "-q", str(path), "-o", "-", "--format", "yuv"], capture_output=True).stdout
    return [raw[offset:offset + size] for offset in range(0, len(raw), size)]


def raw_status(server, method, path):
    """The status of a request sent exactly as written, unnormalised."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    connection.putrequest(method, path, skip_accept_encoding=True)
    body = b'{"from": 0, "to": 1}' if method == "POST" else b""
    connection.putheader("Content-Length", str(len(body)))
    connection.endheaders(body)
    status = connection.getresponse().status
    connection.close()
    return status


def test_list_shows_every_recording_with_the_tools_counts(server, library):
    folder, _ = library
    entries = {entry["path"]: entry for entry in server.json("/api/recordings")["recordings"]}
    assert set(entries) == {"sample_352x288_mulaw.tpk", "sub/sample_352x288_g721.tpk", LONG, DAMAGED, NOISY, GAP,
                            "inside_link.tpk"}
    for name, entry in entries.items():
        summary = tool_info(folder / name)["summary"]
        assert entry["pictures"] == sum(size["pictures"] for size in summary["sizes"])
        assert (entry["width"], entry["height"]) == (summary["width"], summary["height"])
        assert entry["audio_codec"] == (summary["audio"][0]["codec"] if summary["audio"] else None)
        assert entry["damage"] == summary["damage"]
        assert entry["corrupted_pictures"] == summary["corrupted_pictures"]
        assert entry["size"] == (folder / name).stat().st_size
    assert entries[LONG]["duration"] == pytest.approx(12.0)
    assert entries[LONG]["wall_clock_start"] == "2026-12-23T10:00:00.000"
    assert entries["sample_352x288_mulaw.tpk"]["wall_clock_start"] is None
    assert [range_["next_packet"] for range_ in entries[DAMAGED]["damage"]] == [GARBAGE_PACKET]
    # Counted by the stream layer's loss rule from the packets' headers, as info counts them.
    assert {name: entry["corrupted_pictures"] for name, entry in entries.items()} == \
        dict.fromkeys(entries, 0) | {NOISY: NOISY_CORRUPTED[1] - NOISY_CORRUPTED[0]}
    assert server.json("/api/recordings/" + LONG) == tool_info(folder / LONG)["summary"]


# Every way out of the folder, through every route that takes a recording.
ESCAPES = ["../outside/secret.tpk", "%2e%2e/outside/secret.tpk", "sub/../../outside/secret.tpk",
           "sub/%2E%2E/%2E%2E/outside/secret.tpk", "/etc/passwd", "%2Fetc%2Fpasswd", "outside_link.tpk",
           "outside_folder/secret.tpk", "notes.txt", "missing.tpk", "sub", ".", "sub//sample_352x288_g721.tpk"]
ROUTES = [("GET", "/api/recordings/{}"), ("GET", "/api/timeline/{}"), ("GET", "/api/thumbnails/{}"),
          ("GET", "/api/frame/{}?index=0"), ("GET", "/api/frame/{}?index=0&format=yuv"),
          ("GET", "/video/{}.mp4"), ("GET", "/view/{}"), ("GET", "/api/video-status/{}"),
          ("POST", "/api/export/{}")]


@pytest.mark.parametrize("method,route", ROUTES)
def test_every_path_outside_the_folder_is_404(server, method, route):
    for escape in ESCAPES:
        assert raw_status(server, method, route.format(escape)) == 404, route.format(escape)
    assert raw_status(server, "GET", "/static/../../" + "conftest.py") == 404
    assert raw_status(server, "GET", "/exports/" + "0" * 32 + "/..%2F..%2Fvideo") == 404
    assert raw_status(server, method, route.format("inside_link.tpk")) in (200, 422)


def test_pictures_are_the_decoders_in_any_order(server, library):
    folder, _ = library
    expected = decoded_pictures(folder / LONG)
    assert len(expected) == 300
    with tarnel.open(folder / LONG) as clip:
        rgb = {picture.index: picture.to_ndarray("rgb24", exact=True) for picture in clip.pictures()
               if picture.index in (0, 57, 299, 10)}
    # Forward, to the end, back to the start and back a little: each exact.
    for number in (57, 58, 299, 10, 9, 0, 57):
        status, headers, body = server.get(f"/api/frame/{LONG}?index={number}&format=yuv")
        assert body == expected[number], number
        assert headers["X-Picture-Index"] == str(number)
        assert float(headers["X-Picture-Time"]) == pytest.approx(number / 25)
        assert headers["X-Picture-Vop"] == ("I" if number % 50 == 0 else "P")
    for number, picture in rgb.items():
        status, headers, body = server.get(f"/api/frame/{LONG}?index={number}")
        assert headers["Content-Type"] == "image/png"
        assert np.array_equal(np.asarray(Image.open(io.BytesIO(body)).convert("RGB")), picture), number


def test_pictures_of_a_damaged_recording_are_the_decoders(server, library):
    """Around the noise and the I-VOP after it: the corrupted pictures too
    are what `tarnel decode` writes."""
    expected = decoded_pictures(library[0] / NOISY)
    assert len(expected) == 298
    for number in (NOISY_CORRUPTED[0] - 1, NOISY_CORRUPTED[0], NOISY_CORRUPTED[1] - 1, NOISY_CORRUPTED[1], 297):
        assert server.get(f"/api/frame/{NOISY}?index={number}&format=yuv")[2] == expected[number], number


@pytest.mark.parametrize("query,status", [("index=300", 404), ("index=-1", 400), ("index=x", 400), ("", 400),
                                          ("index=0&format=jpeg", 400)])
def test_frame_refuses_what_is_no_picture(server, query, status):
    assert raw_status(server, "GET", f"/api/frame/{LONG}?{query}") == status


def tool_frames(path):
    # 3: damage was skipped, every row is there.
    return json.loads(subprocess.run([TOOL, "frames", "--json", str(path)], capture_output=True, text=True).stdout)


# The packet after the damage counts on from where it began; its time is
# the first picture's after it.
@pytest.mark.parametrize("name,damage_before,damage_time,corrupted", [
    (DAMAGED, GARBAGE_PACKET, GARBAGE_PACKET / 25, None),  # garbage between packets takes none
    (NOISY, NOISE_PACKETS[0], NOISE_PACKETS[1] / 25, NOISY_CORRUPTED),
])
def test_timeline_places_damage_and_corrupted_pictures(server, library, name, damage_before, damage_time, corrupted):
    line = server.json("/api/timeline/" + name)
    rows = tool_frames(library[0] / name)
    assert line["pictures"]["times"] == [row["pts"] for row in rows]
    assert line["pictures"]["vops"] == "".join(row["vop"] for row in rows)
    assert line["pictures"]["packets"] == [row["packet"] for row in rows]
    assert line["pictures"]["corrupted"] == [row["index"] for row in rows if row["corrupted"]]
    assert [entry["next_packet"] for entry in line["damage"]] == [damage_before]
    assert [entry["time"] for entry in line["damage"]] == [pytest.approx(damage_time)]
    if corrupted is None:
        assert line["corrupted"] == [] and line["pictures"]["corrupted"] == []
        return
    first, end = corrupted
    assert line["pictures"]["corrupted"] == list(range(first, end))
    assert line["corrupted"] == [[pytest.approx(damage_time), pytest.approx(line["pictures"]["times"][end])]]
    for number in (first - 1, first, end - 1, end):
        expected = "true" if first <= number < end else "false"
        assert server.get(f"/api/frame/{name}?index={number}")[1]["X-Picture-Corrupted"] == expected, number


def test_timeline_of_the_whole_recording(server, library):
    line = server.json("/api/timeline/" + DAMAGED)
    assert line["intra"] == [pytest.approx(seconds) for seconds in (0, 1, 2, 3)]
    assert line["pictures"]["vops"] == ("I" + "P" * 24) * 4
    # Bytes per second are the packets' lengths, from their headers.
    info = tool_info(library[0] / DAMAGED)
    assert sum(line["activity"]) == sum(packet["length"] for packet in info["packets"])
    assert len(line["activity"]) == 5 and line["gaps"] == []
    clean = server.json("/api/timeline/" + LONG)
    assert clean["damage"] == [] and clean["corrupted"] == []
    assert clean["wall_clock_start"] == "2026-12-23T10:00:00.000"
    assert clean["pictures"]["times"] == [pytest.approx(number / 25) for number in range(300)]
    gap = server.json("/api/timeline/" + GAP)
    assert gap["gaps"] == [[pytest.approx(seconds) for seconds in GAP_SECONDS]]
    assert gap["duration"] == pytest.approx(7.0) and len(gap["activity"]) == 8 and gap["activity"][3] == 0
    status, headers, strip = server.get("/api/thumbnails/" + LONG)
    assert Image.open(io.BytesIO(strip)).size[1] == 72


def probe(path, *entries):
    return json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", *entries, str(path)],
                                     capture_output=True, check=True).stdout)


def test_video_is_h264_and_opus_of_the_decoders_pictures(server, library, tmp_path):
    folder, _ = library
    status, headers, body = server.get(f"/video/{LONG}.mp4")
    assert status == 200 and headers["Content-Type"] == "video/mp4"
    mp4 = tmp_path / "long.mp4"
    mp4.write_bytes(body)
    streams = probe(mp4, "-show_entries", "stream=codec_name,duration")["streams"]
    assert [stream["codec_name"] for stream in streams] == ["h264", "opus"]
    assert float(streams[0]["duration"]) == pytest.approx(12.0, abs=0.04)
    assert float(streams[1]["duration"]) == pytest.approx(12.0, abs=0.05)
    keys = probe(mp4, "-select_streams", "v", "-skip_frame", "nokey", "-show_entries", "frame=pts_time")["frames"]
    key_times = [float(frame["pts_time"]) for frame in keys]
    assert key_times[0] == 0 and max(np.diff(key_times + [12.0])) <= 1.0
    # Each picture of the MP4 is nearest to the decoder's picture of its number.
    expected = decoded_pictures(folder / LONG)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(mp4), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                         capture_output=True, check=True).stdout
    size = len(expected[0])
    assert len(raw) == size * 300
    for number in (0, 100, 260, 299):
        shown = np.frombuffer(raw[number * size:(number + 1) * size], np.uint8).astype(int)
        errors = [np.abs(shown - np.frombuffer(expected[other], np.uint8)).mean()
                  for other in (number - 3, number, number + 3) if 0 <= other < 300]
        assert min(errors) == errors[0 if number == 0 else 1] and min(errors) < 4, (number, errors)


def test_timeline_names_where_each_size_and_audio_codec_begins(fresh_server, tmp_path):
    """Two recordings joined with cat: 352x288 with mu-law, then 176x144
    with Layer II."""
    folder = tmp_path / "joined"
    folder.mkdir()
    make_joined_recording(folder / "joined.tpk", tmp_path)
    server = fresh_server(folder=folder)
    line = server.json("/api/timeline/joined.tpk")
    assert [(segment["packet"], segment["width"]) for segment in line["segments"]] == [(0, 352), (100, 176)]
    first_mp2 = next(packet["index"] for packet in tool_info(folder / "joined.tpk")["packets"]
                     if packet["audio_codec"] == "mp2")
    assert first_mp2 >= 100
    assert [(change["packet"], change["codec"]) for change in line["audio_codecs"]] == [(0, "mulaw"), (first_mp2, "mp2")]
    # The second part, timed from 0 again by the stream layer, goes on after the first.
    times = line["pictures"]["times"]
    assert times[100] == pytest.approx(4.0) and all(later > earlier for earlier, later in zip(times, times[1:]))
    assert line["segments"][1]["time"] == times[100]
    assert line["audio_codecs"][1]["time"] == times[line["pictures"]["packets"].index(first_mp2)]
    listed = server.json("/api/recordings")["recordings"][0]
    assert listed["sizes"] == [[352, 288], [176, 144]]
    # One MP4 of the first size, every picture in it.
    mp4 = tmp_path / "joined.mp4"
    mp4.write_bytes(server.get("/video/joined.tpk.mp4")[2])
    streams = probe(mp4, "-show_entries", "stream=codec_name,width,height,nb_frames")["streams"]
    assert (streams[0]["width"], streams[0]["height"]) == (352, 288)
    frames = probe(mp4, "-select_streams", "v", "-show_entries", "frame=pts_time")["frames"]
    assert [float(frame["pts_time"]) for frame in frames] == [pytest.approx(time, abs=0.002) for time in times]


def test_video_has_a_key_picture_within_every_second_whatever_the_rate(fresh_server, library, tmp_path):
    """Every picture of the MP4 is less than a second after a key picture,
    by the pictures' own times: at a constant rate that is not a whole
    number, at a variable rate other than 25 a second (which info gives
    no rate for), and across a gap."""
    folder = tmp_path / "rates"
    folder.mkdir()
    clips = {"ntsc.tpk": ["-i", SOURCE_DIR / "tests/fixtures/video/mpeg4_176x144_30000_1001.m4v"],
             "variable_10.tpk": ["-f", "lavfi", "-i", "testsrc2=size=176x144:rate=10", "-frames:v", "60",
                                 "-vf", "setpts='if(gte(N,30),PTS+25,PTS)'"]}
    for name, source in clips.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", *source, "-fps_mode", "passthrough", "-c:v", "mpeg4",
                        "-g", "600", "-bf", "0", "-q:v", "5", "-f", "m4v", tmp_path / "video.m4v"], check=True)
        subprocess.run([TOOL, "pack", "-q", "--video", tmp_path / "video.m4v", "-o", folder / name], check=True)
    assert tool_info(folder / "variable_10.tpk")["summary"]["sizes"][0]["picture_rate"] is None
    shutil.copy(library[0] / GAP, folder)
    server = fresh_server(folder=folder)
    for name in [*clips, "gap.tpk"]:
        mp4 = tmp_path / (name + ".mp4")
        mp4.write_bytes(server.get(f"/video/{name}.mp4")[2])
        frames = probe(mp4, "-select_streams", "v", "-show_entries", "frame=pts_time,key_frame")["frames"]
        assert len(frames) == len(server.json(f"/api/timeline/{name}")["pictures"]["times"]), name
        last_key = None
        for frame in frames:
            if frame["key_frame"]:
                last_key = float(frame["pts_time"])
            assert float(frame["pts_time"]) - last_key < 1.0, (name, frame)
        if name == "ntsc.tpk":  # at a steady rate, at most a second apart
            keys = [float(frame["pts_time"]) for frame in frames if frame["key_frame"]]
            assert max(np.diff(keys)) <= 1.0, keys


def test_video_keeps_a_gap_and_has_no_audio_without_audio(server, tmp_path):
    mp4 = tmp_path / "gap.mp4"
    mp4.write_bytes(server.get(f"/video/{GAP}.mp4")[2])
    streams = probe(mp4, "-show_entries", "stream=codec_name")["streams"]
    assert [stream["codec_name"] for stream in streams] == ["h264"]
    times = [float(frame["pts_time"]) for frame in
             probe(mp4, "-select_streams", "v", "-show_entries", "frame=pts_time")["frames"]]
    assert len(times) == 100 and times[49] == pytest.approx(1.96) and times[50] == pytest.approx(5.0)


def test_video_answers_range_requests(server):
    whole = server.get(f"/video/{LONG}.mp4")[2]
    status, headers, part = server.get(f"/video/{LONG}.mp4", {"Range": "bytes=1000-1999"})
    assert status == 206 and part == whole[1000:2000]
    assert headers["Content-Range"] == f"bytes 1000-1999/{len(whole)}"
    status, headers, tail = server.get(f"/video/{LONG}.mp4", {"Range": "bytes=-100"})
    assert status == 206 and tail == whole[-100:]


def transcodes(errors):
    return [line for line in errors.splitlines() if "transcoding" in line]


def test_four_viewers_at_once_share_one_transcode(fresh_server):
    server = fresh_server()
    with concurrent.futures.ThreadPoolExecutor(4) as viewers:
        bodies = list(viewers.map(lambda _: server.get(f"/video/{LONG}.mp4")[2], range(4)))
    assert all(body == bodies[0] for body in bodies) and len(bodies[0]) > 10000
    assert server.get(f"/video/{LONG}.mp4")[2] == bodies[0]
    assert transcodes(server.stop()) == [f"tarnel serve: transcoding {LONG}"]


def test_a_changed_recording_drops_its_transcode(fresh_server, library, tmp_path):
    folder, _ = library
    changing = folder / "sub" / "changing.tpk"
    shutil.copy(folder / "sample_352x288_mulaw.tpk", changing)
    try:
        server = fresh_server()
        first = server.get("/video/sub/changing.tpk.mp4")[2]
        assert len(list((server.cache / "video").glob("*.mp4"))) == 1
        shutil.copy(folder / LONG, changing)
        second = server.get("/video/sub/changing.tpk.mp4")[2]
        assert second != first
        (tmp_path / "second.mp4").write_bytes(second)
        duration = float(probe(tmp_path / "second.mp4", "-show_entries", "format=duration")["format"]["duration"])
        assert duration == pytest.approx(12.0, abs=0.05)
        assert len(list((server.cache / "video").glob("*.mp4"))) == 1
        assert server.json("/api/recordings/sub/changing.tpk")["packets"] == 300
        assert len(transcodes(server.stop())) == 2
    finally:
        changing.unlink()


def test_transcodes_stay_under_the_size_limit(fresh_server):
    names = ("sample_352x288_mulaw.tpk", "sub/sample_352x288_g721.tpk", DAMAGED)
    unlimited = fresh_server()
    sizes = [len(unlimited.get(f"/video/{name}.mp4")[2]) for name in names]
    limit = max(sizes) * 5 // 4  # room for one transcode, not two
    assert limit < 2 * min(sizes)
    server = fresh_server("--cache-size", str(limit / 1024 / 1024))
    for name in names:
        body = server.get(f"/video/{name}.mp4")[2]
        kept = list((server.cache / "video").glob("*.mp4"))
        assert len(kept) == 1 and kept[0].read_bytes() == body
    assert len(transcodes(server.stop())) == 3


def test_files_that_hold_no_packet_stream_are_422_with_the_reason(fresh_server, tmp_path):
    folder = tmp_path / "unreadable"
    folder.mkdir()
    (folder / "noise.tpk").write_bytes(bytes(range(256)) * 20)
    (folder / "empty.tpk").write_bytes(b"")
    server = fresh_server(folder=folder)
    entries = {entry["path"]: entry for entry in server.json("/api/recordings")["recordings"]}
    assert set(entries) == {"noise.tpk", "empty.tpk"}
    assert entries["noise.tpk"]["pictures"] == 0 and len(entries["noise.tpk"]["damage"]) == 1
    for name in entries:
        for route in ("/api/timeline/{}", "/api/thumbnails/{}", "/api/frame/{}?index=0", "/video/{}.mp4"):
            status = raw_status(server, "GET", route.format(name))
            assert status == 422, (route, name, status)
        try:
            server.get(f"/api/timeline/{name}")
        except urllib.error.HTTPError as error:
            message = json.loads(error.read())["error"]
            assert message.startswith(f"{name}: holds no packets") and str(folder) not in message, message
    assert all(entry["error"] == f"{entry['path']}: holds no packets" for entry in entries.values())
    assert raw_status(server, "GET", "/api/recordings/noise.tpk") == 200


def test_without_the_encoders_pictures_still_come_and_the_video_is_422(library, tmp_path):
    """GStreamer with the plugin but none of the system's elements: the
    server says what is missing, and serves all but the video."""
    environment = dict(os.environ, GST_PLUGIN_SYSTEM_PATH_1_0=str(tmp_path / "no-plugins"),
                       GST_REGISTRY_1_0=str(tmp_path / "registry.bin"))
    server = Server(library[0], tmp_path / "cache", env=environment)
    try:
        assert raw_status(server, "GET", f"/video/{LONG}.mp4") == 422
        assert server.get(f"/api/frame/{LONG}?index=3&format=yuv")[2] == decoded_pictures(library[0] / LONG)[3]
        assert len(server.json(f"/api/timeline/{LONG}")["pictures"]["times"]) == 300
    finally:
        errors = server.stop()
    assert ("GStreamer lacks videoscale (gstreamer1.0-plugins-base), capssetter (gstreamer1.0-plugins-bad), "
            "x264enc (gstreamer1.0-plugins-ugly)") in errors
    assert "no element" in errors  # the transcode's own message, logged


@pytest.mark.parametrize("options,message,status", [
    (["--port", "70000"], "is not a port number", 2),
    (["--host", "192.0.2.1"], "192.0.2.1 is not a loopback address", 1),
])
def test_command_line_refusals(library, tmp_path, options, message, status):
    result = subprocess.run([TOOL, "serve", str(library[0]), "--cache", str(tmp_path), *options],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == status and message in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("host,loopback", [("127.0.0.1", True), ("127.8.9.10", True), ("::1", True),
                                           ("localhost", True), ("0.0.0.0", False), ("::", False),
                                           ("192.0.2.1", False), ("::ffff:192.0.2.1", False),
                                           ("::ffff:127.0.0.1", True)])
def test_only_loopback_addresses_go_unwarned(host, loopback):
    from tarnel_serve.main import is_loopback
    assert is_loopback(host) is loopback


def test_the_default_address_is_loopback_and_unwarned(fresh_server):
    server = fresh_server()
    assert server.url.startswith("http://127.0.0.1:")
    assert "warning" not in server.stop()


@pytest.mark.parametrize("name,start", [
    ("cam_20261223T100006.tpk", "2026-12-23T10:00:06.000"),
    ("sub/cam_20261223T235959_second_part.tpk", "2026-12-23T23:59:59.000"),
    ("cam_2026.tpk", None),
    ("20261223T100006_cam.tpk", None),
])
def test_wall_clock_start_is_read_from_the_names_beginning_as_remux_reads_it(name, start):
    from tarnel_serve.folder import Folder
    found = Folder(".", "cam_%Y%m%dT%H%M%S").wall_clock_start(name)
    assert found == start


def test_missing_folder_is_a_usage_error(tmp_path):
    result = subprocess.run([TOOL, "serve", str(tmp_path / "none")], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and "is not a folder" in result.stderr


def test_installed_tree_serves_on_its_own(library, tmp_path):
    """Installed to a prefix, `tarnel serve` finds its package, the module
    and the plugin relative to itself: no PYTHONPATH, no GST_PLUGIN_PATH."""
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["TARNEL_BUILD_DIR"], "--prefix", str(prefix)], check=True,
                   capture_output=True)
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PYTHONPATH", "GST_PLUGIN_PATH", "TARNEL_TOOL")}
    server = Server(library[0], tmp_path / "cache", tool=prefix / "bin" / "tarnel", env=environment)
    try:
        assert len(server.json("/api/recordings")["recordings"]) == 7
        assert server.get(f"/api/frame/{LONG}?index=299&format=yuv")[2] == decoded_pictures(library[0] / LONG)[299]
        assert server.get(f"/video/{DAMAGED}.mp4")[2][4:8] == b"ftyp"
        assert raw_status(server, "GET", "/api/frame/../outside/secret.tpk?index=0") == 404
    finally:
        errors = server.stop()
    assert transcodes(errors) == [f"tarnel serve: transcoding {DAMAGED}"]


def post(server, path, body):
    request = urllib.request.Request(server.url + path.lstrip("/"), data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=120) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def test_export_cuts_a_range_that_verifies_where_it_is_kept(server, tmp_path):
    status, answer = post(server, f"/api/export/{LONG}", b'{"from": 2.0, "to": 5.0}')
    assert status == 200, answer
    for url in (answer["file"], answer["manifest"], answer["recording"]):
        (tmp_path / url.rsplit("/", 1)[1]).write_bytes(server.get(url)[2])
    clip, manifest = tmp_path / answer["file"].rsplit("/", 1)[1], tmp_path / answer["manifest"].rsplit("/", 1)[1]
    assert clip.name == "cam_20261223T100000_2.000-5.000.mp4" and manifest.name == clip.name + ".manifest.json"
    verified = subprocess.run([TOOL, "verify", str(manifest)], capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    written = json.loads(manifest.read_text())
    assert written["outputs"][0]["pictures"] == 75
    assert written["outputs"][0]["first_picture"]["wallclock"] == "2026-12-23T10:00:02.000"
    assert written["inputs"][0]["path"] == LONG
    assert float(probe(clip, "-show_entries", "format=duration")["format"]["duration"]) == pytest.approx(3.0, abs=0.05)
    status, verdict = post(server, answer["manifest"] + "/verify", b"")
    assert status == 200 and verdict["verified"] is True, verdict
    # One byte of the clip changed: verify names it.
    data = bytearray(clip.read_bytes())
    data[len(data) // 2] ^= 1
    clip.write_bytes(bytes(data))
    verified = subprocess.run([TOOL, "verify", str(manifest)], capture_output=True, text=True)
    assert verified.returncode == 1 and clip.name in verified.stdout + verified.stderr


@pytest.mark.parametrize("body,status", [(b'{"from": 5, "to": 2}', 422), (b'{"from": -1, "to": 2}', 422),
                                         (b'{"from": "x", "to": 2}', 400), (b'{"to": 2}', 400), (b"from=1", 400)])
def test_export_refuses_what_is_no_range(server, body, status):
    assert post(server, f"/api/export/{LONG}", body)[0] == status
