// The binary CSR file and matrix pickling: write_binary, the readers
// csrFromBuffer and mmapCSR, and __reduce__ / __setstate__.
//
// File layout (little-endian, unpadded), n = num_rows, nnz = offsets[n],
// w = value width:
//   0             magic 0x090DDEA7
//   4             type code "INT4", "FLT4" or "FLT8"
//   8             n
//   12            offsets[n + 1]   (int32)
//   16 + 4n       columns[nnz]     (uint32)
//   16 + 4n + 4nnz values[nnz]     (w bytes each)
//
// A matrix read from a buffer borrows it.  Its `owner` is a lease (a
// capsule) that holds the buffer export for as long as the record can be
// read, so a bytearray can't be resized nor a map closed under the matrix,
// and releases it exactly once, when the lease dies.  The lease also owns
// the n + 1 offsets, copied at load: they are checked once, and a writable
// exporter could otherwise change them afterwards under every reader.
// Columns and values stay in the buffer, live, at whatever address they
// have there (a "FLT8" file's values start at a multiple of 4 only; a
// sliced buffer can start anywhere): every reader and writer of a record
// goes through unaligned-safe accesses (core/unaligned.h), and bounds its
// reads by the row's offsets.
#include "matrix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace nubrel {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the binary CSR file is read and written in the host's byte order, which must be little-endian");

namespace {

constexpr uint32_t kCsrMagic = 0x090DDEA7;
constexpr Py_ssize_t kHeaderBytes = 16;  // magic, type code, num_rows, offsets[0]

template <class T>
struct FileCode;
template <> struct FileCode<int> { static constexpr const char *letters = "INT"; };
template <> struct FileCode<float> { static constexpr const char *letters = "FLT"; };
template <> struct FileCode<double> { static constexpr const char *letters = "FLT"; };

template <class T>
uint32_t type_code() {
    return uint32_t(as_typecode(FileCode<T>::letters, int(sizeof(T))));
}

// ---------------------------------------------------------------------------
// Writing

// Writes all n bytes: a partial write goes on from where it stopped, an
// interrupted one is retried once pending signal handlers have run (one
// that raises stops the write).  False with OSError (or the handler's
// exception) set.
bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) return false;
                continue;
            }
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        if (w == 0) {  // no progress and no error: never report it as written
            errno = EIO;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading

inline uint32_t load_u32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<void, FreeDeleter>;

// What a borrowed record needs alive: the buffer export and the offsets
// copied at load.  Owned by the capsule that becomes the matrix's `owner`.
struct BufferLease {
    Py_buffer view{};
    bool held = false;
    HeapBytes offsets;

    ~BufferLease() {
        if (held) PyBuffer_Release(&view);
    }
};

constexpr const char *kLeaseName = "pallum.nubrel.buffer_lease";

void release_lease(PyObject *capsule) {
    delete static_cast<BufferLease *>(PyCapsule_GetPointer(capsule, kLeaseName));
}

PyObject *too_short(Py_ssize_t len, int64_t need) {
    PyErr_Format(PyExc_ValueError, "CSR buffer too short: %zd bytes where %lld are needed", len, (long long)need);
    return nullptr;
}

// n bytes at src copied to fresh heap memory (aligned for any type).
HeapBytes copy_out(const void *src, size_t n) {
    HeapBytes p(std::malloc(n ? n : 1));
    if (p) std::memcpy(p.get(), src, n);
    return p;
}

// The member branch: checks the header, copies and checks the offsets,
// checks the length, then installs a record over the buffer in a new
// matrix of the member's class.
template <class T>
PyObject *read_member(std::unique_ptr<BufferLease> lease) {
    const auto *p = static_cast<const unsigned char *>(lease->view.buf);
    const Py_ssize_t len = lease->view.len;
    if (load_u32(p) != kCsrMagic) {
        std::fputs("no CSR_MAGIC found!\n", stderr);
        PyErr_SetNone(PyExc_ValueError);
        return nullptr;
    }
    if (load_u32(p + 4) != type_code<T>()) {
        std::fputs("wrong typecode!\n", stderr);
        PyErr_SetNone(PyExc_ValueError);
        return nullptr;
    }
    const uint32_t n = load_u32(p + 8);
    const int64_t offsets_end = kHeaderBytes + 4 * int64_t(n);
    if (len < offsets_end) return too_short(len, offsets_end);

    // The offsets are read from the buffer once, into memory nobody else
    // writes, and checked there.
    lease->offsets = copy_out(p + 12, (size_t(n) + 1) * sizeof(int));
    if (!lease->offsets) return PyErr_NoMemory();
    int *offsets = static_cast<int *>(lease->offsets.get());
    if (offsets[0] != 0) {
        PyErr_Format(PyExc_ValueError, "CSR buffer damaged: the offsets start at %d instead of 0", offsets[0]);
        return nullptr;
    }
    for (uint32_t r = 0; r < n; ++r) {
        if (offsets[r + 1] < offsets[r]) {
            PyErr_Format(PyExc_ValueError, "CSR buffer damaged: the offsets decrease after row %u", r);
            return nullptr;
        }
    }
    const size_t nnz = size_t(offsets[n]);
    const int64_t need = offsets_end + int64_t(4 + sizeof(T)) * int64_t(nnz);
    if (len < need) return too_short(len, need);

    // In place at any alignment: the record's readers and writers take its
    // columns and values through unaligned-safe accesses.
    unsigned char *col_bytes = const_cast<unsigned char *>(p) + offsets_end;
    coordinate_t *columns = reinterpret_cast<coordinate_t *>(col_bytes);
    T *values = reinterpret_cast<T *>(col_bytes + 4 * nnz);
    const bool readonly = lease->view.readonly != 0;

    pyb::Ref owner(PyCapsule_New(lease.get(), kLeaseName, &release_lease));
    if (!owner) return nullptr;
    lease.release();  // the capsule owns it now
    std::unique_ptr<CSRMatrix<T>> rec(new (std::nothrow) CSRMatrix<T>{n, offsets, columns, values, true});
    if (!rec) return PyErr_NoMemory();
    CSRMatrixObject<T> *m = new_csr_matrix<T>();
    if (!m) return nullptr;
    m->vtab->set_matrix(m, rec.release());
    Py_SETREF(m->owner, owner.release());
    m->readonly = readonly;
    return reinterpret_cast<PyObject *>(m);
}

PyObject *csrFromBuffer(PyObject *, PyObject *buf) {
    auto lease = std::make_unique<BufferLease>();
    if (PyObject_GetBuffer(buf, &lease->view, PyBUF_SIMPLE) < 0) return nullptr;
    lease->held = true;
    if (lease->view.len < kHeaderBytes) return too_short(lease->view.len, kHeaderBytes);
    const char *code = static_cast<const char *>(lease->view.buf) + 4;
    if (code[0] == 'I') return read_member<int>(std::move(lease));
    if (code[0] == 'F' && code[3] == '8') return read_member<double>(std::move(lease));
    if (code[0] == 'F' && code[3] == '4') return read_member<float>(std::move(lease));
    pyb::Ref text(PyUnicode_DecodeLatin1(code, 4, nullptr));
    if (text) PyErr_Format(PyExc_ValueError, "wrong tcode %U", text.get());
    return nullptr;
}

// Maps the whole file read-only and reads the map in place: the map lives
// as long as the matrix, also after f is closed.
PyObject *mmapCSR(PyObject *, PyObject *f) {
    pyb::Ref end(PyObject_CallMethod(f, "seek", "ii", 0, 2));
    if (!end) return nullptr;
    pyb::Ref flen(PyObject_CallMethod(f, "tell", nullptr));
    if (!flen) return nullptr;
    pyb::Ref mmap_module(lookup_global("mmap"));
    if (!mmap_module) return nullptr;
    pyb::Ref map_type(PyObject_GetAttrString(mmap_module.get(), "mmap"));
    if (!map_type) return nullptr;
    pyb::Ref fd(PyObject_CallMethod(f, "fileno", nullptr));
    if (!fd) return nullptr;
    pyb::Ref access(PyObject_GetAttrString(mmap_module.get(), "ACCESS_READ"));
    if (!access) return nullptr;
    pyb::Ref args(PyTuple_Pack(2, fd.get(), flen.get()));
    pyb::Ref kwargs(args ? Py_BuildValue("{sO}", "access", access.get()) : nullptr);
    if (!kwargs) return nullptr;
    pyb::Ref map(PyObject_Call(map_type.get(), args.get(), kwargs.get()));
    if (!map) return nullptr;
    pyb::Ref reader(lookup_global("csrFromBuffer"));
    if (!reader) return nullptr;
    return PyObject_CallOneArg(reader.get(), map.get());
}

}  // namespace

template <class T>
PyObject *Csr<T>::write_binary(Self *self, PyObject *f) {
    static PyObject *fileno_name = pyb::intern("fileno");
    pyb::Ref r(PyObject_CallMethodNoArgs(f, fileno_name));
    if (!r) return nullptr;
    int32_t fd;
    if (!pyb::to_int32(r.get(), fd)) return nullptr;
    // Taken after fileno(), which may have run Python code, and pinned: a
    // signal handler run between interrupted writes may refill the matrix.
    const RecordPin<T> pin(self);
    if (!pin) return nullptr;
    const CSRMatrix<T> &rec = *pin;
    const size_t n = rec.num_rows, nnz = size_t(rec.nnz());
    const uint32_t header[3] = {kCsrMagic, type_code<T>(), rec.num_rows};
    if (!write_all(fd, &header[0], 4) || !write_all(fd, &header[1], 4) || !write_all(fd, &header[2], 4) ||
        !write_all(fd, rec.offsets, (n + 1) * sizeof(int)) ||
        !write_all(fd, rec.columns, nnz * sizeof(coordinate_t)) || !write_all(fd, rec.values, nnz * sizeof(T)))
        return nullptr;
    Py_RETURN_NONE;
}

// (base class, (), state): state is a two-id count vector with one record
// (row, column, value) per stored entry, filled by its `extend` with what
// `item_iter` gives.  When item_iter is the built-in one (the state vector
// is always of the exact class, whose extend is the built-in one), the
// entries go into the vector directly, in the order the iterator would
// yield them.
template <class T>
PyObject *Csr<T>::reduce(Self *self) {
    using StateVec = CountVecObject<2, T>;
    static PyObject *extend_name = pyb::intern("extend");
    static PyObject *item_iter_name = pyb::intern("item_iter");
    pyb::Ref state(reinterpret_cast<PyObject *>(new_count_vec<2, T>()));
    if (!state) return nullptr;
    StateVec *sv = reinterpret_cast<StateVec *>(state.get());
    pyb::Ref extend, item_iter_override;
    if (pyb::has_instance_dict(reinterpret_cast<PyObject *>(self))) {
        extend = pyb::Ref(PyObject_GetAttr(state.get(), extend_name));
        if (!extend) return nullptr;
        bool failed = false;
        item_iter_override = pyb::Ref(pyb::find_override(reinterpret_cast<PyObject *>(self), item_iter_name,
                                                         pyb::Method<&Csr<T>::item_iter>::ml_meth, &failed));
        if (failed) return nullptr;
    }
    // Reserved after the lookups, which may have run Python code.
    if (!reserve_count_vec<2, T>(sv, size_t(record_of(self).nnz()))) return nullptr;
    if (item_iter_override) {
        pyb::Ref items(PyObject_CallNoArgs(item_iter_override.get()));
        if (!items) return nullptr;
        pyb::Ref done(PyObject_CallOneArg(extend.get(), items.get()));
        if (!done) return nullptr;
    } else {
        // No Python code runs from here on: the capacity is reserved, so
        // c_add never grows the records nor reports a failure.
        const CSRMatrix<T> &rec = record_of(self);
        const auto c_add = sv->vtab->c_add;
        for (uint32_t r = 0; r < rec.num_rows; ++r)
            for (int k = rec.offsets[r]; k < rec.offsets[r + 1]; ++k) c_add(sv, r, rec.cols()[k], rec.vals()[k]);
    }
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject *>(pyb::TypeOf<Self>::type), state.get());
}

template <class T>
PyObject *Csr<T>::setstate(Self *self, pyb::Arg<CountVecObject<2, T>> tmp) {
    CSRMatrix<T> *rec = count_vec_record<T>(tmp);
    if (!rec) return nullptr;
    self->vtab->set_matrix(self, rec);
    Py_RETURN_NONE;
}

PyMethodDef *binary_file_functions() {
    static PyMethodDef *table = [] {
        pyb::MethodList m("pallum.nubrel");
        m.pos<&csrFromBuffer>("csrFromBuffer", {"buf"},
                              "takes an object conforming to the Buffer protocol and\n"
                              "    creates a CSR matrix from that.");
        m.pos<&mmapCSR>("mmapCSR", {"f"});
        return m.table();
    }();
    return table;
}

template struct Csr<int>;
template struct Csr<float>;
template struct Csr<double>;

}  // namespace nubrel
