/*
 * Registers a handler for the custom page scheme on a web context and marks the scheme secure and
 * CORS-enabled. Each request's path is looked up in the manifest's assets and decompressed. The
 * handler answers with a status, the file or an error text, the frame policy header and a content
 * type. The manifest goes in as a raw user-data pointer with no destroy function, so the context
 * never frees it, and it must stay alive as long as the scheme is used.
 */
#include "shell/page_scheme.hpp"

#include <string>
#include <utility>

#include "shell/glib_ptr.hpp"
#include "shell/page_origin.hpp"

namespace quillow::shell {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* manifest = static_cast<const AppManifest*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedFile* file = find_page_file(manifest->assets, path);
    std::string body;
    // Stays 200 unless the file is missing (404) or fails to decompress (500).
    guint status = 200;
    std::string type;
    if (file != nullptr) {
        auto bytes = decompress_page_file(*file);
        if (bytes) {
            body = std::move(*bytes);
            type = std::string(page_mime_type(path));
        } else {
            status = 500;
            body = bytes.error();
        }
    } else {
        status = 404;
        body = "not found";
    }
    // Both error paths leave the type empty, so 404 and 500 bodies go out as plain text.
    if (type.empty())
        type = "text/plain; charset=utf-8";
    // g_bytes_new copies the body, so the local string may go away when the handler returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    auto stream = adopt_object(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes); // the stream holds its own reference
    // The declared length is the body's size, giving the web view the exact content length.
    auto response = adopt_object(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), status,
                                          status == 200   ? "OK"
                                          : status == 404 ? "Not Found"
                                                          : "Internal Server Error");
    // No frame of another origin, nor an embedded document, loads in the
    // page.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", PAGE_FRAME_POLICY);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes it over
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // Every branch above reaches this call, so each request is finished exactly once and
    // synchronously, inside the callback.
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_page_scheme(WebKitWebContext* context, const AppManifest& manifest) {
    const std::string scheme(PAGE_SCHEME);
    // The const_cast only fits the gpointer parameter; the handler reads the manifest through a
    // const pointer.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_page_request,
                                           const_cast<AppManifest*>(&manifest), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace quillow::shell
