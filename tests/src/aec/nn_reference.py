#!/usr/bin/env python3
"""numpy reference of the echo canceller's neural network, written from its description.

usage: nn_reference.py BLOCK FEATURES MASKS
  FEATURES: float32 frames of 3 x 513 features (streams 0, 1, 2); MASKS: 513 float32 per frame,
  then the two GRU hidden states after the last frame (128 float32 each).
Shapes are (h, w, c) with channels innermost; the weights come from the block in the weight
table's order (see make_model.py).
"""
import sys

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from make_model import F16, F32, weights  # noqa: E402

B = 513


def load(path):
    raw = np.fromfile(path, dtype=np.uint8)
    w = {}
    offset = 18724
    for name, dims, dtype in weights():
        count = int(np.prod(dims))
        offset = (offset + 3) // 4 * 4
        if dtype == F32:
            data = raw[offset:offset + 4 * count].view("<f4").astype(np.float32)
            offset += 4 * count
        elif dtype == F16:
            data = raw[offset:offset + 2 * count].view("<f2").astype(np.float32)
            offset += 2 * count
        else:
            data = raw[offset:offset + count].view("i1").astype(np.float32)
            offset += count
        w[name] = (data, dims)
    f32 = lambda at: raw[at:at + 4 * 3 * B].view("<f4").reshape(3, B).astype(np.float32)
    return w, f32(256), f32(6412), f32(12568)


def conv(x, weight, bias, kh, pad, stride=1, dil=1, depthwise=False):
    h, _, c_in = x.shape
    data, dims = weight
    c_out = dims[0]
    h_out = (h + 2 * pad - dil * (kh - 1) - 1) // stride + 1
    out = np.tile(bias[0].astype(np.float64), (h_out, 1, 1))
    if depthwise:
        wk = data.reshape(c_out, kh)
    else:
        wk = data.reshape(c_out, c_in, kh)
    for oy in range(h_out):
        for ki in range(kh):
            iy = oy * stride - pad + ki * dil
            if iy < 0 or iy >= h:
                continue
            if depthwise:
                out[oy, 0] += x[iy, 0] * wk[:, ki]
            else:
                out[oy, 0] += wk[:, :, ki] @ x[iy, 0]
    return out.astype(np.float32)


def tconv(x, weight, bias, kh, pad, stride, dil):
    h, _, c = x.shape
    wk = weight[0].reshape(c, kh)
    h_out = stride * (h - 1) + dil * (kh - 1) - 2 * pad + 1
    out = np.tile(bias[0].astype(np.float64), (h_out, 1, 1))
    for oy in range(h_out):
        for ki in range(kh):
            t = oy + pad - ki * dil
            if t < 0 or t % stride:
                continue
            iy = t // stride
            if iy < h:
                out[oy, 0] += x[iy, 0] * wk[:, ki]
    return out.astype(np.float32)


def pool(x):
    h = x.shape[0]
    h_out = (h + 4 - 5) // 2 + 1
    out = np.empty((h_out, 1, x.shape[2]), np.float32)
    for oy in range(h_out):
        lo, hi = max(oy * 2 - 2, 0), min(oy * 2 - 2 + 5, h)
        out[oy] = x[lo:hi].max(axis=0)
    return out


leaky = lambda x, s=0.01: np.where(x >= 0, x, x * np.float32(s)).astype(np.float32)


def quantise(x, clamp):
    peak = max(0.1, float(np.abs(x).max()) if x.size else 0.0)
    v = x.astype(np.float64) * 8192.0 / peak
    q = np.sign(v) * np.floor(np.abs(v) + 0.5)
    if clamp:
        q = np.clip(q, -8192, 8192)
    return q.astype(np.int64), peak / 8192.0


def dense_i8(x, w, p, bias):
    wi, dims = w[p + "_i8"]
    n_in, n_out = dims[1], dims[2]
    q, step = quantise(x, True)
    acc = ((wi.reshape(n_in, n_out).astype(np.int64) - w[p + "_offset"][0].astype(np.int64)) *
           q[:, None]).sum(axis=0)
    return (step * w[p + "_scale"][0] * acc + w[bias][0]).astype(np.float32)


def gru(x, h, w, i, r, bias):
    n = 128
    q, step = quantise(x, False)
    p = np.sign(h) * np.floor(np.abs(h.astype(np.float64)) * 8192 + 0.5)
    wi = w[i + "_i8"][0].reshape(3 * n, -1).astype(np.int64) - w[i + "_offset"][0][:, None]
    wr = w[r + "_i8"][0].reshape(3 * n, n).astype(np.int64) - w[r + "_offset"][0][:, None]
    b = w[bias][0]
    gi = step * w[i + "_scale"][0] * (wi @ q) + b[:3 * n]
    gh = w[r + "_scale"][0] / 8192.0 * (wr @ p.astype(np.int64)) + b[3 * n:]
    sig = lambda v: 1 / (1 + np.exp(-v))
    z = sig(gi[:n] + gh[:n])
    rr = sig(gi[n:2 * n] + gh[n:2 * n])
    nn = np.tanh(gi[2 * n:] + rr * gh[2 * n:])
    return ((1 - z) * nn + z * h).astype(np.float32)


def network(x0, x1, w, state):
    def encoder(x, prefix, pws):
        skips = []
        t = x.reshape(12, B).T.reshape(B, 1, 12)
        for s in range(4):
            t = conv(t, w["%s.%d.conv1.0.weight" % (prefix, s)], w["%s.%d.conv1.0.bias" % (prefix, s)],
                     5, 4, dil=2, depthwise=True)
            t = conv(t, w[pws[s]], w[str(int(pws[s]) + 1)], 1, 0)
            t = pool(leaky(t))
            skips.append(t)
        return skips

    s_skips = encoder(x0, "sencoders", ["401", "404", "407", "410"])
    n_skips = encoder(x1, "nencoders", ["413", "416", "419", "422"])
    t226 = np.concatenate([s_skips[3], n_skips[3]], axis=2)
    t = leaky(conv(t226, w["425"], w["426"], 1, 0))

    def block(t, base, dense, pa, amp, pb, last):
        a = t.reshape(33, 64)
        d = (w[dense][0].reshape(33, 33).T.astype(np.float64) @ a).astype(np.float32)
        t = (d.reshape(33, 1, 64) + base).astype(np.float32)
        t = leaky(conv(t, w[pa], w[str(int(pa) + 1)], 1, 0))
        t = conv(t, w[amp + "weight"], w[amp + "bias"], 3, 1, depthwise=True)
        t = conv(t, w[pb], w[str(int(pb) + 1)], 1, 0)
        return leaky(t, 0.0 if last else 0.01)

    t242 = (t226 + block(t, t226, "454", "428", "stsbs.0.amp_conv1.0.", "431", False)).astype(np.float32)
    t = leaky(conv(t242, w["434"], w["435"], 1, 0))
    t = block(t, t242, "455", "437", "stsbs.1.amp_conv1.0.", "440", True)
    h1 = gru(t.reshape(-1), state[0], w, "473", "474", "475")
    h2 = gru(h1, state[1], w, "493", "494", "495")
    state[0], state[1] = h1, h2
    t = leaky(dense_i8(h2, w, "496", "fc_rnn1.0.bias")).reshape(33, 1, 32)
    convs = ["443", "446", "449", "452"]
    for s, skip in enumerate([s_skips[3], s_skips[2], s_skips[1], s_skips[0]]):
        k = conv(skip, w["convskips.%d.weight" % s], w["convskips.%d.bias" % s], 1, 0)
        t = (t + k).astype(np.float32)
        t = tconv(t, w["sdecoders.%d.conv.0.weight" % s], w["sdecoders.%d.conv.0.bias" % s], 5, 4, 2, 2)
        t = leaky(conv(t, w[convs[s]], w[str(int(convs[s]) + 1)], 3, 1), 0.01 if s < 3 else 0.0)
    t = leaky(dense_i8(t.reshape(-1), w, "499", "outlayer1.0.bias"), 0.0)
    t = dense_i8(t, w, "500", "outlayer1.2.bias")
    return (1 / (1 + np.exp(-t.astype(np.float64)))).astype(np.float32)


def main():
    w, scales, offsets, initial = load(sys.argv[1])
    features = np.fromfile(sys.argv[2], dtype="<f4").reshape(-1, 3, B)
    history = np.repeat(initial[:, None, :], 6, axis=1)
    state = [np.zeros(128, np.float32), np.zeros(128, np.float32)]
    masks = []
    for frame in features:
        history[:, 5] = scales * frame + offsets
        x0 = np.concatenate([history[0], history[1]]).astype(np.float32)
        x1 = np.concatenate([history[1], history[2]]).astype(np.float32)
        masks.append(network(x0, x1, w, state))
        history[:, :5] = history[:, 1:].copy()
    out = np.concatenate([np.asarray(masks).reshape(-1), state[0], state[1]])
    out.astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
