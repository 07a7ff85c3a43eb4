#!/usr/bin/env python3
"""Derives the three-band analysis filters of band_split.cc.

The bank is cosine-modulated from one 55-tap symmetric prototype p:
    h_b[t] = 2 p[t] cos(pi/3 (b + 1/2) (t - 27) + (-1)^b pi/4),  b = 0, 1, 2,
so taps at positions divisible by three are equal in all bands. The first six prototype taps are
fixed by the known band-0 taps, the band-0 taps sum to 0.988245, and the free taps are fitted by
Levenberg-Marquardt for near-perfect reconstruction through split and merge (delay 54) with a
stopband beyond 1.05 * pi/3. Run with python3 and numpy; prints the C table.
"""
import numpy as np

L, C = 55, 27
FIXED = np.array([0.00121378, 0.00357775, 0.00492294, 0.00347058, 0.000642679, 0.000536813])
SUM0 = 0.988245
T = np.arange(L)
M = np.array([2 * np.cos(np.pi / 3 * (b + 0.5) * (T - C) + (-1) ** b * np.pi / 4) for b in range(3)])
P_FIXED = FIXED / M[0, :6]
NX = 150
W = np.linspace(0, np.pi, 2048)
E = np.exp(-1j * np.outer(W, T))


def prototype(free):
    p = np.zeros(L)
    p[:6] = P_FIXED
    p[6:28] = free
    p[28:] = p[:27][::-1]
    return p


def system(p, x):
    """split3 followed by merge3, as band_split.cc computes them."""
    h = M * p
    xx = np.concatenate([np.zeros(54), x])
    n = len(x) // 3
    out = np.zeros(len(x))
    idx = np.arange(n)[:, None] * 3 + np.arange(55)[None, :]
    for b in range(3):
        v = np.concatenate([np.zeros(18), xx[idx] @ h[b]])
        V = v[np.arange(n)[:, None] + np.arange(19)[None, :]]
        for phi in range(3):
            gi = 54 - 3 * np.arange(19) + phi
            g = np.where(gi <= 54, h[b][np.minimum(gi, 54)], 0.0)
            out[phi::3] += 3 * (V @ g)
    return out


def residual(free, stop_weight, sum_weight):
    p = prototype(free)
    parts = []
    for phase in range(3):
        x = np.zeros(NX)
        x[30 + phase] = 1
        target = np.zeros(NX)
        target[30 + phase + 54] = 1
        parts.append(system(p, x) - target)
    magnitude = np.abs(E @ p)
    stop = W >= np.pi / 3 * 1.05
    parts.append(stop_weight * 10 * magnitude[stop] / np.sqrt(stop.sum()))
    parts.append(np.array([sum_weight * (np.dot(M[0], p) - SUM0)]))
    return np.concatenate(parts)


def solve(x, iterations, stop_weight, sum_weight):
    lam = 1e-3
    f = residual(x, stop_weight, sum_weight)
    cost = f @ f
    for _ in range(iterations):
        J = np.zeros((len(f), len(x)))
        for i in range(len(x)):
            dx = np.zeros(len(x))
            dx[i] = 1e-7
            J[:, i] = (residual(x + dx, stop_weight, sum_weight) - f) / 1e-7
        A, g = J.T @ J, J.T @ f
        while True:
            step = np.linalg.solve(A + lam * np.diag(np.diag(A) + 1e-12), -g)
            fn = residual(x + step, stop_weight, sum_weight)
            if fn @ fn < cost:
                x, f, cost = x + step, fn, fn @ fn
                lam = max(lam / 3, 1e-9)
                break
            lam *= 4
            if lam > 1e9:
                return x
    return x


def main():
    d = T - C
    start = np.sinc(2 * d / 12.0) / 12.0 * np.kaiser(L, 4)
    start /= np.dot(M[0], start) / SUM0
    free = solve(start[6:28], 200, 3.0, 100.0)
    free = solve(free, 100, 3.0, 1e5)
    h = M * prototype(free)
    for b in range(3):
        values = ['%.9gf' % v for v in h[b]] + ['0.0f']
        print('    {' + ', '.join(values) + '},')


if __name__ == '__main__':
    main()
