#!/usr/bin/python3
"""Helpers of h264_vs_peer.sh.

match REFERENCE.yuv RECORDED.yuv WIDTH HEIGHT SEQUENCE.yuv
    For each picture of RECORDED (raw I420 decoded from a recording), finds the picture of
    REFERENCE (raw I420, the pictures the recorder was given) it shows, writes those reference
    pictures in the recorded order to SEQUENCE, and prints the luma PSNR of RECORDED against
    them: "pictures N psnr P".
psnr REFERENCE.yuv DECODED.yuv WIDTH HEIGHT
    Luma PSNR of DECODED against REFERENCE, picture by picture: "pictures N psnr P".
"""
import math
import sys

import numpy


def read_frames(path, width, height):
    size = width * height * 3 // 2
    data = numpy.fromfile(path, dtype=numpy.uint8)
    count = data.size // size
    return data[: count * size].reshape(count, size)


def luma_psnr(reference, decoded, width, height):
    luma = width * height
    a = reference[:, :luma].astype(numpy.float64)
    b = decoded[:, :luma].astype(numpy.float64)
    mse = numpy.mean((a - b) ** 2)
    return 99.0 if mse <= 0 else 10.0 * math.log10(255.0 * 255.0 / mse)


def match(reference_path, recorded_path, width, height, sequence_path):
    reference = read_frames(reference_path, width, height)
    recorded = read_frames(recorded_path, width, height)
    luma = width * height
    # Small luma thumbnails find the picture; the whole picture gives the PSNR.
    def thumbnails(frames):
        y = frames[:, :luma].reshape(-1, height, width).astype(numpy.float32)
        return y.reshape(-1, height // 8, 8, width // 8, 8).mean(axis=(2, 4)).reshape(len(frames), -1)
    ref_thumbs = thumbnails(reference)
    ref_norms = (ref_thumbs ** 2).sum(axis=1)
    order = []
    for start in range(0, len(recorded), 64):
        thumbs = thumbnails(recorded[start:start + 64])
        # |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, for every pair at once
        distances = (thumbs ** 2).sum(axis=1)[:, None] + ref_norms[None, :] - 2.0 * thumbs @ ref_thumbs.T
        order.extend(int(i) for i in distances.argmin(axis=1))
    sequence = reference[order]
    sequence.tofile(sequence_path)
    repeats = sum(1 for a, b in zip(order, order[1:]) if a == b)
    print("pictures %d psnr %.3f repeated %d" % (len(recorded), luma_psnr(sequence, recorded, width, height), repeats))


def psnr(reference_path, decoded_path, width, height):
    reference = read_frames(reference_path, width, height)
    decoded = read_frames(decoded_path, width, height)
    n = min(len(reference), len(decoded))
    print("pictures %d psnr %.3f" % (len(decoded), luma_psnr(reference[:n], decoded[:n], width, height)))


def main(argv):
    if len(argv) == 7 and argv[1] == "match":
        match(argv[2], argv[3], int(argv[4]), int(argv[5]), argv[6])
    elif len(argv) == 6 and argv[1] == "psnr":
        psnr(argv[2], argv[3], int(argv[4]), int(argv[5]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
