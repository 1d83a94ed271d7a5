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

The pairs are built with numpy, a whole array per distance, and handed to
the count vector in bulk; the cosines of a query word with every word come
from one pass over the query's row: each of its contexts adds its own
column, scaled by the query's weight, into a dense array of scores (rows
scaled to unit length first, so that these sums are the cosines).

Run:  python3 examples/cooccurrence.py [word ...]
"""
import argparse
import collections
import re
import time

import numpy as np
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

WORD = re.compile(r"[a-z]+(?:'[a-z]+)*")


def words(text):
    """The lower-case words of a text, in order."""
    return WORD.findall(text.lower())


def topic_words():
    """The words of the documentation topics."""
    return words("\n".join(topics[key] for key in sorted(topics)))


def vocabulary(tokens, min_count=MIN_COUNT):
    """Word -> id for the content words seen at least min_count times, the
    most frequent first."""
    return vocabulary_of_counts(collections.Counter(tokens), min_count)


def vocabulary_of_counts(freq, min_count=MIN_COUNT):
    """vocabulary() of the word counts `freq` (a Counter): among words of
    equal count, the one the Counter met first comes first, so a Counter
    filled in the order of the text gives the ids that the whole text's
    Counter gives."""
    kept = [w for w, c in freq.most_common() if c >= min_count and w not in STOP_WORDS and len(w) > 1]
    return {w: k for k, w in enumerate(kept)}


def token_ids(tokens, vocab):
    """The ids of the tokens in the vocabulary, in order, as an int32 array."""
    return np.fromiter((vocab[w] for w in tokens if w in vocab), dtype=np.int32)


def pairs_at(ids, distance):
    """The ordered pairs of words `distance` tokens apart, both ways round,
    as count records: a (2n, 3) array of (word, context, 1)."""
    n = max(len(ids) - distance, 0)
    return pair_records(ids[:n], ids[distance:distance + n])


def pair_records(first, second):
    """The pairs (first[i], second[i]) both ways round as count records: a
    (2n, 3) array of (word, context, 1).  It is the transpose of three rows,
    so that building it copies whole arrays and the count vector reads its
    records column by column."""
    n = len(first)
    records = np.empty((3, 2 * n), dtype=first.dtype)
    records[0, :n] = records[1, n:] = first
    records[1, :n] = records[0, n:] = second
    records[2] = 1
    return records.T


def count_pairs(ids, window=WINDOW):
    """Counts each ordered pair of words at most `window` tokens apart."""
    counts = nubrel.VecI2()
    for distance in range(1, window + 1):
        counts.extend(pairs_at(ids, distance))
    return counts


def unit_rows(weighted):
    """Scales the rows of `weighted` to unit length, in place, and returns
    the transpose of the result (row c of it lists, for every word, the
    weight that context c has in that word's unit row) and which rows have
    entries."""
    by_context = weighted.transpose()
    squares = by_context.right_squared_marginals()  # squared length of each row of `weighted`
    scale = np.zeros_like(squares)
    np.divide(1.0, np.sqrt(squares), out=scale, where=squares > 0)
    weighted.scale_rows(scale)
    by_context.scale_columns(scale)
    return by_context, squares > 0


def neighbours(unit, by_context, query, candidates, top=TOP):
    """The `top` rows most similar to row `query` of the unit-length rows
    `unit` (with `by_context` their transpose), as (cosine, id), best first
    and by id among equals; only rows marked in `candidates` compete."""
    scores = np.zeros(len(candidates))
    for context, weight in unit[query]:
        by_context[context].axpy(scores, weight)
    scores[~candidates] = -np.inf
    scores[query] = -np.inf
    # Sort only what can make the list: the scores at least the top-th best.
    top = min(top, int(np.count_nonzero(scores > -np.inf)))
    if top == 0:
        return []
    cut = np.partition(scores, len(scores) - top)[len(scores) - top]
    ids = np.flatnonzero(scores >= cut)
    order = np.lexsort((ids, -scores[ids]))[:top]
    return [(float(scores[ids[k]]), int(ids[k])) for k in order]


def neighbour_lines(weighted, vocab, queries, top=TOP):
    """One line per query word naming its `top` nearest neighbours by the
    cosine of the rows of `weighted` (which it scales to unit length)."""
    names = sorted(vocab, key=vocab.get)
    by_context, candidates = unit_rows(weighted)
    lines = []
    for word in queries:
        if word not in vocab or vocab[word] >= len(weighted):
            lines.append(f"{word}: not in the text")
            continue
        found = neighbours(weighted, by_context, vocab[word], candidates, top)
        lines.append(f"{word:>10s}: " + ", ".join(f"{names[k]} {score:.2f}" for score, k in found))
    return lines


def print_report(summary, lines, stages, top=TOP):
    """The corpus summary, the neighbour lines and the time of each stage."""
    print(summary)
    print()
    print(f"nearest neighbours by cosine similarity of their PPMI rows (top {top}):")
    for line in lines:
        print(line)
    print()
    for name, seconds in stages:
        print(f"{name:40s} {seconds * 1000:9.1f} ms")
    print(f"{'total':40s} {sum(s for _, s in stages) * 1000:9.1f} ms")


def argument_parser(doc):
    """The command line parser of an example whose docstring is `doc` (its
    first paragraph describes the example): the arguments are query words,
    QUERIES by default."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("words", nargs="*", default=QUERIES, help="query words")
    return ap


def main(argv=None):
    queries = argument_parser(__doc__).parse_args(argv).words
    stages = []

    def stage(name, start):
        stages.append((name, time.perf_counter() - start))

    t = time.perf_counter()
    tokens = topic_words()
    vocab = vocabulary(tokens)
    ids = token_ids(tokens, vocab)
    stage("tokenise", t)

    t = time.perf_counter()
    counts = count_pairs(ids)
    stage("count pairs (numpy -> extend)", t)

    t = time.perf_counter()
    matrix = counts.to_csr()
    stage("to_csr", t)

    t = time.perf_counter()
    weighted = matrix.transform_mi()
    stage("transform_mi", t)

    t = time.perf_counter()
    entries = weighted.get_size()
    lines = neighbour_lines(weighted, vocab, queries)
    stage("cosine neighbours (axpy)", t)

    print_report(f"{len(tokens)} words, {len(ids)} kept in a vocabulary of {len(vocab)} "
                 f"(seen at least {MIN_COUNT} times, function words left out); "
                 f"{counts.get_size()} distinct pairs within {WINDOW} words, "
                 f"{entries} positive PMI entries", lines, stages)


if __name__ == "__main__":
    main()
