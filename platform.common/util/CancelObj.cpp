/*
 * Ties pool membership to an object's lifetime, and sets the cancel flag before calling
 * OnCancel(), so that the reaction already finds isCanceled() true.
 */
#include "CancelObj.h"

namespace _Util {

CCancelObj::CCancelObj(Pool* pool) : m_pool(pool) {
    if (m_pool) m_pool->push(this);
}

CCancelObj::~CCancelObj() { leavePool(); }

void CCancelObj::leavePool() {
    if (m_pool) {
        m_pool->pop(this);
        m_pool = nullptr;
    }
}

void CCancelObj::cancel() {
    m_canceled.store(true, std::memory_order_release);
    OnCancel();
}

void CCancelObj::Pool::cancelAll() {
    forEach([](CCancelObj* obj) { obj->cancel(); });
}

} // namespace _Util
