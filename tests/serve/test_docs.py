"""Every `tarnel serve` command and `curl` request in docs/serve.md and the
README works: each server is started as written (on a free port, with a
scratch cache) in a folder holding the samples and a recording named by
its start, and each request is sent to a server on the samples."""

import re
import shlex
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR, SYSTEM_PROGRAM_ENV, Server

DOCUMENTS = [SOURCE_DIR / "README.md", SOURCE_DIR / "docs" / "serve.md"]
DOCUMENTED_ADDRESS = re.compile(r"http://127\.0\.0\.1:\d+/")


def shell_lines(pattern):
    lines = []
    for document in DOCUMENTS:
        for block in re.findall(r"^```sh\n(.*?)^```", document.read_text(), re.M | re.S):
            lines += [line.split("  #")[0].strip() for line in block.splitlines() if re.match(pattern, line)]
    return lines


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("docs")
    shutil.copytree(SOURCE_DIR / "samples", folder / "samples")
    (folder / "recordings").mkdir()
    shutil.copy(SOURCE_DIR / "samples" / "sample_352x288_mulaw.tpk", folder / "recordings" / "cam_20261223T100006.tpk")
    return folder


def test_documented_servers_start(workdir, tmp_path):
    commands = shell_lines(r"(build/tools/tarnel/)?tarnel serve ")
    assert len(commands) >= 2
    for command in commands:
        arguments = shlex.split(command)[2:]
        if "--port" in arguments:
            del arguments[arguments.index("--port"):arguments.index("--port") + 2]
        folder = workdir / arguments[0]
        server = Server(arguments[0], tmp_path / "cache", *arguments[1:], cwd=workdir)
        try:
            listed = server.json("/api/recordings")["recordings"]
            assert sorted(entry["path"] for entry in listed) == sorted(path.name for path in folder.glob("*.tpk"))
            if "--start-from-name" in arguments:
                assert [entry["wall_clock_start"] for entry in listed] == ["2026-12-23T10:00:06.000"]
        finally:
            server.stop()


def test_documented_requests_answer(workdir, tmp_path):
    requests = shell_lines(r"curl ")
    assert requests
    server = Server(workdir / "samples", tmp_path / "cache")
    try:
        for request in requests:
            command = DOCUMENTED_ADDRESS.sub(server.url, request).replace("curl ", "curl -f ", 1)
            result = subprocess.run(command, shell=True, cwd=tmp_path, capture_output=True, timeout=120,
                                    env=SYSTEM_PROGRAM_ENV)
            assert result.returncode == 0, f"{command}\n{result.stderr}"
            written = re.search(r"-o (\S+)", command)
            assert (tmp_path / written.group(1)).stat().st_size > 0 if written else result.stdout, command
    finally:
        server.stop()
