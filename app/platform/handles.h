// Move-only owners for the GLib, GObject, WebKit, libsoup and cairo handles
// the window host holds, so no reference, error or string is released by hand.
// GObject owners say how they got their reference: take_ref (a full reference
// returned to us), sink_ref (a floating one), add_ref (a borrowed one).
// Only GLib's headers are included; the other types are declared opaquely and
// released in handles.cpp.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _SoupMessageHeaders SoupMessageHeaders;
typedef struct _cairo_surface cairo_surface_t;

namespace tessiva::platform {

// ---- GObject references
struct GObjectUnref {
  void operator()(gpointer obj) const { g_object_unref(obj); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns the full reference a constructor or getter handed over.
template <class T>
GObjectPtr<T> take_ref(T* obj) {
  return GObjectPtr<T>(obj);
}
// Sinks a floating reference (widgets, initially unowned objects) and owns it.
template <class T>
GObjectPtr<T> sink_ref(T* obj) {
  return GObjectPtr<T>(obj ? static_cast<T*>(g_object_ref_sink(obj)) : nullptr);
}
// Adds a reference to an object someone else owns.
template <class T>
GObjectPtr<T> add_ref(T* obj) {
  return GObjectPtr<T>(obj ? static_cast<T*>(g_object_ref(obj)) : nullptr);
}

// ---- GLib values
struct GErrorFree {
  void operator()(GError* err) const { g_error_free(err); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A string GLib allocated (g_filename_to_uri, jsc_value_to_json, ...).
struct GCharFree {
  void operator()(gchar* text) const { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, GCharFree>;

// A NULL-terminated string array (gtk_selection_data_get_uris, ...).
struct GStrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// A variant; a floating one must be sunk first (g_variant_ref_sink).
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// ---- WebKit, libsoup and cairo (released in handles.cpp)
struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const;
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

struct SoupHeadersUnref {
  void operator()(SoupMessageHeaders* headers) const;
};
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, SoupHeadersUnref>;

struct CairoSurfaceDestroy {
  void operator()(cairo_surface_t* surface) const;
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDestroy>;

// The text of a GLib error, or `fallback` when there is none or it is empty.
inline std::string error_text(const ErrorPtr& err, std::string fallback) {
  if (err && err->message && *err->message) return err->message;
  return fallback;
}

}  // namespace tessiva::platform
