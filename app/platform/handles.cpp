// Releases the handles whose headers handles.h keeps out of its includers.
#include "app/platform/handles.h"

#include <cairo.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace tessiva::platform {

void ScriptReplyUnref::operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }

void SoupHeadersUnref::operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }

void CairoSurfaceDestroy::operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }

}  // namespace tessiva::platform
