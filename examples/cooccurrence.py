"""Nearest neighbours of words by co-occurrence.

Counts which words occur near each other in the documentation topics that
ship with every CPython installation (pydoc_data.topics), weighs the counts
by positive pointwise mutual information and lists, for a few query words,
the words whose weighted co-occurrence rows are most similar, scored by
cosine similarity (1 for rows pointing the same way, 0 for rows with no
context in common).

Words are kept whole across apostrophes ("isn't"); common English function
words and words seen fewer than MIN_COUNT times are left out of the
vocabulary and of the windows, so that neighbours are content words whose
rows rest on enough evidence.

Run:  python3 examples/cooccurrence.py [word ...]
"""
import collections
import re
import sys
import time

from pydoc_data.topics import topics

import pallum.nubrel as nubrel

WINDOW = 4
MIN_COUNT = 10
QUERIES = ["list", "class", "exception", "string", "loop", "file", "dictionary", "import"]
TOP = 6

STOP_WORDS = frozenset("""
    a an the and or but if then else of to in on at by for with from as is are was were be been being
    it its this that these those there here which who whom what when where why how not no nor so than
    too very can could may might must shall should will would do does did done has have had having
    i you he she we they them their our your my me him her us one two also only just any all each
    every some such other into out over under about after before again further once own same both
    few more most
""".split())


def words():
    """The lower-case words of the documentation topics, in order."""
    text = "\n".join(topics[key] for key in sorted(topics))
    return re.findall(r"[a-z]+(?:'[a-z]+)*", text.lower())


def vocabulary(tokens, min_count=MIN_COUNT):
    """Word -> id for the content words seen at least min_count times, the
    most frequent first."""
    freq = collections.Counter(tokens)
    kept = [w for w, c in freq.most_common() if c >= min_count and w not in STOP_WORDS and len(w) > 1]
    return {w: k for k, w in enumerate(kept)}


def count_pairs(ids, window=WINDOW):
    """Counts each ordered pair of words at most `window` tokens apart."""
    counts = nubrel.VecI2()
    add = counts.add_count
    for i, w in enumerate(ids):
        for v in ids[max(0, i - window):i]:
            add(w, v)
            add(v, w)
    return counts


def neighbours(weighted, query, candidates, top=TOP):
    """The `top` rows most similar to row `query`; candidates are (id, row view)."""
    cosine = weighted[query].cosine
    scored = [(cosine(row), k) for k, row in candidates if k != query]
    scored.sort(reverse=True)
    return scored[:top]


def main(queries):
    stages = []

    def stage(name, start):
        stages.append((name, time.perf_counter() - start))

    t = time.perf_counter()
    tokens = words()
    vocab = vocabulary(tokens)
    ids = [vocab[w] for w in tokens if w in vocab]
    names = sorted(vocab, key=vocab.get)
    stage("tokenise", t)

    t = time.perf_counter()
    counts = count_pairs(ids)
    stage("count pairs (VecI2.add_count)", t)

    t = time.perf_counter()
    matrix = counts.to_csr()
    stage("to_csr", t)

    t = time.perf_counter()
    weighted = matrix.transform_mi()
    stage("transform_mi", t)

    t = time.perf_counter()
    candidates = [(k, weighted[k]) for k in range(len(weighted))]
    candidates = [(k, row) for k, row in candidates if len(row)]
    lines = []
    for word in queries:
        if word not in vocab or vocab[word] >= len(weighted):
            lines.append(f"{word}: not in the text")
            continue
        found = neighbours(weighted, vocab[word], candidates)
        lines.append(f"{word:>10s}: " + ", ".join(f"{names[k]} {score:.2f}" for score, k in found))
    stage("cosine neighbours", t)

    print(f"{len(tokens)} words, {len(ids)} kept in a vocabulary of {len(vocab)} "
          f"(seen at least {MIN_COUNT} times, function words left out); "
          f"{counts.get_size()} distinct pairs within {WINDOW} words, "
          f"{weighted.get_size()} positive PMI entries")
    print()
    print(f"nearest neighbours by cosine similarity of their PPMI rows (top {TOP}):")
    for line in lines:
        print(line)
    print()
    for name, seconds in stages:
        print(f"{name:32s} {seconds * 1000:9.1f} ms")
    print(f"{'total':32s} {sum(s for _, s in stages) * 1000:9.1f} ms")


if __name__ == "__main__":
    main(sys.argv[1:] or QUERIES)
