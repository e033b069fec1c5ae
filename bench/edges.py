"""Edges of a waveform and their distances from a reference run's edges, for
the accuracy tables of bench/step_count and bench/compare_ngspice."""


def crossings(ts, vs, mid=None):
    """The times at which vs crosses mid (default: the middle of its own swing), linearly interpolated."""
    if mid is None:
        mid = 0.5 * (min(vs) + max(vs))
    out = []
    for k in range(1, len(ts)):
        a, b = vs[k - 1] - mid, vs[k] - mid
        if a * b < 0 or (b == 0 and a != 0):
            out.append(ts[k - 1] + (ts[k] - ts[k - 1]) * a / (a - b))
    return out


def distances(edges, reference):
    """Each edge's distance from the nearest reference edge ([] when either has none)."""
    if not edges or not reference:
        return []
    return [min(abs(x - y) for y in reference) for x in edges]
