"""The binary CSR file and matrix pickling of pallum.nubrel against scipy and
numpy doing the same work.

Run: python3 bench/bench_files.py [rows entries]   (measures the installed
pallum; PALLUM_BENCH_BUILD=build measures a build tree instead).  Default:
10^6 rows and 5*10^7 float64 entries (a 600 MB file; about 3 GB of memory
and 2 GB of disk in the temporary directory at the peak).

Prints the best time of each side and the ratio other / pallum (above 1:
pallum is faster) for
  - writing: write_binary against scipy.sparse.save_npz(compressed=False)
    and numpy.save of the three arrays;
  - opening and reading the first row: mmapCSR against scipy.sparse.load_npz
    and numpy.load(mmap_mode='r') of the three arrays, also for a file with
    a tenth of the entries (mmapCSR costs O(rows), not O(entries));
  - a pickle round trip of a matrix of 10^6 entries against scipy's;
  - both parities of a "FLT8" file (its values start 4 bytes off an 8-byte
    boundary when rows + entries is odd; both are read in place): the
    first row of an odd file against an even one at 10^7 entries, and the
    memory of 4 processes that each map one 400 MB file, odd and even, and
    read all its values (Rss, shared and private bytes from
    /proc/self/smaps_rollup in each process).
The files are read back while the operating system still caches them.
`python3 bench/bench_files.py --parity` runs the parity part alone.
"""
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import pallum_target

nubrel = pallum_target.load()


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, theirs, other="scipy"):
    print("  %-44s pallum %10.3f ms   %-5s %10.3f ms   ratio %8.1fx" % (name, ours * 1e3, other, theirs * 1e3,
                                                                         theirs / ours), flush=True)


def arrays(n_rows, nnz, seed):
    """indptr, indices, data of a random matrix with nnz // n_rows entries per row."""
    rng = np.random.default_rng(seed)
    per_row = nnz // n_rows
    indices = (np.cumsum(rng.integers(1, 40, (n_rows, per_row), dtype=np.int32), axis=1) - 1).ravel()
    indptr = np.arange(0, n_rows * per_row + 1, per_row, dtype=np.int32)
    data = rng.random(n_rows * per_row)
    return indptr, indices, data


def pallum_file(path, indptr, indices, data):
    """The binary CSR file of the three arrays, written with numpy."""
    with open(path, "wb") as f:
        np.array([0x090DDEA7], "<u4").tofile(f)
        f.write(b"FLT8")
        np.array([len(indptr) - 1], "<u4").tofile(f)
        indptr.astype("<i4").tofile(f)
        indices.astype("<u4").tofile(f)
        data.astype("<f8").tofile(f)


def owned_matrix(path):
    with open(path, "rb") as f:
        mapped = nubrel.mmapCSR(f)
    return mapped + nubrel.CSRMatrixD()  # a copy that owns its arrays


def open_pallum(path):
    with open(path, "rb") as f:
        m = nubrel.mmapCSR(f)
    return list(m[0])


def open_npz(path):
    r = sp.load_npz(path)
    return r.indices[r.indptr[0]:r.indptr[1]], r.data[r.indptr[0]:r.indptr[1]]


def open_npy(prefix):
    indptr = np.load(prefix + "indptr.npy", mmap_mode="r")
    indices = np.load(prefix + "indices.npy", mmap_mode="r")
    data = np.load(prefix + "data.npy", mmap_mode="r")
    return np.array(indices[indptr[0]:indptr[1]]), np.array(data[indptr[0]:indptr[1]])


def files(n_rows, nnz, tmp):
    indptr, indices, data = arrays(n_rows, nnz, 1)
    ref = sp.csr_matrix((data, indices, indptr), shape=(n_rows, int(indices.max()) + 1))
    source = os.path.join(tmp, "source.bin")
    pallum_file(source, indptr, indices, data)
    m = owned_matrix(source)
    os.remove(source)
    print("%d rows, %d float64 entries" % (n_rows, ref.nnz), flush=True)

    ours = os.path.join(tmp, "m.bin")
    npz = os.path.join(tmp, "m.npz")
    npy = os.path.join(tmp, "m_")

    def write_ours():
        with open(ours, "wb") as f:
            m.write_binary(f)

    def write_npy():
        for name, a in (("indptr", ref.indptr), ("indices", ref.indices), ("data", ref.data)):
            np.save(npy + name + ".npy", a)

    t_write = best(write_ours)
    report("write_binary vs save_npz(compressed=False)", t_write,
           best(lambda: sp.save_npz(npz, ref, compressed=False)))
    report("write_binary vs numpy.save x3", t_write, best(write_npy), "numpy")
    assert open_pallum(ours) == list(zip(open_npz(npz)[0].tolist(), open_npz(npz)[1].tolist()))

    t_open = best(lambda: open_pallum(ours), 7)
    report("mmapCSR + first row vs load_npz", t_open, best(lambda: open_npz(npz)))
    report("mmapCSR + first row vs numpy.load(mmap) x3", t_open, best(lambda: open_npy(npy), 7), "numpy")
    for path in (npz, npy + "indptr.npy", npy + "indices.npy", npy + "data.npy"):
        os.remove(path)

    # The same rows with a tenth of the entries: opening costs the same.
    small = os.path.join(tmp, "small.bin")
    pallum_file(small, *arrays(n_rows, nnz // 10, 2))
    t_small = best(lambda: open_pallum(small), 7)
    print("  mmapCSR + first row: %.3f ms with %d entries, %.3f ms with %d (ratio %.2f)"
          % (t_small * 1e3, nnz // 10, t_open * 1e3, nnz, t_open / t_small), flush=True)
    os.remove(small)
    os.remove(ours)


def pickling(n_rows, per_row):
    indptr, indices, data = arrays(n_rows, n_rows * per_row, 3)
    ref = sp.csr_matrix((data, indices, indptr), shape=(n_rows, int(indices.max()) + 1))
    with tempfile.NamedTemporaryFile() as f:
        pallum_file(f.name, indptr, indices, data)
        m = owned_matrix(f.name)
    print("pickle round trip, %d rows, %d entries" % (n_rows, ref.nnz), flush=True)
    for protocol in (pickle.HIGHEST_PROTOCOL,):
        dumped = pickle.dumps(m, protocol)
        back = pickle.loads(dumped)
        assert back.get_size() == m.get_size() and list(back[n_rows - 1]) == list(m[n_rows - 1])
        report("dumps(protocol %d)" % protocol, best(lambda: pickle.dumps(m, protocol)),
               best(lambda: pickle.dumps(ref, protocol)))
        report("loads(protocol %d)" % protocol, best(lambda: pickle.loads(dumped)),
               best(lambda: pickle.loads(pickle.dumps(ref, protocol))))
        report("__reduce__ (state vector filled)", best(m.__reduce__), best(ref.__reduce__))
        print("  pickle size: pallum %.1f MB, scipy %.1f MB"
              % (len(dumped) / 1e6, len(pickle.dumps(ref, protocol)) / 1e6), flush=True)


# Each child maps the file, reads every value (the column sums), says
# "ready", once told reports its memory in kB, and exits when its input
# closes (so all still map the file while any reports).
CHILD = """
import sys
sys.path[:0] = %r
import pallum.nubrel as nubrel
with open(sys.argv[1], "rb") as f:
    m = nubrel.mmapCSR(f)
m.right_marginals()
print("ready", flush=True)
sys.stdin.readline()
fields = {}
with open("/proc/self/smaps_rollup") as f:
    for line in f:
        parts = line.split()
        if len(parts) == 3 and parts[2] == "kB":
            fields[parts[0].rstrip(":")] = int(parts[1])
print(fields["Rss"], fields["Private_Dirty"], fields["Shared_Clean"] + fields["Shared_Dirty"], flush=True)
sys.stdin.readline()
"""


def mapped_memory(path, n_procs=4):
    """Rss, private dirty and shared kB of each of n_procs processes that
    map path at the same time and read all its values."""
    code = CHILD % (sys.path[:1],)
    procs = [subprocess.Popen([sys.executable, "-c", code, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True) for _ in range(n_procs)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    out = []
    for p in procs:  # all still map the file while each reports
        p.stdin.write("\n")
        p.stdin.flush()
        out.append(tuple(int(x) for x in p.stdout.readline().split()))
    for p in procs:
        p.stdin.close()
        p.wait()
    return out


def parities(tmp):
    """Odd and even "FLT8" files: first row at 10^7 entries, and memory of
    4 processes mapping one 400 MB file."""
    print("FLT8 files of both parities (rows + entries odd: values 4 bytes off an 8-byte boundary)", flush=True)
    times = {}
    for parity, n_rows in (("even", 100_000), ("odd", 99_999)):
        path = os.path.join(tmp, parity + ".bin")
        pallum_file(path, *arrays(n_rows, n_rows * 100, 4))
        with open(path, "rb") as f:
            m = nubrel.mmapCSR(f)
            assert (len(m) + m.get_size()) % 2 == (parity == "odd")
        times[parity] = best(lambda: open_pallum(path), 7)
        print("  %-4s file, %d rows, %d entries: mmapCSR + first row %.3f ms"
              % (parity, n_rows, n_rows * 100, times[parity] * 1e3), flush=True)
        os.remove(path)
    print("  first row, odd / even: %.2f" % (times["odd"] / times["even"]), flush=True)
    for parity, n_rows in (("even", 100_000), ("odd", 99_999)):
        path = os.path.join(tmp, parity + ".bin")
        pallum_file(path, *arrays(n_rows, n_rows * 330, 5))
        size = os.path.getsize(path) / 2 ** 20
        mem = mapped_memory(path)
        print("  %-4s file of %.0f MiB, 4 processes: Rss %s MiB, private dirty %s MiB, shared %s MiB (each)"
              % (parity, size, "/".join("%.0f" % (r / 1024) for r, _, _ in mem),
                 "/".join("%.0f" % (p / 1024) for _, p, _ in mem), "/".join("%.0f" % (s / 1024) for _, _, s in mem)),
              flush=True)
        print("       private dirty of all 4: %.0f MiB" % (sum(p for _, p, _ in mem) / 1024), flush=True)
        os.remove(path)


def main():
    if sys.argv[1:] == ["--parity"]:
        with tempfile.TemporaryDirectory() as tmp:
            parities(tmp)
        return
    n_rows, nnz = (int(a) for a in sys.argv[1:3]) if len(sys.argv) > 2 else (10 ** 6, 5 * 10 ** 7)
    with tempfile.TemporaryDirectory() as tmp:
        files(n_rows, nnz, tmp)
        parities(tmp)
    pickling(10 ** 5, 10)


if __name__ == "__main__":
    main()
