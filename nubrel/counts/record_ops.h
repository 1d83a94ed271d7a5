// Operations over a vector's record array that the count vectors (VecI1 ..
// VecD3) and the set vectors (VecV1 .. VecV3) share:
//
//   write_item_file, read_item_file   the item vector file (tofile, fromfile)
//   id_histogram                      keys per id at one position (get_type_counts)
//   renumber_ids                      id selection and renumbering (remap)
//
// Each is a template over the record CountItem<N,T> (T = void: ids only)
// and the vector object V, which has `vtab` (with ensure_compact), `items`
// (ItemArray<N,T>) and `compact`.  The methods that call them (files.cc,
// histograms.cc, remap.cc) keep the override dispatch of the native slots
// and what differs between the counting and the set members: how the
// histogram's length follows from get_maxcol, and VecV1's remap working on
// position 0 whatever k.
//
// Every Python call here (the file object's methods, get_size, clear,
// numpy) may change the vector: the records are located afresh after each.
#ifndef PALLUM_NUBREL_COUNTS_RECORD_OPS_H
#define PALLUM_NUBREL_COUNTS_RECORD_OPS_H

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "count_vec.h"

namespace nubrel::counts {

// Records per write call and per read call of the item vector file.
constexpr size_t kFileChunk = 256;

// The type tag of the item vector file header ("I2", "V3"), kept for the
// life of the process as a bytes object.
template <int N, class T>
PyObject *item_file_tag() {
    static PyObject *tag = nullptr;
    if (!tag) {
        const char text[3] = {ValueLetter<T>::c, char('0' + N), 0};
        tag = PyBytes_FromString(text);
    }
    return tag;
}

// The file object that tofile hands the pieces of the item vector file to,
// and how many of the file's `length` bytes it has taken.  A raw file (an
// instance of io.RawIOBase: an unbuffered file, a socket's SocketIO) may
// take part of a write and tells with its count how much; every other file
// object takes each piece whole, whatever its write returns (a compressing
// writer may answer with its compressed length, a hand-made one with True,
// 0 or None), so it gets one write call per piece.
class ItemFileSink {
  public:
    ItemFileSink(PyObject *f, bool raw, Py_ssize_t length) : f_(f), raw_(raw), length_(length) {}

    // Hands `piece` (a bytes object) to the file.  A raw file gets the rest
    // of the piece again until all of it is taken, and the call that takes
    // the rest meets the refusal (a full disk, a file-size limit) as
    // OSError.  A count of 0 for a non-empty rest raises OSError, so a file
    // that makes no progress cannot hold the loop; None (the file would
    // block) raises BlockingIOError with the bytes taken so far as
    // characters_written, so the file holds the first bytes of the item
    // vector file and nothing after a gap.  A count that is not one below
    // the rest (negative, the rest or more, not an int) means all were
    // taken.  False with an exception set.
    bool put(PyObject *piece) {
        static PyObject *write_name = pyb::intern("write");
        const Py_ssize_t size = PyBytes_GET_SIZE(piece);
        pyb::Ref part = pyb::Ref::borrow(piece);
        for (Py_ssize_t done = 0; done < size;) {
            pyb::Ref written(PyObject_CallMethodOneArg(f_, write_name, part.get()));
            if (!written) return false;
            const Py_ssize_t rest = size - done;
            const Py_ssize_t n = raw_ ? taken(written.get(), rest) : rest;
            if (n == 0) return no_progress(written.get(), rest, sent_ + done);
            done += n;
            if (done < size) {
                part = pyb::Ref(PyBytes_FromStringAndSize(PyBytes_AS_STRING(piece) + done, size - done));
                if (!part) return false;
            }
        }
        sent_ += size;
        return true;
    }

  private:
    // What a raw file's write result says it took of a rest of `rest`
    // bytes: its count where that lies below the rest, else all of it
    // (0 for None as for a count of 0).
    static Py_ssize_t taken(PyObject *written, Py_ssize_t rest) {
        if (!PyLong_Check(written)) return written == Py_None ? 0 : rest;
        const Py_ssize_t n = PyLong_AsSsize_t(written);
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return rest;
        }
        return n < 0 || n >= rest ? rest : n;
    }

    // Raises for a raw write that took none of a rest of `rest` bytes, after
    // the file took `sent` bytes: BlockingIOError when it answered None,
    // OSError when it answered 0.  Returns false.
    bool no_progress(PyObject *written, Py_ssize_t rest, Py_ssize_t sent) const {
        if (written != Py_None) {
            PyErr_Format(PyExc_OSError, "write wrote 0 of %zd bytes", rest);
            return false;
        }
        pyb::Ref text(PyUnicode_FromFormat("write would block after %zd of %zd bytes", sent, length_));
        pyb::Ref error(text ? PyObject_CallFunction(PyExc_BlockingIOError, "iOn", EAGAIN, text.get(), sent)
                            : nullptr);
        if (error) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
        return false;
    }

    PyObject *f_;  // borrowed: tofile's argument
    bool raw_;
    Py_ssize_t length_;    // the whole item vector file
    Py_ssize_t sent_ = 0;  // of it, the bytes of the pieces taken whole
};

// tofile: the header with the record count that get_size() (looked up by
// name, so the vector is made compact first) reports, then the records in
// pieces of kFileChunk records, each handed to the file whole
// (ItemFileSink).  A count above the records held is cut to them; when a
// call into the file object removes records that are still to be written,
// RuntimeError is raised: the header never promises more records than follow
// it.  False with an exception set.
template <int N, class T, class V>
bool write_item_file(V *self, PyObject *f) {
    using Item = CountItem<N, T>;
    static PyObject *get_size_name = pyb::intern("get_size");
    pyb::Ref size(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), get_size_name));
    if (!size) return false;
    long long n = PyLong_AsLongLong(size.get());
    if (n == -1 && PyErr_Occurred()) return false;
    if (n > 0 && static_cast<unsigned long long>(n) > self->items.size) n = static_cast<long long>(self->items.size);
    char head[32];
    const int head_len = std::snprintf(head, sizeof(head), "%c%c %lld\n", ValueLetter<T>::c, char('0' + N), n);
    pyb::Ref header(PyBytes_FromStringAndSize(head, head_len));
    if (!header) return false;
    const int raw = PyObject_IsInstance(f, kept.RawIOBase);
    if (raw < 0) return false;
    // n is at most the records held, whose bytes fit in memory
    ItemFileSink sink(f, raw, Py_ssize_t(head_len) + Py_ssize_t(n > 0 ? n : 0) * Py_ssize_t(sizeof(Item)));
    if (!sink.put(header.get())) return false;
    for (long long start = 0; start < n; start += static_cast<long long>(kFileChunk)) {
        const size_t count = size_t(n - start) < kFileChunk ? size_t(n - start) : kFileChunk;
        pyb::Ref chunk(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(count * sizeof(Item))));
        if (!chunk) return false;
        if (self->items.size < size_t(start) + count) {
            PyErr_SetString(PyExc_RuntimeError, "vector lost records while tofile was writing them");
            return false;
        }
        std::memcpy(PyBytes_AS_STRING(chunk.get()), self->items.data + start, count * sizeof(Item));
        if (!sink.put(chunk.get())) return false;
    }
    return true;
}

// fromfile: reads the header line (readline, strip, split), checks the tag
// while assertions are enabled, takes the count with int(), calls clear() by
// name and reads the records in calls of kFileChunk records, each of which
// must return exactly the bytes asked for (AssertionError otherwise, in
// every mode) as bytes or bytearray (TypeError otherwise).
//
// The header's count is not trusted for memory: storage grows with the
// records actually read (at most twice what has arrived, and never beyond
// the count), so a count far above the data costs nothing.  A failure leaves
// the records of the whole chunks read before it; nothing of a failing chunk
// is stored.  Each chunk goes after the records the vector holds when it
// arrives, so a read call that changes the vector can't make a store land
// outside the storage.  The compact flag that clear() set stays only while
// each chunk continues a strict ascent of the records (the file's order is
// not trusted either).
template <int N, class T, class V>
bool read_item_file(V *self, PyObject *f) {
    using Item = CountItem<N, T>;
    static PyObject *readline_name = pyb::intern("readline");
    static PyObject *strip_name = pyb::intern("strip");
    static PyObject *split_name = pyb::intern("split");
    static PyObject *read_name = pyb::intern("read");
    static PyObject *clear_name = pyb::intern("clear");
    pyb::Ref line(PyObject_CallMethodNoArgs(f, readline_name));
    pyb::Ref stripped(line ? PyObject_CallMethodNoArgs(line.get(), strip_name) : nullptr);
    pyb::Ref words(stripped ? PyObject_CallMethodNoArgs(stripped.get(), split_name) : nullptr);
    if (!words) return false;
    if (pyb::assertions_enabled()) {
        PyObject *tag = item_file_tag<N, T>();
        pyb::Ref first(tag ? PySequence_GetItem(words.get(), 0) : nullptr);
        if (!first) return false;
        const int same = PyObject_RichCompareBool(first.get(), tag, Py_EQ);
        if (same < 0) return false;
        if (!same) {
            PyErr_SetNone(PyExc_AssertionError);
            return false;
        }
    }
    pyb::Ref second(PySequence_GetItem(words.get(), 1));
    pyb::Ref count(second ? PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), second.get()) : nullptr);
    if (!count) return false;
    const long long n = PyLong_AsLongLong(count.get());
    if (n == -1 && PyErr_Occurred()) return false;
    if (!pyb::Ref(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), clear_name))) return false;
    if (n < 0 || static_cast<unsigned long long>(n) > size_t(PTRDIFF_MAX) / sizeof(Item)) {
        PyErr_Format(PyExc_RuntimeError, "item vector file: record count %lld out of range", n);
        return false;
    }
    if (!reserve_items(self->items, size_t(n) < kFileChunk ? size_t(n) : kFileChunk)) return false;
    pyb::Ref full_chunk(PyLong_FromSize_t(kFileChunk * sizeof(Item)));
    if (!full_chunk) return false;
    for (size_t done = 0; done < size_t(n);) {
        const size_t left = size_t(n) - done;
        const size_t count = left < kFileChunk ? left : kFileChunk;
        const Py_ssize_t want = Py_ssize_t(count * sizeof(Item));
        pyb::Ref want_obj(count == kFileChunk ? Py_NewRef(full_chunk.get()) : PyLong_FromSsize_t(want));
        pyb::Ref buf(want_obj ? PyObject_CallMethodOneArg(f, read_name, want_obj.get()) : nullptr);
        if (!buf) return false;
        // The true size of the data: a subclass's __len__ must not decide
        // how many bytes are copied.
        const char *src = nullptr;
        Py_ssize_t got;
        if (PyBytes_Check(buf.get())) {
            src = PyBytes_AS_STRING(buf.get());
            got = PyBytes_GET_SIZE(buf.get());
        } else if (PyByteArray_Check(buf.get())) {
            src = PyByteArray_AS_STRING(buf.get());
            got = PyByteArray_GET_SIZE(buf.get());
        } else {
            got = PyObject_Size(buf.get());
            if (got < 0) return false;
        }
        if (got != want) {
            PyErr_SetNone(PyExc_AssertionError);
            return false;
        }
        if (!src) {
            PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'", Py_TYPE(buf.get())->tp_name);
            return false;
        }
        ItemArray<N, T> &items = self->items;
        const size_t at = items.size;
        if (items.capacity - at < count) {
            const size_t needed = at + left;  // room for the rest of the file
            size_t grown = items.capacity * 2 > at + count ? items.capacity * 2 : at + count;
            if (!reserve_items(items, grown < needed ? grown : needed)) return false;
        }
        std::memcpy(static_cast<void *>(items.data + at), src, size_t(want));
        items.size = at + count;
        const size_t from = at > 0 ? at - 1 : 0;
        if (self->compact && !strictly_ascending(items.data + from, items.size - from)) self->compact = 0;
        done += count;
    }
    return true;
}

// get_type_counts: a numpy int32 array whose entry j counts the keys with
// the id j at position k (ids read as signed 32-bit numbers; a negative one,
// an id of 2^31 or more, lies outside the array and is never counted under
// another entry).  `length`
// gives the array's length once the vector is compact; it may run Python
// code (a get_maxcol override).  k outside 0..N-1 raises AssertionError in
// every mode.  Null with an exception set.
template <int N, class T, class V, class Length>
PyObject *id_histogram(V *self, int k, Length length) {
    if (k < 0 || k >= N) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    pyb::Ref arr;
    pyb::Buf<int, pyb::kWritable | pyb::kNoneEmpty> out;
    if (self->items.size == 0) return numpy_zeros(0, "int32", arr, out) ? arr.release() : nullptr;
    self->vtab->ensure_compact(self);
    if (!numpy_zeros(Py_ssize_t(length()), "int32", arr, out)) return nullptr;
    // The records as they stand now, after the Python calls above.
    const CountItem<N, T> *items = self->items.data;
    const size_t n = self->items.size;
    const Py_ssize_t len = out.size();
    for (size_t i = 0; i < n; ++i) {
        const Py_ssize_t p = int32_t(items[i].addr[k]);
        if (p < 0 || p >= len) {
            pyb::raise_out_of_bounds(0);
            return nullptr;
        }
        out[p] = int(uint32_t(out[p]) + 1u);
    }
    return arr.release();
}

// remap: a new vector of class `result_type` (same layout as V) holding, in
// record order, a copy of each record whose id at position k is selected by
// filt.astype("b"), that id replaced by the low 32 bits of
// (filt.cumsum() - 1)[id].  The vector is made compact first; the result's
// records go straight into its storage, and its compact flag stays set
// only where they strictly ascend (a running sum that falls or wraps
// leaves them out of order).  Every record's id must lie inside the
// selection array, every selected one inside the renumbering array
// (IndexError otherwise).
// k outside 0..N-1 raises AssertionError in every mode.  Null with an
// exception set.
template <int N, class T, class V>
PyObject *renumber_ids(V *self, int k, PyObject *filt, PyTypeObject *result_type) {
    using Item = CountItem<N, T>;
    static PyObject *astype_name = pyb::intern("astype");
    static PyObject *cumsum_name = pyb::intern("cumsum");
    static PyObject *int8_code = pyb::intern("b");
    static PyObject *one = PyLong_FromLong(1);
    if (k < 0 || k >= N) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    pyb::Buf<signed char, pyb::kNoneEmpty> sel;
    pyb::Ref sel_arr(PyObject_CallMethodOneArg(filt, astype_name, int8_code));
    if (!sel_arr || !pyb::cast_test(sel_arr.get(), pyb::ndarray_type, true) || !sel.acquire(sel_arr.get()))
        return nullptr;
    pyb::Buf<int64_t, pyb::kNoneEmpty> nid;
    pyb::Ref sums(PyObject_CallMethodNoArgs(filt, cumsum_name));
    pyb::Ref nid_arr(sums ? PyNumber_Subtract(sums.get(), one) : nullptr);
    if (!nid_arr || !pyb::cast_test(nid_arr.get(), pyb::ndarray_type, true) || !nid.acquire(nid_arr.get()))
        return nullptr;
    self->vtab->ensure_compact(self);
    pyb::Ref res(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(result_type)));
    if (!res) return nullptr;
    // Making the result may have run Python code (collection callbacks):
    // compact again and locate the records only from here on.
    self->vtab->ensure_compact(self);
    ItemArray<N, T> &out = reinterpret_cast<V *>(res.get())->items;
    const Item *src = self->items.data;
    const size_t n = self->items.size;
    const Py_ssize_t n_sel = sel.size(), n_nid = nid.size();
    for (size_t i = 0; i < n; ++i) {
        const Py_ssize_t id = Py_ssize_t(src[i].addr[k]);
        if (id >= n_sel) {
            pyb::raise_out_of_bounds(0);
            return nullptr;
        }
        if (!sel[id]) continue;
        if (id >= n_nid) {
            pyb::raise_out_of_bounds(0);
            return nullptr;
        }
        Item r;
        copy_item(r, src[i]);
        r.addr[k] = coordinate_t(uint64_t(nid[id]));
        if (!push_item(out, r)) return nullptr;
    }
    reinterpret_cast<V *>(res.get())->compact = strictly_ascending(out.data, out.size) ? 1 : 0;
    return res.release();
}

}  // namespace nubrel::counts

#endif
