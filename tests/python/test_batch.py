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


def test_default_cluster_takes_the_cpus_allowed_and_long_files_use_them_all(streams, monkeypatch):
    import distributed

    started = []

    class RecordingCluster(distributed.LocalCluster):
        def __init__(self, **options):
            started.append(options["n_workers"])
            super().__init__(**options)

    allowed = {0, 1}
    monkeypatch.setattr(distributed, "LocalCluster", RecordingCluster)
    monkeypatch.setattr(tarnel.batch.os, "sched_getaffinity", lambda pid: allowed)
    paths = [streams["xvid_bframes_mp2"], streams["sample_g721"]]
    expected = [tarnel.check(path, threads=1) for path in paths]
    # Every file long: each decoded in I-VOP parts on its worker's threads.
    assert tarnel.batch.check(paths, long_file=1, threads=None) == expected
    assert started == [len(allowed)]
    assert tarnel.batch.allowed_cpus() == len(allowed)
