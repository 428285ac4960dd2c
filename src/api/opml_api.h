#pragma once
// Subscription lists that move between readers: every subscription out as OPML, and an OPML document
// in, adding what is missing.
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"

namespace tarnwicket::api {

void register_opml_routes(Router& r);

// One subscription an OPML document names, before it is checked against the database.
struct OpmlEntry {
    std::string creator;
    std::string platform;
    std::string platform_uid;
    std::string display_name;
    std::string refused;  // why the outline cannot be a subscription; empty when it can
    std::string text;     // the outline's own label, to name a refused one
};

// The subscriptions of an OPML document in document order. nullopt with `error` set when the body is
// not an OPML document (not XML, another root, no body, a document type declaration).
std::optional<std::vector<OpmlEntry>> parse_opml(const std::string& xml, std::string& error);

}  // namespace tarnwicket::api
