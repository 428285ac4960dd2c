#pragma once
// Reading the elements of a rendered page: waits for an element below another one (the page itself
// waits through cdp::PageHandle::find) and attribute values as the page readers want them.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cdp/browser.h"

namespace tarnwicket::browser {

// How often a wait for an element looks again.
inline constexpr auto ELEMENT_POLL = std::chrono::milliseconds(50);

// Looks below `root` until something matches or the wait is over; always at least one look. The wait
// is scaled by TARNWICKET_PAUSE_SCALE like every fixed wait of the client.
std::optional<cdp::Element> find_within(const cdp::Element& root, const std::string& locator, double wait_seconds);
// The same for every match: an empty list only once the wait is over.
std::vector<cdp::Element> find_all_within(const cdp::Element& root, const std::string& locator, double wait_seconds);

// The attribute's value without surrounding blanks; empty when the element has no such attribute.
std::string attr(const cdp::Element& el, const std::string& name);

}  // namespace tarnwicket::browser
