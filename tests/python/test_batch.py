"""tarnel.batch.check on a two-worker LocalCluster of processes gives the
records one process gives."""

import shutil

import tarnel
import tarnel.batch
from conftest import FIXTURES


def test_batch_check_equals_one_process(streams, damaged, scratch):
    folder = scratch / "archive"
    folder.mkdir()
    for path in [*streams.values(), *(path for path, _ in damaged.values()), FIXTURES / "video" / "xvid_352x288.m4v"]:
        shutil.copy(path, folder)
    paths = sorted(folder.iterdir())
    expected = [tarnel.check(path) for path in paths]
    assert {record["error"] is None for record in expected} == {True, False}

    records = tarnel.batch.check(paths, workers=2)
    assert records == expected
    frame = tarnel.batch.to_frame(records)
    assert list(frame.columns) == list(expected[0])
    assert frame["video_md5"].tolist() == [record["video_md5"] for record in expected]
