"""Nearest neighbours of words by co-occurrence.

Counts which words occur near each other in the documentation topics that
ship with every CPython installation (pydoc_data.topics), weighs the counts
by positive pointwise mutual information and lists, for a few query words,
the words whose weighted co-occurrence rows are most similar by cosine.

Run:  python3 examples/cooccurrence.py [word ...]
"""
import re
import sys
import time

from pydoc_data.topics import topics

import pallum.nubrel as nubrel

WINDOW = 4
QUERIES = ["list", "class", "exception", "string", "loop", "file"]
TOP = 6


def tokens():
    text = "\n".join(topics[key] for key in sorted(topics))
    return re.findall(r"[a-z]+", text.lower())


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
    words = tokens()
    vocab = {}
    ids = [vocab.setdefault(w, len(vocab)) for w in words]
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
        lines.append(f"{word}: " + ", ".join(f"{names[k]} ({score:.3f})" for score, k in found))
    stage("cosine neighbours", t)

    print(f"{len(words)} tokens, {len(vocab)} distinct words, "
          f"{counts.get_size()} distinct pairs, {weighted.get_size()} positive PMI entries")
    print()
    for line in lines:
        print(line)
    print()
    for name, seconds in stages:
        print(f"{name:32s} {seconds * 1000:9.1f} ms")


if __name__ == "__main__":
    main(sys.argv[1:] or QUERIES)
