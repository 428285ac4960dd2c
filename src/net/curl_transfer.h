#pragma once
// The one libcurl transfer under both clients of this folder (the plain one and the one that presents
// a desktop Chrome): handle set-up, the no-proxy rule, the allowed protocols, bodies of every kind, time
// limits and the answer's headers. Internal to net/: the clients' headers are the interface.
#include <functional>
#include <string_view>

#include "net/http_client.h"

typedef void CURL;

namespace tarnwicket::net::detail {

// The error of a transfer a handler stopped.
inline constexpr const char* STOPPED_BY_HANDLER = "transfer stopped by the receiver";

struct TransferHooks {
    // Called with the prepared handle just before the transfer, to add options of its own. False (with
    // `error` filled) ends the request before anything is sent.
    std::function<bool(CURL* handle, std::string& error)> tune;
    // When set, the final answer's status and headers go here before its first body byte (or, for an
    // answer without a body, once the transfer is over); false stops the transfer.
    std::function<bool(long status, const Headers& headers)> on_head;
    // When set, the body goes here as it arrives (in curl's own pieces) instead of into the answer,
    // and the answer's size limit no longer applies; false stops the transfer.
    std::function<bool(std::string_view bytes)> on_body;
};

HttpResponse run_transfer(const HttpRequest& request, const TransferHooks& hooks);

}  // namespace tarnwicket::net::detail
