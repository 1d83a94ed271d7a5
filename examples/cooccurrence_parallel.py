"""Nearest neighbours of words by co-occurrence, counted on several processes.

The road of cooccurrence.py with its counting spread over k worker
processes by concurrent.futures.  It takes two rounds, since a word's id,
and which words share a window, depend on the word counts of the whole
corpus:

1. Each worker tokenises its share of the corpus (a run of consecutive
   texts) and counts its words.  It keeps the share as an array of local
   word ids, numbered in the order the share first meets them.
2. The parent merges the word counts, share by share, into the vocabulary
   the one-process example makes of the whole text (vocabulary_of_counts:
   frequency rank, among equals the order of first occurrence; the minimum
   count; no function words), and gives each share a map from its local
   ids to vocabulary ids.
3. Each worker maps its share to vocabulary ids, leaving out the words
   outside the vocabulary, counts the pairs within the window in that id
   stream (count_pairs), converts the counts to a CSR matrix and ships it,
   with the first and last WINDOW ids of its stream.
4. The parent reads the matrices and adds them up as they come in (the
   counts are integers, so the order of the additions changes nothing).
   The pairs that straddle two shares are counted from the ids at the
   shares' edges: the window's overlap is taken on the filtered id stream,
   so that the sum is the one-process road's count matrix, entry for entry.
   Then transform_mi and the neighbours, as in the one-process example.

A worker ships its matrix as the binary CSR file (write_binary), which the
parent reads in place: nothing is done per entry on either side, where a
pickle would hold one tuple per entry.  Two routes:

  file   the worker writes the file into a private directory that the
         parent made; the parent maps it (mmapCSR).  Workers and parent must
         see the same filesystem.  The round-1 id arrays go the same way.
  bytes  the worker writes the file into an unnamed temporary file of its
         own and returns its bytes, which the parent reads (csrFromBuffer).
         Everything travels through the executor, so no shared filesystem
         is needed.

The worker functions live at module level, so that every start method
(fork, spawn, forkserver), and any executor that sends functions by name,
can run them.  Any concurrent.futures executor will do: count_matrix takes
the executor as its first argument.  Workers on other machines need this
module, pallum and the corpus (load(share) runs there), and either the
bytes route or, for the file route, a shared_dir that all of them see.

The corpus is the documentation topics that ship with Python, or, with
--corpus, your own text files: files, or directories whose regular files
(all of them, in subdirectories too) are read as UTF-8 with bad bytes
replaced, in path order, and cut into shares of about equal size on disk.
Files whose names end in .gz (a compressed man or doc tree) are
decompressed first.  A file reached by several paths (links, a path named
twice) is read once.  A file that cannot be read or decompressed is left
out, and so is a directory that cannot be listed or an entry of one that
cannot be searched: the parent names each on standard error with the
reason, in corpus order, and counts them.  When nothing named can be read,
or the directories named hold no file to read, the run fails (exit status
1) instead of reporting on no text; an empty path is a usage error, as a
path that is not there is.  A directory's walk passes over dangling links,
link loops, FIFOs, sockets and devices; a path named is read whatever it
is, a FIFO as a stream until its writer closes it.

SIGTERM or SIGINT stops the run at once: the parent kills its workers,
without waiting for their tasks, removes its private directory and ends as
if killed by that signal (Stopping).

Run:  python3 examples/cooccurrence_parallel.py [-k K] [--ship file|bytes]
          [--start fork|spawn|forkserver] [word ...] [--corpus PATH ...]
"""
import collections
import concurrent.futures
import contextlib
import errno
import gzip
import itertools
import multiprocessing
import multiprocessing.connection
import multiprocessing.util
import os
import pathlib
import signal
import stat
import sys
import tempfile
import time
import zlib

import numpy as np
from pydoc_data.topics import topics

import pallum.nubrel as nubrel
from cooccurrence import (MIN_COUNT, WINDOW, argument_parser, count_pairs, counted, counts_summary,
                          neighbour_lines, pair_records, print_report, vocabulary_of_counts, words)

SHIPPING = ("file", "bytes")


def topic_texts(keys):
    """The documentation topics named by `keys` (the example's corpus)."""
    return [topics[key] for key in keys]


def file_texts(paths):
    """The texts of the files `paths`, read as UTF-8 (bad bytes replaced),
    those whose names end in .gz decompressed first (gzip).  A file that
    cannot be read or decompressed is left out: in its place comes the pair
    (path, reason), the reason the exception's type and text.  (A plain
    tuple, which the worker hands back to the parent under any start
    method.)  A pair among `paths`, which the walk of a directory left out,
    stays as it is, so that the parent hears of it in corpus order."""
    texts = []
    for path in paths:
        if isinstance(path, tuple):  # left out by the walk (corpus_files)
            texts.append(path)
            continue
        opener = gzip.open if str(path).endswith(".gz") else open
        try:
            with opener(path, "rt", encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
        except (OSError, EOFError, zlib.error) as e:  # EOFError: a truncated .gz
            texts.append((str(path), reason(e)))
    return texts


def reason(e):
    """The type and text of the exception e, as a traceback's last line
    names them (the module named unless it is a built-in)."""
    kind = type(e)
    name = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
    return f"{name}: {e}"


def corpus_files(paths):
    """The files that `paths` name, in the order given: a file stands for
    itself, a directory for every regular file below it, in path order
    (links to files in it are taken, links to directories not followed).
    A file reached by several paths (symbolic or hard links, a path named
    twice, a directory named again inside another or through a link) is
    listed once, at the first of them: files are told apart by device and
    inode, as os.path.samestat does, so that no text is counted twice.

    What the walk of a directory cannot list or reach (a directory it may
    not read, an entry of a directory it may not search) stands in the list
    at its place in path order as the pair (path, reason) that file_texts
    gives for a file left out.  The walk passes over, without a word,
    dangling links, link loops and what is not a regular file (FIFOs,
    sockets, devices); a path named is taken whatever it is.  OSError for a
    path named that is not there (the empty path too)."""
    return [entry for entry, _, _ in corpus_entries(paths)]


def corpus_entries(paths):
    """corpus_files(paths) as triples (entry, size on disk, whether it is a
    directory that could not be listed); a pair left out has size 0 and is
    listed once however often its path is met."""
    entries, seen = [], set()
    for path in paths:
        st = os.stat(path)  # before pathlib, which takes "" for "."
        path = str(pathlib.Path(path))
        for name, found, unlisted in walk(path) if stat.S_ISDIR(st.st_mode) else [(path, st, False)]:
            failed = isinstance(found, OSError)
            key = name if failed else (found.st_dev, found.st_ino)
            if key not in seen:
                seen.add(key)
                entries.append(((name, reason(found)), 0, unlisted) if failed else (name, found.st_size, False))
    return entries


# The errors of a dangling link (or of an entry removed since the listing),
# of a link through a file and of a link loop: the walk passes them over.
PASSED_OVER = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP)


def walk(top):
    """The regular files below the directory `top` (links to files taken,
    links to directories not followed) as (path, os.stat(path), False), and
    what could not be listed or reached as (path, the OSError, whether it
    is a directory that could not be listed); sorted by path."""
    found, directories = [], [top]
    while directories:
        directory = directories.pop()
        try:
            with os.scandir(directory) as listing:
                entries = list(listing)
        except OSError as e:
            found.append((directory, e, True))
            continue
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=False):
                    directories.append(entry.path)
                    continue
                st = os.stat(entry.path)
            except OSError as e:
                if e.errno not in PASSED_OVER:
                    found.append((entry.path, e, False))
                continue
            if stat.S_ISREG(st.st_mode):
                found.append((entry.path, st, False))
    if top == ".":  # "a.txt", not "./a.txt", as pathlib names them
        found = [(path[2:] if path.startswith("./") else path, *rest) for path, *rest in found]
    return sorted(found, key=lambda item: item[0])


def file_shares(paths, k):
    """The files that `paths` name (corpus_files) cut into at most k shares
    of consecutive files of about equal size; OSError for a path that is not
    there."""
    return entry_shares(corpus_entries(paths), k)


def entry_shares(entries, k):
    """The entries of corpus_entries cut into at most k shares of
    consecutive entries of about equal size."""
    return split_shares([entry for entry, _, _ in entries], [size for _, size, _ in entries], k)


def split_shares(parts, weights, k):
    """`parts` cut into at most k runs of consecutive parts of about equal
    total weight (each part goes to the share its midpoint falls in)."""
    weights = np.asarray(weights, dtype=np.float64)
    middle = np.cumsum(weights) - weights / 2
    share = np.minimum((middle * k / max(weights.sum(), 1e-300)).astype(np.int64), k - 1)
    return [[parts[i] for i in np.flatnonzero(share == s)] for s in np.unique(share)]


# --- workers ------------------------------------------------------------------

def count_words(load, part, keep):
    """Round 1: tokenises the texts load(part) and counts their words.  A
    (path, reason) pair among the texts is a file left out (file_texts).

    Returns the counts (a Counter, its words in the order the share first
    meets them), the share as local ids (int32, the word's place in that
    order), or, when `keep` names a file, that name after writing the ids
    there, and the list of the pairs of the files left out."""
    tokens, left_out = [], []
    for text in load(part):
        if isinstance(text, tuple):
            left_out.append(text)
        else:
            tokens.extend(words(text))
    freq = collections.Counter(tokens)
    place = {w: k for k, w in enumerate(freq)}
    local = np.fromiter(map(place.__getitem__, tokens), dtype=np.int32, count=len(tokens))
    del tokens, place
    if keep is None:
        return freq, local, left_out
    with open(keep, "xb") as f:
        local.tofile(f)
    return freq, keep, left_out


def count_share_pairs(local, remap, window, ship):
    """Round 2: maps the local ids (or the file of them) through `remap`
    (vocabulary id per local id, -1 for words left out), counts the pairs
    within `window` and ships their CSR matrix: as the bytes of its binary
    file, or, when `ship` names a file, written there.

    Returns the shipped matrix (bytes or the file name), the first and the
    last `window` ids of the share's stream and the stream's length."""
    if isinstance(local, str):
        name, local = local, np.fromfile(local, dtype=np.int32)
        os.unlink(name)
    ids = remap[local]
    ids = ids[ids >= 0]
    del local
    matrix = count_pairs(ids, window).to_csr()
    if ship is None:
        with tempfile.TemporaryFile() as f:
            matrix.write_binary(f)
            f.seek(0)
            shipped = f.read()
    else:
        with open(ship, "xb") as f:
            matrix.write_binary(f)
        shipped = ship
    return shipped, ids[:window].copy(), ids[max(len(ids) - window, 0):].copy(), len(ids)


# --- parent -------------------------------------------------------------------

def read_matrix(shipped):
    """The matrix a worker shipped, read in place: bytes by csrFromBuffer,
    a file by mmapCSR (the file is removed at once; the map stays)."""
    if isinstance(shipped, bytes):
        return nubrel.csrFromBuffer(shipped)
    with open(shipped, "rb") as f:
        matrix = nubrel.mmapCSR(f)
    os.unlink(shipped)
    return matrix


def add_up(matrices):
    """The sum of the matrices (an empty matrix if there are none), added
    in pairs of about equal size as they come (like the carries of a binary
    counter), so that each entry takes part in about log2(k) additions, not
    k."""
    stack = []  # (level, matrix): the sum of 2**level of the matrices
    for matrix in matrices:
        level = 0
        while stack and stack[-1][0] == level:
            matrix = stack.pop()[1] + matrix
            level += 1
        stack.append((level, matrix))
    if not stack:
        return nubrel.CSRMatrixI()
    total = stack.pop()[1]
    while stack:
        total = stack.pop()[1] + total
    return total


def seam_counts(edges, window):
    """The counts of the pairs within `window` of each other in the id
    stream of all shares that lie in two different shares.  `edges` holds,
    per share in order, its first and last `window` ids and its length;
    both ids of such a pair are among them, since neither is more than
    `window` away from its share's edge."""
    at, ids, share, start = [], [], [], 0
    for s, (head, tail, n) in enumerate(edges):
        at += [start + np.arange(len(head)), start + n - len(tail) + np.arange(len(tail))]
        ids += [head, tail]
        share.append(np.full(len(head) + len(tail), s))
        start += n
    counts = nubrel.VecI2()
    if start == 0:
        return counts
    # A short share's head and tail overlap: keep each place once.
    at, first = np.unique(np.concatenate(at), return_index=True)
    ids = np.concatenate(ids)[first]
    share = np.concatenate(share)[first]
    for distance in range(1, window + 1):
        other = np.minimum(np.searchsorted(at, at + distance), len(at) - 1)
        pair = (at[other] == at + distance) & (share[other] != share)
        counts.extend(pair_records(ids[pair], ids[other[pair]]))
    return counts


def count_matrix(executor, load, shares, window=WINDOW, min_count=MIN_COUNT, ship="file", shared_dir=None,
                 stages=None, left_out=None, word_counts=None):
    """The vocabulary and the pair count matrix of the texts that
    load(share) gives for the shares, in order, counted by the executor's
    workers: equal to count_pairs(token_ids(tokens, vocabulary(tokens)))
    .to_csr() of the whole text.  `ship` is "file" or "bytes" (see the top
    of this file); the file route makes its private directory in
    `shared_dir`, which every worker must see (by default the system's
    temporary directory, which does for workers on this machine).
    (stage name, seconds) pairs are appended to `stages`, and the (path,
    reason) pairs of the files that load left out to `left_out`, in the
    order of the shares; the merged word counts are added to `word_counts`
    (a Counter), which neighbour_lines reads."""
    if ship not in SHIPPING:
        raise ValueError(f"ship must be one of {SHIPPING}, not {ship!r}")
    stages = [] if stages is None else stages
    place = (tempfile.TemporaryDirectory(prefix="cooccurrence-", dir=shared_dir) if ship == "file"
             else contextlib.nullcontext())
    futures = []
    with place as directory:
        def keep(what, s):
            return None if directory is None else os.path.join(directory, f"{what}-{s}")

        try:
            t = time.perf_counter()
            futures = [executor.submit(count_words, load, part, keep("ids", s)) for s, part in enumerate(shares)]
            # Merged in the order of the text, as each share comes in, so
            # that the Counter meets the words in the whole text's order.
            freq = collections.Counter()
            counted = []
            for f in futures:
                share_freq, local, share_left_out = f.result()
                counted.append((share_freq, local))
                freq.update(share_freq)
                if left_out is not None:
                    left_out.extend(share_left_out)
            stages.append(("round 1: tokenise, count words; merge", time.perf_counter() - t))

            t = time.perf_counter()
            vocab = vocabulary_of_counts(freq, min_count)
            if word_counts is not None:
                word_counts.update(freq)
            remaps = [np.fromiter(map(vocab.get, share_freq, itertools.repeat(-1)), dtype=np.int32,
                                  count=len(share_freq)) for share_freq, _ in counted]
            stages.append(("vocabulary, id maps (parent)", time.perf_counter() - t))

            t = time.perf_counter()
            futures = [executor.submit(count_share_pairs, local, remap, window, keep("pairs", s))
                       for s, ((_, local), remap) in enumerate(zip(counted, remaps))]
            del counted, remaps
            edges = [None] * len(futures)
            share_of = {f: s for s, f in enumerate(futures)}

            def arriving():
                for done, f in enumerate(concurrent.futures.as_completed(futures), 1):
                    shipped, head, tail, n = f.result()
                    edges[share_of[f]] = (head, tail, n)
                    matrix = read_matrix(shipped)
                    if done == len(futures):
                        # All edges are in: the seams go into the last share's
                        # matrix, which costs less than adding them to the sum.
                        matrix = matrix + seam_counts(edges, window).to_csr()
                    yield matrix

            total = add_up(arriving())
            stages.append(("round 2: count pairs; read, add (parent)", time.perf_counter() - t))
        finally:
            # Nothing may still write into the directory when it is removed.
            for f in futures:
                f.cancel()
            concurrent.futures.wait(futures)
    return vocab, total


def report_left_out(ap, left_out, n_entries, directories):
    """Names on standard error each file or directory left out, with the
    reason, then how many of the n_entries were ("files and directories"
    when `directories`, a directory being among them); exits with status 1
    when all of them were."""
    for path, why in left_out:
        print(f"left out {path}: {why}", file=sys.stderr)
    if not left_out:
        return
    what = "files and directories" if directories else "files"
    print(f"{len(left_out)} of {n_entries} {what} left out", file=sys.stderr)
    if len(left_out) == n_entries:
        ap.exit(1, f"{ap.prog}: error: --corpus: none of its {n_entries} {what} could be read\n")


# --- stopping -----------------------------------------------------------------

class Stopped(BaseException):
    """The run was stopped by the signal `signum`: a BaseException, as
    KeyboardInterrupt is, so that no handler of errors takes it."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def kill_workers():
    """Kills the processes that this one started (the executor's workers)
    and waits until they have ended, so that none writes any more."""
    workers = multiprocessing.active_children()
    for p in workers:
        p.kill()
    if workers:  # wait() on nothing would wait for ever
        multiprocessing.connection.wait([p.sentinel for p in workers])


class Stopping:
    """SIGTERM and SIGINT to the parent, while a `with` block of this runs.

    The handler kills the workers at once, since a worker blocked on a FIFO
    that no one writes, or reading an endless input, would never end its
    task; then it raises Stopped, and the blocks it leaves clean up as on
    any error (count_matrix removes its private directory).  Within pool(),
    where the main thread may be inside the executor's own code (raised
    while it starts a process, an exception could leave a worker that
    nothing kills), the handler raises nothing: with the workers gone, each
    wait there ends, and pool() raises Stopped once the executor is shut
    down.  A second signal kills again and raises nothing, so that it cannot
    cut the cleanup short.

    Workers forked from the parent inherit the handler; in them it does
    what the handler before it did (by default SIGTERM ends the process and
    SIGINT raises KeyboardInterrupt), never the parent's part."""

    SIGNALS = (signal.SIGTERM, signal.SIGINT)

    def __init__(self):
        self.pid = os.getpid()
        self.signum = None
        self.deferred = False
        self.previous = {}

    def __enter__(self):
        self.previous = {signum: signal.signal(signum, self.handle) for signum in self.SIGNALS}
        return self

    def __exit__(self, *exc):
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)

    def handle(self, signum, frame):
        if os.getpid() != self.pid:  # a forked worker
            previous = signal.SIG_DFL if self.previous[signum] is None else self.previous[signum]
            signal.signal(signum, previous)
            if callable(previous):
                previous(signum, frame)
            elif previous == signal.SIG_DFL:
                os.kill(os.getpid(), signum)
            return
        kill_workers()
        if self.signum is None:
            self.signum = signum
            if not self.deferred:
                raise Stopped(signum)

    @contextlib.contextmanager
    def pool(self, executor):
        """Runs the block with `executor` and shuts it down at the end; a
        signal meanwhile is raised as Stopped once it is down."""
        self.deferred = True
        try:
            with executor:
                try:
                    yield executor
                finally:
                    if self.signum is not None:
                        kill_workers()  # and any the executor started after the signal
        finally:
            self.deferred = False
            if self.signum is not None:
                raise Stopped(self.signum)


def end_by_signal(signum):
    """Ends the process as the default action of the signal signum does
    (a subprocess sees the status -signum, a shell 128 + signum), once the
    interpreter has cleaned up at exit: multiprocessing's own clean-up
    (which unlinks its semaphores and removes the forkserver's directory)
    runs as finalizers in order of priority, the lowest last, where an
    atexit function would run before it."""
    def end():
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(Exception):
                stream.flush()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    multiprocessing.util.Finalize(None, end, exitpriority=-sys.maxsize)
    sys.exit(128 + signum)  # the status, should the process outlive end()


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("-k", "--processes", type=int, default=os.cpu_count() or 1, help="worker processes, at least 1 (default: one per core)")
    ap.add_argument("--ship", choices=SHIPPING, default="file", help="how workers send their matrices")
    ap.add_argument("--start", choices=multiprocessing.get_all_start_methods(),
                    help="how worker processes start (default: the platform's)")
    ap.add_argument("--corpus", nargs="+", action="extend", metavar="PATH",
                    help="text files or directories of them, read as UTF-8 with bad bytes replaced (.gz files "
                         "decompressed), instead of the documentation topics (query words go before this option)")
    args = ap.parse_args()
    if args.processes < 1:
        ap.error(f"argument -k/--processes: must be at least 1, not {args.processes}")
    try:
        with Stopping() as stopping:
            run(ap, args, stopping)
    except Stopped as e:
        end_by_signal(e.signum)


def run(ap, args, stopping):
    """The example's run on the command line `args`, parsed by `ap`."""
    directories = False
    if args.corpus:
        try:
            corpus = corpus_entries(args.corpus)
        except OSError as e:
            ap.error(f"--corpus: {e}")
        if not corpus:
            searched = ", ".join(map(repr, dict.fromkeys(args.corpus)))
            ap.exit(1, f"{ap.prog}: error: --corpus: no file to read in {searched}\n")
        directories = any(unlisted for _, _, unlisted in corpus)
        shares = entry_shares(corpus, args.processes)
        load = file_texts
    else:
        keys = sorted(topics)
        shares = split_shares(keys, [len(topics[key]) for key in keys], args.processes)
        load = topic_texts
    stages = []  # round 1 includes starting the processes
    left_out = []
    freq = collections.Counter()  # the word counts, for the lines of query words without a row
    executor = concurrent.futures.ProcessPoolExecutor(args.processes, mp_context=multiprocessing.get_context(args.start))
    with stopping.pool(executor):
        vocab, matrix = count_matrix(executor, load, shares, ship=args.ship, stages=stages, left_out=left_out,
                                     word_counts=freq)
    report_left_out(ap, left_out, sum(map(len, shares)), directories)

    t = time.perf_counter()
    weighted = matrix.transform_mi()
    stages.append(("transform_mi", time.perf_counter() - t))

    t = time.perf_counter()
    entries = weighted.get_size()
    lines = neighbour_lines(weighted, vocab, freq, args.words)
    stages.append(("cosine neighbours (axpy)", time.perf_counter() - t))

    print_report(f"k = {counted(args.processes, 'process', 'processes')}, {counted(len(shares), 'share')}, "
                 f"matrices shipped by {args.ship}; " + counts_summary(len(vocab), matrix.get_size(), entries),
                 lines, stages)


if __name__ == "__main__":
    main()
