"""Nearest neighbours of words by co-occurrence.

Counts which words occur near each other in the documentation topics that
ship with every CPython installation (pydoc_data.topics), weighs the counts
by positive pointwise mutual information and lists, for a few query words,
the words whose weighted co-occurrence rows are most similar, scored by
cosine similarity (1 for rows pointing the same way, 0 for rows with no
context in common).

A word is a run of letters of any script (Unicode category L) with the
marks that belong to them (category M), starting with a letter, lower-cased;
letter runs joined by single apostrophes make one word ("isn't", and "isn’t"
with the typographic apostrophe, which reads as '). Digits, underscores and
every other sign end a word.  Scripts written without spaces between words
(Chinese, Japanese, Thai) need a tokeniser of their own: here a whole run of
such text is one word.  Common English function words, one-letter words and
words seen fewer than MIN_COUNT times are left out of the vocabulary and of
the windows, so that neighbours are content words whose rows rest on enough
evidence.  Query words are lower-cased as the text is; a query word without
a row gets a line that says why, and a query that is not read as exactly
one word ("", "list-comprehension", "123") a line that says so.

The pairs are built with numpy, a whole array per distance, and handed to
the count vector in bulk; the cosines of a query word with every word come
from one pass over the query's row: each of its contexts adds its own
column, scaled by the query's weight, into a dense array of scores (rows
scaled to unit length first, so that these sums are the cosines).

Run:  python3 examples/cooccurrence.py [word ...]
"""
import argparse
import collections
import functools
import re
import sys
import time
import unicodedata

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

WORD = re.compile(r"[a-z]+(?:'[a-z]+)*")  # the words of lower-cased ASCII text
ASTRAL = re.compile("[\U00010000-\U0010ffff]")  # a code point above 0xFFFF


@functools.cache
def letter_and_mark_runs(last):
    """The runs of consecutive code points up to `last` of Unicode category
    L (letters) and of category M (marks), as two lists of (first, last)
    pairs, from the unicodedata tables.  A pass over the code points: up to
    0xFFFF it takes about 7 ms, up to the last one about 0.11 s; each is
    made once per process, when the first text that needs it comes."""
    runs = {"L": [], "M": []}
    kind, start = None, 0
    for point, category in enumerate(map(unicodedata.category, map(chr, range(last + 1)))):
        if category[0] != kind:
            if kind in runs:
                runs[kind].append((start, point - 1))
            kind, start = category[0], point
    if kind in runs:
        runs[kind].append((start, last))
    return runs["L"], runs["M"]


def char_class(runs):
    """A pattern that matches one code point of the (first, last) runs.  re
    finds a code point up to 0xFFFF in a class with one bitmap look-up, but
    compares one that is not there, a space too, with each range above
    0xFFFF in turn, some 300 of them for the letters: a class of all letters
    was 4.4 times as slow as WORD on the documentation topics.  So the ranges
    above 0xFFFF are tried only on a code point above 0xFFFF."""
    def ranges(low, high):
        return "".join(f"\\U{max(a, low):08x}-\\U{min(b, high):08x}" for a, b in runs if a <= high and b >= low)

    below = f"[{ranges(0, 0xFFFF)}]"
    above = ranges(0x10000, sys.maxunicode)
    return f"(?:{below}|(?={ASTRAL.pattern})[{above}])" if above else below


@functools.cache
def any_script_word(astral):
    """The pattern of a word in lower-cased text of any script: a letter,
    then letters and marks, in runs joined by single apostrophes; for text
    with code points above 0xFFFF if `astral`, where it is about twice as
    slow, and otherwise for text without them, where it is about as fast as
    WORD is on ASCII text.  On ASCII text it finds what WORD finds."""
    letters, marks = letter_and_mark_runs(sys.maxunicode if astral else 0xFFFF)
    letter, letter_or_mark = char_class(letters), char_class(sorted(letters + marks))
    return re.compile(f"{letter}{letter_or_mark}*(?:'{letter}{letter_or_mark}*)*")


def fold(text):
    """`text` as words are read from it: lower-cased, with the typographic
    apostrophe (U+2019) as '."""
    return text.lower().replace("\u2019", "'")


def words(text):
    """The lower-case words of a text, in order.  ASCII text takes WORD,
    the fastest; other text the pattern of any script for text with or
    without code points above 0xFFFF, whichever it is."""
    if text.isascii():
        return WORD.findall(text.lower())
    text = fold(text)
    return any_script_word(ASTRAL.search(text) is not None).findall(text)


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
    kept = [w for w, c in freq.most_common() if c >= min_count and always_left_out(w) is None]
    return {w: k for k, w in enumerate(kept)}


def always_left_out(word):
    """Why the vocabulary leaves `word` out whatever its count ("a function
    word", "a one-letter word"), or None if it does not."""
    if word in STOP_WORDS:
        return "a function word"
    if len(word) < 2:
        return "a one-letter word"
    return None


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


def neighbour_lines(weighted, vocab, freq, queries, top=TOP, min_count=MIN_COUNT):
    """One line per query word naming its `top` nearest neighbours by the
    cosine of the rows of `weighted` (which it scales to unit length).  A
    query word is looked up as the text's words are read (fold), and named
    as typed.  For a word without a row the line says why, from the
    vocabulary and the word counts `freq` (a Counter) it was made of with
    `min_count`.  A query that words() does not read as one word, the query
    itself folded, gets a line that says so and names it quoted (repr), so
    that an empty query or one with spaces shows."""
    names = sorted(vocab, key=vocab.get)
    by_context, candidates = unit_rows(weighted)
    lines = []
    for query in queries:
        word = fold(query)
        if words(query) != [word]:
            lines.append(f"{query!r}: not one word")
            continue
        row = vocab.get(word, len(candidates))
        if row >= len(candidates) or not candidates[row]:
            lines.append(f"{query}: {why_no_row(word, vocab, freq, min_count)}")
            continue
        found = neighbours(weighted, by_context, row, candidates, top)
        lines.append(f"{query:>10s}: " + ", ".join(f"{names[k]} {score:.2f}" for score, k in found))
    return lines


def why_no_row(word, vocab, freq, min_count=MIN_COUNT):
    """Why `word` has no row with a positive PMI entry, in a few words."""
    if word in vocab:
        return "in the vocabulary, but without a positive PMI entry"
    if (kind := always_left_out(word)) is not None:
        return f"{kind}, left out"
    if freq[word]:
        return f"seen {counted(freq[word], 'time')}, fewer than {min_count}"
    return "not in the text"


def counted(n, one, many=None):
    """n and the noun `one`, or its plural `many` (by default `one` + "s")
    for any n but 1: "1 pair", "0 pairs", "2 processes"."""
    return f"{n} {one if n == 1 else (many or one + 's')}"


def counts_summary(n_words, n_pairs, n_entries):
    """The end of the corpus summary: the vocabulary's size, the distinct
    pairs counted and the positive PMI entries."""
    return (f"a vocabulary of {n_words} (seen at least {counted(MIN_COUNT, 'time')}, function words left out); "
            f"{counted(n_pairs, 'distinct pair')} within {counted(WINDOW, 'word')}, "
            f"{counted(n_entries, 'positive PMI entry', 'positive PMI entries')}")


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
    freq = collections.Counter(tokens)
    vocab = vocabulary_of_counts(freq)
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
    lines = neighbour_lines(weighted, vocab, freq, queries)
    stage("cosine neighbours (axpy)", t)

    print_report(f"{counted(len(tokens), 'word')}, {len(ids)} kept in "
                 + counts_summary(len(vocab), counts.get_size(), entries), lines, stages)


if __name__ == "__main__":
    main()
