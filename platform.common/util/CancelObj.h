#pragma once
// Cancellation: objects that register in a pool for their whole lifetime, so that whoever
// owns the pool can stop all of them at once (the launcher's exit cancels every transfer).
#include "NoUIToolkit.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace _Util {

// A thread-safe set of object pointers.
template <class T>
class TInstancePool {
public:
    TInstancePool() = default;
    TInstancePool(const TInstancePool&) = delete;
    TInstancePool& operator=(const TInstancePool&) = delete;
    virtual ~TInstancePool() = default;

    void push(T* p) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_instances.insert(p);
    }
    void pop(T* p) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_instances.erase(p);
    }
    // f runs under the lock: it must not push or pop objects of this pool.
    void forEach(const std::function<void(T*)>& f) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (T* p : m_instances) f(p);
    }

private:
    std::mutex m_lock;
    std::unordered_set<T*> m_instances;
};

class CCancelObj {
public:
    class Pool : public TInstancePool<CCancelObj> {
    public:
        // Cancels every object registered at this moment; later objects are not affected.
        virtual void cancelAll();
    };

    explicit CCancelObj(Pool* pool);
    virtual ~CCancelObj();
    CCancelObj(const CCancelObj&) = delete;
    CCancelObj& operator=(const CCancelObj&) = delete;

    void cancel();
    bool isCanceled() const { return m_canceled.load(std::memory_order_acquire); }

protected:
    // The object's reaction to a cancel. It may run on another thread than the one using
    // the object, under the pool's lock: it must not create or destroy objects of the same
    // pool, nor call its cancelAll(). The default does nothing, so that a cancel reaching
    // an object whose construction or destruction is under way never calls a pure virtual;
    // such an object still sees the flag.
    virtual void OnCancel() {}

    // Leaves the pool early; a derived destructor calls it first so that OnCancel() can
    // no longer run while the derived members are torn down. Idempotent.
    void leavePool();

private:
    Pool* m_pool;
    std::atomic<bool> m_canceled{false};
};

} // namespace _Util
