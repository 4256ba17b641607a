// Owners of curl's handles, for the modules that drive curl themselves (the
// HTTP client and the model file downloads). Each handle frees itself.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tessiva::app {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

// curl's process-wide set-up, run once before the first handle. Any thread.
void curl_init_once();

// Whether a failed transfer ended for a reason worth trying again later: the
// peer could not be reached, the connection broke or a time limit ran out.
// Pure.
inline bool curl_failure_is_transient(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return true;
    default: return false;
  }
}

}  // namespace tessiva::app
