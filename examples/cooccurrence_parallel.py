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
--corpus, your own text files: files, or directories whose files (all of
them, in subdirectories too) are read as UTF-8 with bad bytes replaced, in
path order, and cut into shares of about equal size on disk.  Files whose
names end in .gz (a compressed man or doc tree) are decompressed first.  A
file reached by several paths (links, a path named twice) is read once.  A
file that cannot be read or decompressed is left out, and the parent names
it on standard error with the reason; when every file named is left out,
the run fails (exit status 1) instead of reporting on no text.

Run:  python3 examples/cooccurrence_parallel.py [-k K] [--ship file|bytes]
          [--start fork|spawn|forkserver] [word ...] [--corpus PATH ...]
"""
import collections
import concurrent.futures
import contextlib
import gzip
import itertools
import multiprocessing
import os
import pathlib
import sys
import tempfile
import time
import zlib

import numpy as np
from pydoc_data.topics import topics

import pallum.nubrel as nubrel
from cooccurrence import (MIN_COUNT, WINDOW, argument_parser, count_pairs, neighbour_lines, pair_records,
                          print_report, vocabulary_of_counts, words)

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
    method.)"""
    texts = []
    for path in paths:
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
    itself, a directory for every file below it, in path order (links to
    files in it are taken, links to directories not followed).  A file
    reached by several paths (symbolic or hard links, a path named twice, a
    directory named again inside another or through a link) is listed once,
    at the first of them: files are told apart by device and inode, as
    os.path.samestat does, so that no text is counted twice.  OSError for a
    path that is not there."""
    files, seen = [], set()
    for path in map(pathlib.Path, paths):
        found = sorted(str(p) for p in path.rglob("*") if p.is_file()) if path.is_dir() else [str(path)]
        for name in found:
            st = os.stat(name)
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                files.append(name)
    return files


def file_shares(paths, k):
    """The files that `paths` name (corpus_files) cut into at most k shares
    of consecutive files of about equal size; OSError for a path that is not
    there."""
    files = corpus_files(paths)
    return split_shares(files, [os.path.getsize(f) for f in files], k)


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
                 stages=None, left_out=None):
    """The vocabulary and the pair count matrix of the texts that
    load(share) gives for the shares, in order, counted by the executor's
    workers: equal to count_pairs(token_ids(tokens, vocabulary(tokens)))
    .to_csr() of the whole text.  `ship` is "file" or "bytes" (see the top
    of this file); the file route makes its private directory in
    `shared_dir`, which every worker must see (by default the system's
    temporary directory, which does for workers on this machine).
    (stage name, seconds) pairs are appended to `stages`, and the (path,
    reason) pairs of the files that load left out to `left_out`, in the
    order of the shares."""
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


def report_left_out(ap, left_out, n_files):
    """Names on standard error each file left out, with the reason, then
    how many were; exits with status 1 when all of the n_files were."""
    for path, why in left_out:
        print(f"left out {path}: {why}", file=sys.stderr)
    if not left_out:
        return
    print(f"{len(left_out)} of {n_files} files left out", file=sys.stderr)
    if len(left_out) == n_files:
        ap.exit(1, f"{ap.prog}: error: --corpus: none of its {n_files} files could be read\n")


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("-k", "--processes", type=int, default=os.cpu_count() or 1, help="worker processes (default: one per core)")
    ap.add_argument("--ship", choices=SHIPPING, default="file", help="how workers send their matrices")
    ap.add_argument("--start", choices=multiprocessing.get_all_start_methods(),
                    help="how worker processes start (default: the platform's)")
    ap.add_argument("--corpus", nargs="+", action="extend", metavar="PATH",
                    help="text files or directories of them, read as UTF-8 with bad bytes replaced (.gz files "
                         "decompressed), instead of the documentation topics (query words go before this option)")
    args = ap.parse_args()

    if args.corpus:
        try:
            shares = file_shares(args.corpus, args.processes)
        except OSError as e:
            ap.error(f"--corpus: {e}")
        load = file_texts
    else:
        keys = sorted(topics)
        shares = split_shares(keys, [len(topics[key]) for key in keys], args.processes)
        load = topic_texts
    stages = []  # round 1 includes starting the processes
    left_out = []
    with concurrent.futures.ProcessPoolExecutor(args.processes, mp_context=multiprocessing.get_context(args.start)) \
            as executor:
        vocab, matrix = count_matrix(executor, load, shares, ship=args.ship, stages=stages, left_out=left_out)
        report_left_out(ap, left_out, sum(map(len, shares)))

        t = time.perf_counter()
        weighted = matrix.transform_mi()
        stages.append(("transform_mi", time.perf_counter() - t))

        t = time.perf_counter()
        entries = weighted.get_size()
        lines = neighbour_lines(weighted, vocab, args.words)
        stages.append(("cosine neighbours (axpy)", time.perf_counter() - t))

    print_report(f"k = {args.processes} processes, {len(shares)} shares, matrices shipped by {args.ship}; "
                 f"a vocabulary of {len(vocab)} (seen at least {MIN_COUNT} times, function words left out); "
                 f"{matrix.get_size()} distinct pairs within {WINDOW} words, {entries} positive PMI entries",
                 lines, stages)


if __name__ == "__main__":
    main()
