// One recording: the player, its timeline, picture mode, health and export.
"use strict";

const encoded = location.pathname.slice("/view/".length);
const recordingName = decodeURIComponent(encoded);
const $ = id => document.getElementById(id);
const video = $("video"), still = $("still");

const viewer = {
  summary: null,
  timeline: null,
  pictureMode: false,
  picture: 0,          // the picture shown in picture mode
  wallStart: null,     // time 0 on the wall clock, when the name gives it: a Date whose UTC fields are the civil time
};
window.viewer = viewer;  // for the tests and the curious

// Times inside a picture, so that a seek lands on it rather than on the one before.
const INSIDE_PICTURE = 0.001;

function formatTime(seconds) {
  const sign = seconds < 0 ? "-" : "";
  seconds = Math.abs(seconds);
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor(seconds / 60) % 60;
  const rest = (seconds % 60).toFixed(3).padStart(6, "0");
  return `${sign}${hours ? hours + ":" : ""}${String(minutes).padStart(2, "0")}:${rest}`;
}

function parseTime(text) {
  // seconds, or [HH:]MM:SS[.mmm]
  const parts = String(text).trim().split(":").map(Number);
  if (!parts.length || parts.some(part => !Number.isFinite(part))) return NaN;
  return parts.reduce((total, part) => total * 60 + part, 0);
}

function pad(number, width = 2) { return String(number).padStart(width, "0"); }

function wallClock(seconds) {
  if (!viewer.wallStart) return null;
  const when = new Date(viewer.wallStart.getTime() + Math.round(seconds * 1000));
  return {
    date: `${when.getUTCFullYear()}-${pad(when.getUTCMonth() + 1)}-${pad(when.getUTCDate())}`,
    time: `${pad(when.getUTCHours())}:${pad(when.getUTCMinutes())}:${pad(when.getUTCSeconds())}.${pad(when.getUTCMilliseconds(), 3)}`,
  };
}

// The picture shown at `seconds`: the last one whose time is not after it.
function pictureAt(seconds) {
  const times = viewer.timeline.pictures.times;
  let low = 0, high = times.length - 1;
  if (high < 0) return null;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (times[middle] <= seconds + 1e-6) low = middle; else high = middle - 1;
  }
  return low;
}

function currentTime() {
  return viewer.pictureMode ? viewer.timeline.pictures.times[viewer.picture] : video.currentTime;
}

function seek(seconds) {
  seconds = Math.max(0, Math.min(seconds, viewer.timeline.duration));
  if (viewer.pictureMode) {
    showPicture(pictureAt(seconds));
  } else {
    video.currentTime = seconds + INSIDE_PICTURE;
  }
  update();
}
viewer.seek = seek;

// --- picture mode: the decoder's own pictures from /api/frame ---------------

function showPicture(index) {
  const count = viewer.timeline.pictures.times.length;
  if (index === null || !count) return;
  viewer.picture = Math.max(0, Math.min(index, count - 1));
  still.src = `/api/frame/${encoded}?index=${viewer.picture}`;
  update();
}
viewer.showPicture = showPicture;

function setPictureMode(on) {
  if (!viewer.timeline || viewer.timeline.pictures.times.length === 0) return;
  viewer.pictureMode = on;
  $("mode-badge").hidden = !on;
  $("picture-mode").classList.toggle("active", on);
  if (on) {
    video.pause();
    still.hidden = false;
    showPicture(pictureAt(video.currentTime));
  } else {
    video.currentTime = viewer.timeline.pictures.times[viewer.picture] + INSIDE_PICTURE;
    still.hidden = true;
  }
  update();
}
viewer.setPictureMode = setPictureMode;

function step(by) {
  if (!viewer.pictureMode) setPictureMode(true);
  showPicture(viewer.picture + by);
}

// --- readouts ----------------------------------------------------------------

function update() {
  if (!viewer.timeline) return;
  const seconds = currentTime();
  const index = viewer.pictureMode ? viewer.picture : pictureAt(seconds);
  const pictures = viewer.timeline.pictures;
  $("clock").textContent = formatTime(index === null ? seconds : pictures.times[index]);
  // The wall clock of the picture on show.
  const wall = wallClock(index === null ? seconds : pictures.times[index]);
  $("wall-clock").textContent = wall ? wall.time : "—";
  $("wall-date").textContent = wall ? wall.date : "Not known: the server reads it from file names with --start-from-name.";
  if (index !== null) {
    const corrupted = pictures.corrupted.includes(index);
    $("fact-index").textContent = `${index} of ${pictures.times.length}`;
    $("fact-time").textContent = `${formatTime(pictures.times[index])} (${pictures.times[index].toFixed(3)} s)`;
    const vop = pictures.vops[index] + (corrupted ? " · corrupted" : "");
    $("fact-vop").textContent = vop;
    $("fact-vop").classList.toggle("bad-text", corrupted);
    const pictureWall = wallClock(pictures.times[index]);
    $("fact-wall").textContent = pictureWall ? `${pictureWall.date} ${pictureWall.time}` : "—";
    $("picture-readout").textContent = `picture ${index} · ${vop}`;
    $("picture-readout").classList.toggle("bad-text", corrupted);
  }
  $("play").textContent = !viewer.pictureMode && !video.paused ? "❚❚" : "▶";
  const duration = viewer.timeline.duration || 1;
  $("playhead").style.left = `${(seconds / duration) * 100}%`;
}

// --- the timeline ---------------------------------------------------------

const LANES = { thumbs: [0, 54], activity: [58, 104], intra: [106, 118], health: [120, 126], axis: [128, 142] };

function drawTimeline(strip) {
  const canvas = $("timeline-canvas");
  const box = $("timeline").getBoundingClientRect();
  const scale = window.devicePixelRatio || 1;
  canvas.width = Math.round(box.width * scale);
  canvas.height = Math.round(box.height * scale);
  const context = canvas.getContext("2d");
  context.scale(scale, scale);
  const width = box.width, line = viewer.timeline;
  const x = seconds => (seconds / (line.duration || 1)) * width;
  context.fillStyle = "#10151c";
  context.fillRect(0, 0, width, box.height);
  // Thumbnails at their own shape, each the one nearest to the time it covers.
  const thumbnails = line.thumbnails;
  if (strip && thumbnails.length) {
    const [top, bottom] = LANES.thumbs;
    const source = strip.naturalWidth / thumbnails.length, height = bottom - top;
    const drawn = (source * height) / strip.naturalHeight;
    for (let left = 0; left < width; left += drawn) {
      const middle = ((left + drawn / 2) / width) * line.duration;
      if (line.gaps.some(([start, end]) => middle >= start && middle < end)) continue;  // no pictures there
      let nearest = 0;
      thumbnails.forEach((seconds, position) => {
        if (Math.abs(seconds - middle) < Math.abs(thumbnails[nearest] - middle)) nearest = position;
      });
      context.drawImage(strip, nearest * source, 0, source, strip.naturalHeight, left, top, drawn, height);
    }
  }
  const [activityTop, activityBottom] = LANES.activity;
  const most = Math.max(1, ...line.activity);
  context.fillStyle = "#3d8bfd";
  line.activity.forEach((bytes, second) => {
    const height = (bytes / most) * (activityBottom - activityTop);
    const left = x(second), right = x(Math.min(second + 1, line.duration));
    context.fillRect(left, activityBottom - height, Math.max(1, right - left - 0.5), height);
  });
  context.fillStyle = "#e8edf3";
  for (const seconds of line.intra) context.fillRect(Math.round(x(seconds)), LANES.intra[0], 1, LANES.intra[1] - LANES.intra[0]);
  // The health lane: green where pictures are sound, red where corrupted, grey in gaps.
  const [healthTop, healthBottom] = LANES.health;
  context.fillStyle = "#166534";
  context.fillRect(0, healthTop, width, healthBottom - healthTop);
  context.fillStyle = "#475569";
  for (const [start, end] of line.gaps) context.fillRect(x(start), healthTop, Math.max(2, x(end) - x(start)), healthBottom - healthTop);
  context.fillStyle = "#ef4444";
  for (const [start, end] of line.corrupted) context.fillRect(x(start), healthTop, Math.max(3, x(end) - x(start)), healthBottom - healthTop);
  for (const damage of line.damage) context.fillRect(x(damage.time) - 1.5, healthTop, 3, healthBottom - healthTop);
  // The time axis, a label every so many seconds.
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
  const every = steps.find(seconds => x(seconds) >= 70) || 7200;
  context.fillStyle = "#9aa6b5";
  context.font = "11px system-ui, sans-serif";
  context.textBaseline = "top";
  let free = 0;  // where the next label may start
  for (let seconds = 0; seconds <= line.duration; seconds += every) {
    const wall = wallClock(seconds);
    const label = wall ? wall.time.slice(0, 8) : formatTime(seconds).replace(/\.000$/, "");
    const left = x(seconds) + 3, right = left + context.measureText(label).width;
    context.fillRect(Math.round(x(seconds)), LANES.axis[0], 1, LANES.axis[1] - LANES.axis[0]);
    if (left < free || right > width) continue;
    context.fillText(label, left, LANES.axis[0] + 2);
    free = right + 8;
  }
}

function addMark(kind, start, end, title) {
  const duration = viewer.timeline.duration || 1;
  const mark = document.createElement("div");
  mark.className = `mark ${kind}`;
  mark.style.left = `${(start / duration) * 100}%`;
  mark.style.width = end === null ? "" : `max(3px, ${((end - start) / duration) * 100}%)`;
  mark.dataset.start = start;
  if (end !== null) mark.dataset.end = end;
  mark.title = title;
  $("marks").appendChild(mark);
}

function drawMarks() {
  const line = viewer.timeline;
  $("marks").textContent = "";
  for (const [start, end] of line.gaps) addMark("gap", start, end, `gap ${formatTime(start)} – ${formatTime(end)}`);
  for (const [start, end] of line.corrupted)
    addMark("corrupted", start, end, `corrupted pictures ${formatTime(start)} – ${formatTime(end)}`);
  for (const damage of line.damage)
    addMark("damage", damage.time, null,
            `${formatTime(damage.time)}: ${damage.length} bytes skipped before packet ${damage.next_packet} (${damage.reason})`);
}

function timelineSeconds(event) {
  const box = $("timeline").getBoundingClientRect();
  return Math.max(0, Math.min(1, (event.clientX - box.left) / box.width)) * viewer.timeline.duration;
}

function setUpTimeline() {
  const area = $("timeline"), hover = $("hover");
  const strip = new Image();
  strip.onload = () => {
    drawTimeline(strip);
    $("timeline-canvas").dataset.thumbnails = "drawn";
  };
  strip.src = `/api/thumbnails/${encoded}`;
  drawTimeline(null);
  drawMarks();
  window.addEventListener("resize", () => drawTimeline(strip.complete ? strip : null));
  area.addEventListener("click", event => seek(timelineSeconds(event)));
  area.addEventListener("mousemove", event => {
    const seconds = timelineSeconds(event);
    const box = area.getBoundingClientRect();
    hover.hidden = false;
    hover.style.left = `${event.clientX - box.left}px`;
    const wall = wallClock(seconds);
    const mark = event.target.classList.contains("mark") ? ` · ${event.target.title}` : "";
    hover.firstChild.textContent = (wall ? wall.time : formatTime(seconds)) + mark;
  });
  area.addEventListener("mouseleave", () => { hover.hidden = true; });
}

// --- health -----------------------------------------------------------------

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function renderHealth() {
  const summary = viewer.summary, line = viewer.timeline, box = $("health");
  box.textContent = "";
  const facts = element("dl", undefined, "facts");
  const vopTypes = Object.entries(summary.vop_types || {}).map(([type, count]) => `${type} ${count}`).join(", ");
  const rows = [
    ["Packets", `${summary.packets} · ${summary.bytes.toLocaleString()} bytes`],
    ["VOPs", `${summary.vops}${vopTypes ? " (" + vopTypes + ")" : ""}`],
    ["Time base", summary.time_base ? `${summary.time_base}${summary.low_delay === false ? ", B-pictures" : ""}` : "—"],
    ["Audio", summary.audio.map(track => `${track.codec}, ${track.seconds.toFixed(2)} s at ${track.sample_rate} Hz`).join("; ") || "none"],
    ["Rejected", String(summary.rejected)],
    ["Corrupted", `${line.pictures.corrupted.length} picture${line.pictures.corrupted.length === 1 ? "" : "s"}`],
  ];
  for (const [term, value] of rows) {
    facts.appendChild(element("dt", term));
    facts.appendChild(element("dd", value, term === "Corrupted" && line.pictures.corrupted.length ? "bad-text" : undefined));
  }
  box.appendChild(facts);
  box.appendChild(element("h3", "Picture sizes"));
  const sizes = element("ul", undefined, "events");
  for (const segment of line.segments) {
    const item = element("li");
    const link = element("a", formatTime(segment.time));
    link.href = "#";
    link.addEventListener("click", event => { event.preventDefault(); seek(segment.time); });
    item.appendChild(link);
    item.appendChild(document.createTextNode(
      ` ${segment.width}×${segment.height} from packet ${segment.packet}: ${segment.pictures} pictures at ${segment.picture_rate || "a variable rate"}`));
    sizes.appendChild(item);
  }
  box.appendChild(sizes);
  box.appendChild(element("h3", "Audio codecs"));
  const codecs = element("ul", undefined, "events");
  for (const change of line.audio_codecs) {
    const item = element("li");
    const link = element("a", formatTime(change.time));
    link.href = "#";
    link.addEventListener("click", event => { event.preventDefault(); seek(change.time); });
    item.appendChild(link);
    item.appendChild(document.createTextNode(` ${change.codec} from packet ${change.packet}`));
    codecs.appendChild(item);
  }
  if (!line.audio_codecs.length) codecs.appendChild(element("li", "no audio"));
  box.appendChild(codecs);
  box.appendChild(element("h3", "Damage"));
  if (!line.damage.length && !summary.error) {
    box.appendChild(element("p", "None: every packet read cleanly.", "good-text"));
  }
  const damage = element("ul", undefined, "events");
  for (const range of line.damage) {
    const item = element("li", undefined, "bad-text");
    const link = element("a", formatTime(range.time));
    link.href = "#";
    link.addEventListener("click", event => { event.preventDefault(); seek(range.time); });
    item.appendChild(link);
    item.appendChild(document.createTextNode(
      ` before packet ${range.next_packet}: ${range.length} bytes at offset ${range.offset} skipped (${range.reason})`));
    damage.appendChild(item);
  }
  if (summary.error) damage.appendChild(element("li", summary.error, "bad-text"));
  box.appendChild(damage);
}

// --- export -----------------------------------------------------------------

// The export's range, drawn on the timeline while it is not the whole recording.
function showExportRange() {
  const start = parseTime($("export-from").value), end = parseTime($("export-to").value);
  const band = $("export-range"), duration = viewer.timeline.duration || 1;
  band.hidden = !(start >= 0 && end > start) || (start <= 0 && end >= duration);
  band.style.left = `${(start / duration) * 100}%`;
  band.style.width = `${((Math.min(end, duration) - start) / duration) * 100}%`;
}

function setUpExport() {
  const from = $("export-from"), to = $("export-to"), result = $("export-result");
  from.value = formatTime(0);
  to.value = formatTime(viewer.timeline.duration);
  for (const field of [from, to]) field.addEventListener("input", showExportRange);
  // The time of the picture on show: From starts with it, To ends before it.
  const here = () => {
    const index = pictureAt(currentTime());
    return index === null ? currentTime() : viewer.timeline.pictures.times[index];
  };
  $("set-from").addEventListener("click", () => { from.value = formatTime(here()); showExportRange(); });
  $("set-to").addEventListener("click", () => { to.value = formatTime(here()); showExportRange(); });
  $("export").addEventListener("submit", async event => {
    event.preventDefault();
    const start = parseTime(from.value), end = parseTime(to.value);
    result.textContent = "";
    if (!(start >= 0 && end > start)) {
      result.appendChild(element("p", "From must come before To.", "bad-text"));
      return;
    }
    $("export-run").disabled = true;
    result.appendChild(element("p", `Cutting ${formatTime(start)} – ${formatTime(end)}…`, "muted"));
    try {
      const response = await fetch(`/api/export/${encoded}`, {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ from: start, to: end }),
      });
      const answer = await response.json();
      result.textContent = "";
      if (!response.ok) {
        result.appendChild(element("p", answer.error, "bad-text"));
        return;
      }
      const downloads = [["The clip", answer.file], ["Its manifest", answer.manifest],
                         ["The recording it was cut from", answer.recording]];
      for (const [label, href] of downloads) {
        if (!href) continue;
        const link = element("a", `${label}: ${decodeURIComponent(href.split("/").pop())}`, "download");
        link.href = href;
        link.setAttribute("download", "");
        result.appendChild(link);
      }
      if (answer.manifest) {
        const check = element("button", "Verify with tarnel verify");
        check.type = "button";
        const report = element("pre", "", "messages");
        check.addEventListener("click", async () => {
          const verdict = await (await fetch(`${answer.manifest}/verify`, { method: "POST" })).json();
          report.className = `messages ${verdict.verified ? "good-text" : "bad-text"}`;
          report.textContent = (verdict.verified ? "Verified: every file matches its manifest.\n" : "") + verdict.report;
        });
        result.appendChild(check);
        result.appendChild(report);
      }
      if (answer.messages) result.appendChild(element("pre", answer.messages, "messages"));
    } finally {
      $("export-run").disabled = false;
    }
  });
}

// --- the video ----------------------------------------------------------------

async function watchTranscode() {
  const status = $("status");
  while (video.readyState < 1) {
    const answer = await (await fetch(`/api/video-status/${encoded}`)).json();
    if (video.readyState >= 1) break;
    if (answer.transcoded !== null && viewer.timeline) {
      const share = Math.min(100, Math.round((answer.transcoded / (viewer.timeline.duration || 1)) * 100));
      status.textContent = `Preparing the video for the browser: ${share} %`;
    }
    await new Promise(resolve => setTimeout(resolve, 500));
  }
}

function setUpVideo() {
  video.addEventListener("loadedmetadata", () => { $("status").hidden = true; update(); });
  video.addEventListener("error", () => {
    if (!viewer.timeline) return;
    $("status").hidden = false;
    $("status").textContent = "The video could not be prepared; picture mode still works (P).";
  });
  for (const name of ["timeupdate", "seeked", "play", "pause"]) video.addEventListener(name, update);
  video.addEventListener("click", () => (video.paused ? video.play() : video.pause()));
  (function frame() { if (!video.paused) update(); requestAnimationFrame(frame); })();
  video.src = `/video/${encoded}.mp4`;
  watchTranscode();
}

function setUpKeys() {
  $("play").addEventListener("click", () => {
    if (viewer.pictureMode) setPictureMode(false);
    video.paused ? video.play() : video.pause();
  });
  $("previous").addEventListener("click", () => step(-1));
  $("next").addEventListener("click", () => step(1));
  $("picture-mode").addEventListener("click", () => setPictureMode(!viewer.pictureMode));
  $("speed").addEventListener("change", event => { video.playbackRate = Number(event.target.value); });
  document.addEventListener("keydown", event => {
    if (event.target.tagName === "INPUT") return;
    if (event.key === "ArrowLeft") step(-1);
    else if (event.key === "ArrowRight") step(1);
    else if (event.key === "p" || event.key === "P") setPictureMode(!viewer.pictureMode);
    else if (event.key === "Escape" && viewer.pictureMode) setPictureMode(false);
    else if (event.key === " ") {
      if (viewer.pictureMode) setPictureMode(false);
      video.paused ? video.play() : video.pause();
    } else return;
    event.preventDefault();
  });
}

async function start() {
  $("title").textContent = recordingName;
  document.title = `${recordingName} · Tarnel`;
  setUpVideo();
  const [summary, line] = await Promise.all([
    fetch(`/api/recordings/${encoded}`).then(response => response.json()),
    fetch(`/api/timeline/${encoded}`).then(response => response.json()),
  ]);
  if (line.error || summary.error) {
    // Nothing to play or step through: say why.
    $("status").hidden = false;
    $("status").textContent = line.error || summary.error;
    $("health").textContent = line.error || summary.error;
    $("health").className = "bad-text";
    return;
  }
  viewer.summary = summary;
  viewer.timeline = line;
  if (line.wall_clock_start) {
    // The civil time the name gives (an offset, if any, is not applied).
    viewer.wallStart = new Date(line.wall_clock_start.slice(0, 19) + "Z");
    const wall = wallClock(0);
    $("started").textContent = `started ${wall.date} ${wall.time.slice(0, 8)}`;
  }
  $("length").textContent = formatTime(line.duration);
  setUpTimeline();
  renderHealth();
  setUpExport();
  setUpKeys();
  update();
  viewer.ready = true;
}

start();
