"""tarnel.frames gives the rows `tarnel frames` prints, for clean and
damaged recordings; tarnel.batch.check records carry the start a file's
name gives."""

import csv
import io
import shutil
import subprocess
import sys

import pytest

import tarnel
import tarnel.batch
from conftest import TOOL

NAME_FORMAT = "cam_%Y%m%dT%H%M%S"


def tool_rows(path, *options):
    # The tool exits with 3 after skipped damage, having printed every row.
    result = subprocess.run([TOOL, "frames", str(path), *options], capture_output=True, text=True)
    assert result.returncode in (0, 3), result.stderr
    return list(csv.DictReader(io.StringIO(result.stdout)))


def as_tool_text(record):
    """A row of tarnel.frames written as the tool writes its CSV."""
    return {"index": str(record["index"]), "packet": str(record["packet"]), "offset": str(record["offset"]),
            "vop": record["vop"], "pts": f"{record['pts']:.6f}", "wallclock": record["wallclock"] or "",
            "bytes": str(record["bytes"]), "corrupted": "1" if record["corrupted"] else "0", "md5": record["md5"]}


@pytest.mark.parametrize("name", ["sample_mulaw", "xvid_bframes_mp2", "mpeg4_bframes_g721", "mpeg4_1280x720"])
def test_frames_equal_the_tools_rows(streams, name):
    table = tarnel.frames(streams[name])
    assert list(table.columns) == list(tarnel._container.FRAME_COLUMNS)
    assert [as_tool_text(row) for row in table.to_dict("records")] == tool_rows(streams[name])


@pytest.mark.parametrize("damage", ["garbage", "truncated", "rejected"])
def test_frames_of_damaged_files_equal_the_tools_rows(damaged, damage):
    path, _ = damaged[damage]
    rows = [as_tool_text(row) for row in tarnel.frames(path).to_dict("records")]
    assert rows == tool_rows(path)
    if damage == "garbage":  # junk between intact packets takes no picture: none is corrupted
        assert all(row["corrupted"] == "0" for row in rows)


def test_frames_carry_the_wall_clock_of_a_start(streams, scratch):
    named = scratch / "cam_20261223T100004.tpk"
    shutil.copy(streams["sample_mulaw"], named)
    by_name = tarnel.frames(named, start_from_name=NAME_FORMAT)
    assert by_name["wallclock"].iloc[0] == "2026-12-23T10:00:04.000"
    assert by_name["wallclock"].iloc[25] == "2026-12-23T10:00:05.000"
    assert [as_tool_text(row) for row in by_name.to_dict("records")] == tool_rows(named, "--start-from-name", NAME_FORMAT)
    given = tarnel.frames(named, start="2026-12-23T10:00:04+01:00")
    assert given["wallclock"].iloc[1] == "2026-12-23T10:00:04.040+01:00"
    with pytest.raises(ValueError, match="does not match"):
        tarnel.frames(streams["sample_mulaw"], start_from_name=NAME_FORMAT)


def test_frames_without_pandas_are_a_list_of_dicts(streams, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas now raises ImportError
    rows = tarnel.frames(streams["sample_mulaw"])
    assert isinstance(rows, list) and len(rows) == 100
    assert rows[0]["vop"] == "I" and rows[0]["corrupted"] is False


def test_batch_records_carry_the_start_from_the_name(streams, scratch):
    folder = scratch / "day"
    folder.mkdir()
    for name in ("cam_20261223T100000.tpk", "cam_20261223T100010.tpk", "other.tpk"):
        shutil.copy(streams["sample_mulaw"], folder / name)
    paths = sorted(folder.iterdir())
    records = tarnel.batch.check(paths, workers=1, start_from_name=NAME_FORMAT)
    assert [record["start"] for record in records] == ["2026-12-23T10:00:00.000", "2026-12-23T10:00:10.000", None]
    assert all(record["error"] is None for record in records)
    assert "start" not in tarnel.batch.check(paths[:1], workers=1)[0]
