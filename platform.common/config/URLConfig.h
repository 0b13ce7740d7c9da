#pragma once
// Every server address the launcher uses, read from url_config.json: the API and CDN
// base-URL lists (with fallback), the telemetry endpoint, and each component's
// update-document path on the CDN.
#include "CJsonMapper.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Launcher {

class URLConfig {
public:
    URLConfig() = delete;

    // An ordered set of candidates with a cursor. `current` is the one in use, `queue` the
    // ones not tried yet, `list` every candidate added since the last clear (no duplicates).
    // While nothing has failed, every entry of `list` is either current or queued.
    template <class T>
    class TFallbacks {
    public:
        TFallbacks() = default;
        virtual ~TFallbacks() = default;
        // Copyable: background loaders walk a private copy of a shared list.
        TFallbacks(const TFallbacks&) = default;
        TFallbacks& operator=(const TFallbacks&) = default;
        TFallbacks(TFallbacks&&) = default;
        TFallbacks& operator=(TFallbacks&&) = default;

        // Makes a known value current; the one it replaces goes back to the front of the queue.
        virtual TFallbacks& setCurrent(const T& value, bool recoverFirst = false) {
            if (_isEmpty(value) || !contains(value)) return *this;
            if (recoverFirst) recover();
            if (m_current == value) return *this;
            if (!_isEmpty(m_current)) m_queue.push_front(m_current);
            m_current = value;
            auto found = std::find(m_queue.begin(), m_queue.end(), value);
            if (found != m_queue.end()) m_queue.erase(found);
            return *this;
        }

        virtual TFallbacks& add(const T& value, bool makeCurrent = false) {
            if (_isEmpty(value)) return *this;
            if (!contains(value)) {
                m_list.push_back(value);
                m_queue.push_back(value);
            }
            if (makeCurrent) setCurrent(value, false);
            return *this;
        }

        // Drops the current candidate for the next queued one; false (current kept) when
        // nothing is left to try.
        bool setNext() {
            if (m_queue.empty()) return false;
            while (!m_queue.empty()) {
                m_current = m_queue.front();
                m_queue.pop_front();
                if (!_isEmpty(m_current)) break;
            }
            return true;
        }

        // After a fallback, starts again from the first candidate; a list whose candidates
        // are all still current or queued is left as it is.
        void recover() {
            const size_t accounted = m_queue.size() + (_isEmpty(m_current) ? 0 : 1);
            if (m_list.size() == accounted) return;
            m_queue.assign(m_list.begin(), m_list.end());
            m_current = T{};
        }

        TFallbacks& clear() {
            m_current = T{};
            m_queue.clear();
            m_list.clear();
            return *this;
        }

        const T& current() const { return m_current; }
        const std::deque<T>& queue() const { return m_queue; }
        const std::vector<T>& list() const { return m_list; }
        bool empty() const { return m_list.empty(); }
        bool contains(const T& value) const { return std::find(m_list.begin(), m_list.end(), value) != m_list.end(); }

    protected:
        static bool _isEmpty(const T& value) { return value == T{}; }

        std::deque<T> m_queue;
        T m_current{};
        std::vector<T> m_list;
    };

    // Base URLs of one service. Placeholders are filled in as an address is added, so two
    // addresses that come out equal count as one.
    class URLs : public TFallbacks<std::string> {
    public:
        URLs& add(const std::string& value, bool makeCurrent = false) override;
        // The current base URL followed by `path` as written (no separator added); the next
        // candidate is taken first when none is current. Empty when the list has none left.
        std::string resolve(const std::string& path);
        std::string resolve(const char* path) { return resolve(std::string(path ? path : "")); }
    };

    // One HTTP endpoint with its key: the telemetry endpoint (RUM()), not the API servers,
    // which are Brine(). Shared with the telemetry worker thread.
    class API {
    public:
        // Stores url and key (a null key counts as ""); true, with the revision advanced once,
        // when either changed. A null url changes nothing.
        bool update(const char* url, const char* key);
        // When enabled and `revision` is not the stored one: copies url and key out, brings
        // `revision` up to date and returns true. Otherwise false, arguments untouched.
        bool checkUpdated(std::string& url, std::string& key, int& revision) const;
        bool empty() const;
        void setEnable(bool on) { m_enabled.store(on); }
        bool isEnabled() const { return m_enabled.load(); }

    private:
        mutable std::mutex m_lock;
        std::string m_url;
        std::string m_key;
        int m_revision = 0;
        // Read by checkUpdated before it takes the lock.
        std::atomic<bool> m_enabled{false};
    };

    // The CDN-relative update-document path of each component, placeholders filled in.
    class UpdateJSONs : public CJsonMapper {
    public:
        UpdateJSONs();
        RESULT_CODE load(const Resolver& resolver) override;
        using CJsonMapper::loadJSON;

        std::string launcher;
        std::string app_loader;
        std::string app_game;
    };

    static URLs& Brine();
    static URLs& CDN();
    static API& RUM();

    // Loads a stored url_config.json. The zone does not influence loading. A file that is
    // missing or not valid JSON changes nothing and gives false.
    static bool load(const char* path, int zone);
    // Applies a parsed document; true when the API list is not empty afterwards.
    static bool loadJSON(const rapidjson::Value& root);
    // Applies a downloaded text and, when it was accepted and carries its own API list,
    // stores it unchanged at `savePath` (when given) for the next start.
    static bool loadJSON(const char* text, const char* savePath);
    // The update-document path of a component; "" for anything that is not a component.
    static const char* resolveUpdateJSON(UPDATE type);
};

} // namespace Launcher
