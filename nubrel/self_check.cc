// run_test: the module's self-check.  It walks the main road once (pair
// counts, compaction, conversion, printing, lookup, addition, the binary
// CSR file and its mapped reader, double transposition, entry iteration and
// row views) and prints what it sees; it checks nothing itself.
//
// Lines come from two streams: the interpreter's print (sys.stdout) and the
// matrices' print_csr (the runtime library's stdout).  Each stream is
// flushed before the other one writes, so the lines keep the order of the
// steps also when the output goes to a file or a pipe.
#include "families.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace nubrel {

namespace {

// A private temporary file: a unique name in the temporary directory,
// created exclusively with mode 0600; removed when this goes out of scope,
// on success and on error alike.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // False with OSError set.
    bool create() {
        const char *dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/pallum-run_test-XXXXXX";
        const int fd = ::mkstemp(&name[0]);
        if (fd < 0) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
            return false;
        }
        ::close(fd);
        path_ = name;
        return true;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

bool flush_python_stdout() {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return true;
    pyb::Ref r(PyObject_CallMethod(out, "flush", nullptr));
    return bool(r);
}

bool print_line(PyObject *text) {
    pyb::Ref r(PyObject_CallOneArg(kept.print, text));
    return bool(r);
}

// Python code calls method `name` of o without arguments; the result
// (a new reference) or null.
PyObject *call(PyObject *o, const char *name) {
    pyb::Ref n(PyUnicode_InternFromString(name));
    return n ? PyObject_CallMethodNoArgs(o, n.get()) : nullptr;
}

// m.print_csr(), between flushes of both streams.
bool print_matrix(PyObject *m) {
    if (!flush_python_stdout()) return false;
    pyb::Ref r(call(m, "print_csr"));
    std::fflush(stdout);
    return bool(r);
}

// One line per tuple that it yields: the members' str joined by a space.
bool print_tuples(PyObject *items) {
    pyb::Ref it(PyObject_GetIter(items));
    if (!it) return false;
    pyb::Ref sep(PyUnicode_FromString(" "));
    if (!sep) return false;
    while (pyb::Ref xs{PyIter_Next(it.get())}) {
        pyb::Ref seq(PySequence_Fast(xs.get(), "not a sequence"));
        if (!seq) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        pyb::Ref texts(PyList_New(n));
        if (!texts) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *s = PyObject_Str(PySequence_Fast_GET_ITEM(seq.get(), i));
            if (!s) return false;
            PyList_SET_ITEM(texts.get(), i, s);
        }
        pyb::Ref line(PyUnicode_Join(sep.get(), texts.get()));
        if (!line || !print_line(line.get())) return false;
    }
    return !PyErr_Occurred();
}

bool print_item_iter(PyObject *o) {
    pyb::Ref items(call(o, "item_iter"));
    return items && print_tuples(items.get());
}

// Appended natively, as they are: c_add neither sorts nor raises.
void add_records(CountVecObject<2, int> *counts, std::initializer_list<std::array<int, 3>> records) {
    for (const auto &r : records) counts->vtab->c_add(counts, coordinate_t(r[0]), coordinate_t(r[1]), r[2]);
}

// A new reference to the built-in called with the positional arguments.
template <class... A>
PyObject *call_with(PyObject *f, A... args) {
    PyObject *argv[] = {args...};
    return PyObject_Vectorcall(f, argv, sizeof...(A), nullptr);
}

PyObject *run_test(PyObject *) {
    TempFile tmp;
    pyb::Ref counts_ref(reinterpret_cast<PyObject *>(new_count_vec<2, int>()));
    if (!counts_ref) return nullptr;
    auto *counts = reinterpret_cast<CountVecObject<2, int> *>(counts_ref.get());
    add_records(counts, {{0, 1, 12}, {0, 13, 1312}, {1, 0, 8}, {0, 0, 23}, {0, 1, 12}, {1, 0, 8}});
    if (!print_item_iter(counts_ref.get())) return nullptr;
    pyb::Ref mat(counts->vtab->to_csr(counts, 0));
    if (!mat || !print_matrix(mat.get())) return nullptr;
    {
        // mat is the exact CSRMatrixI that to_csr made.
        auto *m = reinterpret_cast<CSRMatrixObject<int> *>(mat.get());
        const int v = m->vtab->get_count(m, 0, 1, 0);
        pyb::Ref line(PyUnicode_FromFormat("mat[0,1]==%d", v));
        if (!line || !print_line(line.get())) return nullptr;
    }
    if (!pyb::Ref(call(counts_ref.get(), "clear"))) return nullptr;
    add_records(counts, {{2, 1, 12}, {1, 13, 1312}, {0, 12, 2412}, {1, 0, 8}, {0, 2, 23}, {0, 1, 12}, {1, 0, 8}});
    if (!print_item_iter(counts_ref.get())) return nullptr;
    pyb::Ref mat2(counts->vtab->to_csr(counts, 0));
    if (!mat2 || !print_matrix(mat2.get())) return nullptr;
    pyb::Ref mat3(PyNumber_Add(mat.get(), mat2.get()));
    if (!mat3 || !print_matrix(mat3.get())) return nullptr;

    if (!tmp.create()) return nullptr;
    pyb::Ref path(PyUnicode_DecodeFSDefault(tmp.path().c_str()));
    pyb::Ref mode_w(PyUnicode_FromString("w")), mode_r(PyUnicode_FromString("r"));
    if (!path || !mode_w || !mode_r) return nullptr;
    {
        pyb::Ref f(call_with(kept.open, path.get(), mode_w.get()));
        if (!f) return nullptr;
        pyb::Ref name(PyUnicode_InternFromString("write_binary"));
        if (!name || !pyb::Ref(PyObject_CallMethodOneArg(mat3.get(), name.get(), f.get()))) return nullptr;
    }  // releasing the file object closes it
    {
        pyb::Ref reader(lookup_global("mmapCSR"));
        if (!reader) return nullptr;
        pyb::Ref mat4;
        {
            pyb::Ref f(call_with(kept.open, path.get(), mode_r.get()));
            if (!f) return nullptr;
            mat4 = pyb::Ref(PyObject_CallOneArg(reader.get(), f.get()));
        }
        if (!mat4 || !print_matrix(mat4.get())) return nullptr;
    }  // releases the mapped matrix and its map
    pyb::Ref mat5(call(mat3.get(), "transpose"));
    if (!mat5 || !print_matrix(mat5.get())) return nullptr;
    pyb::Ref mat6(call(mat5.get(), "transpose"));
    if (!mat6 || !print_matrix(mat6.get())) return nullptr;
    if (!print_item_iter(mat6.get())) return nullptr;
    pyb::Ref rows(PyObject_GetIter(mat6.get()));
    if (!rows) return nullptr;
    while (pyb::Ref sv{PyIter_Next(rows.get())}) {
        if (!print_line(sv.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (!flush_python_stdout()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef *self_check_functions() {
    static PyMethodDef *table = [] {
        pyb::MethodList m("pallum.nubrel");
        m.noargs<&run_test>("run_test");
        return m.table();
    }();
    return table;
}

}  // namespace nubrel
