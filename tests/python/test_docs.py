"""Every Python example and `python3 -m tarnel` command in docs/python.md and
the README runs, in a scratch folder beside the samples, and writes the PNG
and PPM files it names; the remote scheduler's address becomes a local
scheduler's. They run as a user with only PYTHONPATH set would run them:
without the `tarnel` program on PATH, and without Pillow."""

import os
import re
import subprocess
import sys

import pytest
from distributed import LocalCluster

from conftest import SOURCE_DIR, TOOL

DOCUMENTS = [SOURCE_DIR / "README.md", SOURCE_DIR / "docs" / "python.md"]
REMOTE = "tcp://host:8786"


def blocks(language):
    found = []
    for document in DOCUMENTS:
        found += re.findall(rf"^```{language}\n(.*?)^```", document.read_text(), re.M | re.S)
    return found


@pytest.fixture(scope="module")
def workdir(scratch):
    folder = scratch / "docs"
    folder.mkdir()
    os.symlink(SOURCE_DIR / "samples", folder / "samples")
    return folder


def run(command, workdir):
    tool_dir = os.path.realpath(os.path.dirname(TOOL))
    path = os.pathsep.join(folder for folder in os.environ["PATH"].split(os.pathsep)
                           if folder and os.path.realpath(folder) != tool_dir)
    blocker = workdir / "without-pillow"
    (blocker / "PIL").mkdir(parents=True, exist_ok=True)
    (blocker / "PIL" / "__init__.py").write_text('raise ImportError("the examples must not need Pillow")\n')
    python_path = os.pathsep.join(filter(None, [str(blocker), os.environ.get("PYTHONPATH")]))
    return subprocess.run(command, cwd=workdir, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PATH": path, "PYTHONPATH": python_path})


def test_python_examples_run(workdir):
    examples = blocks("python")
    assert examples
    with LocalCluster(n_workers=1, processes=True, dashboard_address=":0") as cluster:
        for example in examples:
            images = {workdir / name for name in re.findall(r'"([\w.-]+\.(?:png|ppm))"', example)}
            for image in images:
                image.unlink(missing_ok=True)
            result = run([sys.executable, "-c", example.replace(REMOTE, cluster.scheduler_address)], workdir)
            assert result.returncode == 0, f"{example}\n{result.stderr}"
            for image in images:
                assert image.read_bytes().startswith(b"\x89PNG\r\n" if image.suffix == ".png" else b"P6 352 288 255\n"), image


def test_shell_commands_run(workdir):
    commands = [line for block in blocks("sh") for line in block.splitlines() if line.startswith("python3 -m tarnel")]
    assert commands
    for command in commands:
        result = run(["sh", "-c", command.replace("python3", sys.executable, 1)], workdir)
        assert result.returncode == 0 and result.stdout, f"{command}\n{result.stderr}"
