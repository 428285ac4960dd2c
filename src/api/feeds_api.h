#pragma once
// The timeline as feeds for feed readers: Atom 1.0 at /feeds/timeline.xml and JSON Feed 1.1 at
// /feeds/timeline.json, for everything or narrowed to one creator, platform or account.
#include <string>
#include <string_view>

#include "api/router.h"

namespace tarnwicket::api {

void register_feed_routes(Router& r);

// Text made safe for XML character data and attribute values: markup characters escaped, characters
// XML 1.0 does not allow dropped, broken UTF-8 replaced by U+FFFD.
std::string xml_escape(std::string_view s);

// An item time as RFC 3339 (what both feed formats require): a zone-less time is read as UTC, a bare
// day as its midnight; empty when the text is no time at all.
std::string rfc3339(const std::string& t);

}  // namespace tarnwicket::api
