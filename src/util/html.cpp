/*
 * Parses HTML with MyHTML and answers CSS selections with Modest, behind small value types.
 * Document::parse builds one DocumentState, and the nodes made from it share its ownership, so
 * their raw pointers stay valid while any of them or the Document remains. The selector engine is
 * set up by the first select and reused by later ones on the same parse. As select works on that
 * shared state without a lock, nodes of one parse must not be queried from several threads at
 * once.
 */
#include "util/html.h"

#include <stdexcept>
#include <unordered_set>

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include "util/text.h"

namespace tarnwicket::util::html {

// One parse: the parser, its tree and the selector machinery, released together with the last node.
struct DocumentState {
    myhtml_t* parser = nullptr;
    myhtml_tree_t* tree = nullptr;
    mycss_t* css = nullptr;
    mycss_entry_t* css_entry = nullptr;
    modest_finder_t* finder = nullptr;

    // Releases in reverse order of creation: the entry was initialised from css and the tree from
    // parser, so the dependents go first. The null checks also cover a parse that stopped half-way
    // or never ran a selection.
    ~DocumentState() {
        if (finder) modest_finder_destroy(finder, true);
        if (css_entry) mycss_entry_destroy(css_entry, true);
        if (css) mycss_destroy(css, true);
        if (tree) myhtml_tree_destroy(tree);
        if (parser) myhtml_destroy(parser);
    }
};

namespace {

// The header holds nodes as void* so that it needs no MyHTML include; this restores the type.
myhtml_tree_node_t* as_node(void* p) { return static_cast<myhtml_tree_node_t*>(p); }

// MyHTML gives text, comments and the doctype tag ids as well, so an element is recognised by
// having none of these special ids.
bool is_element(myhtml_tree_node_t* n) {
    const myhtml_tag_id_t tag = myhtml_node_tag_id(n);
    return tag != MyHTML_TAG__TEXT && tag != MyHTML_TAG__COMMENT && tag != MyHTML_TAG__DOCTYPE &&
           tag != MyHTML_TAG__UNDEF && tag != MyHTML_TAG__END_OF_FILE;
}

// Depth-first, document order, below `scope` (not the scope itself).
template <typename Visit>
void walk_below(myhtml_tree_node_t* scope, Visit&& visit) {
    // Uses the tree's own links instead of recursion, so deep nesting costs no stack. It goes to
    // the first child, or else climbs until a node has a next sibling. With a scope holding p and
    // i, and b inside p, the order is p, b, i.
    myhtml_tree_node_t* n = myhtml_node_child(scope);
    while (n) {
        visit(n);
        if (myhtml_tree_node_t* child = myhtml_node_child(n)) {
            n = child;
            continue;
        }
        while (n && n != scope && !myhtml_node_next(n)) n = myhtml_node_parent(n);
        // Stopping here keeps the walk from moving on to the scope's own siblings.
        if (!n || n == scope) break;
        n = myhtml_node_next(n);
    }
}

}  // namespace

std::string Node::tag() const {
    if (!node_) return {};
    size_t len = 0;
    const char* name = myhtml_tag_name_by_id(doc_->tree, myhtml_node_tag_id(as_node(node_)), &len);
    return name ? util::to_lower(std::string(name, len)) : std::string();
}

std::optional<std::string> Node::attribute(std::string_view name) const {
    if (!node_) return std::nullopt;
    myhtml_tree_attr_t* attr = myhtml_attribute_by_key(as_node(node_), name.data(), name.size());
    if (!attr) return std::nullopt;
    size_t len = 0;
    const char* value = myhtml_attribute_value(attr, &len);
    // An attribute written without a value, like a bare "disabled", gives an empty string, which
    // callers can tell from the nullopt of a missing one.
    return value ? std::string(value, len) : std::string();
}

std::string Node::text() const {
    if (!node_) return {};
    std::string out;
    walk_below(as_node(node_), [&](myhtml_tree_node_t* n) {
        if (myhtml_node_tag_id(n) != MyHTML_TAG__TEXT) return;
        size_t len = 0;
        if (const char* t = myhtml_node_text(n, &len)) out.append(t, len);
    });
    return out;
}

std::string Node::stripped_text() const { return util::trim(text()); }

std::string Node::outer_html() const {
    if (!node_) return {};
    mycore_string_raw_t raw{};
    std::string out;
    if (myhtml_serialization_tree_buffer(as_node(node_), &raw) == MyCORE_STATUS_OK && raw.data)
        out.assign(raw.data, raw.length);
    // The bytes were copied into out; false frees the buffer but not raw itself, which lives on
    // the stack.
    mycore_string_raw_destroy(&raw, false);
    return out;
}

std::vector<Node> Node::select(std::string_view css) const {
    std::vector<Node> out;
    if (!node_) return out;
    if (!doc_->css) {
        doc_->css = mycss_create();
        doc_->css_entry = mycss_entry_create();
        doc_->finder = modest_finder_create_simple();
        if (!doc_->css || mycss_init(doc_->css) != MyCSS_STATUS_OK || !doc_->css_entry ||
            mycss_entry_init(doc_->css, doc_->css_entry) != MyCSS_STATUS_OK || !doc_->finder)
            throw std::runtime_error("the CSS selector engine could not be set up");
    }
    mystatus_t status = MyCORE_STATUS_OK;
    mycss_selectors_t* selectors = mycss_entry_selectors(doc_->css_entry);
    mycss_selectors_list_t* list =
        mycss_selectors_parse(selectors, MyENCODING_UTF_8, css.data(), css.size(), &status);
    // A list can come back marked as bad, so its flag is checked besides the status. Whatever was
    // parsed is released before the throw.
    if (!list || status != MyCSS_STATUS_OK || (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD)) {
        if (list) mycss_selectors_list_destroy(selectors, list, true);
        throw std::invalid_argument("unreadable CSS selector: " + std::string(css));
    }
    myhtml_collection_t* found = nullptr;
    modest_finder_by_selectors_list(doc_->finder, as_node(node_), list, &found);
    mycss_selectors_list_destroy(selectors, list, true);
    if (!found) return out;
    // The set makes lookups cheap during the walk and merges duplicates: for "a, .x", an element
    // matching both selectors is returned once.
    std::unordered_set<myhtml_tree_node_t*> matched(found->list, found->list + found->length);
    myhtml_collection_destroy(found);
    // The finder groups its matches by selector; callers want them as the page lists them.
    walk_below(as_node(node_), [&](myhtml_tree_node_t* n) {
        if (is_element(n) && matched.count(n)) out.push_back(Node(doc_, n));
    });
    return out;
}

Node Node::select_first(std::string_view css) const {
    // Runs the full selection, so it costs as much as select.
    auto all = select(css);
    return all.empty() ? Node() : all.front();
}

Document Document::parse(std::string_view html) {
    // Held by a shared_ptr from the start, so a throw below still frees what has been created.
    auto state = std::make_shared<DocumentState>();
    state->parser = myhtml_create();
    if (!state->parser || myhtml_init(state->parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
        throw std::runtime_error("the HTML parser could not be set up");
    state->tree = myhtml_tree_create();
    if (!state->tree || myhtml_tree_init(state->tree, state->parser) != MyHTML_STATUS_OK)
        throw std::runtime_error("the HTML parser could not be set up");
    if (myhtml_parse(state->tree, MyENCODING_UTF_8, html.data(), html.size()) != MyHTML_STATUS_OK)
        throw std::runtime_error("the HTML could not be parsed");
    Document doc;
    doc.state_ = std::move(state);
    return doc;
}

// The Document must have come from parse, which is what sets state_.
Node Document::root() const { return Node(state_, myhtml_tree_get_node_html(state_->tree)); }

Node Document::root_all() const { return Node(state_, myhtml_tree_get_document(state_->tree)); }

}  // namespace tarnwicket::util::html
