"""The online learners on a real text task, against scikit-learn.

    python3 bench/bench_learn.py [passes] [repeats]

The task: tell the docstrings of Python's concurrency packages (asyncio,
concurrent, multiprocessing) from those of its internet-data packages
(email, http, urllib, xml), one document per docstring paragraph, words
hashed to 2^18 ids, log(1 + count) weights scaled to unit length; one
SparseVectorD per document for pallum, the same rows as a scipy CSR matrix
for scikit-learn.  Everything comes from the standard library on this
machine; nothing is downloaded.  A fixed quarter of the documents is held
out.

Each pallum learner trains in a plain Python loop of score and update, a
few passes over the training documents in one shuffled order:
  AvgPer     update([(y, x)]) on a mistake, update([]) otherwise (so the
             average runs over examples);
  AvgMira    update(y x, loss=1) while the margin y w.x is below 1;
  AdaGrad    update([(y sigmoid(-y w.x), x)]) (logistic loss);
  SgdMomentum the same logistic step, n_examples = the training size.
Their counterparts: Perceptron and SGDClassifier(loss="perceptron",
average=True) for AvgPer; SGDClassifier(loss="hinge", learning_rate="pa1",
average=True), the passive-aggressive learner, for AvgMira; SGDClassifier
with log loss (plain SGD, no momentum) for SgdMomentum; a plain numpy
AdaGrad (logistic loss, one example at a time) for AdaGrad.

Printed: held-out accuracy of each; time per example of the pallum loop,
of scikit-learn's partial_fit called once per example (on prepared one-row
matrices) and of its compiled fit over the whole matrix for the same
passes, best and worst of `repeats` runs; the time to score the held-out
documents with the averaged weights (score(x) of each learner), against
numpy's dot products with the same weights as an array; the cost of one
update at 10^3 and 10^7 features with the same vectors; and the reads that
hand out the weights of a whole learner (below).  Ratios above 1: pallum is
faster.  Measures the installed pallum (PALLUM_BENCH_BUILD=build measures
a build tree instead; see pallum_target.py).

    python3 bench/bench_learn.py reads [repeats]

runs only the reads, at 2^18 and 10^7 features, each learner trained by
256 updates that touch every feature 4 times on average: the averaged
weights of AvgPer and AvgMira (__reduce__, save_binary, AvgMira's
get_dense(0, n) and get_weights_l1), which add each feature's pending steps
to its sum, against numpy's exact expression (w * (t - lu) + a) / t and the
plain a / t over arrays of the same size (save_binary against numpy.save of
that result, get_weights_l1 against the sum of its absolute values); and
SgdMomentum's get_dense(0, n), which adds the pending momentum without
storing it, against the first get_dense(0, n, False) of a learner in the
same state, which stores it.  To compare two builds, run it once with each
(PALLUM_BENCH_BUILD).
"""
import importlib
import inspect
import math
import os
import pkgutil
import re
import sys
import tempfile
import time
import warnings
import zlib

import numpy as np
import scipy.sparse as sp

import pallum_target  # noqa: E402

learn = pallum_target.load("pallum.learn")
nubrel = sys.modules["pallum.nubrel"]

from sklearn.linear_model import Perceptron, SGDClassifier  # noqa: E402

GROUPS = [("asyncio", "concurrent", "multiprocessing"), ("email", "http", "urllib", "xml")]
N_DIMS = 1 << 18
WORD = re.compile(r"[a-z][a-z0-9_]+")


# --- the task --------------------------------------------------------------------

def docstrings(package):
    """The docstrings of a package's modules, classes, functions and methods
    (modules that run code when imported as __main__, and test modules, are
    left out)."""
    root = importlib.import_module(package)
    names = [package] + sorted(m.name for m in pkgutil.walk_packages(root.__path__, package + ".")
                               if not m.name.endswith("__main__") and ".test" not in m.name)
    found = []
    for name in names:
        try:
            module = importlib.import_module(name)
        except Exception:
            continue
        objects = [module]
        for _, obj in inspect.getmembers(module):
            if getattr(obj, "__module__", None) == name and (inspect.isclass(obj) or inspect.isfunction(obj)):
                objects.append(obj)
                if inspect.isclass(obj):
                    objects += [f for _, f in inspect.getmembers(obj)
                                if inspect.isfunction(f) and f.__qualname__.startswith(obj.__qualname__ + ".")]
        found += [inspect.getdoc(o) for o in objects if inspect.getdoc(o)]
    return found


def documents():
    """(text, label) for each distinct docstring paragraph of 6 words or more;
    label -1 for the first group, +1 for the second."""
    seen, docs = set(), []
    for label, group in zip((-1, 1), GROUPS):
        for package in group:
            for doc in docstrings(package):
                for para in re.split(r"\n\s*\n", doc):
                    words = WORD.findall(para.lower())
                    key = " ".join(words)
                    if len(words) >= 6 and key not in seen:
                        seen.add(key)
                        docs.append((words, label))
    return docs


def features(words):
    """Sorted ids and unit-length log(1 + count) values of a document."""
    counts = {}
    for w in words:
        i = zlib.crc32(w.encode()) % N_DIMS
        counts[i] = counts.get(i, 0) + 1
    ids = np.array(sorted(counts), dtype=np.int64)
    vals = np.log1p(np.array([counts[i] for i in ids], dtype=np.float64))
    return ids, vals / math.sqrt(float(np.dot(vals, vals)))


class Example:
    """One document: its pallum vector, the vector times its label (for
    AvgMira's to_vec), its one-row matrix, the raw arrays and the label."""
    __slots__ = ("x", "yx", "row", "ids", "vals", "y")

    def __init__(self, ids, vals, y):
        pairs = list(zip(ids.tolist(), vals.tolist()))
        self.x = nubrel.SparseVectorD(pairs)
        self.yx = nubrel.SparseVectorD([(i, y * v) for i, v in pairs])
        self.row = sp.csr_matrix((vals, ids, [0, len(ids)]), shape=(1, N_DIMS))
        self.ids, self.vals, self.y = ids, vals, y

    def to_vec(self):
        return self.yx


def dataset():
    docs = documents()
    rng = np.random.default_rng(2024)
    order = rng.permutation(len(docs))
    examples = [Example(*features(docs[k][0]), docs[k][1]) for k in order]
    n_test = len(examples) // 4
    return examples[n_test:], examples[:n_test]


def matrix(examples):
    return sp.vstack([e.row for e in examples], format="csr"), np.array([e.y for e in examples])


# --- pallum loops -------------------------------------------------------------------

def sigmoid(z):
    return 1.0 / (1.0 + math.exp(-z)) if z >= 0 else math.exp(z) / (1.0 + math.exp(z))


def train_avgper(m, train, passes):
    score, update = m.score, m.update
    for _ in range(passes):
        for e in train:
            update([(e.y, e.x)] if e.y * score(e.x, False) <= 0 else [])


def train_avgmira(m, train, passes):
    score, update = m.score, m.update
    for _ in range(passes):
        for e in train:
            if e.y * score(e.x, False) < 1.0:
                update(e, 1.0)


def train_logistic(m, train, passes, use_avg):
    score, update = m.score, m.update
    for _ in range(passes):
        for e in train:
            update([(e.y * sigmoid(-e.y * score(e.x, use_avg)), e.x)])


def accuracy(predict, test):
    return sum(1 for e in test if predict(e) * e.y > 0) / len(test)


# --- counterparts -------------------------------------------------------------------

def numpy_adagrad(train, passes, eta=0.1):
    """Plain AdaGrad on the logistic loss, one example at a time."""
    w, g2 = np.zeros(N_DIMS), np.zeros(N_DIMS)
    for _ in range(passes):
        for e in train:
            s = float(np.dot(w[e.ids], e.vals))
            g = -e.y * sigmoid(-e.y * s) * e.vals
            g2[e.ids] += g * g
            w[e.ids] -= eta * g / (np.sqrt(g2[e.ids]) + 1e-8)
    return w


SKLEARN = {
    "AvgPer": [("Perceptron", lambda p: Perceptron(max_iter=p, tol=None, shuffle=False)),
               ("SGD perceptron, averaged", lambda p: SGDClassifier(loss="perceptron", penalty=None,
                                                                   learning_rate="constant", eta0=1.0,
                                                                   average=True, max_iter=p, tol=None,
                                                                   shuffle=False))],
    "AvgMira": [("SGD passive-aggressive, averaged", lambda p: SGDClassifier(loss="hinge", penalty=None,
                                                                            learning_rate="pa1", eta0=1.0,
                                                                            average=True, max_iter=p, tol=None,
                                                                            shuffle=False))],
    "SgdMomentum": [("SGD log loss", lambda p: SGDClassifier(loss="log_loss", max_iter=p, tol=None,
                                                           shuffle=False))],
}


def sklearn_partial(make, train, passes):
    clf = make(1)
    classes = np.array([-1, 1])
    for _ in range(passes):
        for e in train:
            clf.partial_fit(e.row, [e.y], classes=classes)
    return clf


def timed(fn, repeats):
    """(result of the last run, best and worst seconds)."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return result, min(times), max(times)


def us(t, n):
    return t / n * 1e6


# --- main -----------------------------------------------------------------------------

def main():
    if sys.argv[1:2] == ["reads"]:
        bench_reads(int(sys.argv[2]) if len(sys.argv) > 2 else 5)
        return
    passes = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    warnings.simplefilter("ignore")
    train, test = dataset()
    X, y = matrix(train)
    Xt, yt = matrix(test)
    n_ex = passes * len(train)
    print(f"{len(train)} training and {len(test)} held-out documents, {X.nnz / len(train):.1f} entries each, "
          f"{passes} passes, best and worst of {repeats} runs")

    pallum_runs = {
        "AvgPer": (lambda: learn.AvgPer(N_DIMS), train_avgper),
        "AvgMira": (lambda: learn.AvgMira(N_DIMS), train_avgmira),
        "AdaGrad": (lambda: learn.AdaGrad(N_DIMS), lambda m, t, p: train_logistic(m, t, p, False)),
        "SgdMomentum": (lambda: learn.SgdMomentum(N_DIMS, n_examples=len(train), l2=1e-4 * len(train)),
                        lambda m, t, p: train_logistic(m, t, p, True)),
    }
    print("\naccuracy: held out, pallum with its averaged weights (where it keeps them) / with its current")
    print("weights / the counterpart; times in microseconds per example, best-worst; faster: partial_fit per")
    print("example (or the numpy loop) over the pallum loop")
    print(f"\n{'learner':<12} {'counterpart':<33} {'accuracy':>19}  {'pallum':>11} {'partial_fit':>11} "
          f"{'faster':>11} {'fit':>11}")
    models = {}
    for name, (make, loop) in pallum_runs.items():
        def run():
            m = make()
            loop(m, train, passes)
            return m
        m, tb, tw = timed(run, repeats)
        models[name] = m
        acc = f"{accuracy(lambda e: m.score(e.x), test):.3f}/{accuracy(lambda e: m.score(e.x, False), test):.3f}"
        mine = f"{us(tb, n_ex):.2f}-{us(tw, n_ex):.2f}"
        if name == "AdaGrad":
            w, nb, nw = timed(lambda: numpy_adagrad(train, passes), repeats)
            acc_np = accuracy(lambda e: float(np.dot(w[e.ids], e.vals)), test)
            print(f"{name:<12} {'numpy AdaGrad loop':<33} {acc}/{acc_np:.3f}  {mine:>11} "
                  f"{us(nb, n_ex):>5.1f}-{us(nw, n_ex):<5.1f} {nb / tw:>5.0f}-{nw / tb:<5.0f} {'-':>11}")
            continue
        for label, make_clf in SKLEARN[name]:
            # partial_fit is slow: one pass over half the documents times it.
            sub = train[: max(1, len(train) // 2)]
            _, pb, _ = timed(lambda: sklearn_partial(make_clf, sub, 1), 1)
            clf, fb, fw = timed(lambda: make_clf(passes).fit(X, y), repeats)
            per_pf = pb / len(sub)
            print(f"{name:<12} {label:<33} {acc}/{clf.score(Xt, yt):.3f}  {mine:>11} {per_pf * 1e6:>11.1f} "
                  f"{per_pf / (tw / n_ex):>5.0f}-{per_pf / (tb / n_ex):<5.0f} "
                  f"{us(fb, n_ex):>5.2f}-{us(fw, n_ex):<5.2f}")

    print("\nScoring the held-out documents with the averaged weights (us per document, best-worst): "
          "score(x) (SgdMomentum: its\nweights); numpy: the dot products with those weights as an array "
          "(__reduce__'s; SgdMomentum: get_weights()); faster: numpy over pallum")
    runs = max(10, repeats)
    for name, m in models.items():
        _, sb, sw = timed(lambda: [m.score(e.x) for e in test], runs)
        w = np.asarray(m.get_weights() if name == "SgdMomentum" else m.__reduce__()[1][1])
        _, nb, nw = timed(lambda: [float(np.dot(w[e.ids], e.vals)) for e in test], runs)
        print(f"  {name:<12} {us(sb, len(test)):6.3f}-{us(sw, len(test)):<6.3f} numpy {us(nb, len(test)):6.3f}-"
              f"{us(nw, len(test)):<6.3f} faster {nb / sw:5.1f}-{nw / sb:<5.1f}")

    print("\nOne update, same vectors (ids below 1000), by number of features (us per update):")
    small = [Small(e) for e in train[:2000]]
    makers = {
        "AvgPer": (learn.AvgPer, lambda m, s: m.update([(s.y, s.x)])),
        "AvgMira": (learn.AvgMira, lambda m, s: m.update(s, 1.0 + abs(m.score(s.yx, False)))),
        "AdaGrad": (lambda n: learn.AdaGrad(n, l1=1e-6, l2=1e-4, lazy_updates=True),
                    lambda m, s: m.update([(s.y, s.x)])),
        "SgdMomentum": (lambda n: learn.SgdMomentum(n, l2=1e-4), lambda m, s: m.update([(s.y, s.x)])),
    }
    for name, (make, step) in makers.items():
        cells = []
        for n in (10**3, 10**7):
            m = make(n)

            def run(m=m):
                for s in small:
                    step(m, s)
            _, b, w = timed(run, repeats)
            cells.append((us(b, len(small)), us(w, len(small))))
            del m, run
        (b3, w3), (b7, w7) = cells
        print(f"  {name:<12} 10^3: {b3:6.2f}-{w3:<6.2f} 10^7: {b7:6.2f}-{w7:<6.2f} "
              f"ratio 10^7/10^3: {b7 / w3:.2f}-{w7 / b3:.2f}")
    bench_reads(repeats)


# --- reads of a whole learner's weights ------------------------------------------------------

class Target:
    """An update target for AvgMira: to_vec() gives the vector."""
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def to_vec(self):
        return self.v


def loaded(n, steps=256, load=4, seed=0):
    """AvgPer, AvgMira and SgdMomentum of n features after `steps` updates
    of random vectors that touch each feature `load` times on average."""
    rng = np.random.default_rng(seed)
    per, mira, sgd = learn.AvgPer(n), learn.AvgMira(n), learn.SgdMomentum(n, l2=1e-4)
    for _ in range(steps):
        ids = np.unique(rng.integers(0, n, size=load * n // steps))
        v = nubrel.SparseVectorD(np.column_stack([ids, rng.normal(size=len(ids))]))
        per.update([(1.0, v)])
        mira.update(Target(v), 1e3 + abs(mira.score(v, False)))
        sgd.update([(0.01, v)])
    return per, mira, sgd, steps


def ms(t):
    return f"{t * 1e3:8.3f}"


def bench_reads(repeats):
    print("\nReads of a whole learner's weights (ms, best-worst); against numpy over arrays of the same size: "
          "the exact\nexpression (w * (t - lu) + a) / t and a / t; ratios: numpy over pallum (target at 2^18: "
          "exact >= 1, a / t >= 1/3)")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "w.npy")
        for n in (1 << 18, 10**7):
            per, mira, sgd, t = loaded(n)
            rng = np.random.default_rng(1)
            w, a = np.asarray(per.weights), np.asarray(per.avgWeights)
            lu = rng.integers(0, t + 1, size=n).astype(np.float64)
            runs = repeats if n > 1 << 18 else 10 * repeats

            def exact():
                return (w * (t - lu) + a) / t

            def plain():
                return a / t
            reference = {
                "array": (exact, plain),
                "file": (lambda: np.save(path, exact()), lambda: np.save(path, plain())),
                "l1": (lambda: float(np.abs(exact()).sum()), lambda: float(np.abs(plain()).sum())),
            }
            times = {kind: [timed(f, runs)[1:] for f in fs] for kind, fs in reference.items()}
            print(f"  {n} features: numpy exact {ms(times['array'][0][0])}, a / t {ms(times['array'][1][0])}; "
                  f"with numpy.save {ms(times['file'][0][0])}, {ms(times['file'][1][0])}")
            reads = [
                ("AvgPer.__reduce__", lambda: per.__reduce__(), "array"),
                ("AvgPer.save_binary", lambda: per.save_binary(path), "file"),
                ("AvgMira.__reduce__", lambda: mira.__reduce__(), "array"),
                ("AvgMira.save_binary", lambda: mira.save_binary(path), "file"),
                ("AvgMira.get_dense(0, n)", lambda: mira.get_dense(0, n), "array"),
                ("AvgMira.get_weights_l1", lambda: mira.get_weights_l1(), "l1"),
            ]
            for name, read, kind in reads:
                _, b, worst = timed(read, runs)
                (eb, _), (pb, _) = times[kind]
                print(f"    {name:<26} {ms(b)}-{ms(worst).strip():<8} exact {eb / b:5.2f}  a / t {pb / b:5.2f}")
            arrays = [np.asarray(x) for x in (sgd.weights, sgd.velocity, sgd.lastUpdated)]
            kept = [x.copy() for x in arrays]

            def restore():
                for x, k in zip(arrays, kept):
                    x[:] = k
            first = []
            for _ in range(runs):
                restore()
                first.append(timed(lambda: sgd.get_dense(0, n, False), 1)[1])
            restore()
            _, b, worst = timed(lambda: sgd.get_dense(0, n), runs)
            print(f"    {'SgdMomentum.get_dense(0, n)':<26} {ms(b)}-{ms(worst).strip():<8} first get_dense(0, n, False) "
                  f"{ms(min(first))}-{ms(max(first)).strip()}: ratio {min(first) / b:5.2f} (target >= 1)")
            del per, mira, sgd, w, a, lu, arrays, kept


class Small:
    """A training document with its ids folded below 1000: x, y x (to_vec)
    and y."""
    __slots__ = ("x", "yx", "y")

    def __init__(self, e):
        pairs = sorted({int(i) % 1000: float(v) for i, v in zip(e.ids, e.vals)}.items())
        self.x = nubrel.SparseVectorD(pairs)
        self.yx = nubrel.SparseVectorD([(i, e.y * v) for i, v in pairs])
        self.y = e.y

    def to_vec(self):
        return self.yx


if __name__ == "__main__":
    main()
