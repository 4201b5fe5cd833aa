#pragma once
// Finishing a request of one of the host's URL schemes (the app-local files, the bridge calls).

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace mirastel::host {

struct SchemeAnswer {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
};

// Answers `request` with `answer`.
void finish_with_answer(WebKitURISchemeRequest* request, SchemeAnswer answer);

// Fails `request` without an answer: the page sees a network error.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message);

}  // namespace mirastel::host
