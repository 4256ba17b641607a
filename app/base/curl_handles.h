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

}  // namespace tessiva::app
