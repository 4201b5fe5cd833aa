/*
 * Hands a finished answer or an error to WebKit for one scheme request. The body is wrapped as
 * bytes, then as a memory stream, then in a response that carries status, type and headers; if no
 * response can be made, the request ends with an error instead.
 */
#include "scheme_response.hpp"

#include <libsoup/soup.h>

#include "support/raii.hpp"

namespace mirastel::host {

void finish_with_answer(WebKitURISchemeRequest* request, SchemeAnswer answer) {
    // On the heap because the stream may be read after this function has returned.
    auto* body = new std::string(std::move(answer.body));
    const auto length = static_cast<gint64>(body->size());
    // The bytes own the body from here on and free it with the stream.
    GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    if (!response)
        return finish_with_error(request, G_IO_ERROR_FAILED, "Internal server error: could not create request.");
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names and the given order.
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// This finishes the request, so a caller must not finish it again afterwards. `code` is read
// within GIO's own error domain.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace mirastel::host
