// Element access at addresses that need not be aligned for the element type.
//
// Arrays of this system can lie anywhere: a numpy array made over a buffer
// at an odd offset, a field of a packed structured array, the values of a
// "FLT8" file whose n + nnz is odd (4 bytes off an 8-byte boundary), a file
// read from a sliced buffer.  Reading or writing such an element through a
// plain T& is undefined; load() and store() go through memcpy, which on
// x86-64 and aarch64 compiles to the very instruction a plain access gives.
//
// Kernels that loop over arrays are templates over their array arguments'
// pointer type: a plain T* where every array is aligned, Ptr<T> otherwise,
// with the same body (`p[i]` reads and writes either way).  visit() makes
// that choice once per call, so aligned arrays keep the plain accesses
// (and what the compiler can prove about them) in their hot loops.
#ifndef PALLUM_CORE_UNALIGNED_H
#define PALLUM_CORE_UNALIGNED_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__)
#define PALLUM_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define PALLUM_ALWAYS_INLINE inline
#endif

namespace unaligned {

template <class T>
inline T load(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void store(void *p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

template <class T>
inline bool is_aligned(const T *p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
}

// One element at any address: reads convert to the value, writes store it.
// T const: read only.
template <class T>
class Ref {
    using V = std::remove_const_t<T>;
    using Byte = std::conditional_t<std::is_const<T>::value, const char, char>;

public:
    explicit Ref(Byte *p) : p_(p) {}
    // A generic T(0) must not make a Ref from a null pointer constant.
    Ref(int) = delete;
    Ref(std::nullptr_t) = delete;
    Ref(const Ref &) = default;
    operator V() const { return load<V>(p_); }
    // Assignment stores a value (also from another element), never rebinds.
    Ref &operator=(V v) {
        store(p_, v);
        return *this;
    }
    Ref &operator=(const Ref &r) { return *this = V(r); }
    Ref &operator+=(V v) { return *this = V(*this) + v; }
    Ref &operator-=(V v) { return *this = V(*this) - v; }
    Ref &operator*=(V v) { return *this = V(*this) * v; }

private:
    Byte *p_;
};

// An array of T elements at any address; indexing as a T* would.
template <class T>
class Ptr {
    using Byte = std::conditional_t<std::is_const<T>::value, const char, char>;

public:
    using element_type = T;
    Ptr() = default;
    explicit Ptr(T *p) : p_(reinterpret_cast<Byte *>(p)) {}
    template <class U, class = std::enable_if_t<std::is_same<const U, T>::value>>
    Ptr(Ptr<U> p) : p_(p.bytes()) {}  // T* to const T*
    Ref<T> operator[](ptrdiff_t i) const { return Ref<T>(p_ + i * ptrdiff_t(sizeof(T))); }
    Ptr operator+(ptrdiff_t i) const { return Ptr(p_ + i * ptrdiff_t(sizeof(T))); }
    Byte *bytes() const { return p_; }

private:
    explicit Ptr(Byte *b) : p_(b) {}
    Byte *p_ = nullptr;
};

// The address of element i, for prefetching.
template <class T>
inline const void *address(T *p, ptrdiff_t i) {
    return p + i;
}
template <class T>
inline const void *address(Ptr<T> p, ptrdiff_t i) {
    return p.bytes() + i * ptrdiff_t(sizeof(T));
}

// Calls f with the arrays as plain pointers when every one is aligned for
// its element type, else with every one as Ptr: two instantiations of f's
// body, chosen once.  Always inlined: f's body then runs in its caller, which
// keeps the caller's locals that f reads by reference (a length, an array
// view's address and stride, a row builder's fill state) in registers; out
// of line, f would reload each through the closure at every entry of its
// loop.
template <class F, class... E>
PALLUM_ALWAYS_INLINE decltype(auto) visit(F &&f, E *...p) {
    if ((is_aligned(p) && ...)) return f(p...);
    return f(Ptr<E>(p)...);
}

}  // namespace unaligned

#endif
