"""The HTTP interface (docs/serve.md) on aiohttp. Every recording is named
by its path below the folder; any name that does not resolve inside it is
404. Decoding and transcoding run in worker threads, so several viewers
are served at once."""

import asyncio
import json
import pathlib
import sys

from aiohttp import web

from .export import ExportError
from .recording import Recording, file_state, png
from .transcode import TranscodeError

WEB = pathlib.Path(__file__).with_name("web")


# Recordings whose pictures are kept open for stepping; the least recently
# stepped ones beyond it let go of theirs.
OPEN_CURSORS = 4


def _not_found(what="no such recording"):
    return web.json_response({"error": what}, status=404)


@web.middleware
async def unreadable_recordings(request, handler):
    """A recording the module cannot read (no packet stream in it) is 422,
    with the module's message naming the file (by its path below the
    folder) and the damage."""
    try:
        return await handler(request)
    except (ValueError, TranscodeError) as error:
        root = f"{request.app['server'].folder.root}/"
        return web.json_response({"error": str(error).replace(root, "")}, status=422)


class Server:
    def __init__(self, folder, cache, exports):
        self.folder = folder
        self.cache = cache
        self.exports = exports
        self._recordings = {}
        self._stepped = []  # recordings with open cursors, the last stepped last

    def recording(self, relative):
        """The Recording named `relative`, or None; a changed file is read
        afresh."""
        path = self.folder.resolve(relative)
        if path is None:
            return None
        known = self._recordings.get(relative)
        try:
            if known is not None and known.path == path and known.state == file_state(path):
                return known
            recording = Recording(relative, path, self.folder.wall_clock_start(relative))
        except OSError:
            return None
        self._recordings[relative] = recording
        return recording

    def _from_request(self, request):
        return self.recording(request.match_info["relative"])

    async def page(self, request):
        return web.FileResponse(WEB / "index.html")

    async def view(self, request):
        if self._from_request(request) is None:
            return _not_found()
        return web.FileResponse(WEB / "view.html")

    async def recordings(self, request):
        entries = []
        listed = await asyncio.to_thread(self.folder.recordings)
        for gone in set(self._recordings) - set(listed):
            del self._recordings[gone]
        for relative in listed:
            recording = self.recording(relative)
            if recording is not None:
                entries.append(await asyncio.to_thread(recording.listing))
        return web.json_response({"folder": self.folder.root.name, "recordings": entries})

    async def summary(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        return web.json_response((await asyncio.to_thread(recording.info))["summary"])

    async def timeline(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        return web.json_response(await asyncio.to_thread(recording.timeline))

    async def thumbnails(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        strip = (await asyncio.to_thread(recording.thumbnails))[0]
        if strip is None:
            return _not_found("the recording has no pictures")
        return web.Response(body=strip, content_type="image/png", headers={"Cache-Control": "no-cache"})

    async def frame(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        try:
            number = int(request.query.get("index", ""))
        except ValueError:
            return web.json_response({"error": "index=N, a picture number from 0, is needed"}, status=400)
        output = request.query.get("format", "png")
        if number < 0 or output not in ("png", "yuv"):
            return web.json_response({"error": "index is a picture number from 0; format is png or yuv"},
                                     status=400)
        self._step(recording)
        picture = await asyncio.to_thread(recording.cursor.picture, number)
        if picture is None:
            return _not_found(f"the recording has no picture {number}")
        index = await asyncio.to_thread(recording.index)
        headers = {"X-Picture-Index": str(picture.index), "X-Picture-Time": repr(index.times[number]),
                   "X-Picture-Vop": index.vops[number], "X-Picture-Corrupted": str(index.corrupted[number]).lower(),
                   "X-Picture-Size": f"{picture.width}x{picture.height}", "Cache-Control": "no-cache"}
        if output == "yuv":
            return web.Response(body=picture.array.tobytes(), content_type="application/octet-stream",
                                headers=headers)
        body = await asyncio.to_thread(lambda: png(picture.to_ndarray("rgb24", exact=True)))
        return web.Response(body=body, content_type="image/png", headers=headers)

    def _step(self, recording):
        if recording in self._stepped:
            self._stepped.remove(recording)
        self._stepped.append(recording)
        while len(self._stepped) > OPEN_CURSORS:
            self._stepped.pop(0).cursor.close()

    async def video(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        try:
            path = await self.cache.mp4(recording)
        except TranscodeError as error:
            print(f"tarnel serve: {error}", file=sys.stderr, flush=True)
            raise
        return web.FileResponse(path, headers={"Content-Type": "video/mp4", "Cache-Control": "no-cache"})

    async def video_status(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        return web.json_response({"ready": self.cache.ready(recording) is not None,
                                  "transcoded": self.cache.progress(recording)})

    async def export(self, request):
        recording = self._from_request(request)
        if recording is None:
            return _not_found()
        try:
            form = await request.json()
            start, end = float(form["from"]), float(form["to"])
        except (ValueError, KeyError, TypeError, json.JSONDecodeError):
            return web.json_response({"error": 'post {"from": seconds, "to": seconds}'}, status=400)
        try:
            result = await self.exports.export(recording, start, end)
        except ExportError as error:
            return web.json_response({"error": str(error)}, status=422)
        base = f"/exports/{result['token']}/"
        return web.json_response({"file": base + result["file"],
                                  "manifest": base + result["manifest"] if result["manifest"] else None,
                                  "recording": base + result["recording"],
                                  "messages": result["messages"]})

    async def verify(self, request):
        answer = await self.exports.verify(request.match_info["token"], request.match_info["name"])
        if answer is None:
            return _not_found("no such manifest")
        return web.json_response({"verified": answer[0], "report": answer[1]})

    async def exported(self, request):
        path = self.exports.find(request.match_info["token"], request.match_info["name"])
        if path is None:
            return _not_found("no such export")
        return web.FileResponse(path, headers={"Content-Disposition": f'attachment; filename="{path.name}"'})


def application(folder, cache, exports):
    server = Server(folder, cache, exports)
    app = web.Application(middlewares=[unreadable_recordings])
    app["server"] = server
    recording = "{relative:.+}"
    app.router.add_get("/", server.page)
    app.router.add_get(f"/view/{recording}", server.view)
    app.router.add_get("/api/recordings", server.recordings)
    app.router.add_get(f"/api/recordings/{recording}", server.summary)
    app.router.add_get(f"/api/timeline/{recording}", server.timeline)
    app.router.add_get(f"/api/thumbnails/{recording}", server.thumbnails)
    app.router.add_get(f"/api/frame/{recording}", server.frame)
    app.router.add_get(f"/api/video-status/{recording}", server.video_status)
    app.router.add_post(f"/api/export/{recording}", server.export)
    app.router.add_get("/video/{relative:.+}.mp4", server.video)
    app.router.add_get("/exports/{token}/{name}", server.exported)
    app.router.add_post("/exports/{token}/{name}/verify", server.verify)
    app.router.add_static("/static/", WEB, follow_symlinks=False)
    return app
