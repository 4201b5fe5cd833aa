#include "desktop_proxy.hpp"

#include <gio/gio.h>

#include <atomic>
#include <mutex>

namespace mirastel::test {
namespace {

std::mutex g_mutex;
std::string g_answer = "direct://";
std::atomic<int> g_lookups{0};

gboolean is_supported(GProxyResolver*) {
    return TRUE;
}

gchar** lookup(GProxyResolver*, const gchar*, GCancellable*, GError**) {
    ++g_lookups;
    std::lock_guard lock(g_mutex);
    gchar** list = g_new0(gchar*, 2);
    list[0] = g_strdup(g_answer.c_str());
    return list;
}

void free_list(gpointer list) {
    g_strfreev(static_cast<gchar**>(list));
}

void lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable, GAsyncReadyCallback callback,
                  gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    g_task_return_pointer(task, lookup(resolver, uri, cancellable, nullptr), free_list);
    g_object_unref(task);
}

gchar** lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void init_interface(gpointer iface, gpointer) {
    auto* resolver = static_cast<GProxyResolverInterface*>(iface);
    resolver->is_supported = is_supported;
    resolver->lookup = lookup;
    resolver->lookup_async = lookup_async;
    resolver->lookup_finish = lookup_finish;
}

GType stand_in_type() {
    static const GType type = [] {
        const GTypeInfo info{sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                             sizeof(GObject),      0,       nullptr, nullptr};
        const GType registered = g_type_register_static(G_TYPE_OBJECT, "MirastelTestDesktopProxy", &info, GTypeFlags{});
        const GInterfaceInfo resolver{init_interface, nullptr, nullptr};
        g_type_add_interface_static(registered, G_TYPE_PROXY_RESOLVER, &resolver);
        return registered;
    }();
    return type;
}

// Before any test runs, so that GIO picks it over the modules of the machine.
const bool g_registered = [] {
    // GIO registers its extension points only when it first needs one; registering the
    // point now gives the same point GIO takes later.
    g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, stand_in_type(), "mirastel-test", 1000);
    return true;
}();

}  // namespace

DesktopProxy::DesktopProxy(const std::string& proxy) {
    std::lock_guard lock(g_mutex);
    g_answer = proxy;
}

DesktopProxy::~DesktopProxy() {
    std::lock_guard lock(g_mutex);
    g_answer = "direct://";
}

int DesktopProxy::lookups() {
    return g_lookups;
}

}  // namespace mirastel::test
