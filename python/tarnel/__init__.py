"""Tarnel in Python: media packet streams as numpy arrays.

    import tarnel
    with tarnel.open("clip.tpk") as clip:
        for picture in clip.pictures():
            print(picture.pts, picture.to_ndarray("gray").mean())

tarnel.Decoder is the library's decoder instance for single packets;
tarnel.open reads packet stream files; tarnel.frames gives one row per
picture, as `tarnel frames` does; tarnel.batch checks many files on a Dask
cluster. See docs/python.md.
"""

from ._container import (AudioBlock, Container, Decoder, Decoding, Frame, Output, Packet, Picture,
                         StreamError, check, frames, open, start_from_name)

__all__ = ["AudioBlock", "Container", "Decoder", "Decoding", "Frame", "Output", "Packet", "Picture",
           "StreamError", "check", "frames", "open", "start_from_name", "md5"]


def md5(source, size=None):
    """(video md5, audio md5) in hex, as `tarnel decode -o FILE.md5` writes them."""
    record = check(source, size)
    if record["error"] is not None:
        raise StreamError(record["error"])
    return record["video_md5"], record["audio_md5"]
