#!/usr/bin/env python3
"""Derives the 61-tap decimators of to16k.cc (32000 and 48000 Hz to 16000 Hz).

Both are symmetric, start and end with a zero tap and have unity DC gain; their centre taps are
given (32 kHz: 0.49, 0.31728, 0.0098842, -0.10305; 48 kHz: 0.32, 0.26802, 0.14243, 0.012973).
32 kHz: a Hann-windowed sinc with cut-off 7840 Hz, the centre taps set to the given values and the
DC deficit spread over the fourth pair. 48 kHz: the outer taps refitted by iteratively reweighted
least squares around the fixed centre so that the filter is -10 dB at 8 kHz and at least 45 dB
down from 9 kHz. Run with python3 and numpy; prints both tables and their responses.
"""
import numpy as np

K = np.arange(61) - 30
HANN = 0.5 + 0.5 * np.cos(np.pi * K / 30)


def response(h, fs, freqs):
    return np.real(np.exp(-2j * np.pi * np.outer(freqs / fs, K)) @ h)


def decimator_32k():
    f = 7840 / 32000
    h = 2 * f * np.sinc(2 * f * K) * HANN
    h[0] = h[60] = 0
    for d, v in {0: 0.49, 1: 0.31728, 2: 0.0098842, 3: -0.10305}.items():
        h[30 + d] = h[30 - d] = v
    deficit = 1 - h.sum()
    h[26] += deficit / 2
    h[34] += deficit / 2
    return h


def decimator_48k():
    fs = 48000
    fixed = {0: 0.32, 1: 0.26802, 2: 0.14243, 3: 0.012973}
    free = list(range(4, 30))

    def taps(a):
        h = np.zeros(61)
        for d, v in fixed.items():
            h[30 + d] = h[30 - d] = v
        for i, d in enumerate(free):
            h[30 + d] = h[30 - d] = a[i]
        return h

    w = np.linspace(0, fs / 2, 6001)
    c0 = response(taps(np.zeros(len(free))), fs, w)
    B = np.stack([response(taps(np.eye(len(free))[i]), fs, w) - c0 for i in range(len(free))], 1)
    stop, passband = w >= 9000, w <= 6500
    i8 = np.argmin(abs(w - 8000))
    weight = np.ones(len(w))
    for _ in range(40):
        rows = [B[stop] * weight[stop, None], 0.3 * B[passband], 1e4 * B[:1], 100 * B[i8:i8 + 1]]
        rhs = [-c0[stop] * weight[stop], 0.3 * (1 - c0[passband]), 1e4 * (1 - c0[:1]),
               100 * (0.32 - c0[i8:i8 + 1])]
        a = np.linalg.lstsq(np.vstack(rows), np.concatenate(rhs), rcond=None)[0]
        magnitude = np.abs(c0 + B @ a)
        weight[stop] *= (magnitude[stop] / magnitude[stop].mean()) ** 0.5
        weight[stop] /= weight[stop].mean()
    return taps(a)


def main():
    for fs, h in ((32000, decimator_32k()), (48000, decimator_48k())):
        w = np.linspace(0, fs / 2, 6001)
        db = 20 * np.log10(np.abs(response(h, fs, w)) + 1e-20)
        print('// %d Hz: sum %.9f, 7 kHz %.2f dB, 8 kHz %.2f dB, worst from 9 kHz %.2f dB' % (
            fs, h.sum(), db[np.argmin(abs(w - 7000))], db[np.argmin(abs(w - 8000))],
            db[w >= 9000].max()))
        print('{' + ', '.join('%.9gf' % v if v else '0.0f' for v in h) + '};')


if __name__ == '__main__':
    main()
