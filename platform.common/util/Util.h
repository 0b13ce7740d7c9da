#pragma once
// Shared holders: process-wide singletons, per-key instances, and a scoped C handle.
#include "NoUIToolkit.h"

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace _Util {

// A process-wide object created on first use (thread-safe) and destroyed at exit.
template <class T>
class TSingletone {
public:
    static T& getInstance() {
        static T instance;
        return instance;
    }
};

// One object per key, created on the first getInstance(key) and kept for the process.
// T is built from the key when it has such a constructor, else default-constructed.
template <class T, class Key>
class TKeyInstance {
public:
    static T& getInstance(Key key) {
        static std::mutex lock;
        static std::map<Key, std::unique_ptr<T>> instances;
        std::lock_guard<std::mutex> guard(lock);
        auto& slot = instances[key];
        if (!slot) {
            if constexpr (std::is_constructible_v<T, Key>)
                slot = std::make_unique<T>(key);
            else
                slot = std::make_unique<T>();
        }
        return *slot;
    }
};

// Holds a handle value with its release function; releases it exactly once when the
// holder ends, and never for the empty value.
template <class H, class Release = void (*)(H)>
class _TSmartPtrEX {
public:
    _TSmartPtrEX(H value, Release release, H empty = H{})
        : m_value(value), m_release(release), m_empty(empty) {}
    ~_TSmartPtrEX() { reset(); }

    _TSmartPtrEX(const _TSmartPtrEX&) = delete;
    _TSmartPtrEX& operator=(const _TSmartPtrEX&) = delete;
    _TSmartPtrEX(_TSmartPtrEX&& other) noexcept
        : m_value(other.m_value), m_release(other.m_release), m_empty(other.m_empty) {
        other.m_value = other.m_empty;
    }

    H get() const { return m_value; }
    operator H() const { return m_value; }
    bool empty() const { return m_value == m_empty; }
    explicit operator bool() const { return !empty(); }

    // Gives up ownership without releasing.
    H release() { return std::exchange(m_value, m_empty); }

    void reset(H value) {
        H old = std::exchange(m_value, value);
        if (old != m_empty && m_release) m_release(old);
    }
    void reset() { reset(m_empty); }

private:
    H m_value;
    Release m_release;
    H m_empty;
};

} // namespace _Util
