// The libcurl functions the client calls, for the window program only: each loads
// libcurl.so.4 on first use and calls through it. The window is linked with --as-needed
// and without a direct need for libcurl, so libcurl and the ~25 libraries under it are
// not loaded before the first frame but with the first analysis.

// The type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "app/on_demand.h"

namespace {

quellix::OnDemandLibrary& curl_library() {
    static quellix::OnDemandLibrary library("libcurl.so.4");
    return library;
}

// Looked up once per function; null when libcurl cannot be loaded.
#define QUELLIX_CURL(name) static const auto f = curl_library().function<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    QUELLIX_CURL(curl_global_init);
    return f ? f(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    QUELLIX_CURL(curl_easy_strerror);
    return f ? f(code) : "the HTTP library libcurl.so.4 could not be loaded";
}

const char* curl_multi_strerror(CURLMcode code) {
    QUELLIX_CURL(curl_multi_strerror);
    return f ? f(code) : "the HTTP library libcurl.so.4 could not be loaded";
}

CURL* curl_easy_init() {
    QUELLIX_CURL(curl_easy_init);
    return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* easy) {
    QUELLIX_CURL(curl_easy_cleanup);
    if (f) f(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    QUELLIX_CURL(curl_easy_setopt);
    if (!f) return CURLE_FAILED_INIT;
    // One argument follows, of the type the option's number range names.
    va_list ap;
    va_start(ap, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = f(easy, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_OFF_T)
        code = f(easy, option, va_arg(ap, void*));  // objects and functions alike
    else if (option < CURLOPTTYPE_BLOB)
        code = f(easy, option, va_arg(ap, curl_off_t));
    else
        code = f(easy, option, va_arg(ap, void*));
    va_end(ap);
    return code;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    QUELLIX_CURL(curl_easy_getinfo);
    if (!f) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    const CURLcode code = f(easy, info, va_arg(ap, void*));  // always where to write
    va_end(ap);
    return code;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QUELLIX_CURL(curl_slist_append);
    return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    QUELLIX_CURL(curl_slist_free_all);
    if (f) f(list);
}

curl_mime* curl_mime_init(CURL* easy) {
    QUELLIX_CURL(curl_mime_init);
    return f ? f(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    QUELLIX_CURL(curl_mime_free);
    if (f) f(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    QUELLIX_CURL(curl_mime_addpart);
    return f ? f(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    QUELLIX_CURL(curl_mime_name);
    return f ? f(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
    QUELLIX_CURL(curl_mime_filename);
    return f ? f(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
    QUELLIX_CURL(curl_mime_type);
    return f ? f(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read,
                           curl_seek_callback seek, curl_free_callback free_cb, void* arg) {
    QUELLIX_CURL(curl_mime_data_cb);
    return f ? f(part, size, read, seek, free_cb, arg) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init() {
    QUELLIX_CURL(curl_multi_init);
    return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    QUELLIX_CURL(curl_multi_cleanup);
    return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    QUELLIX_CURL(curl_multi_add_handle);
    return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    QUELLIX_CURL(curl_multi_remove_handle);
    return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    QUELLIX_CURL(curl_multi_perform);
    return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
    QUELLIX_CURL(curl_multi_poll);
    return f ? f(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    QUELLIX_CURL(curl_multi_info_read);
    return f ? f(multi, left) : nullptr;
}

}  // extern "C"
