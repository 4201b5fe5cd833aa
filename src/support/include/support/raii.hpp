#pragma once
// Owners for C handles, so that logic code never frees by hand.

#include <glib-object.h>
#include <glib.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace mirastel {

template <class T, auto Free>
struct FreeWith {
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

// A unique owner of a C pointer released with `Free`, e.g. Handle<GError, g_error_free>.
template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<T, Free>>;

using GErrorPtr = Handle<GError, g_error_free>;
using GCharPtr = Handle<gchar, g_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using GUriPtr = Handle<GUri, g_uri_unref>;
using GSourcePtr = Handle<GSource, g_source_unref>;
using GMainLoopPtr = Handle<GMainLoop, g_main_loop_unref>;

// An owning reference to a GObject. Adopts a full reference; `retain` takes a new one.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* adopted) : m_ptr(adopted) {}
    static GObjectPtr retain(T* borrowed) {
        if (borrowed) g_object_ref(borrowed);
        return GObjectPtr(borrowed);
    }
    GObjectPtr(const GObjectPtr& other) : m_ptr(other.m_ptr) {
        if (m_ptr) g_object_ref(m_ptr);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GObjectPtr() {
        if (m_ptr) g_object_unref(m_ptr);
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    T* release() { return std::exchange(m_ptr, nullptr); }

private:
    T* m_ptr = nullptr;
};

// A unique owner of a file descriptor; -1 means none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now, for callers that must see the error of close(2). Returns its result.
    int close() { return m_fd >= 0 ? ::close(std::exchange(m_fd, -1)) : 0; }

private:
    int m_fd = -1;
};

}  // namespace mirastel
