#!/usr/bin/env python3
"""Derives the three 128-tap band-pass filters of delay_finder.cc.

Symmetric linear-phase FIRs for 16 kHz input with pass bands of about 0.7-1.2 kHz (finder 0),
2.0-2.9 kHz (finder 1) and 3.0-4.6 kHz (finder 2): the difference of two windowed sincs with a
Kaiser window (beta 2.6) for about 32 dB of stop-band attenuation, scaled to unity gain at the
band centre. Run with python3 and numpy; prints the tables and their responses.
"""
import numpy as np

FS = 16000.0
TAPS = 128
BANDS = [(700.0, 1200.0), (2000.0, 2900.0), (3000.0, 4600.0)]
BETA = 2.6


def bandpass(lo, hi):
    n = np.arange(TAPS) - (TAPS - 1) / 2.0
    ideal = 2 * hi / FS * np.sinc(2 * hi / FS * n) - 2 * lo / FS * np.sinc(2 * lo / FS * n)
    h = ideal * np.kaiser(TAPS, BETA)
    centre = (lo + hi) / 2
    gain = abs(np.sum(h * np.exp(-2j * np.pi * centre / FS * np.arange(TAPS))))
    return h / gain


def response_db(h, f):
    return 20 * np.log10(abs(np.sum(h * np.exp(-2j * np.pi * f / FS * np.arange(TAPS)))) + 1e-12)


def main():
    for index, (lo, hi) in enumerate(BANDS):
        h = bandpass(lo, hi)
        print(f"// Finder {index}: {lo:.0f}-{hi:.0f} Hz")
        for row in range(0, TAPS // 2, 4):
            print("    " + " ".join(f"{v:.9g}f," for v in h[row:row + 4]))
        stop = [f for f in np.arange(0, 8000, 10) if f < lo - 400 or f > hi + 400]
        worst = max(response_db(h, f) for f in stop)
        print(f"// pass {response_db(h, lo):.1f}/{response_db(h, (lo+hi)/2):.1f}/"
              f"{response_db(h, hi):.1f} dB, stop band worst {worst:.1f} dB")


if __name__ == "__main__":
    main()
