// What every request to the local engine servers shares: the key of the
// running servers, which each request carries as a bearer token (the servers
// refuse any request without it, so a web page that finds their loopback port
// cannot use them), and the server's own words when it refuses a request.
#pragma once

#include <string>
#include <string_view>

#include "app/base/http_client.h"

namespace tessiva::app {

// A fresh key for one engine start: 64 lower-case hex digits from the system's
// random source. Any thread.
std::string new_engine_api_key();

// Remembers the key of the server at `base_url` ("http://127.0.0.1:{port}", no
// trailing slash) while that server runs; forget_engine_key drops it. Any thread.
void remember_engine_key(const std::string& base_url, const std::string& key);
void forget_engine_key(const std::string& base_url);

// Adds "Authorization: Bearer {key}" to a request addressed to a remembered
// server (the URL is the base URL itself or continues it with '/' or '?').
// Requests to anything else are left alone. Any thread.
void add_engine_key(HttpRequest& req);

// The most of an error body quoted when it holds no JSON error message.
inline constexpr size_t ENGINE_ERROR_BODY_BYTES = 300;

// What the server said in an error reply: the JSON "error"."message" when the
// body has one, else its first ENGINE_ERROR_BODY_BYTES bytes (never cutting a
// UTF-8 character, invalid bytes replaced), trimmed; empty for an empty body.
// Pure.
std::string engine_error_message(std::string_view body);

// "HTTP {code} {reason}" ("<unknown status code>" for a code without a standard
// phrase), followed by ": {message}" when the body says something. Pure.
std::string engine_status_error(long status, std::string_view body);

}  // namespace tessiva::app
