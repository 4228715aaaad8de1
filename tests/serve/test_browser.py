"""tarnel serve's page in a real browser: Debian's Chromium, driven by
Selenium through chromium-driver. The list, playback to the end, a seek
compared picture by picture, picture mode against the decoder, the
timeline's damage, and screenshots kept as artifacts."""

import base64
import io
import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import pytest
import tarnel
from PIL import Image

from conftest import (DAMAGED, GAP, GAP_SECONDS, GARBAGE_PACKET, LONG, NOISE_PACKETS, NOISY, SYSTEM_PROGRAM_ENV, TOOL,
                      make_joined_recording, wait_until)

CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
    if os.environ.get("CI") == "true":
        raise RuntimeError("chromium and chromium-driver are needed (scripts/setup.sh installs them)")
    pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

ARTIFACTS = pathlib.Path(os.environ.get("TARNEL_SERVE_ARTIFACTS", tempfile.gettempdir()))


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="tarnel-chromium-")
    downloads = tempfile.mkdtemp(prefix="tarnel-downloads-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1400,900", "--autoplay-policy=no-user-gesture-required", "--mute-audio"]
    if os.geteuid() == 0:
        arguments.append("--no-sandbox")  # Chromium's sandbox refuses root
    for argument in arguments:
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False,
                                              "profile.default_content_setting_values.automatic_downloads": 1})
    driver = webdriver.Chrome(service=Service(DRIVER, env=SYSTEM_PROGRAM_ENV), options=options)
    driver.set_script_timeout(30)
    driver.downloads = pathlib.Path(downloads)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
    shutil.rmtree(downloads, ignore_errors=True)


def open_view(browser, server, name):
    browser.get(server.url + "view/" + name)
    assert wait_until(lambda: browser.execute_script("return window.viewer && window.viewer.ready === true"))


def wait_for_video(browser):
    assert wait_until(lambda: browser.execute_script("return document.getElementById('video').readyState >= 2"),
                      seconds=60)


def screenshot(browser, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    browser.save_screenshot(str(path))
    return path


# Draws an image source (the video, or an <img>) onto a canvas and answers
# its RGBA pixels, base64, at the picture's own size.
PIXELS = """
const [source, width, height] = arguments;
const canvas = document.createElement('canvas');
canvas.width = width; canvas.height = height;
const context = canvas.getContext('2d');
context.drawImage(source, 0, 0, width, height);
const bytes = context.getImageData(0, 0, width, height).data;
let text = '';
for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
return btoa(text);
"""


def pixels(browser, element, width=352, height=288):
    data = base64.b64decode(browser.execute_script(PIXELS, element, width, height))
    return np.frombuffer(data, np.uint8).reshape(height, width, 4)[:, :, :3]


def decoder_rgb(path, numbers):
    with tarnel.open(path) as clip:
        return {picture.index: picture.to_ndarray("rgb24", exact=True) for picture in clip.pictures()
                if picture.index in numbers}


def test_list_shows_every_recording_and_sorts(browser, server):
    browser.get(server.url)
    rows = lambda: browser.find_elements(By.CSS_SELECTOR, "#recordings tbody tr")  # noqa: E731
    assert wait_until(lambda: len(rows()) == 7)
    names = [row.find_element(By.TAG_NAME, "a").text for row in rows()]
    assert sorted(names) == sorted(["sample_352x288_mulaw.tpk", "sub/sample_352x288_g721.tpk", LONG, DAMAGED, NOISY,
                                    GAP, "inside_link.tpk"])
    assert wait_until(lambda: "damaged range" in browser.find_element(By.ID, "recordings").text)
    browser.find_element(By.CSS_SELECTOR, "th[data-key=damage]").click()
    browser.find_element(By.CSS_SELECTOR, "th[data-key=damage]").click()  # most damaged first
    # One damaged range each; the noisy one has more corrupted pictures.
    assert [row.find_element(By.TAG_NAME, "a").text for row in rows()[:2]] == [NOISY, DAMAGED]
    browser.find_element(By.CSS_SELECTOR, "th[data-key=duration]").click()
    browser.find_element(By.CSS_SELECTOR, "th[data-key=duration]").click()  # longest first
    lengths = [row.find_elements(By.TAG_NAME, "td")[2].text for row in rows()]
    assert lengths == ["00:12", "00:12", "00:06", "00:04", "00:04", "00:04", "00:04"]  # the gap's: 6.96 s
    assert {row.find_element(By.TAG_NAME, "a").text for row in rows()[:2]} == {LONG, NOISY}
    screenshot(browser, "list.png")
    link = rows()[0].find_element(By.TAG_NAME, "a")
    target = server.url + "view/" + link.text
    link.click()
    assert wait_until(lambda: browser.current_url == target)


@pytest.mark.parametrize("key,expected", [
    ("path", ["cam_20261223T100000.tpk", "damaged/cam_20261223T101500.tpk", "damaged/garbage_before_11.tpk",
              "inside_link.tpk", "sample_352x288_mulaw.tpk", "sub/gap.tpk", "sub/sample_352x288_g721.tpk"]),
    # Those the names give no start come first, by name; then by their starts.
    ("start", ["damaged/garbage_before_11.tpk", "inside_link.tpk", "sample_352x288_mulaw.tpk", "sub/gap.tpk",
               "sub/sample_352x288_g721.tpk", "cam_20261223T100000.tpk", "damaged/cam_20261223T101500.tpk"]),
])
def test_list_sorts_by_name_and_start(browser, server, key, expected):
    browser.get(server.url)
    rows = lambda: browser.find_elements(By.CSS_SELECTOR, "#recordings tbody tr")  # noqa: E731
    assert wait_until(lambda: len(rows()) == 7)
    header = browser.find_element(By.CSS_SELECTOR, f"th[data-key={key}]")
    if key != "path":  # the list opens sorted by name
        header.click()
    assert [row.find_element(By.TAG_NAME, "a").text for row in rows()] == expected
    header.click()  # the other way round
    assert [row.find_element(By.TAG_NAME, "a").text for row in rows()] == expected[::-1]


def test_pages_fetch_nothing_from_elsewhere(browser, server):
    """Every resource the list and a recording's page load (scripts, styles,
    pictures, the video) comes from the server itself."""
    for path in ("", "view/" + LONG):
        browser.get(server.url + path)
        if path:
            assert wait_until(lambda: browser.execute_script("return window.viewer && window.viewer.ready === true"))
            wait_for_video(browser)
        else:
            assert wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#recordings tbody tr"))
        loaded = browser.execute_script(
            "return [location.href, ...performance.getEntriesByType('resource').map(entry => entry.name)]")
        assert len(loaded) >= (5 if path else 3), loaded
        assert all(url.startswith(server.url) for url in loaded), loaded


def test_video_plays_to_the_recordings_duration(browser, server):
    open_view(browser, server, LONG)
    wait_for_video(browser)
    assert browser.execute_script("return document.getElementById('video').duration") == pytest.approx(12.0, abs=0.05)
    browser.execute_script("const video = document.getElementById('video'); video.playbackRate = 8; video.play();")
    start = browser.execute_script("return document.getElementById('video').currentTime")
    assert wait_until(lambda: browser.execute_script("return document.getElementById('video').currentTime") > start + 1)
    assert wait_until(lambda: browser.execute_script("return document.getElementById('video').ended"), seconds=20)
    assert browser.execute_script("return document.getElementById('video').currentTime") == pytest.approx(12.0, abs=0.05)


def test_seek_shows_the_picture_of_that_time(browser, server):
    open_view(browser, server, LONG)
    wait_for_video(browser)
    video = browser.find_element(By.ID, "video")
    browser.execute_script("window.viewer.seek(10.4)")
    assert wait_until(lambda: browser.execute_script(
        "const v = document.getElementById('video'); return !v.seeking && v.readyState >= 2"))
    shown = pixels(browser, video).astype(int)
    errors = {}
    for number in (250, 260, 270):
        browser.execute_script("const image = new Image(); image.id = 'compare'; image.src = arguments[0]; "
                               "document.getElementById('compare')?.remove(); document.body.appendChild(image);",
                               f"/api/frame/{LONG}?index={number}")
        assert wait_until(lambda: browser.execute_script(
            "const image = document.getElementById('compare'); return image.complete && image.naturalWidth > 0"))
        errors[number] = np.abs(shown - pixels(browser, browser.find_element(By.ID, "compare"))).mean()
    assert min(errors, key=errors.get) == 260, errors
    assert errors[260] < 0.25 * min(errors[250], errors[270]), errors
    assert browser.find_element(By.ID, "fact-index").text == "260 of 300"
    assert browser.find_element(By.ID, "wall-clock").text == "10:00:10.400"
    assert browser.find_element(By.ID, "fact-wall").text == "2026-12-23 10:00:10.400"


def test_picture_mode_steps_through_the_decoders_pictures(browser, server, library):
    open_view(browser, server, LONG)
    wait_for_video(browser)
    browser.execute_script("window.viewer.seek(4.0)")
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys("p")
    expected = decoder_rgb(library[0] / LONG, {99, 100, 101, 102})
    still = browser.find_element(By.ID, "still")
    for key, number in [(None, 100), (Keys.ARROW_RIGHT, 101), (Keys.ARROW_RIGHT, 102), (Keys.ARROW_LEFT, 101),
                        (Keys.ARROW_LEFT, 100), (Keys.ARROW_LEFT, 99)]:
        if key:
            body.send_keys(key)
        assert wait_until(lambda: browser.execute_script(
            "const s = arguments[0]; return s.complete && s.naturalWidth > 0 && s.src.endsWith('index=' + arguments[1])",
            still, number))
        assert np.array_equal(pixels(browser, still), expected[number]), number
        assert browser.find_element(By.ID, "fact-index").text == f"{number} of 300"
        assert browser.find_element(By.ID, "fact-time").text.endswith(f"({number / 25:.3f} s)")
        assert browser.find_element(By.ID, "fact-vop").text == ("I" if number % 50 == 0 else "P")
        assert browser.find_element(By.ID, "fact-wall").text == f"2026-12-23 10:00:{number / 25:06.3f}"
    screenshot(browser, "picture-mode.png")
    body.send_keys(Keys.ESCAPE)
    assert browser.execute_script("return window.viewer.pictureMode") is False
    assert browser.execute_script("return document.getElementById('video').currentTime") == pytest.approx(3.96,
                                                                                                          abs=0.01)


@pytest.mark.parametrize("name,damage_before,damage_time,corrupted_until", [
    (DAMAGED, GARBAGE_PACKET, GARBAGE_PACKET / 25, None),  # garbage between packets takes none: none corrupted
    (NOISY, NOISE_PACKETS[0], NOISE_PACKETS[1] / 25, 6.0),  # up to the I-VOP of packet 150
])
def test_timeline_marks_the_damage_at_its_time(browser, server, name, damage_before, damage_time, corrupted_until):
    open_view(browser, server, name)
    wait_for_video(browser)
    timeline = browser.find_element(By.ID, "timeline").rect
    duration = browser.execute_script("return window.viewer.timeline.duration")

    def seconds_at(x):
        return (x - timeline["x"]) / timeline["width"] * duration

    damage = browser.find_elements(By.CSS_SELECTOR, ".mark.damage")
    assert len(damage) == 1
    center = damage[0].rect["x"] + damage[0].rect["width"] / 2
    assert seconds_at(center) == pytest.approx(damage_time, abs=0.02)
    assert f"before packet {damage_before}" in damage[0].get_attribute("title")
    # Drawn red where the browser paints it.
    shot = np.asarray(Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB")).astype(int)
    scale = shot.shape[1] / browser.execute_script("return window.innerWidth")
    red = shot[int((timeline["y"] + 80) * scale), int(center * scale)]
    assert red[0] > 180 and red[1] < 120 and red[2] < 120, red
    health = browser.find_element(By.ID, "health").text
    assert f"before packet {damage_before}:" in health
    corrupted = browser.find_elements(By.CSS_SELECTOR, ".mark.corrupted")
    if corrupted_until is None:
        assert corrupted == [] and "0 pictures" in health
        return
    assert len(corrupted) == 1
    box = corrupted[0].rect
    assert seconds_at(box["x"]) == pytest.approx(damage_time, abs=0.02)
    assert seconds_at(box["x"] + box["width"]) == pytest.approx(corrupted_until, abs=0.02)
    assert "18 pictures" in health
    browser.execute_script("window.viewer.seek(5.6)")
    assert wait_until(lambda: "corrupted" in browser.find_element(By.ID, "fact-vop").text)
    screenshot(browser, "damaged.png")


def test_timeline_shows_a_gap_as_a_gap(browser, server):
    open_view(browser, server, GAP)
    timeline = browser.find_element(By.ID, "timeline").rect
    duration = browser.execute_script("return window.viewer.timeline.duration")
    gaps = browser.find_elements(By.CSS_SELECTOR, ".mark.gap")
    assert len(gaps) == 1
    box = gaps[0].rect
    start = (box["x"] - timeline["x"]) / timeline["width"] * duration
    end = (box["x"] + box["width"] - timeline["x"]) / timeline["width"] * duration
    assert (start, end) == (pytest.approx(GAP_SECONDS[0], abs=0.02), pytest.approx(GAP_SECONDS[1], abs=0.02))
    # A click in the gap shows the last picture before it.
    browser.execute_script("window.viewer.seek(3.5)")
    assert browser.find_element(By.ID, "fact-index").text == "49 of 100"


# The colour of the timeline canvas at a time (seconds) and a height (CSS
# pixels), as the page drew it.
TIMELINE_PIXEL = """
const [seconds, y] = arguments;
const canvas = document.getElementById('timeline-canvas');
const scale = canvas.width / canvas.getBoundingClientRect().width;
const x = Math.round(seconds / window.viewer.timeline.duration * canvas.width / scale);
return Array.from(canvas.getContext('2d').getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1).data)
  .slice(0, 3);
"""
# The middle of each lane of the canvas, in CSS pixels (the page's LANES).
LANE = {"thumbnails": 27, "activity": 100, "intra": 112, "health": 123}
BACKGROUND = [16, 21, 28]


def test_timeline_draws_bytes_ivops_thumbnails_and_the_gap(browser, server):
    """The gap recording: 176x144 at 25 a second, an I-VOP every 25
    pictures (at 0, 1, 5 and 6 s), no pictures from 2 s to 5 s."""
    open_view(browser, server, GAP)
    assert wait_until(lambda: browser.execute_script(
        "return document.getElementById('timeline-canvas').dataset.thumbnails === 'drawn'"))
    colour = lambda seconds, lane: browser.execute_script(TIMELINE_PIXEL, seconds, LANE[lane])  # noqa: E731
    for seconds in (0.0, 1.0, 5.0, 6.0):
        assert min(colour(seconds, "intra")) > 200, seconds  # a tick
        assert colour(seconds + 0.5, "intra") == BACKGROUND, seconds
    # Coded bytes in every second with pictures, none in the gap's.
    for seconds in (0.5, 1.5, 5.5, 6.5):
        assert colour(seconds, "activity") == [61, 139, 253], seconds
    for seconds in (2.5, 3.5, 4.5):
        assert colour(seconds, "activity") == BACKGROUND, seconds
        assert colour(seconds, "health") == [71, 85, 105], seconds  # grey: the gap
        assert colour(seconds, "thumbnails") == BACKGROUND, seconds  # no pictures there
    assert colour(0.5, "health") == [22, 101, 52]  # green: sound pictures
    # Pictures in the thumbnails' lane where there are pictures.
    thumbnails = [browser.execute_script(TIMELINE_PIXEL, seconds, y) for seconds in (0.3, 1.3, 5.3)
                  for y in range(2, 54, 4)]
    assert sum(pixel != BACKGROUND for pixel in thumbnails) > len(thumbnails) // 2


def test_a_click_on_the_timeline_goes_there(browser, server):
    open_view(browser, server, LONG)
    wait_for_video(browser)
    timeline = browser.find_element(By.ID, "timeline")
    number = 190  # the middle of picture 190, at 7.62 s

    def click_at(seconds):
        x = seconds / 12.0 * timeline.rect["width"] - timeline.rect["width"] / 2
        ActionChains(browser).move_to_element_with_offset(timeline, round(x), 0).click().perform()

    click_at((number + 0.5) / 25)
    assert wait_until(lambda: browser.execute_script("return !document.getElementById('video').seeking"))
    assert browser.execute_script("return document.getElementById('video').currentTime") == \
        pytest.approx((number + 0.5) / 25, abs=0.012)
    assert browser.find_element(By.ID, "fact-index").text == f"{number} of 300"
    # In picture mode, the decoder's picture there.
    browser.find_element(By.TAG_NAME, "body").send_keys("p")
    click_at((number - 100 + 0.5) / 25)
    assert wait_until(lambda: browser.execute_script(
        "return document.getElementById('still').src.endsWith('index=' + arguments[0])", number - 100))
    assert browser.find_element(By.ID, "fact-index").text == f"{number - 100} of 300"
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)


def test_health_names_each_picture_size_and_audio_codec(browser, fresh_server, tmp_path):
    folder = tmp_path / "joined"
    folder.mkdir()
    make_joined_recording(folder / "joined.tpk", tmp_path)
    server = fresh_server(folder=folder)
    open_view(browser, server, "joined.tpk")
    health = browser.find_element(By.ID, "health")
    line = server.json("/api/timeline/joined.tpk")
    first_mp2 = line["audio_codecs"][1]["packet"]
    assert "00:00.000 352×288 from packet 0: 100 pictures at 25/1" in health.text
    assert "00:04.000 176×144 from packet 100: 90 pictures at 30000/1001" in health.text
    assert "00:00.000 mulaw from packet 0" in health.text
    assert f"mp2 from packet {first_mp2}" in health.text
    # Each is a link to where it begins.
    health.find_element(By.LINK_TEXT, "00:04.000").click()
    assert wait_until(lambda: browser.find_element(By.ID, "fact-index").text == "100 of 190")


def test_a_name_with_spaces_and_signs_opens_from_the_list(browser, fresh_server, library, tmp_path):
    name = "zone a/front door #1 50%.tpk"
    (tmp_path / "odd" / "zone a").mkdir(parents=True)
    shutil.copy(library[0] / "sample_352x288_mulaw.tpk", tmp_path / "odd" / name)
    server = fresh_server(folder=tmp_path / "odd")
    browser.get(server.url)
    assert wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#recordings tbody tr a"))
    link = browser.find_element(By.CSS_SELECTOR, "#recordings tbody tr a")
    assert link.text == name
    link.click()
    assert wait_until(lambda: browser.execute_script("return window.viewer && window.viewer.ready === true"))
    assert browser.find_element(By.ID, "title").text == name
    wait_for_video(browser)
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
    still = browser.find_element(By.ID, "still")
    assert wait_until(lambda: browser.execute_script(
        "const s = arguments[0]; return s.complete && s.naturalWidth > 0 && s.src.endsWith('index=1')", still))
    assert np.array_equal(pixels(browser, still), decoder_rgb(tmp_path / "odd" / name, {1})[1])


def test_page_screenshot_for_the_docs(browser, server):
    open_view(browser, server, NOISY)
    wait_for_video(browser)
    browser.execute_script("window.viewer.seek(5.6)")
    for seconds, button in ((4.0, "set-from"), (8.0, "set-to")):
        browser.execute_script("window.viewer.seek(arguments[0])", seconds)
        browser.find_element(By.ID, button).click()
    browser.execute_script("window.viewer.seek(5.6)")
    assert wait_until(lambda: browser.execute_script("return !document.getElementById('video').seeking"))
    assert wait_until(lambda: browser.execute_script(
        "return document.getElementById('timeline-canvas').dataset.thumbnails === 'drawn'"))
    assert browser.find_element(By.ID, "fact-vop").text == "P · corrupted"
    assert browser.find_element(By.ID, "wall-clock").text == "10:15:05.600"
    path = screenshot(browser, "view.png")
    assert Image.open(path).size[0] >= 1000


def test_export_downloads_a_clip_that_verifies(browser, server, library):
    open_view(browser, server, LONG)
    wait_for_video(browser)
    for seconds, button in ((2.0, "set-from"), (5.0, "set-to")):
        browser.execute_script("window.viewer.seek(arguments[0])", seconds)
        browser.find_element(By.ID, button).click()
    assert browser.find_element(By.ID, "export-from").get_attribute("value") == "00:02.000"
    assert browser.find_element(By.ID, "export-to").get_attribute("value") == "00:05.000"
    browser.find_element(By.ID, "export-run").click()
    links = lambda: browser.find_elements(By.CSS_SELECTOR, "#export-result a.download")  # noqa: E731
    assert wait_until(lambda: len(links()) == 3, seconds=60), browser.find_element(By.ID, "export-result").text
    names = [link.get_attribute("href").rsplit("/", 1)[1] for link in links()]
    for link in links():
        link.click()
    downloaded = [browser.downloads / name for name in names]
    assert wait_until(lambda: all(path.exists() for path in downloaded)
                      and not list(browser.downloads.glob("*.crdownload")), seconds=30), list(browser.downloads.iterdir())
    manifest = next(path for path in downloaded if path.name.endswith(".manifest.json"))
    verified = subprocess.run([TOOL, "verify", str(manifest)], capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert (browser.downloads / LONG).read_bytes() == (library[0] / LONG).read_bytes()
    browser.find_element(By.XPATH, "//button[text()='Verify with tarnel verify']").click()
    assert wait_until(lambda: "Verified" in browser.find_element(By.ID, "export-result").text)
    screenshot(browser, "export.png")
