"""The example's road (examples/cooccurrence.py): bulk pair counting and
neighbours by axpy over unit rows, against plain computations; and the same
road on several processes (examples/cooccurrence_parallel.py), against the
one-process road."""
import collections
import concurrent.futures
import gzip
import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile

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


@pytest.mark.parametrize("args, queries", [([], ex.QUERIES), (["list", "nonesuch"], ["list", "nonesuch"])])
def test_example_lists_the_neighbours_of_its_query_words(args, queries):
    rc, out, err = run_example(*args)
    assert rc == 0, err
    tokens = ex.topic_words()
    vocab = ex.vocabulary(tokens)
    weighted = ex.count_pairs(ex.token_ids(tokens, vocab)).to_csr().transform_mi()
    assert out[3:3 + len(queries) + 1] == ex.neighbour_lines(weighted, vocab, queries) + [""]


@pytest.mark.parametrize("args, rc, stream, line", [
    (["--help"], 0, "out", "usage: cooccurrence.py [-h] [words ...]"),
    (["list", "-h"], 0, "out", "usage: cooccurrence.py [-h] [words ...]"),
    (["list", "--top", "3"], 2, "err", "cooccurrence.py: error: unrecognized arguments: --top 3"),
])
def test_example_takes_options_apart_from_query_words(args, rc, stream, line):
    got_rc, out, err = run_example(*args)
    assert got_rc == rc
    printed = out if stream == "out" else err
    assert line in printed
    assert not any(" not in the text" in text for text in out + err)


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
    with concurrent.futures.ProcessPoolExecutor(k, mp_context=context) as executor:
        vocab, matrix = par.count_matrix(executor, par.topic_texts, shares, ship=ship)
    assert left_behind() == []

    tokens = ex.topic_words()
    want_vocab, want = one_process_road(tokens, ex.WINDOW, ex.MIN_COUNT)
    assert list(vocab.items()) == list(want_vocab.items())
    assert_same_matrix(matrix, want)
    weighted, want_weighted = matrix.transform_mi(), want.transform_mi()
    assert_same_matrix(weighted, want_weighted)  # PPMI entries bit for bit
    queries = ex.QUERIES + ["nonesuch"]
    assert ex.neighbour_lines(weighted, vocab, queries) == ex.neighbour_lines(want_weighted, want_vocab, queries)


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
    assert got[3:3 + len(queries)] == ex.neighbour_lines(matrix.transform_mi(), vocab, queries)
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
    vocab, matrix = one_process_road([w for text in texts for w in ex.words(text)], ex.WINDOW, ex.MIN_COUNT)
    assert status == 0
    assert f"; {matrix.get_size()} distinct pairs" in got[0]
    assert got[3:3 + len(queries)] == ex.neighbour_lines(matrix.transform_mi(), vocab, queries)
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


@pytest.mark.parametrize("contents, left_out", [
    pytest.param({"empty.txt": b""}, {}, id="an empty file"),
    pytest.param({"few.txt": b"list class list"}, {}, id="words seen fewer than 10 times"),
    pytest.param({"empty.txt": b"", "x.gz": b"list"}, {"x.gz": "gzip.BadGzipFile: Not a gzipped file ("},
                 id="an empty file beside one left out"),
])
def test_a_corpus_of_readable_files_with_no_vocabulary_reports_as_usual(tmp_path, monkeypatch, capsys, contents,
                                                                        left_out):
    for name, data in contents.items():
        (tmp_path / name).write_bytes(data)
    status, out, err = run_parallel_example(monkeypatch, capsys, "list", "--corpus", str(tmp_path))
    assert status == 0
    assert "a vocabulary of 0 " in out[0] and out[3] == "list: not in the text"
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
