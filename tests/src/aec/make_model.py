#!/usr/bin/env python3
"""Writes a model block for the echo canceller's neural stage, in the layout the engine loads.

usage: make_model.py OUT random SEED      seeded random weights (small binary16 values, int8
                                          weights, scales 1/127, zero offsets)
       make_model.py OUT constant VALUE   every weight zero except the last layer's bias, so the
                                          mask is VALUE in every bin

The weight list mirrors the engine's weight table: names, shapes and storage types.
"""
import struct
import sys

import numpy as np

SIZE = 1746928
F32, F16, I8 = 0, 1, 3


def weights():
    e = []
    add = lambda n, d, t=F16: e.append((n, d, t))
    for n, d in [("401", (16, 1, 1, 12)), ("402", (1, 1, 1, 16)), ("404", (16, 1, 1, 16)),
                 ("405", (1, 1, 1, 16)), ("407", (32, 1, 1, 16)), ("408", (1, 1, 1, 32)),
                 ("410", (32, 1, 1, 32)), ("411", (1, 1, 1, 32)), ("413", (16, 1, 1, 12)),
                 ("414", (1, 1, 1, 16)), ("416", (16, 1, 1, 16)), ("417", (1, 1, 1, 16)),
                 ("419", (32, 1, 1, 16)), ("420", (1, 1, 1, 32)), ("422", (32, 1, 1, 32)),
                 ("423", (1, 1, 1, 32))]:
        add(n, d)
    for w in ["425", "428", "431", "434", "437", "440"]:
        add(w, (64, 1, 1, 64))
        add(str(int(w) + 1), (1, 1, 1, 64))
    for n, d in [("443", (32, 3, 1, 32)), ("444", (1, 1, 1, 32)), ("446", (16, 3, 1, 32)),
                 ("447", (1, 1, 1, 16)), ("449", (16, 3, 1, 16)), ("450", (1, 1, 1, 16)),
                 ("452", (1, 3, 1, 16)), ("453", (1, 1, 1, 1)), ("454", (1, 33, 33, 1)),
                 ("455", (1, 33, 33, 1)), ("475", (1, 1, 1, 768)), ("495", (1, 1, 1, 768))]:
        add(n, d)
    for p, n_in in [("473", 2112), ("474", 128), ("493", 128), ("494", 128)]:
        add(p + "_i8", (1, 1, 384, n_in), I8)
        add(p + "_scale", (1, 1, 1, 384), F32)
        add(p + "_offset", (1, 1, 1, 384), I8)
    # The engine table orders 473 and 474 before 493 and 494 exactly like this.
    add("496_i8", (1, 128, 1056, 1), I8)
    add("496_scale", (1, 1, 1, 1056), F32)
    add("496_offset", (1, 1, 1, 1056), I8)
    for p in ["499", "500"]:
        add(p + "_i8", (1, 513, 513, 1), I8)
        add(p + "_scale", (1, 1, 1, 513), F32)
        add(p + "_offset", (1, 1, 1, 513), I8)
    for i, c in enumerate([32, 32, 16, 16]):
        add("convskips.%d.bias" % i, (1, 1, 1, c))
        add("convskips.%d.weight" % i, (c, 1, 1, c))
    add("fc_rnn1.0.bias", (1, 1, 1, 1056))
    for i, c in enumerate([12, 16, 16, 32]):
        add("nencoders.%d.conv1.0.bias" % i, (1, 1, 1, c))
        add("nencoders.%d.conv1.0.weight" % i, (c, 5, 1, 1))
    add("outlayer1.0.bias", (1, 1, 1, 513))
    add("outlayer1.2.bias", (1, 1, 1, 513))
    for i, c in enumerate([32, 32, 16, 16]):
        add("sdecoders.%d.conv.0.bias" % i, (1, 1, 1, c))
        add("sdecoders.%d.conv.0.weight" % i, (c, 5, 1, 1))
    for i, c in enumerate([12, 16, 16, 32]):
        add("sencoders.%d.conv1.0.bias" % i, (1, 1, 1, c))
        add("sencoders.%d.conv1.0.weight" % i, (c, 5, 1, 1))
    for i in range(2):
        add("stsbs.%d.amp_conv1.0.bias" % i, (1, 1, 1, 64))
        add("stsbs.%d.amp_conv1.0.weight" % i, (64, 3, 1, 1))
    return e


def main():
    out, kind, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    block = bytearray(SIZE)
    header = b"v3_2 synthetic_release_3.2.6 v3_2_f16_i8_01 1746928 "
    block[:len(header)] = header
    scales = np.full(3 * 513, 0.1, dtype="<f4")
    block[256:256 + scales.nbytes] = scales.tobytes()
    rng = np.random.default_rng(int(arg) if kind == "random" else 0)
    offset = 18724
    for name, dims, dtype in weights():
        count = int(np.prod(dims))
        offset = (offset + 3) // 4 * 4
        if dtype == F32:
            data = np.full(count, 1.0 / 127.0, dtype="<f4")
        elif dtype == F16:
            if kind == "random":
                data = (rng.uniform(-0.1, 0.1, count)).astype("<f2")
            elif name == "outlayer1.2.bias":
                value = float(arg)
                data = np.full(count, np.log(value / (1.0 - value)), dtype="<f2")
            else:
                data = np.zeros(count, dtype="<f2")
        else:
            if kind == "random" and not name.endswith("_offset"):
                data = rng.integers(-8, 8, count).astype("i1")
            else:
                data = np.zeros(count, dtype="i1")
        raw = data.tobytes()
        block[offset:offset + len(raw)] = raw
        offset += len(raw)
    assert offset == SIZE, offset
    with open(out, "wb") as f:
        f.write(block)


if __name__ == "__main__":
    main()
