// The non-template helpers that the learners share (see learner.h).
#include "learner.h"

namespace learn {

bool dense_dot(Vec *vec, const Dense<double> &d, double &out) {
    if (!within(d, 0)) return false;
    const uint32_t n = vec->my_len;
    const uint64_t extent = uint64_t(d.size());
    for (uint32_t k = 0; k < n; ++k) {
        if (id_at(vec, k) >= extent) {
            pyb::raise_out_of_bounds(0);
            return false;
        }
    }
    // _dotFull reads the vector's arrays and d at any alignment, and trusts
    // the ids checked above: only a vector's own ids stay as they were.  A
    // view's (a row of a record lent by a buffer that others may write
    // during the call) are checked again where they are used.
    if (d.contiguous() && (vec->owner == nullptr || vec->owner == Py_None)) {
        out = vec->vtab->_dotFull(vec, d.data());
        return true;
    }
    double s = 0.0;
    for (uint32_t k = 0; k < n; ++k) {
        const coordinate_t id = id_at(vec, k);
        if (id >= extent) {
            pyb::raise_out_of_bounds(0);
            return false;
        }
        s += val_at(vec, k) * d[id];
    }
    out = s;
    return true;
}

PyObject *numpy_zeros(PyObject *n, const char *code) {
    pyb::Ref numpy(lookup_global("numpy"));
    if (!numpy) return nullptr;
    return code ? PyObject_CallMethod(numpy.get(), "zeros", "Os", n, code)
                : PyObject_CallMethod(numpy.get(), "zeros", "O", n);
}

PyObject *dense_slice(const Dense<double> &a, PyObject *start, PyObject *end) {
    pyb::Ref length(PyNumber_Subtract(end, start));
    pyb::Ref r(length ? numpy_zeros(length.get(), nullptr) : nullptr);
    pyb::Ref view(r ? live_view(a) : nullptr);
    pyb::Ref range(view ? PySlice_New(start, end, nullptr) : nullptr);
    pyb::Ref part(range ? PyObject_GetItem(view.get(), range.get()) : nullptr);
    pyb::Ref all(part ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
    if (!all || PyObject_SetItem(r.get(), all.get(), part.get()) < 0) return nullptr;
    return r.release();
}

bool slice_target(const Dense<double> &sized_by, PyObject *start, PyObject *end, SliceTarget &t) {
    pyb::Ref length(PyNumber_Subtract(end, start));
    t.array = pyb::Ref(length ? numpy_zeros(length.get(), nullptr) : nullptr);
    pyb::Ref range(t.array && is_set(sized_by) ? PySlice_New(start, end, nullptr) : nullptr);
    Py_ssize_t s, e, step;
    if (!range || PySlice_Unpack(range.get(), &s, &e, &step) < 0) return false;
    // The bounds' __index__ may have run Python code that gave the learner
    // other arrays: they are measured from here on, with nothing run.
    if (!t.out.acquire(t.array.get()) || !is_set(sized_by)) return false;
    const Py_ssize_t count = PySlice_AdjustIndices(sized_by.size(), &s, &e, 1);
    const Py_ssize_t n = t.out.size();
    if (count != n && count != 1) {
        pyb::Ref view(live_view(sized_by));
        pyb::Ref resolved(view ? PyObject_CallFunction(reinterpret_cast<PyObject *>(&PySlice_Type), "nn", s, e)
                               : nullptr);
        pyb::Ref part(resolved ? PyObject_GetItem(view.get(), resolved.get()) : nullptr);
        pyb::Ref all(part ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
        if (all && PyObject_SetItem(t.array.get(), all.get(), part.get()) == 0) {
            PyErr_Format(PyExc_ValueError, "could not broadcast input array from shape (%zd,) into shape (%zd,)",
                         count, n);
        }
        return false;
    }
    t.first = s;
    t.count = count;
    return true;
}

PyObject *averaged_weights(PyObject *numpy, const Dense<double> &avg, int64_t timestep) {
    pyb::Ref asarray(PyObject_GetAttrString(numpy, "asarray"));
    if (!asarray || !is_set(avg)) return nullptr;
    pyb::Ref view(live_view(avg));
    pyb::Ref sums(view ? PyObject_CallOneArg(asarray.get(), view.get()) : nullptr);
    pyb::Ref steps(sums ? PyLong_FromLongLong(timestep != 0 ? timestep : 1) : nullptr);
    return steps ? PyNumber_TrueDivide(sums.get(), steps.get()) : nullptr;
}

bool write_npy(PyObject *fname, PyObject *arr) {
    pyb::Ref file(PyObject_CallFunction(kept.open, "Os", fname, "wb"));
    if (!file) return false;
    // numpy's save writes to an object that has the file's write and
    // nothing else, so every byte goes through the file object, which
    // raises when a write is refused (a full disk, a file-size limit).
    // Handed the file itself, numpy writes the array through a C stream of
    // its own and does not report a refusal of the bytes that stream still
    // holds when it is closed: the file would come out short, silently.
    pyb::Ref numpy(lookup_global("numpy"));
    pyb::Ref write(numpy ? PyObject_GetAttrString(file.get(), "write") : nullptr);
    pyb::Ref fields(write ? Py_BuildValue("{sO}", "write", write.get()) : nullptr);
    pyb::Ref no_args(fields ? PyTuple_New(0) : nullptr);
    pyb::Ref writer(no_args ? PyObject_Call(kept.SimpleNamespace, no_args.get(), fields.get()) : nullptr);
    pyb::Ref saved(writer ? PyObject_CallMethod(numpy.get(), "save", "OO", writer.get(), arr) : nullptr);
    // The file is closed whether or not the writing succeeded; a failing
    // close reports its own error, with the writing's error as its context.
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    pyb::Ref closed(PyObject_CallMethod(file.get(), "close", nullptr));
    if (!closed && et) {
        PyErr_NormalizeException(&et, &ev, &tb);
        if (tb) PyException_SetTraceback(ev, tb);
        Py_XDECREF(et);
        Py_XDECREF(tb);
        PyObject *ct, *cv, *ctb;
        PyErr_Fetch(&ct, &cv, &ctb);
        PyErr_NormalizeException(&ct, &cv, &ctb);
        PyException_SetContext(cv, ev);  // steals ev
        PyErr_Restore(ct, cv, ctb);
        return false;
    }
    if (et) {
        PyErr_Restore(et, ev, tb);
        return false;
    }
    return bool(closed);
}

}  // namespace learn
