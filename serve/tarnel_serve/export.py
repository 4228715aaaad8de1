"""Exports: a time range of a recording cut by `tarnel remux --from --to
--manifest`, kept for download with the manifest that proves it. Each
export's folder holds the recording too, as a hard link (a copy when the
cache is on another file system), and remux reads it there: the manifest
then names the recording beside itself, so the manifest, the clip and the
recording verify wherever they are kept together."""

import asyncio
import os
import pathlib
import re
import secrets
import shutil

# Exports kept for download; older ones are removed.
KEPT_EXPORTS = 32
EXPORT_NAME = re.compile(r"^[0-9a-f]{32}$")


class ExportError(RuntimeError):
    pass


class Exports:
    def __init__(self, folder, tool, start_format=None):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.tool = tool
        self.start_format = start_format

    async def export(self, recording, start, end):
        """Runs remux for [start, end) seconds of the recording into a new
        folder; answers the names of the MP4 and its manifest there."""
        if not 0 <= start < end:
            raise ExportError(f"the range {start}..{end} s is empty or negative")
        token = secrets.token_hex(16)
        folder = self.folder / token
        folder.mkdir()
        source = folder / recording.path.name
        try:
            os.link(recording.path, source)
        except OSError:
            await asyncio.to_thread(shutil.copyfile, recording.path, source)
        name = f"{recording.path.stem}_{start:.3f}-{end:.3f}.mp4"
        command = [self.tool, "remux", "-q", str(source), "-o", str(folder / name),
                   "--from", f"{start:.3f}", "--to", f"{end:.3f}", "--manifest"]
        if self.start_format and recording.wall_clock_start:
            command += ["--start-from-name", self.start_format]
        process = await asyncio.create_subprocess_exec(*command, stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.STDOUT)
        output, _ = await process.communicate()
        # 3: done, with damage skipped (and reported in the manifest).
        if process.returncode not in (0, 3) or not (folder / name).exists():
            shutil.rmtree(folder, ignore_errors=True)
            raise ExportError(output.decode(errors="replace").strip() or f"remux exited with {process.returncode}")
        self._prune()
        manifest = f"{name}.manifest.json"
        return {"token": token, "file": name, "manifest": manifest if (folder / manifest).exists() else None,
                "recording": source.name, "messages": output.decode(errors="replace").strip()}

    def find(self, token, name):
        """The exported file `name` of export `token`, or None."""
        if not EXPORT_NAME.match(token) or "/" in name or name.startswith("."):
            return None
        path = self.folder / token / name
        return path if path.is_file() and not path.is_symlink() else None

    async def verify(self, token, manifest):
        """`tarnel verify` of an export's manifest where it was made: (passed, its report)."""
        path = self.find(token, manifest)
        if path is None or not manifest.endswith(".manifest.json"):
            return None
        process = await asyncio.create_subprocess_exec(self.tool, "verify", str(path), stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.STDOUT)
        output, _ = await process.communicate()
        # The report names the files as the manifest does; the manifest by its name, not the cache's path.
        return process.returncode == 0, output.decode(errors="replace").replace(str(path), manifest).strip()

    def _prune(self):
        exports = sorted(self.folder.iterdir(), key=lambda entry: entry.stat().st_mtime, reverse=True)
        for old in exports[KEPT_EXPORTS:]:
            shutil.rmtree(old, ignore_errors=True)
