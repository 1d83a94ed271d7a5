"""The example's road (examples/cooccurrence.py): bulk pair counting and
neighbours by axpy over unit rows, against plain computations; and the same
road on several processes (examples/cooccurrence_parallel.py), against the
one-process road."""
import collections
import concurrent.futures
import contextlib
import ctypes
import errno
import gzip
import multiprocessing
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unicodedata

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import cooccurrence as ex  # noqa: E402
import cooccurrence_parallel as par  # noqa: E402

from helpers import check_raises  # noqa: E402


def test_count_pairs_counts_every_ordered_pair_within_the_window():
    ids = np.random.default_rng(4).integers(0, 12, 300).astype(np.int32)
    want = collections.Counter()
    for i in range(len(ids)):
        for j in range(max(0, i - 3), i):
            want[(ids[i], ids[j])] += 1
            want[(ids[j], ids[i])] += 1
    got = {(r, c): k for r, c, k in ex.count_pairs(ids, window=3)}
    assert got == want


@pytest.mark.parametrize("ids", [np.array([], dtype=np.int32), np.array([5], dtype=np.int32)])
def test_count_pairs_of_too_few_words(ids):
    assert ex.count_pairs(ids, window=2).get_size() == 0


def test_neighbours_are_the_best_cosines():
    tokens = ex.topic_words()[:20000]
    vocab = ex.vocabulary(tokens, min_count=3)
    weighted = ex.count_pairs(ex.token_ids(tokens, vocab), window=2).to_csr().transform_mi()
    data, indices, indptr = weighted.to_scipy()
    dense = np.zeros((len(indptr) - 1, int(indices.max()) + 1))
    dense[np.repeat(np.arange(len(indptr) - 1), np.diff(indptr)), indices] = data
    norms = np.linalg.norm(dense, axis=1)
    unit = dense / np.where(norms > 0, norms, 1)[:, None]

    by_context, candidates = ex.unit_rows(weighted)
    assert np.array_equal(candidates, norms > 0)
    for query in [0, 3, 10, 50]:
        found = ex.neighbours(weighted, by_context, query, candidates, top=8)
        cosines = unit @ unit[query]
        others = [k for k in np.flatnonzero(candidates) if k != query]
        best = sorted(others, key=lambda k: (-cosines[k], k))[:8]
        assert [score for score, _ in found] == pytest.approx([cosines[k] for k in best], abs=1e-12)
        # ids agree wherever the cosines are not tied to within rounding
        for (score, k), j in zip(found, best):
            assert k == j or abs(cosines[k] - cosines[j]) < 1e-12


def run_example(*args):
    """Runs examples/cooccurrence.py with the command line arguments args;
    returns (returncode, stdout lines, stderr lines)."""
    proc = subprocess.run([sys.executable, str(EXAMPLES / "cooccurrence.py"), *args], capture_output=True, text=True)
    return proc.returncode, proc.stdout.splitlines(), proc.stderr.splitlines()


@pytest.mark.parametrize("args, queries", [([], ex.QUERIES), (["list", "nonesuch", "Class"],) * 2])
def test_example_lists_the_neighbours_of_its_query_words(args, queries):
    rc, out, err = run_example(*args)
    assert rc == 0, err
    tokens = ex.topic_words()
    vocab = ex.vocabulary(tokens)
    weighted = ex.count_pairs(ex.token_ids(tokens, vocab)).to_csr().transform_mi()
    want = ex.neighbour_lines(weighted, vocab, collections.Counter(tokens), queries)
    assert out[3:3 + len(queries) + 1] == want + [""]


@pytest.mark.parametrize("args, rc, stream, line", [
    (["--help"], 0, "out", "usage: cooccurrence.py [-h] [words ...]"),
    (["list", "-h"], 0, "out", "usage: cooccurrence.py [-h] [words ...]"),
    (["list", "--top", "3"], 2, "err", "cooccurrence.py: error: unrecognized arguments: --top 3"),
    (["list", "--corpus", "notes.txt"], 2, "err", "cooccurrence.py: error: unrecognized arguments: --corpus notes.txt"),
])
def test_example_takes_options_apart_from_query_words(args, rc, stream, line):
    got_rc, out, err = run_example(*args)
    assert got_rc == rc
    printed = out if stream == "out" else err
    assert line in printed
    assert not any(" not in the text" in text for text in out + err)


@pytest.mark.parametrize("text, tokens", [
    pytest.param("Café über STRASSE, Straße", ["café", "über", "strasse", "straße"], id="latin letters"),
    pytest.param("Мир, труд; май!", ["мир", "труд", "май"], id="cyrillic"),
    pytest.param("isn’t ISN'T Isn’T", ["isn't"] * 3, id="typographic apostrophe"),
    pytest.param("dogs’ ’tis rock’n’roll a''b l’été '", ["dogs", "tis", "rock'n'roll", "a", "b", "l'été"],
                 id="apostrophes between letters only"),
    pytest.param("cafe\u0301 \u0301x e\u20dd", ["cafe\u0301", "x", "e\u20dd"], id="marks follow a letter"),
    pytest.param("हिन्दी भाषा", ["हिन्दी", "भाषा"], id="spacing and nonspacing marks"),
    pytest.param("x²y Ⅻ ½ 3d a_b ٣c", ["x", "y", "d", "a", "b", "c"], id="numbers end words"),
    pytest.param("\U00010330\U00010331 \U0001F600word \U00010400", ["\U00010330\U00010331", "word", "\U00010428"],
                 id="above 0xFFFF"),
    pytest.param("İstanbul \u212a", ["i\u0307stanbul", "k"], id="lower-casing that changes length or leaves ASCII"),
    pytest.param("中文文本。かなカナ ภาษาไทย", ["中文文本", "かなカナ", "ภาษาไทย"], id="no spaces between words"),
])
def test_words_are_runs_of_letters_and_marks_of_any_script(text, tokens):
    assert ex.words(text) == tokens
    assert ex.words(" ".join([text, "plain ascii", text])) == tokens + ["plain", "ascii"] + tokens


@pytest.mark.parametrize("astral, last", [(False, 0xFFFF), (True, sys.maxunicode)])
def test_word_patterns_hold_exactly_the_letters_and_marks(astral, last):
    """Every non-ASCII code point that the pattern is for: a word starts
    with a letter (category L, not a number such as '²' or 'Ⅻ') and goes on
    with letters and marks (category M)."""
    points = [chr(c) for c in range(0x80, last + 1)]
    kinds = [unicodedata.category(c)[0] for c in points]
    pattern = ex.any_script_word(astral)
    assert pattern.findall(" ".join(points)) == [c for c, kind in zip(points, kinds) if kind == "L"]
    assert pattern.findall(" ".join("a" + c for c in points)) == [
        "a" + c if kind in ("L", "M") else "a" for c, kind in zip(points, kinds)]


def random_ascii_texts(seed, n):
    """Texts of ASCII letters of both cases, apostrophes, digits, underscores
    and other signs, control characters among them."""
    rng = np.random.default_rng(seed)
    alphabet = np.array(list("abcXYZ'' \n-_019.?\t\x00\x7f"))
    return ["".join(rng.choice(alphabet, int(rng.integers(0, 60)))) for _ in range(n)]


@pytest.mark.parametrize("texts", [
    pytest.param(["", "isn't", "'a'b''c'", "Don'T_x2y", "ab'"], id="apostrophes"),
    pytest.param(random_ascii_texts(7, 300), id="random"),
])
def test_words_of_ascii_text_are_found_alike_beside_other_scripts(texts):
    """ASCII text takes its own pattern; beside text of other scripts it
    takes theirs (one for text with code points above 0xFFFF, one for
    text without), which find the same words in it."""
    for text in texts:
        want = re.findall(r"[a-z]+(?:'[a-z]+)*", text.lower())
        assert ex.words(text) == want, text
        assert ex.words(f"{text} й") == want + ["й"], text
        assert ex.words(f"{text} \U00010330") == want + ["\U00010330"], text


# A text for the lines of query words without a row, with window 1 and
# minimum count 2: "bank" and "water" have rows; the contexts of "river"
# are in the same proportions as all contexts, so that its PMI entries are
# all 0 and its row is empty (between two rows that are not); "delta"
# and "isn’t" are seen once each; "the" and "x" are left out at any count.
# In "solo", one word is kept, whose only PMI entry is 0.
NO_ROW_TEXTS = {"text": "bank bank the Bank bank river x River bank. River water, delta WATER isn’t",
                "solo": "solo SOLO Solo x x the"}


@pytest.mark.parametrize("text, query, line", [
    ("text", "water", "     water: bank 0.00"),
    ("text", "Water", "     Water: bank 0.00"),
    ("text", "river", "river: in the vocabulary, but without a positive PMI entry"),
    ("text", "RIVER", "RIVER: in the vocabulary, but without a positive PMI entry"),
    ("solo", "solo", "solo: in the vocabulary, but without a positive PMI entry"),
    ("text", "The", "The: a function word, left out"),
    ("text", "nor", "nor: a function word, left out"),
    ("text", "x", "x: a one-letter word, left out"),
    ("text", "ß", "ß: a one-letter word, left out"),
    ("text", "delta", "delta: seen 1 time, fewer than 2"),
    ("text", "isn’t", "isn’t: seen 1 time, fewer than 2"),
    ("text", "ISN'T", "ISN'T: seen 1 time, fewer than 2"),
    ("solo", "bank", "bank: not in the text"),
    ("text", "riverbank", "riverbank: not in the text"),
    # Queries that the text's reading does not take for exactly one word,
    # named quoted: none, two, a word and what ends it, a word and a space.
    ("text", "", "'': not one word"),
    ("text", "123", "'123': not one word"),
    ("text", "list-comprehension", "'list-comprehension': not one word"),
    ("text", "bank water", "'bank water': not one word"),
    ("text", "x2", "'x2': not one word"),
    ("text", "bank ", "'bank ': not one word"),
    ("text", "Bank.", "'Bank.': not one word"),
    ("text", "isn’t’", "'isn’t’': not one word"),
])
def test_a_query_word_without_a_row_is_told_why(text, query, line):
    """On one process and, with the word counts count_matrix hands out, on
    several (threads here, a share per sentence)."""
    text = NO_ROW_TEXTS[text]
    tokens = ex.words(text)
    vocab, matrix = one_process_road(tokens, 1, 2)
    assert ex.neighbour_lines(matrix.transform_mi(), vocab, collections.Counter(tokens), [query],
                              min_count=2) == [line]
    word_counts = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        vocab, matrix = par.count_matrix(executor, list, [[part] for part in text.split(".")], window=1,
                                         min_count=2, ship="bytes", word_counts=word_counts)
    assert word_counts == collections.Counter(tokens)
    assert ex.neighbour_lines(matrix.transform_mi(), vocab, word_counts, [query], min_count=2) == [line]


def test_example_tells_why_a_query_word_has_no_row(capsys):
    """The one-process example on the documentation topics, with its
    minimum count; "List" is found as "list" and named as typed."""
    freq = collections.Counter(ex.topic_words())
    rare = min(w for w, n in freq.items() if n == ex.MIN_COUNT - 1 and len(w) > 1 and w not in ex.STOP_WORDS)
    ex.main(["list", "List", "the", "x", rare, "nonesuch"])
    lines = capsys.readouterr().out.splitlines()[3:9]
    assert lines[0].startswith("      list: ") and lines[1] == "      List" + lines[0][len("      list"):]
    assert lines[2:] == ["the: a function word, left out", "x: a one-letter word, left out",
                         f"{rare}: seen {ex.MIN_COUNT - 1} times, fewer than {ex.MIN_COUNT}", "nonesuch: not in the text"]


# --- several processes --------------------------------------------------------

def one_process_road(tokens, window, min_count):
    vocab = ex.vocabulary(tokens, min_count)
    return vocab, ex.count_pairs(ex.token_ids(tokens, vocab), window).to_csr()


def assert_same_matrix(got, want):
    for a, b in zip(got.to_scipy(), want.to_scipy()):
        assert a.dtype == b.dtype and np.array_equal(a, b)


@pytest.fixture
def left_behind(tmp_path, monkeypatch):
    """What the road leaves in the temporary directory, which tempfile uses
    here and in forked workers (the forkserver's own directory, which lives
    as long as the server, does not count)."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return lambda: [p.name for p in tmp_path.iterdir() if not p.name.startswith("pymp-")]


@pytest.mark.parametrize("k, ship, start", [
    (2, "file", None),
    (3, "bytes", None),
    (3, "file", None),
    (2, "bytes", None),
    (2, "file", "spawn"),
    (2, "bytes", "forkserver"),
])
def test_parallel_road_equals_one_process_road(k, ship, start, left_behind):
    keys = sorted(ex.topics)
    shares = par.split_shares(keys, [len(ex.topics[key]) for key in keys], k)
    assert len(shares) == k
    context = multiprocessing.get_context(start)
    word_counts = collections.Counter()
    with concurrent.futures.ProcessPoolExecutor(k, mp_context=context) as executor:
        vocab, matrix = par.count_matrix(executor, par.topic_texts, shares, ship=ship, word_counts=word_counts)
    assert left_behind() == []

    tokens = ex.topic_words()
    assert word_counts == collections.Counter(tokens)
    want_vocab, want = one_process_road(tokens, ex.WINDOW, ex.MIN_COUNT)
    assert list(vocab.items()) == list(want_vocab.items())
    assert_same_matrix(matrix, want)
    weighted, want_weighted = matrix.transform_mi(), want.transform_mi()
    assert_same_matrix(weighted, want_weighted)  # PPMI entries bit for bit
    queries = ex.QUERIES + ["nonesuch"]
    assert ex.neighbour_lines(weighted, vocab, word_counts, queries) == ex.neighbour_lines(
        want_weighted, want_vocab, collections.Counter(tokens), queries)


@pytest.mark.parametrize("n, one, many, text", [
    (0, "pair", None, "0 pairs"),
    (1, "pair", None, "1 pair"),
    (2, "pair", None, "2 pairs"),
    (1, "positive PMI entry", "positive PMI entries", "1 positive PMI entry"),
    (2, "positive PMI entry", "positive PMI entries", "2 positive PMI entries"),
])
def test_counts_take_the_singular_for_one_alone(n, one, many, text):
    assert ex.counted(n, one, many) == text




@pytest.mark.parametrize("k, files, head", [
    ("1", ["solo.txt"], "k = 1 process, 1 share"),
    ("3", ["solo.txt"], "k = 3 processes, 1 share"),
    ("2", ["empty.txt", "solo.txt"], "k = 2 processes, 2 shares"),
])
def test_the_parallel_summary_takes_the_singular_for_one(tmp_path, monkeypatch, capsys, k, files, head):
    """The first line, for one process, one share and one distinct pair
    ("solo" beside itself), and for more."""
    (tmp_path / "solo.txt").write_text("solo " * 12)
    (tmp_path / "empty.txt").write_text("")
    status, out, err = run_parallel_example(monkeypatch, capsys, "-k", k, "--ship", "bytes", "solo", "--corpus",
                                            *(str(tmp_path / name) for name in files))
    assert (status, err) == (0, [])
    assert out[0] == (f"{head}, matrices shipped by bytes; a vocabulary of 1 (seen at least 10 times, function words "
                      "left out); 1 distinct pair within 4 words, 0 positive PMI entries")


def test_parallel_example_prints_the_one_process_neighbours(monkeypatch, capsys, left_behind):
    ex.main(["list", "class"])
    want = capsys.readouterr().out.splitlines()
    monkeypatch.setattr(sys, "argv", ["cooccurrence_parallel.py", "-k", "2", "--ship", "bytes", "list", "class"])
    par.main()
    got = capsys.readouterr().out.splitlines()
    assert got[0].startswith("k = 2 processes, 2 shares, matrices shipped by bytes;")
    assert got[1:6] == want[1:6]
    stages = [line.rsplit(None, 2)[0] for line in got[6:]]
    assert stages == ["round 1: tokenise, count words; merge", "vocabulary, id maps (parent)",
                      "round 2: count pairs; read, add (parent)", "transform_mi", "cosine neighbours (axpy)", "total"]
    assert left_behind() == []


def random_texts(seed, n_texts):
    """Texts of words of a few lengths and frequencies, function words among
    them; some texts hold no word, no kept word or one word only."""
    rng = np.random.default_rng(seed)
    lexicon = np.array([f"w{chr(97 + i % 26)}{chr(97 + i // 26)}" for i in range(40)] + ["the", "of", "a", "x"])
    texts = []
    for _ in range(n_texts):
        n = int(rng.choice([0, 1, 2, 3, 8, 40]))
        picked = lexicon[np.minimum(rng.zipf(1.3, n), len(lexicon)) - 1]
        texts.append(" ".join(picked) + rng.choice(["", ".", " the of"]))
    return texts


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("window", [1, 3, 5])
def test_shares_of_any_length_count_as_the_whole_text(seed, window):
    """Shares with no kept word, or fewer than the window, are crossed by
    pairs that span several shares; each is counted once.  Threads run the
    workers: any executor will do."""
    texts = random_texts(seed, 30)
    rng = np.random.default_rng(100 + seed)
    cuts = np.sort(rng.choice(np.arange(1, len(texts)), size=rng.integers(1, 12), replace=False))
    shares = [list(share) for share in np.split(np.array(texts, dtype=object), cuts)]
    tokens = [w for text in texts for w in ex.words(text)]
    want_vocab, want = one_process_road(tokens, window, 2)
    for ship in par.SHIPPING:
        with concurrent.futures.ThreadPoolExecutor(3) as executor:
            vocab, matrix = par.count_matrix(executor, list, shares, window=window, min_count=2, ship=ship)
        assert list(vocab.items()) == list(want_vocab.items())
        assert_same_matrix(matrix, want)


@pytest.mark.parametrize("ship", par.SHIPPING)
@pytest.mark.parametrize("shares", [[], [[]], [[""], ["the of"]]])
def test_parallel_road_of_no_words(ship, shares):
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        vocab, matrix = par.count_matrix(executor, list, shares, ship=ship)
    assert vocab == {}
    assert_same_matrix(matrix, one_process_road([], ex.WINDOW, ex.MIN_COUNT)[1])


def test_seam_counts_of_shares_without_ids():
    empty = np.array([], dtype=np.int32)
    assert par.seam_counts([], 2).get_size() == 0
    assert par.seam_counts([(empty, empty, 0)] * 3, 2).get_size() == 0
    one = np.array([4], dtype=np.int32)
    counts = par.seam_counts([(one, one, 1), (empty, empty, 0), (one + 1, one + 1, 1)], 1)
    assert dict(((r, c), n) for r, c, n in counts) == {(4, 5): 1, (5, 4): 1}


@pytest.mark.parametrize("weights, k, sizes", [
    ([1] * 10, 3, [3, 4, 3]),
    ([1] * 10, 1, [10]),
    ([1] * 2, 4, [1, 1]),
    ([100, 1, 1, 1], 2, [1, 3]),
    ([1, 1, 1, 100], 4, [3, 1]),
    ([0, 0, 0], 2, [3]),
])
def test_split_shares_cuts_runs_of_about_equal_weight(weights, k, sizes):
    parts = [f"p{i}" for i in range(len(weights))]
    shares = par.split_shares(parts, weights, k)
    assert [len(share) for share in shares] == sizes
    assert [p for share in shares for p in share] == parts


def failing_load(part):
    """The texts of share 0; share 1 cannot be read."""
    if part:
        raise OSError(f"cannot read {part}")
    return ["words words and more words"]


@pytest.mark.parametrize("ship", par.SHIPPING)
def test_parallel_road_leaves_no_file_when_a_worker_fails(ship, left_behind):
    with concurrent.futures.ProcessPoolExecutor(2) as executor:
        check_raises(OSError, "cannot read 1", par.count_matrix, executor, failing_load, [0, 1], ship=ship)
    assert left_behind() == []


def test_file_route_works_in_the_shared_directory_given(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    seen = []

    def load(part):
        seen.append([p.name.split("-")[0] for p in shared.iterdir()])
        return part

    with concurrent.futures.ThreadPoolExecutor(1) as executor:
        par.count_matrix(executor, load, [["a b"]], ship="file", shared_dir=shared)
    assert seen == [["cooccurrence"]]
    assert list(shared.iterdir()) == []


def test_parallel_road_ships_by_file_or_bytes():
    with concurrent.futures.ThreadPoolExecutor(1) as executor:
        check_raises(ValueError, "ship must be one of ('file', 'bytes'), not 'pickle'",
                     par.count_matrix, executor, list, [["a b"]], ship="pickle")


@pytest.fixture
def text_files(tmp_path_factory):
    """A directory of text files, one of them with bytes that are not UTF-8
    and some in subdirectories, and a file outside it; listed in path
    order, the directory's files first."""
    root = tmp_path_factory.mktemp("corpus")
    keys = sorted(ex.topics)
    (root / "sub" / "deeper").mkdir(parents=True)
    contents = {
        root / "a.txt": " ".join(ex.topics[k] for k in keys[:40]).encode(),
        root / "bad.txt": b"list cl\xffass string \xfe\xfe\xc3 loop " * 12 + ex.topics[keys[40]].encode("utf-16"),
        root / "empty.txt": b"",
        root / "sub" / "b.txt": " ".join(ex.topics[k] for k in keys[41:80]).encode(),
        root / "sub" / "deeper" / "c.txt": "\n".join(ex.topics[k] for k in keys[80:100]).encode(),
        root.parent / "extra.txt": " ".join(ex.topics[k] for k in keys[100:110]).encode(),
    }
    for path, data in contents.items():
        path.write_bytes(data)
    return root, list(contents)


def test_corpus_files_of_files_and_directories(text_files):
    root, files = text_files
    assert par.corpus_files([root, files[-1]]) == [str(p) for p in files]
    sizes = [p.stat().st_size for p in files]
    shares = par.file_shares([str(root), str(files[-1])], 3)
    assert shares == par.split_shares([str(p) for p in files], sizes, 3)
    check_raises(FileNotFoundError, f"[Errno 2] No such file or directory: '{root / 'nothing'}'",
                 par.file_shares, [root / "nothing"], 2)


@pytest.mark.parametrize("ship", par.SHIPPING)
def test_parallel_road_on_text_files_equals_one_process_road(text_files, ship, left_behind):
    root, files = text_files
    with concurrent.futures.ProcessPoolExecutor(2) as executor:
        vocab, matrix = par.count_matrix(executor, par.file_texts, par.file_shares([root, files[-1]], 2), ship=ship)
    tokens = [w for p in files for w in ex.words(p.read_bytes().decode("utf-8", "replace"))]
    want_vocab, want = one_process_road(tokens, ex.WINDOW, ex.MIN_COUNT)
    assert "cl" in want_vocab  # a replaced byte ends a word
    assert list(vocab.items()) == list(want_vocab.items())
    assert_same_matrix(matrix, want)
    assert left_behind() == []


def test_parallel_example_reads_the_files_given(text_files, monkeypatch, capsys, left_behind):
    root, files = text_files
    queries = ["list", "class", "string", "nonesuch"]
    monkeypatch.setattr(sys, "argv", ["cooccurrence_parallel.py", "-k", "2", *queries, "--corpus", str(root),
                                      str(files[-1])])
    par.main()
    got = capsys.readouterr().out.splitlines()
    tokens = [w for p in files for w in ex.words(p.read_bytes().decode("utf-8", "replace"))]
    vocab, matrix = one_process_road(tokens, ex.WINDOW, ex.MIN_COUNT)
    assert got[0].startswith(f"k = 2 processes, 2 shares, matrices shipped by file; a vocabulary of {len(vocab)} ")
    assert f"; {matrix.get_size()} distinct pairs" in got[0]
    assert got[3:3 + len(queries)] == ex.neighbour_lines(matrix.transform_mi(), vocab, collections.Counter(tokens),
                                                          queries)
    assert left_behind() == []


@pytest.fixture
def gz_tree(tmp_path_factory):
    """A directory of texts, some compressed with gzip as man and doc trees
    keep them, and .gz files that cannot be decompressed; with the texts
    that are there to read, in path order."""
    root = tmp_path_factory.mktemp("gz")
    keys = sorted(ex.topics)
    first = " ".join(ex.topics[k] for k in keys[:30]).encode() + b" list cl\xffass"
    second = "\n".join(ex.topics[k] for k in keys[30:40]).encode()
    plain = " ".join(ex.topics[k] for k in keys[40:50]).encode()
    packed = gzip.compress(first)
    (root / "man1").mkdir()
    files = {
        "a.txt.gz": packed,
        "b.txt": plain,
        "c.gz": packed[:len(packed) // 2],  # cut short
        "d.gz": plain,  # not gzip
        "e.gz": packed[:12] + bytes(b ^ 0x55 for b in packed[12:40]) + packed[40:],  # a damaged stream
        "f.gz": packed[:-8] + bytes(4) + packed[-4:],  # a wrong checksum
        "man1/g.1.gz": gzip.compress(second[:1000]) + gzip.compress(second[1000:]),  # two members
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    return root, [first.decode("utf-8", "replace"), plain.decode(), second.decode()]


# The files of gz_tree that cannot be decompressed, in corpus order, with
# the start of the reason each is left out for (the rest of the text names
# bytes and checksums).
GZ_LEFT_OUT = {
    "c.gz": "EOFError: Compressed file ended before the end-of-stream marker was reached",
    "d.gz": "gzip.BadGzipFile: Not a gzipped file (",
    "e.gz": "zlib.error: Error -3 while decompressing data: ",
    "f.gz": "gzip.BadGzipFile: CRC check failed ",
}


def assert_left_out_named(lines, root, left_out, n_files):
    """lines (standard error) name the files `left_out` ({name: start of the
    reason}) in order, then how many of the n_files were left out."""
    assert len(lines) == len(left_out) + 1, lines
    for line, (name, why) in zip(lines, left_out.items()):
        assert line.startswith(f"left out {root / name}: {why}"), line
    assert lines[-1] == f"{len(left_out)} of {n_files} files left out"


def test_gz_files_are_read_decompressed(gz_tree):
    root, texts = gz_tree
    got = par.file_texts(par.corpus_files([root]))
    assert [t for t in got if isinstance(t, str)] == texts
    left_out = [t for t in got if isinstance(t, tuple)]
    assert [path for path, _ in left_out] == [str(root / name) for name in GZ_LEFT_OUT]
    assert all(why.startswith(want) for (_, why), want in zip(left_out, GZ_LEFT_OUT.values()))


def run_parallel_example(monkeypatch, capsys, *args):
    """Runs the several-process example's main() with the command line
    arguments args; returns (exit status, stdout lines, stderr lines)."""
    monkeypatch.setattr(sys, "argv", ["cooccurrence_parallel.py", "-k", "2", *args])
    try:
        par.main()
        status = 0
    except SystemExit as e:
        status = e.code
    printed = capsys.readouterr()
    return status, printed.out.splitlines(), printed.err.splitlines()


def test_parallel_example_reads_a_gz_tree(gz_tree, monkeypatch, capsys, left_behind):
    root, texts = gz_tree
    queries = ["list", "class", "nonesuch"]
    status, got, err = run_parallel_example(monkeypatch, capsys, *queries, "--corpus", str(root))
    tokens = [w for text in texts for w in ex.words(text)]
    vocab, matrix = one_process_road(tokens, ex.WINDOW, ex.MIN_COUNT)
    assert status == 0
    assert f"; {matrix.get_size()} distinct pairs" in got[0]
    assert got[3:3 + len(queries)] == ex.neighbour_lines(matrix.transform_mi(), vocab, collections.Counter(tokens),
                                                          queries)
    assert_left_out_named(err, root, GZ_LEFT_OUT, 7)
    assert left_behind() == []


@pytest.mark.parametrize("ship", par.SHIPPING)
def test_files_left_out_are_handed_to_the_parent_in_corpus_order(gz_tree, ship):
    root, _ = gz_tree
    files = par.corpus_files([root])
    left_out = []
    with concurrent.futures.ProcessPoolExecutor(3) as executor:  # a share per file
        par.count_matrix(executor, par.file_texts, par.split_shares(files, [1] * len(files), len(files)),
                         ship=ship, left_out=left_out)
    assert [path for path, _ in left_out] == [str(root / name) for name in GZ_LEFT_OUT]


@pytest.mark.parametrize("names", [["d.gz"], ["c.gz", "d.gz", "e.gz", "f.gz"]])
def test_a_corpus_of_only_files_left_out_fails(gz_tree, monkeypatch, capsys, names):
    root, _ = gz_tree
    status, out, err = run_parallel_example(monkeypatch, capsys, "--corpus", *[str(root / n) for n in names])
    assert (status, out) == (1, [])
    assert_left_out_named(err[:-1], root, {n: GZ_LEFT_OUT[n] for n in names}, len(names))
    assert err[-1] == f"cooccurrence_parallel.py: error: --corpus: none of its {len(names)} files could be read"


@pytest.mark.parametrize("contents, left_out, line", [
    pytest.param({"empty.txt": b""}, {}, "List: not in the text", id="an empty file"),
    pytest.param({"few.txt": b"list class list"}, {}, "List: seen 2 times, fewer than 10",
                 id="words seen fewer than 10 times"),
    pytest.param({"empty.txt": b"", "x.gz": b"list"}, {"x.gz": "gzip.BadGzipFile: Not a gzipped file ("},
                 "List: not in the text", id="an empty file beside one left out"),
])
def test_a_corpus_of_readable_files_with_no_vocabulary_reports_as_usual(tmp_path, monkeypatch, capsys, contents,
                                                                        left_out, line):
    for name, data in contents.items():
        (tmp_path / name).write_bytes(data)
    status, out, err = run_parallel_example(monkeypatch, capsys, "List", "--corpus", str(tmp_path))
    assert status == 0
    assert "a vocabulary of 0 " in out[0] and out[3] == line
    if left_out:
        assert_left_out_named(err, tmp_path, left_out, len(contents))
    else:
        assert err == []


def test_a_corpus_path_that_is_not_there_is_a_usage_error(tmp_path, monkeypatch, capsys):
    status, out, err = run_parallel_example(monkeypatch, capsys, "--corpus", str(tmp_path / "nothing"))
    assert (status, out) == (2, [])
    assert err[-1] == ("cooccurrence_parallel.py: error: --corpus: [Errno 2] No such file or directory: "
                       f"'{tmp_path / 'nothing'}'")


def test_a_gz_named_link_to_a_plain_file_met_first_is_named(tmp_path, monkeypatch, capsys):
    """The link's path decides that the file is decompressed, which fails;
    the file's own path, met later, is the same file and is not read."""
    (tmp_path / "a.txt").write_bytes(b"apple banana cherry " * 20)
    (tmp_path / "0.gz").symlink_to("a.txt")
    status, out, err = run_parallel_example(monkeypatch, capsys, "--corpus", str(tmp_path))
    assert status == 1
    assert_left_out_named(err[:-1], tmp_path, {"0.gz": "gzip.BadGzipFile: Not a gzipped file (b'ap')"}, 1)


CORPUS = ["corpus/a.txt", "corpus/b.txt", "corpus/man/e.1.gz", "corpus/sub/c.txt"]  # the tree's files


@pytest.mark.parametrize("links, named, read", [
    pytest.param([], ["corpus"], CORPUS, id="no link"),
    pytest.param([("symlink", "corpus/sub/link.txt", "../a.txt")], ["corpus"], CORPUS, id="symlink to a file"),
    pytest.param([("symlink", "corpus/0.txt", "a.txt")], ["corpus"], ["corpus/0.txt"] + CORPUS[1:],
                 id="symlink met first"),
    pytest.param([("symlink", "corpus/d1.txt", "../outside/d.txt"),
                  ("symlink", "corpus/sub/d2.txt", "../../outside/d.txt")],
                 ["corpus"], CORPUS[:2] + ["corpus/d1.txt"] + CORPUS[2:], id="two symlinks to one file"),
    pytest.param([("symlink", "corpus/man/z.1.gz", "e.1.gz")], ["corpus"], CORPUS, id="symlink to a gz file"),
    pytest.param([("symlink", "corpus/sub-link", "sub")], ["corpus"], CORPUS, id="symlink to a directory inside"),
    pytest.param([("symlink", "alias", "corpus/sub")], ["corpus", "alias"], CORPUS,
                 id="symlink to a directory named"),
    pytest.param([("symlink", "alias", "corpus")], ["alias/sub", "corpus"], ["alias/sub/c.txt"] + CORPUS[:3],
                 id="directory through a symlinked directory"),
    pytest.param([], ["corpus", "corpus/sub"], CORPUS, id="directory inside a directory named"),
    pytest.param([], ["corpus/sub", "corpus"], CORPUS[3:] + CORPUS[:3], id="directory named before its parent"),
    pytest.param([("hardlink", "corpus/sub/hard.txt", "corpus/b.txt")], ["corpus"], CORPUS, id="hard link"),
    pytest.param([("hardlink", "outside/hard.gz", "corpus/man/e.1.gz")], ["outside/hard.gz", "corpus"],
                 ["outside/hard.gz"] + CORPUS[:2] + CORPUS[3:], id="hard link to a gz file met first"),
    pytest.param([], ["corpus/a.txt", "outside/d.txt", "corpus/a.txt"], ["corpus/a.txt", "outside/d.txt"],
                 id="file named twice"),
    pytest.param([("symlink", "corpus/dead.txt", "nowhere.txt")], ["corpus"], CORPUS, id="dangling symlink"),
])
def test_a_file_reached_by_several_paths_is_read_once(tmp_path, links, named, read):
    """`links` are made in a small tree, which --corpus names by `named`;
    the files `read` are the ones read, in order, each once, and the counts
    are those of their texts."""
    texts = {"corpus/a.txt": "apple banana cherry apple date banana",
             "corpus/b.txt": "elder fig grape elder fig apple",
             "corpus/sub/c.txt": "honeydew kiwi lemon kiwi banana",
             "outside/d.txt": "mango nectarine olive mango cherry",
             "corpus/man/e.1.gz": "papaya quince raisin papaya fig"}
    for name, text in texts.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(gzip.compress(text.encode()) if name.endswith(".gz") else text.encode())
    for kind, link, target in links:
        if kind == "symlink":
            (tmp_path / link).symlink_to(target)
        else:
            (tmp_path / link).hardlink_to(tmp_path / target)
    text_of = {name: text for name in read for original, text in texts.items()
               if os.path.samefile(tmp_path / name, tmp_path / original)}

    files = par.corpus_files([str(tmp_path / name) for name in named])
    assert files == [str(tmp_path / name) for name in read]
    assert par.file_texts(files) == [text_of[name] for name in read]
    want_vocab, want = one_process_road([w for name in read for w in ex.words(text_of[name])], 2, 1)
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        vocab, matrix = par.count_matrix(executor, par.file_texts, par.file_shares(files, 2), window=2,
                                         min_count=1, ship="bytes")
    assert list(vocab.items()) == list(want_vocab.items())
    assert_same_matrix(matrix, want)


def test_the_current_directory_names_its_files_as_pathlib_does(tmp_path, monkeypatch):
    for name in ("b.txt", "sub/a.txt"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text("apple banana")
    monkeypatch.chdir(tmp_path)
    assert par.corpus_files(["."]) == ["b.txt", "sub/a.txt"]
    assert par.corpus_files(["sub", "./sub/../b.txt"]) == ["sub/a.txt", "sub/../b.txt"]


def test_files_on_two_devices_with_one_inode_number_are_both_read(tmp_path, monkeypatch):
    """A file is its device and inode: the same inode number on another
    device is another file.  A stand-in for os.stat gives the two files one
    inode number on two devices and passes every other path (pathlib's and
    os.path.getsize's calls included) to the real one."""
    texts = {"a.txt": "apple banana cherry apple", "b.txt": "elder fig grape elder"}
    for name, text in texts.items():
        (tmp_path / name).write_text(text)
    real_stat = os.stat
    device = {str(tmp_path / "a.txt"): 1, str(tmp_path / "b.txt"): 2}

    def stat(path, *args, **kwargs):
        st = real_stat(path, *args, **kwargs)
        if str(path) not in device:
            return st
        fields = list(st)
        fields[1], fields[2] = 4242, device[str(path)]  # st_ino, st_dev
        return os.stat_result(fields)

    monkeypatch.setattr(os, "stat", stat)
    assert os.stat(tmp_path / "a.txt").st_ino == os.stat(tmp_path / "b.txt").st_ino
    files = par.corpus_files([str(tmp_path)])
    assert files == [str(tmp_path / name) for name in texts]
    assert par.file_texts(files) == list(texts.values())
    assert par.file_shares([str(tmp_path)], 2) == [[files[0]], [files[1]]]


# --- the walk of a corpus directory: what it passes over, names and fails on --

def make_passed_over(directory):
    """What the walk of `directory` passes over without a word: a dangling
    link, link loops, a link to a device, a FIFO, a socket, a link to a
    directory that holds a file, an empty directory."""
    (directory / "dead").symlink_to("nowhere")
    (directory / "loop").symlink_to("loop")
    (directory / "loop-a").symlink_to("loop-b")
    (directory / "loop-b").symlink_to("loop-a")
    (directory / "null").symlink_to(os.devnull)
    os.mkfifo(directory / "fifo")
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(directory / "sock"))
    (directory.parent / "elsewhere").mkdir(exist_ok=True)
    (directory.parent / "elsewhere" / "a.txt").write_text("apple banana cherry " * 12)
    (directory / "dir-link").symlink_to(directory.parent / "elsewhere")
    (directory / "empty").mkdir()


def test_a_directory_walk_passes_over_links_loops_and_special_files(tmp_path, monkeypatch, capsys):
    corpus = tmp_path / "d"
    corpus.mkdir()
    make_passed_over(corpus)
    (corpus / "m.txt").write_text("elder fig grape " * 12)
    assert par.corpus_files([corpus]) == [str(corpus / "m.txt")]
    status, out, err = run_parallel_example(monkeypatch, capsys, "fig", "--corpus", str(corpus))
    assert (status, err) == (0, [])
    assert "a vocabulary of 3 " in out[0]


@pytest.mark.parametrize("named", [
    pytest.param(["e"], id="an empty directory"),
    pytest.param(["d"], id="only what the walk passes over"),
    pytest.param(["d", "e", "d"], id="two directories, one named twice"),
])
def test_a_corpus_with_no_file_to_read_fails_naming_what_was_searched(tmp_path, monkeypatch, capsys, named):
    (tmp_path / "d").mkdir()
    (tmp_path / "e").mkdir()
    make_passed_over(tmp_path / "d")
    status, out, err = run_parallel_example(monkeypatch, capsys, "--corpus", *[str(tmp_path / n) for n in named])
    assert (status, out) == (1, [])
    searched = ", ".join(repr(str(tmp_path / n)) for n in dict.fromkeys(named))
    assert err == [f"cooccurrence_parallel.py: error: --corpus: no file to read in {searched}"]


@pytest.mark.parametrize("named", [[""], ["", "a.txt"], ["a.txt", ""]])
def test_an_empty_corpus_path_is_a_usage_error(tmp_path, monkeypatch, capsys, named):
    """As a path that is not there; it is not this directory."""
    (tmp_path / "a.txt").write_text("apple banana cherry " * 12)
    monkeypatch.chdir(tmp_path)
    status, out, err = run_parallel_example(monkeypatch, capsys, "--corpus", *named)
    assert (status, out) == (2, [])
    assert err[-1] == "cooccurrence_parallel.py: error: --corpus: [Errno 2] No such file or directory: ''"


@pytest.mark.parametrize("k, status", [("1", 0), ("0", 2), ("-1", 2)])
def test_fewer_than_one_process_is_a_usage_error(tmp_path, monkeypatch, capsys, k, status):
    (tmp_path / "solo.txt").write_text("solo " * 12)
    got, out, err = run_parallel_example(monkeypatch, capsys, "-k", k, "--ship", "bytes", "--corpus",
                                         str(tmp_path / "solo.txt"))
    assert (got, out == []) == (status, status == 2)
    refused = f"cooccurrence_parallel.py: error: argument -k/--processes: must be at least 1, not {k}"
    assert err[-1:] == ([] if status == 0 else [refused])


def test_a_fifo_named_is_read_as_a_stream_until_its_writer_closes_it(tmp_path, monkeypatch, capsys):
    fifo = tmp_path / "stream"
    os.mkfifo(fifo)
    keys = sorted(ex.topics)
    text = "\n".join(ex.topics[k] for k in keys[:40])

    def write():  # in pieces: the reader sees the end only when the writer closes
        with open(fifo, "w") as f:
            for start in range(0, len(text), 4096):
                f.write(text[start:start + 4096])
                f.flush()

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    queries = ["list", "class"]
    status, out, err = run_parallel_example(monkeypatch, capsys, *queries, "--corpus", str(fifo))
    writer.join()
    vocab, matrix = one_process_road(ex.words(text), ex.WINDOW, ex.MIN_COUNT)
    assert (status, err) == (0, [])
    assert f"a vocabulary of {len(vocab)} " in out[0] and f"; {matrix.get_size()} distinct pairs" in out[0]
    assert out[3:5] == ex.neighbour_lines(matrix.transform_mi(), vocab, collections.Counter(ex.words(text)), queries)


# A tree whose directories are given modes that deny a user who does not own
# them the listing (0o000) or the search (0o444, listed but its entries not
# reached); the .gz files are not gzip, so that workers leave them out.
WALK_TREE = ["a.txt", "b.gz", "c/x.txt", "c/y/z.txt", "e.txt", "f.gz"]
BAD_GZ = "gzip.BadGzipFile: Not a gzipped file (b'no')"
DENIED = "PermissionError: [Errno 13] Permission denied: '{path}'"
NOBODY = 65534
CANNOT_SWITCH = 77  # the exit status of a forked child that cannot become nobody


@pytest.fixture
def walk_tree():
    """WALK_TREE in a directory that any user can search and holding a
    directory `tmp` that any user can write (pytest's tmp_path lies in a
    directory that only its owner can enter), and a directory of mode 0o000
    `probe`; yields the tree's root."""
    top = pathlib.Path(tempfile.mkdtemp())
    try:
        top.chmod(0o755)
        (top / "tmp").mkdir(mode=0o777)
        (top / "tmp").chmod(0o777)
        (top / "probe").mkdir(mode=0)
        root = top / "d"
        for name in WALK_TREE:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("not gzip" if name.endswith(".gz") else "apple banana cherry " * 12)
        yield root
    finally:
        (top / "probe").chmod(0o755)
        shutil.rmtree(top)


def exit_status(args):
    """main() of the several-process example (-k 2, start method fork) on
    the command line args: its exit status."""
    sys.argv = ["cooccurrence_parallel.py", "-k", "2", "--start", "fork", *args]
    try:
        par.main()
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 1
    return 0


def modes_stop_this_user(root):
    """Whether this process, as it is, cannot list walk_tree's directory of
    mode 0o000 but can list the tree's own directory."""
    try:
        os.listdir(root.parent / "probe")
    except PermissionError:
        return os.access(root.parent, os.R_OK | os.X_OK)
    return False


def run_forked_as_nobody(root, args):
    """main() on the command line args in a forked child as the user nobody
    (this process being root, whom no mode stops): once as root first, so
    that each module the run imports is loaded while the interpreter's own
    files can be read (they may lie in root's home), then as nobody, with
    tempfile's directory one that nobody can write.  Returns (exit status,
    stdout lines, stderr lines) of the second run; skips the test when the
    child cannot become nobody or nobody lists a directory of mode 0o000."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        pid = os.fork()
        if pid == 0:  # never returns into pytest
            status = 70
            try:
                sys.stdout, sys.stderr = out, err
                exit_status(args)
                for f in (out, err):
                    f.seek(0)
                    f.truncate()
                try:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                    switched = modes_stop_this_user(root)
                except OSError:
                    switched = False
                status = CANNOT_SWITCH
                if switched:
                    tempfile.tempdir = str(root.parent / "tmp")
                    status = exit_status(args)
            except BaseException:
                traceback.print_exc()
            finally:
                out.flush()
                err.flush()
                os._exit(status)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        if status == CANNOT_SWITCH:
            pytest.skip("no user to switch to that a directory's mode stops")
        out.seek(0)
        err.seek(0)
        return status, out.read().splitlines(), err.read().splitlines()


def denying(real, modes, listing):
    """`real` (os.scandir if `listing`, else os.stat), but raising
    PermissionError where the directories `modes` ({path: mode}) deny a
    user who does not own them: any path below one of them, and one of mode
    0o000 itself when listing."""
    def call(path=".", *args, **kwargs):
        name = os.fspath(path) if isinstance(path, (str, os.PathLike)) else None
        for directory, mode in modes.items():
            if isinstance(name, str) and (name.startswith(f"{directory}{os.sep}") or
                                          (listing and mode == 0 and name == str(directory))):
                raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)
        return real(path, *args, **kwargs)
    return call


@pytest.fixture(params=["modes", "stand-in"])
def run_denied(request, walk_tree, monkeypatch, capsys):
    """Runs main() where directories of given modes deny what those modes
    deny a user who does not own them.  "modes": the modes are set, and
    main() runs as the user nobody in a forked child where this process is
    root, as this user otherwise (skipped where the modes stop neither).
    "stand-in": os.scandir and os.stat raise PermissionError where the
    modes would (for systems where no user can be switched to).  Yields
    run(modes, *args) -> (exit status, stdout lines, stderr lines)."""
    def with_modes(modes, *args):
        for path, mode in modes.items():
            path.chmod(mode)
        try:
            if os.geteuid() == 0:
                return run_forked_as_nobody(walk_tree, args)
            if not modes_stop_this_user(walk_tree):
                pytest.skip("a directory's mode does not stop this user")
            return run_parallel_example(monkeypatch, capsys, "--start", "fork", *args)
        finally:
            for path in modes:
                path.chmod(0o755)

    def with_stand_in(modes, *args):
        monkeypatch.setattr(os, "scandir", denying(os.scandir, modes, listing=True))
        monkeypatch.setattr(os, "stat", denying(os.stat, modes, listing=False))
        return run_parallel_example(monkeypatch, capsys, "--start", "fork", *args)

    return with_modes if request.param == "modes" else with_stand_in


@pytest.mark.parametrize("modes, named, left_out, what, total, status", [
    pytest.param({"c": 0o000}, ["."], {"b.gz": BAD_GZ, "c": DENIED, "f.gz": BAD_GZ},
                 "files and directories", 5, 0, id="a directory it cannot list"),
    pytest.param({"c": 0o444}, ["."], {"b.gz": BAD_GZ, "c/x.txt": DENIED, "c/y": DENIED, "f.gz": BAD_GZ},
                 "files and directories", 6, 0, id="a directory it can list but not search"),
    pytest.param({"c/y": 0o444}, ["."], {"b.gz": BAD_GZ, "c/y/z.txt": DENIED, "f.gz": BAD_GZ},
                 "files", 6, 0, id="a file it cannot reach"),
    pytest.param({".": 0o000}, ["."], {".": DENIED}, "files and directories", 1, 1, id="the directory named"),
    pytest.param({"c": 0o000}, ["c", "b.gz", "c"], {"c": DENIED, "b.gz": BAD_GZ},
                 "files and directories", 2, 1, id="nothing readable, a directory named twice"),
])
def test_what_the_walk_cannot_list_or_reach_is_named_in_corpus_order(run_denied, walk_tree, modes, named, left_out,
                                                                     what, total, status):
    """Each such path is named with the reason, among the files that the
    workers leave out, in corpus order, and counts in the summary line; the
    run goes on with the rest, or fails when nothing could be read."""
    root = walk_tree
    paths = {name: root / name for name in [*modes, *named, *left_out]}
    status_got, out, err = run_denied({paths[name]: mode for name, mode in modes.items()}, "apple", "--corpus",
                                      *[str(paths[name]) for name in named])
    want = [f"left out {paths[name]}: {why.format(path=paths[name])}" for name, why in left_out.items()]
    want.append(f"{len(left_out)} of {total} {what} left out")
    if status:
        want.append(f"cooccurrence_parallel.py: error: --corpus: none of its {total} {what} could be read")
    assert (status_got, err) == (status, want)
    if status:
        assert out == []
    else:
        assert "a vocabulary of 3 " in out[0]  # of the files read


# --- stopping: SIGTERM and SIGINT to the parent alone ------------------------

PR_SET_CHILD_SUBREAPER = 36  # prctl: orphans of descendants come to this process


@pytest.fixture
def reaper():
    """This process, where the system allows it (Linux), becomes the
    parent of its descendants' orphans, so that a test can reap the
    processes of a run it stopped: an orphan no one reaps stays a zombie,
    which os.killpg still finds (the first process of a container may reap
    none)."""
    prctl = getattr(ctypes.CDLL(None), "prctl", None)
    adopts = prctl is not None and prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    if adopts:
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def within(limit, probe):
    """The first true value of probe() within `limit` seconds, or the last
    false one: a bound for waiting on other processes, not a measure of
    speed."""
    deadline = time.monotonic() + limit
    while not (value := probe()) and time.monotonic() < deadline:
        time.sleep(0.02)
    return value


def group_gone(pgid):
    """Whether the group pgid has no process left, after reaping those of
    its ended processes that are this process's children."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-pgid, os.WNOHANG)[0]:
            pass
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def open_for_writing(fifo):
    """`fifo` opened for writing, or None while no one has it open for
    reading."""
    try:
        return open(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK), "wb")
    except OSError as e:
        assert e.errno == errno.ENXIO
        return None


@contextlib.contextmanager
def run_on_a_fifo(tmp_path, *args):
    """Starts the several-process example (-k 2, with args) in a session of
    its own, with TMPDIR a fresh directory, on a FIFO and a text file (the
    FIFO first: a share of its own).  Once a worker has opened the FIFO, it
    is opened for writing and never written, so that the worker waits in
    its read for as long as the run lasts.  Yields (the process, TMPDIR, a
    function that gives its standard error); at the end, kills the group if
    it is still there."""
    tmp, fifo, text = tmp_path / "tmp", tmp_path / "0.fifo", tmp_path / "a.txt"
    tmp.mkdir()
    os.mkfifo(fifo)
    text.write_text("apple banana cherry " * 1000)
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        proc = subprocess.Popen([sys.executable, str(EXAMPLES / "cooccurrence_parallel.py"), "-k", "2", *args,
                                 "--corpus", str(fifo), str(text)],
                                env=dict(os.environ, TMPDIR=str(tmp)), start_new_session=True, stdout=out, stderr=err)
    writer = None
    try:
        writer = within(30, lambda: open_for_writing(fifo) or proc.poll() is not None)
        assert hasattr(writer, "close"), (tmp_path / "err").read_text()  # not the run's end or the limit
        yield proc, tmp, (tmp_path / "err").read_text
    finally:
        if not group_gone(proc.pid):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            within(30, lambda: group_gone(proc.pid))
        if hasattr(writer, "close"):
            writer.close()


def ended(proc):
    """The exit status of proc (None if it still runs 30 seconds on) and
    whether every process of its group has ended then."""
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(30)
    return proc.returncode, within(30, lambda: group_gone(proc.pid))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("start", multiprocessing.get_all_start_methods())
@pytest.mark.parametrize("ship", par.SHIPPING)
def test_a_signal_to_the_parent_stops_the_workers_and_leaves_no_file(tmp_path, reaper, signum, start, ship):
    """The parent kills its workers without waiting for their tasks (one
    waits on a FIFO for ever), removes its private directory and ends as if
    killed by the signal; no process of the run stays (the forkserver and
    multiprocessing's resource tracker end with the parent), no file stays
    in TMPDIR and nothing is said on standard error."""
    with run_on_a_fifo(tmp_path, "--start", start, "--ship", ship) as (proc, tmp, stderr):
        os.kill(proc.pid, signum)
        assert ended(proc) == (-signum, True)
    assert list(tmp.iterdir()) == []
    assert stderr() == ""


def fifo_readers(pgid, fifo):
    """The processes of the group pgid that have `fifo` open (by /proc)."""
    readers = []
    for name in os.listdir("/proc"):
        with contextlib.suppress(ValueError, OSError):
            if os.getpgid(int(name)) == pgid and any(os.readlink(f"/proc/{name}/fd/{fd}") == fifo
                                                     for fd in os.listdir(f"/proc/{name}/fd")):
                readers.append(int(name))
    return readers


def test_a_sigterm_to_a_forked_worker_ends_that_worker(tmp_path, reaper):
    """A forked worker inherits the parent's handler, which acts there as
    the default would: the worker ends, and the run fails on the broken
    pool, cleaning up as on any error."""
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc to find the worker by its open files")
    with run_on_a_fifo(tmp_path, "--start", "fork") as (proc, tmp, stderr):
        readers = within(30, lambda: fifo_readers(proc.pid, str(tmp_path / "0.fifo")))
        assert len(readers) == 1
        os.kill(readers[0], signal.SIGTERM)
        assert ended(proc) == (1, True)
    assert list(tmp.iterdir()) == []
    assert stderr().splitlines()[-1].startswith("concurrent.futures.process.BrokenProcessPool: ")
