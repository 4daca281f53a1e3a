#!/usr/bin/python3
# Writes axes.txt: 300 small one-axis programmes (stay near the targets, within the bounds,
# x_j - x_i >= c) and their minimisers as Debian's python3-cvxopt finds them, so that the map's
# own solver is checked against a solver we did not write. Run with Debian's python3 after
# `apt-get install python3-cvxopt`; a rerun writes the same bytes.
import random
import sys

from cvxopt import matrix, solvers

solvers.options["show_progress"] = False
solvers.options["abstol"] = 1e-10
solvers.options["reltol"] = 1e-10
solvers.options["feastol"] = 1e-10
solvers.options["maxiters"] = 200

rng = random.Random(20261217)
out = ["# n m; targets; lower bounds; upper bounds; m lines i j c; the minimiser"]
made = 0
while made < 300:
    n = rng.randint(1, 6)
    t = [float(rng.randint(0, 200)) for _ in range(n)]
    lo = [t[v] - rng.randint(0, 120) for v in range(n)]
    hi = [lo[v] + rng.randint(40, 320) for v in range(n)]
    m = rng.randint(0, 2 * n) if n > 1 else 0
    cons = []
    for _ in range(m):
        i, j = rng.sample(range(n), 2)
        cons.append((i, j, float(rng.randint(0, 40))))
    # min 1/2 |x - t|^2  s.t.  G x <= h
    rows, h = [], []
    for i, j, c in cons:
        g = [0.0] * n
        g[i], g[j] = 1.0, -1.0  # x_i - x_j <= -c
        rows.append(g)
        h.append(-c)
    for v in range(n):
        g = [0.0] * n
        g[v] = -1.0
        rows.append(g)
        h.append(-lo[v])
        g = [0.0] * n
        g[v] = 1.0
        rows.append(g)
        h.append(hi[v])
    P = matrix([[1.0 if a == b else 0.0 for a in range(n)] for b in range(n)])
    q = matrix([-x for x in t])
    G = matrix([[rows[r][v] for r in range(len(rows))] for v in range(n)])
    try:
        sol = solvers.qp(P, q, G, matrix(h))
    except (ValueError, ArithmeticError):
        continue  # an infeasible draw
    # Only answers that cvxopt itself certifies tightly: a duality gap and residuals far
    # below the 1e-6 the comparison allows.
    if sol["status"] != "optimal" or sol["gap"] > 1e-8:
        continue
    if sol["primal infeasibility"] > 1e-9 or sol["dual infeasibility"] > 1e-9:
        continue
    x = list(sol["x"])
    if any(x[j] - x[i] < c - 1e-9 for i, j, c in cons) or any(x[v] < lo[v] - 1e-9 or x[v] > hi[v] + 1e-9 for v in range(n)):
        continue
    out.append("%d %d" % (n, len(cons)))
    out.append(" ".join("%.0f" % v for v in t))
    out.append(" ".join("%.0f" % v for v in lo))
    out.append(" ".join("%.0f" % v for v in hi))
    for i, j, c in cons:
        out.append("%d %d %.0f" % (i, j, c))
    out.append(" ".join("%.9f" % (v + 0.0) for v in x))
    made += 1
sys.stdout.write("\n".join(out) + "\n")
