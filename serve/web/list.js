// The list of recordings: sortable by name, start, length and damage.
"use strict";

const state = { recordings: [], key: "path", descending: false, filter: "" };

function formatDuration(seconds) {
  const whole = Math.floor(seconds);
  const hours = Math.floor(whole / 3600), minutes = Math.floor(whole / 60) % 60, rest = whole % 60;
  const tail = `${String(minutes).padStart(2, "0")}:${String(rest).padStart(2, "0")}`;
  return hours ? `${hours}:${tail}` : tail;
}

function formatBytes(bytes) {
  const units = ["B", "KB", "MB", "GB"];
  let unit = 0;
  while (bytes >= 1024 && unit < units.length - 1) { bytes /= 1024; unit++; }
  return `${bytes.toFixed(unit ? 1 : 0)} ${units[unit]}`;
}

// How damaged a recording is, for sorting: damaged ranges, then corrupted pictures.
function damageScore(entry) {
  return entry.damage.length * 1e6 + entry.corrupted_pictures + entry.rejected;
}

function sortValue(entry, key) {
  if (key === "start") return entry.wall_clock_start || "";
  if (key === "damage") return damageScore(entry);
  return entry[key];
}

function damageCell(entry) {
  const cell = document.createElement("td");
  if (entry.error) {
    cell.innerHTML = `<span class="badge bad"></span>`;
    cell.firstChild.textContent = entry.error;
    return cell;
  }
  const parts = [];
  if (entry.damage.length) parts.push(`${entry.damage.length} damaged range${entry.damage.length > 1 ? "s" : ""}`);
  if (entry.corrupted_pictures) parts.push(`${entry.corrupted_pictures} corrupted picture${entry.corrupted_pictures > 1 ? "s" : ""}`);
  const badge = document.createElement("span");
  if (parts.length) {
    badge.className = "badge bad";
    badge.textContent = parts.join(" · ");
  } else {
    badge.className = "badge good";
    badge.textContent = "clean";
  }
  cell.appendChild(badge);
  return cell;
}

function render() {
  const body = document.querySelector("#recordings tbody");
  body.textContent = "";
  const shown = state.recordings.filter(entry => entry.path.toLowerCase().includes(state.filter));
  shown.sort((a, b) => {
    const x = sortValue(a, state.key), y = sortValue(b, state.key);
    const order = x < y ? -1 : x > y ? 1 : a.path.localeCompare(b.path);
    return state.descending ? -order : order;
  });
  for (const entry of shown) {
    const row = document.createElement("tr");
    const name = document.createElement("td");
    const link = document.createElement("a");
    link.href = "/view/" + entry.path.split("/").map(encodeURIComponent).join("/");
    const slash = entry.path.lastIndexOf("/");
    if (slash >= 0) link.appendChild(Object.assign(document.createElement("span"),
                                                   { className: "folder", textContent: entry.path.slice(0, slash + 1) }));
    link.appendChild(document.createTextNode(entry.path.slice(slash + 1)));
    name.appendChild(link);
    row.appendChild(name);
    const cells = [
      entry.wall_clock_start ? entry.wall_clock_start.replace("T", " ").replace(/\.000$/, "") : "—",
      formatDuration(entry.duration),
      entry.pictures,
      entry.width ? entry.sizes.map(size => size.join("×")).join(", ") : "no video",
      entry.audio_codec || "none",
      formatBytes(entry.size),
    ];
    const numeric = [false, true, true, false, false, true];
    cells.forEach((text, position) => {
      const cell = document.createElement("td");
      cell.textContent = text;
      if (numeric[position]) cell.className = "num";
      row.appendChild(cell);
    });
    row.appendChild(damageCell(entry));
    row.addEventListener("click", event => { if (event.target.tagName !== "A") link.click(); });
    body.appendChild(row);
  }
  document.querySelectorAll("th.sortable").forEach(header => {
    header.classList.toggle("sorted", header.dataset.key === state.key);
    header.classList.toggle("descending", header.dataset.key === state.key && state.descending);
  });
  const total = state.recordings.reduce((sum, entry) => sum + entry.duration, 0);
  const damaged = state.recordings.filter(entry => damageScore(entry) > 0).length;
  document.getElementById("overview").textContent =
    `${state.recordings.length} recording${state.recordings.length === 1 ? "" : "s"}, ${formatDuration(total)} in all` +
    (damaged ? `, ${damaged} damaged` : ", none damaged");
}

async function load() {
  const response = await fetch("/api/recordings");
  const answer = await response.json();
  state.recordings = answer.recordings;
  document.getElementById("folder").textContent = answer.folder;
  render();
}

document.querySelectorAll("th.sortable").forEach(header => header.addEventListener("click", () => {
  state.descending = state.key === header.dataset.key ? !state.descending : false;
  state.key = header.dataset.key;
  render();
}));
document.getElementById("filter").addEventListener("input", event => {
  state.filter = event.target.value.toLowerCase();
  render();
});
load();
