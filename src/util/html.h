#pragma once
// HTML outside the browser: a parsed document and CSS selection over it. Pages fetched over HTTP and
// HTML taken from a rendered browser page are read through this, never with ad-hoc text searches.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwicket::util::html {

struct DocumentState;

// One element of a parsed document; valid while its Document lives (it shares the parse).
class Node {
public:
    Node() = default;
    explicit operator bool() const { return node_ != nullptr; }

    // Lower-case tag name ("a", "div").
    std::string tag() const;
    // The attribute's value (entities decoded), or nothing when the element has no such attribute.
    std::optional<std::string> attribute(std::string_view name) const;
    // The text of every text node below the element, in document order, joined without separators.
    std::string text() const;
    // The element's text with surrounding white space removed.
    std::string stripped_text() const;
    // The element as HTML.
    std::string outer_html() const;

    // The elements below this one that match the CSS selector list, in document order (the element
    // itself is never part of the result). Throws std::invalid_argument for a selector it cannot read.
    std::vector<Node> select(std::string_view css) const;
    // The first of select(css), or an empty node.
    Node select_first(std::string_view css) const;

private:
    friend class Document;
    Node(std::shared_ptr<DocumentState> doc, void* node) : doc_(std::move(doc)), node_(node) {}
    std::shared_ptr<DocumentState> doc_;
    void* node_ = nullptr;
};

class Document {
public:
    // Parses UTF-8 HTML the way a browser would (missing tags implied, entities decoded).
    static Document parse(std::string_view html);

    // The html element.
    Node root() const;
    std::vector<Node> select(std::string_view css) const { return root_all().select(css); }
    Node select_first(std::string_view css) const { return root_all().select_first(css); }

private:
    // The document node, so that selections include the html element itself.
    Node root_all() const;
    std::shared_ptr<DocumentState> state_;
};

}  // namespace tarnwicket::util::html
