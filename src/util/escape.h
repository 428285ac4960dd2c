#pragma once
// Text written into HTML or XML markup as text, never as markup: a title holding a quote must not end
// the attribute it stands in, nor a caption holding "<" open a tag.
#include <string>
#include <string_view>

namespace tarnwicket::util {

// How an apostrophe is written. Bodies already stored were written one way or another, and a body
// that is fetched again must read as it did, so each writer keeps the form it has always used.
enum class Apostrophe {
    hex,      // &#x27;
    decimal,  // &#39;
    kept,     // left as it is (safe inside double-quoted attributes and element text)
};

// &, <, > and " as entities, the apostrophe as `apostrophe` says; every other byte unchanged.
void append_escaped_html(std::string& out, std::string_view text, Apostrophe apostrophe = Apostrophe::hex);
std::string escape_html(std::string_view text, Apostrophe apostrophe = Apostrophe::hex);

}  // namespace tarnwicket::util
