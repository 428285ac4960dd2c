// Browser, tabs and elements over one DevTools connection per browser.
#include "cdp/browser.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "cdp/connection.h"
#include "util/files.h"
#include "util/pause.h"
#include "util/proc.h"
#include "util/process.h"
#include "util/ignored.h"

namespace tarnwicket::cdp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One function finds for every locator kind so page and element searches cannot drift apart. The
// text kind skips script and style contents: a page's own script that mentions a text must not count
// as the element showing it.
constexpr const char* FIND_FUNCTION = R"JS(function(root, kind, value, all) {
  if (kind === 'css') return all ? Array.from(root.querySelectorAll(value)) : root.querySelector(value);
  if (kind === 'tag') {
    const list = root.getElementsByTagName(value);
    return all ? Array.from(list) : (list[0] || null);
  }
  const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE']);
  const memo = new Map();
  const textOf = (el) => {
    if (memo.has(el)) return memo.get(el);
    let t = '';
    for (const n of el.childNodes) {
      if (n.nodeType === 3) t += n.data;
      else if (n.nodeType === 1 && !skip.has(n.tagName)) t += textOf(n);
    }
    memo.set(el, t);
    return t;
  };
  const out = [];
  const visit = (el) => {
    let inChild = false;
    for (const c of el.children) {
      if (skip.has(c.tagName) || !textOf(c).includes(value)) continue;
      inChild = true;
      visit(c);
      if (!all && out.length) return;
    }
    if (!inChild) out.push(el);
  };
  if (root.nodeType === 9) {
    const base = root.body || root.documentElement;
    if (base && textOf(base).includes(value)) visit(base);
  } else {
    for (const c of root.children) {
      if (!all && out.length) break;
      if (!skip.has(c.tagName) && textOf(c).includes(value)) visit(c);
    }
  }
  return all ? out : (out[0] || null);
})JS";

// A locator split at its prefix: "css:a:hover" gives kind "css" and value "a:hover", since only
// the leading prefix is cut off.
struct Locator {
    std::string kind;
    std::string value;
};

// Throws InvalidLocator for an unknown prefix and also for a bare one such as "text:". An empty
// text would be contained in every element and so match without meaning anything.
Locator parse_locator(const std::string& locator) {
    for (const char* kind : {"css", "tag", "text"}) {
        std::string prefix = std::string(kind) + ":";
        if (locator.rfind(prefix, 0) == 0) {
            Locator l{kind, locator.substr(prefix.size())};
            if (l.value.empty()) throw InvalidLocator("empty locator: " + locator);
            return l;
        }
    }
    throw InvalidLocator("locator must start with css:, tag: or text: (" + locator + ")");
}

std::map<std::string, std::string> header_map(const json& headers) {
    std::map<std::string, std::string> out;
    if (!headers.is_object()) return out;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        // Values that are not strings are kept as their JSON text, so a number 42 becomes "42"
        // rather than raising a type error on the reader thread.
        out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    }
    return out;
}

// Returns at most the last max bytes, without trailing line breaks. An empty path, a file that
// cannot be read and an empty file all give an empty string, so callers can use it while already
// reporting another failure.
std::string tail_of_file(const std::string& path, size_t max) {
    if (path.empty()) return {};
    auto content = util::read_file(path);
    if (!content || content->empty()) return {};
    std::string s = content->size() > max ? content->substr(content->size() - max) : *content;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Picks the most telling text available. An Error object carries a description with its message
// and stack; a thrown string has just a value, and dump() keeps its quotes; the generic text field
// is the last resort.
std::string script_error_text(const json& details) {
    if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
        if (ex->contains("description") && (*ex)["description"].is_string()) return (*ex)["description"];
        if (ex->contains("value")) return (*ex)["value"].dump();
    }
    return details.value("text", std::string("script failed"));
}

// A RemoteObject's value as JSON. Values JSON cannot carry arrive as "unserializableValue".
json remote_value(const json& obj) {
    // A script that yields undefined has neither field and falls through to null at the end, so
    // callers cannot tell undefined from null.
    if (auto v = obj.find("value"); v != obj.end()) return *v;
    if (auto u = obj.find("unserializableValue"); u != obj.end() && u->is_string()) {
        const std::string& s = u->get_ref<const std::string&>();
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
        if (s == "-0") return -0.0;
        return s;  // a BigInt such as "12n"
    }
    return nullptr;
}

// Written as !(s > 0) so that NaN gives zero as well as negative values. Fractions of a
// millisecond are cut off: 1.5 gives 1500 ms and 0.0004 gives 0 ms.
std::chrono::milliseconds seconds_to_ms(double s) {
    if (!(s > 0)) return 0ms;
    return std::chrono::milliseconds(static_cast<int64_t>(s * 1000.0));
}

// Zombies count as gone: they hold nothing, and who reaps them is not ours to say.
bool group_has_live_member(pid_t pgid) { return !util::live_pids_in_group(pgid).empty(); }

}  // namespace

namespace detail {

// The browser process, its connection and its profile, shared by the Browser and by each
// PageSession. It can therefore outlive the Browser object while a tab or element is still held;
// after quit() such handles get BrowserGone.
struct BrowserCore {
    LaunchOptions opts;
    std::string profile_dir;
    // Set only when the caller named no profile directory. ~BrowserCore calls quit() before
    // members are destroyed, so the directory object goes away after the process has been dealt
    // with.
    std::unique_ptr<util::TempDir> temp_profile;
    std::shared_ptr<Connection> conn;
    // Guards proc. quit() takes quit_mu first and this one second, so code holding proc_mu must
    // release it before calling quit().
    mutable std::mutex proc_mu;
    util::ChildProcess proc;
    // Process group to kill on quit; it stays -1 until a process has been started, and quit() then
    // skips the group step.
    pid_t pgid = -1;
    std::atomic<bool> quit_called{false};
    std::mutex quit_mu;

    ~BrowserCore() { quit(); }

    // Tells a deliberate quit apart from a lost connection, so the message names the right cause.
    // The browser can still vanish right after this returns; the call that follows then reports
    // it.
    void check_alive() const {
        if (quit_called) throw BrowserGone("browser was quit");
        if (!conn || !conn->is_open()) throw BrowserGone("browser is gone (its DevTools connection closed)");
    }

    // An empty session addresses the browser itself, a session id one attached tab. Without a
    // limit the launch option command_timeout applies. conn must be set already, which launch()
    // does before its first call.
    json call(const std::string& method, const json& params, const std::string& session,
              std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
        if (quit_called) throw BrowserGone("browser was quit");
        return conn->call(method, params, session, limit.value_or(opts.command_timeout));
    }

    // The lock is the one quit() holds while it waits for the process, so this can block for
    // several seconds during a shutdown. The cast is needed because running() is not const.
    bool process_running() const {
        std::lock_guard lk(proc_mu);
        return const_cast<util::ChildProcess&>(proc).running();
    }

    // Asks the browser to close, then forces it, then clears its process group. A second caller
    // waits on quit_mu until the first has finished and then returns at once, so the shutdown is
    // complete for either of them when the call returns.
    void quit() {
        std::lock_guard lk(quit_mu);
        // Set before anything else so that other threads' commands fail from here on.
        // Browser.close below goes straight to conn->call, because the core's own call() would now
        // refuse it.
        if (quit_called.exchange(true)) return;
        bool asked = false;
        if (conn && conn->is_open()) {
            asked = true;
            try {
                // The browser may close the socket before it answers; either way it is on its way out.
                conn->call("Browser.close", json::object(), "", 3s);
            } catch (const CdpError&) {
                util::note_ignored_error("cdp/browser: Browser.close");
            }
        }
        {
            std::lock_guard plk(proc_mu);
            // A clean exit writes the cookie store: a browser asked to close gets a moment before force.
            // One that never opened its socket (a failed launch) is killed at once.
            if (proc.pid() > 0 && !proc.wait_for(asked ? 5s : 0s)) {
                proc.kill_group(SIGKILL);
                proc.wait_for(5s);
            }
            // Helpers (renderers, the zygote) share the group and may outlive the main process.
            // Wait (briefly) until they are really gone, so a quit browser holds no memory and no
            // profile lock when quit() returns.
            if (pgid > 0 && ::kill(-pgid, SIGKILL) == 0) {
                auto until = Clock::now() + 2s;
                while (Clock::now() < until && group_has_live_member(pgid)) std::this_thread::sleep_for(5ms);
            }
        }
        if (conn) conn->close();
    }
};

// What the reader thread has seen for one tab, guarded by mu. on_event and mark_gone write it and
// wake cv; open() waits on it for load events and take_packets() for finished packets.
struct PageEvents {
    std::mutex mu;
    std::condition_variable cv;
    // Only ever counts up. open() compares it with an earlier reading, so a load event that
    // arrives before the wait begins is still noticed.
    uint64_t loads = 0;
    // Set once when the connection closes and never cleared; it ends waits that would otherwise
    // run to their deadline.
    bool gone = false;

    bool capturing = false;
    // Requests without an answer yet, by request id. A packet moves from here to ready on an
    // answer, a redirect or a failure.
    std::unordered_map<std::string, Packet> in_flight;
    // Headers as really sent, parked by request id until finish() merges them into the packet.
    std::unordered_map<std::string, std::map<std::string, std::string>> sent_headers;
    std::deque<Packet> ready;

    // Bounds memory when nobody collects packets. The ready queue drops its oldest entry, while
    // the two maps are emptied whole when they grow past this size.
    static constexpr size_t MAX_KEPT = 10000;

    // The caller must hold mu. Parked headers replace the provisional ones from requestWillBeSent
    // and leave the map, so a later hop that reuses the same request id does not inherit them.
    void finish(Packet p) {
        if (auto it = sent_headers.find(p.request_id); it != sent_headers.end()) {
            p.request_headers = it->second;
            p.headers_as_sent = true;
            sent_headers.erase(it);
        }
        ready.push_back(std::move(p));
        if (ready.size() > MAX_KEPT) ready.pop_front();
        cv.notify_all();
    }

    // Reader thread; never sends a command.
    void on_event(const std::string& method, const json& params) {
        if (method == "Page.loadEventFired") {
            std::lock_guard lk(mu);
            ++loads;
            cv.notify_all();
            return;
        }
        if (method.rfind("Network.", 0) != 0) return;
        std::lock_guard lk(mu);
        // Events still in transit after stop_capture() end here and cannot refill the cleared
        // buffers.
        if (!capturing) return;
        std::string id = params.value("requestId", std::string());
        if (id.empty()) return;
        if (method == "Network.requestWillBeSent") {
            // A redirect reuses the request id: the hop before it is finished with the redirect answer.
            if (auto rr = params.find("redirectResponse"); rr != params.end()) {
                // For a redirect from /a to /b under id "8", the packet for /a goes to ready with
                // the redirect's status, say 302, and the code below then files /b under "8".
                // Without this the new entry would overwrite /a.
                if (auto it = in_flight.find(id); it != in_flight.end()) {
                    Packet hop = std::move(it->second);
                    in_flight.erase(it);
                    hop.status = rr->value("status", 0);
                    hop.response_headers = header_map(rr->value("headers", json::object()));
                    finish(std::move(hop));
                }
            }
            Packet p;
            p.request_id = id;
            const json& req = params.value("request", json::object());
            p.url = req.value("url", std::string());
            p.method = req.value("method", std::string());
            p.request_headers = header_map(req.value("headers", json::object()));
            p.resource_type = params.value("type", std::string());
            in_flight[id] = std::move(p);
            if (in_flight.size() > MAX_KEPT) in_flight.clear();
        } else if (method == "Network.requestWillBeSentExtraInfo") {
            auto headers = header_map(params.value("headers", json::object()));
            // It may also come after the answer: then patch the packet still waiting to be taken.
            if (!in_flight.count(id)) {
                // Searches from the newest packet back, since redirect hops share one id and the
                // latest is the likeliest match. A packet that already has its sent headers is
                // left as it is.
                for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
                    if (it->request_id == id) {
                        if (!it->headers_as_sent) {
                            it->request_headers = std::move(headers);
                            it->headers_as_sent = true;
                        }
                        return;
                    }
                }
            }
            // Reached while the request is in flight, or when its packet is not known yet because
            // this event came first; finish() picks the headers up later.
            sent_headers[id] = std::move(headers);
            if (sent_headers.size() > MAX_KEPT) sent_headers.clear();
        } else if (method == "Network.responseReceived") {
            auto it = in_flight.find(id);
            if (it == in_flight.end()) return;
            Packet p = std::move(it->second);
            // The packet is finished when the answer's headers arrive, not its body. A
            // loadingFailed for the same request after this point finds no entry and is ignored,
            // so failed marks only requests that got no answer.
            in_flight.erase(it);
            const json& resp = params.value("response", json::object());
            p.status = resp.value("status", 0);
            p.response_headers = header_map(resp.value("headers", json::object()));
            finish(std::move(p));
        } else if (method == "Network.loadingFailed") {
            auto it = in_flight.find(id);
            if (it == in_flight.end()) return;
            Packet p = std::move(it->second);
            in_flight.erase(it);
            p.failed = true;
            p.error_text = params.value("errorText", std::string());
            finish(std::move(p));
        }
    }

    void mark_gone() {
        std::lock_guard lk(mu);
        gone = true;
        cv.notify_all();
    }
};

// One attached tab: its target, its DevTools session and its events. Page handles and the elements
// found in them share it, so the subscription lasts as long as any of them does.
struct PageSession : std::enable_shared_from_this<PageSession> {
    std::shared_ptr<BrowserCore> core;
    std::string target_id;
    std::string session_id;
    std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>();
    // Zero means never subscribed, as when attach() throws early; the destructor then has nothing
    // to undo.
    uint64_t token = 0;
    std::atomic<bool> closed{false};

    ~PageSession() {
        if (token && core && core->conn) core->conn->unsubscribe(token);
    }

    // Subscribes before Page.enable, so no page event can slip by between the two. If a step
    // throws, the half-built session is released and its destructor drops the subscription if
    // there was one.
    static std::shared_ptr<PageSession> attach(const std::shared_ptr<BrowserCore>& core, const std::string& target_id) {
        auto page = std::make_shared<PageSession>();
        page->core = core;
        page->target_id = target_id;
        // The flatten option puts the tab's messages on the same connection, marked with the
        // session id. That is what lets one socket serve the browser and its tabs.
        json r = core->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, "");
        page->session_id = r.value("sessionId", std::string());
        if (page->session_id.empty()) throw CdpError("Target.attachToTarget gave no sessionId");
        // The handler holds only the event sink, never the session or the core: it runs on the reader
        // thread, which must never be the one to release the last reference to the connection.
        page->token = core->conn->subscribe(page->session_id, [ev = page->events](const std::string& m, const json& p) {
            ev->on_event(m, p);
        });
        // A weak reference, so the connection's close handler does not keep the events of a
        // released tab alive.
        core->conn->on_close([w = std::weak_ptr<PageEvents>(page->events)] {
            if (auto ev = w.lock()) ev->mark_gone();
        });
        page->call("Page.enable", json::object());
        return page;
    }

    // The browser is checked first, so after a quit callers get BrowserGone even for a tab that
    // was also closed.
    void check_usable() const {
        core->check_alive();
        if (closed) throw TabClosed("tab was closed");
    }

    // The single way for tab commands, which is where closed tabs and dead sessions are both
    // turned into TabClosed. Other protocol errors pass through unchanged.
    json call(const std::string& method, const json& params,
              std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
        check_usable();
        try {
            return core->call(method, params, session_id, limit);
        } catch (const ProtocolError& e) {
            // A tab closed from elsewhere (or by the page) shows up as a dead session.
            if (std::string(e.what()).find("Session with given id not found") != std::string::npos)
                throw TabClosed(std::string("tab is gone: ") + e.what());
            throw;
        }
    }

    // Waits for a promise and returns its settled result. With by_value the result is serialised
    // to JSON; without it an object or node comes back as an objectId handle, which the element
    // searches need. An exception in the script becomes ScriptError.
    json evaluate(const std::string& expression, bool by_value,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
        json r = call("Runtime.evaluate",
                      {{"expression", expression}, {"returnByValue", by_value}, {"awaitPromise", true}}, limit);
        if (auto ex = r.find("exceptionDetails"); ex != r.end()) throw ScriptError(script_error_text(*ex));
        return r.value("result", json::object());
    }

    // Turns a search result into elements. A search for one that matched nothing yields null,
    // which has no objectId and gives an empty list. For a list, the remote array is opened and
    // each node's own handle is taken from its properties.
    std::vector<Element> elements_of(const json& remote, bool all) {
        std::vector<Element> out;
        if (!remote.contains("objectId")) return out;
        std::string oid = remote["objectId"];
        if (!all) {
            out.push_back(Element(shared_from_this(), oid));
            return out;
        }
        json props = call("Runtime.getProperties", {{"objectId", oid}, {"ownProperties", true}});
        std::vector<std::pair<size_t, std::string>> indexed;
        for (const auto& p : props.value("result", json::array())) {
            std::string name = p.value("name", std::string());
            // The array's own properties include "length" beside the indexes, so names that are
            // not all digits are skipped.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const json& v = p.value("value", json::object());
            if (v.contains("objectId")) indexed.emplace_back(std::stoul(name), v["objectId"].get<std::string>());
        }
        // Sorting by number keeps document order: as strings, "10" would come before "2".
        std::sort(indexed.begin(), indexed.end());
        for (auto& [i, id] : indexed) out.push_back(Element(shared_from_this(), id));
        try {
            // Only the array handle is released; the nodes have handles of their own and stay
            // usable. A failure costs some memory in the page and no result, so it is just noted.
            call("Runtime.releaseObject", {{"objectId", oid}});
        } catch (const ProtocolError&) {
            util::note_ignored_error("cdp/browser: Runtime.releaseObject");
        }
        return out;
    }

    std::vector<Element> find_once(const Locator& l, bool all) {
        // Kind and value are written as JSON strings, so a quote or backslash in a locator stays
        // inside its literal and cannot change the expression.
        std::string expr = "(" + std::string(FIND_FUNCTION) + ")(document, " + json(l.kind).dump() + ", " +
                           json(l.value).dump() + ", " + (all ? "true" : "false") + ")";
        json remote = evaluate(expr, false);
        return elements_of(remote, all);
    }

    // The locator is parsed once up front, so a bad one throws at once instead of after the wait.
    // The search runs before the clock is checked: a wait of 0 still searches once, and 0.12 s
    // searches at roughly 0, 50, 100 and 120 ms. Running out of time gives an empty list, not an
    // exception.
    std::vector<Element> find_waiting(const std::string& locator, double wait_seconds, bool all) {
        Locator l = parse_locator(locator);
        auto deadline = Clock::now() + seconds_to_ms(wait_seconds);
        while (true) {
            auto found = find_once(l, all);
            if (!found.empty()) return found;
            auto now = Clock::now();
            if (now >= deadline) return found;
            // Polling is for the page's own time (late scripts), not the command path.
            std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - now));
        }
    }
};

}  // namespace detail

// ---- Element ----

json Element::call_on(const std::string& function_declaration, const json& args, bool by_value) const {
    json arguments = json::array();
    for (const auto& a : args) arguments.push_back({{"value", a}});
    json r = page_->call("Runtime.callFunctionOn", {{"objectId", object_id_},
                                                    {"functionDeclaration", function_declaration},
                                                    {"arguments", arguments},
                                                    {"returnByValue", by_value},
                                                    {"awaitPromise", true}});
    if (auto ex = r.find("exceptionDetails"); ex != r.end()) throw ScriptError(script_error_text(*ex));
    return r.value("result", json::object());
}

namespace {
// Anything but a string becomes empty text, so a null from the page does not raise a JSON type
// error.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
}  // namespace

// innerText gives the text as rendered but is missing on elements that are not HTML, such as SVG;
// textContent then steps in.
std::string Element::text() const {
    return as_text(remote_value(call_on("function(){ return this.innerText ?? this.textContent ?? ''; }", json::array(), true)));
}

// Keeps a missing attribute apart from an empty one: getAttribute returns null for the first,
// giving nullopt, and "" for the second.
std::optional<std::string> Element::attribute(const std::string& name) const {
    json v = remote_value(call_on("function(n){ return this.getAttribute(n); }", json::array({name}), true));
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::string Element::inner_html() const {
    return as_text(remote_value(call_on("function(){ return this.innerHTML; }", json::array(), true)));
}

std::string Element::outer_html() const {
    return as_text(remote_value(call_on("function(){ return this.outerHTML; }", json::array(), true)));
}

std::string Element::tag_name() const {
    return as_text(remote_value(call_on("function(){ return this.tagName.toLowerCase(); }", json::array(), true)));
}

// Asks for a handle instead of a value, since a node cannot travel as JSON. The root element has
// no parent element, so its result carries no objectId and gives nullopt.
std::optional<Element> Element::parent() const {
    json r = call_on("function(){ return this.parentElement; }", json::array(), false);
    if (!r.contains("objectId")) return std::nullopt;
    return Element(page_, r["objectId"].get<std::string>());
}

// Searches below this element, not the element itself, and just once: unlike the page's find there
// is no waiting. The wrapper function passes this as the root to the shared search.
std::optional<Element> Element::find(const std::string& locator) const {
    Locator l = parse_locator(locator);
    json r = call_on("function(k, v, a){ return (" + std::string(FIND_FUNCTION) + ")(this, k, v, a); }",
                     json::array({l.kind, l.value, false}), false);
    auto found = page_->elements_of(r, false);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<Element> Element::find_all(const std::string& locator) const {
    Locator l = parse_locator(locator);
    json r = call_on("function(k, v, a){ return (" + std::string(FIND_FUNCTION) + ")(this, k, v, a); }",
                     json::array({l.kind, l.value, true}), false);
    return page_->elements_of(r, true);
}

// Calls the DOM click() method and sends no mouse input, so another element lying on top does not
// catch the click. Scrolling first brings the element into view for pages that react to that.
void Element::click() const {
    call_on("function(){ this.scrollIntoView({block: 'center', inline: 'center'}); this.click(); }", json::array(), true);
}

// An element without client rectangles is out at once, which covers display: none. Where
// checkVisibility is missing, the ancestors are walked for opacity because it is not inherited,
// while visibility is and needs just the element's own computed style.
bool Element::displayed() const {
    json v = remote_value(call_on(R"JS(function(){
      if (!this.isConnected || this.getClientRects().length === 0) return false;
      if (this.checkVisibility) return this.checkVisibility({checkOpacity: true, checkVisibilityCSS: true});
      for (let e = this; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.display === 'none' || s.opacity === '0') return false;
      }
      return getComputedStyle(this).visibility === 'visible';
    })JS", json::array(), true));
    return v.is_boolean() && v.get<bool>();
}

// ---- PageHandle ----

bool PageHandle::open(const std::string& url, std::optional<std::chrono::milliseconds> limit) const {
    page_->check_usable();
    auto& ev = *page_->events;
    uint64_t before;
    {
        std::lock_guard lk(ev.mu);
        // Read before navigating, because a fast page can fire its load event before the answer to
        // Page.navigate is handled. If this reads 3, the wait ends as soon as the count is 4, even
        // if that happened already.
        before = ev.loads;
    }
    auto wait = limit.value_or(page_->core->opts.command_timeout);
    auto deadline = Clock::now() + wait;
    json r;
    try {
        r = page_->call("Page.navigate", {{"url", url}}, wait);
    } catch (const Timeout&) {
        // Not even committed within the limit (a server slow to answer): still loading, as below.
        return false;
    }
    if (auto e = r.find("errorText"); e != r.end() && e->is_string() && !e->get_ref<const std::string&>().empty())
        throw NavigationError("cannot open " + url + ": " + e->get<std::string>());
    // A navigation inside the same document (a fragment) has no loader and no load event.
    if (!r.contains("loaderId")) return true;
    std::unique_lock lk(ev.mu);
    bool loaded = ev.cv.wait_until(lk, deadline, [&] { return ev.loads > before || ev.gone; });
    // The wait also ends when the connection closes, and that must not be taken for a finished
    // load.
    if (ev.gone) throw BrowserGone("browser is gone (its DevTools connection closed) while opening " + url);
    return loaded;
}

std::string PageHandle::url() const {
    return as_text(remote_value(page_->evaluate("location.href", true)));
}

// A document can briefly have no root element, for which this gives an empty string instead of a
// script error.
std::string PageHandle::html() const {
    return as_text(remote_value(page_->evaluate(
        "document.documentElement ? document.documentElement.outerHTML : ''", true)));
}

std::string PageHandle::title() const {
    return as_text(remote_value(page_->evaluate("document.title", true)));
}

// A wait that ends without a match gives nullopt; an invalid locator or a closed tab still throws.
std::optional<Element> PageHandle::find(const std::string& locator, double wait_seconds) const {
    auto found = page_->find_waiting(locator, wait_seconds, false);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<Element> PageHandle::find_all(const std::string& locator, double wait_seconds) const {
    return page_->find_waiting(locator, wait_seconds, true);
}

// The result is copied out as JSON, so a DOM node does not come back as a usable handle; find() is
// for that. NaN and the infinities survive through remote_value, and undefined arrives as null.
json PageHandle::run_script(const std::string& script, std::optional<std::chrono::milliseconds> limit) const {
    return remote_value(page_->evaluate(script, true, limit));
}

// Page scope asks through the tab and gets the cookies that apply to its page. Any other scope
// asks the browser itself, hence the empty session, and gets its whole store.
std::vector<Cookie> PageHandle::cookies(CookieScope scope) const {
    page_->check_usable();
    json r = scope == CookieScope::page ? page_->call("Network.getCookies", json::object())
                                        : page_->core->call("Storage.getCookies", json::object(), "");
    std::vector<Cookie> out;
    for (const auto& c : r.value("cookies", json::array())) {
        Cookie k;
        k.name = c.value("name", std::string());
        k.value = c.value("value", std::string());
        k.domain = c.value("domain", std::string());
        k.path = c.value("path", std::string());
        k.expires = c.value("expires", -1.0);
        k.secure = c.value("secure", false);
        k.http_only = c.value("httpOnly", false);
        // Uses expires, so it must come after it. An answer with neither field leaves expires at
        // -1 and counts as a session cookie.
        k.session = c.value("session", k.expires < 0);
        k.same_site = c.value("sameSite", std::string());
        out.push_back(std::move(k));
    }
    return out;
}

// Fields left unset are omitted, not sent empty. A cookie marked session goes without its expires
// even if one is filled in, because an expiry would make it persistent. An empty list sends
// nothing.
void PageHandle::set_cookies(const std::vector<Cookie>& cookies) const {
    page_->check_usable();
    json list = json::array();
    for (const auto& c : cookies) {
        json k = {{"name", c.name}, {"value", c.value}, {"path", c.path.empty() ? std::string("/") : c.path},
                  {"secure", c.secure}, {"httpOnly", c.http_only}};
        if (!c.domain.empty()) k["domain"] = c.domain;
        if (!c.session && c.expires >= 0) k["expires"] = c.expires;
        if (!c.same_site.empty()) k["sameSite"] = c.same_site;
        list.push_back(std::move(k));
    }
    if (list.empty()) return;
    page_->call("Network.setCookies", json{{"cookies", std::move(list)}});
}

// Takes the larger of the two heights, since which of body and root element reports the full
// height depends on the page's layout mode.
void PageHandle::scroll_to_bottom() const {
    page_->evaluate("window.scrollTo(0, Math.max(document.body ? document.body.scrollHeight : 0, "
                    "document.documentElement ? document.documentElement.scrollHeight : 0))",
                    true);
}

void PageHandle::scroll_to_top() const { page_->evaluate("window.scrollTo(0, 0)", true); }

void PageHandle::pause(double seconds) const {
    // Checked first, so pausing on a closed tab or a quit browser throws at once instead of
    // sleeping for nothing.
    page_->check_usable();
    util::pause_for(seconds);
}

// Starting again throws away packets not yet taken. Capturing is switched on before
// Network.enable, because events can arrive before that command's answer, and is switched off
// again if the command fails.
void PageHandle::start_capture() const {
    auto& ev = *page_->events;
    {
        std::lock_guard lk(ev.mu);
        ev.capturing = true;
        ev.in_flight.clear();
        ev.sent_headers.clear();
        ev.ready.clear();
    }
    try {
        page_->call("Network.enable", json::object());
    } catch (...) {
        std::lock_guard lk(ev.mu);
        ev.capturing = false;
        throw;
    }
}

// Takes up to max_count finished packets, removing them from the queue. Packets whose URL lacks
// url_contains are removed too and are not kept for a later call. A max_count of 0 returns an
// empty list.
std::vector<Packet> PageHandle::take_packets(double wait_seconds, size_t max_count, const std::string& url_contains) const {
    page_->check_usable();
    auto& ev = *page_->events;
    std::vector<Packet> out;
    std::unique_lock lk(ev.mu);
    if (!ev.capturing) throw CdpError("network capture is not running");
    auto wait = seconds_to_ms(wait_seconds);
    while (out.size() < max_count) {
        // The wait starts afresh for each packet returned, but packets that do not match do not
        // extend it. With a wait of 2 s and max_count 3, a call can take up to about 6 s.
        auto deadline = Clock::now() + wait;
        bool matched = false;
        while (!matched) {
            if (!ev.cv.wait_until(lk, deadline, [&] { return !ev.ready.empty() || ev.gone || !ev.capturing; }))
                return out;
            if (ev.ready.empty()) {
                // Packets already queued are handed out before a lost connection is reported, and
                // what this call has collected is returned instead of being lost to the exception.
                if (ev.gone && out.empty()) throw BrowserGone("browser is gone (its DevTools connection closed)");
                return out;
            }
            Packet p = std::move(ev.ready.front());
            ev.ready.pop_front();
            if (url_contains.empty() || p.url.find(url_contains) != std::string::npos) {
                out.push_back(std::move(p));
                matched = true;
            }
        }
    }
    return out;
}

void PageHandle::stop_capture() const {
    auto& ev = *page_->events;
    {
        std::lock_guard lk(ev.mu);
        ev.capturing = false;
        ev.in_flight.clear();
        ev.sent_headers.clear();
        ev.ready.clear();
        // Wakes a take_packets() waiting in another thread; it finds the queue empty and returns
        // what it has.
        ev.cv.notify_all();
    }
    page_->call("Network.disable", json::object());
}

const std::string& PageHandle::target_id() const { return page_->target_id; }

// ---- Tab ----

void Tab::close() const {
    if (page_->closed.exchange(true)) return;
    page_->core->check_alive();
    page_->core->call("Target.closeTarget", {{"targetId", page_->target_id}}, "");
}

// ---- Browser ----

namespace {

struct ActivePort {
    uint16_t port = 0;
    std::string path;
};

// Expects the port on the first line and the socket path on the second, such as 9222 and
// /devtools/browser/abc. Anything incomplete or out of range, such as port 0 or 70000, gives
// nullopt, which launch() treats as not ready yet and tries again.
std::optional<ActivePort> read_active_port(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string port_line, path_line;
    // Both lines must be there: the browser may be caught halfway through writing the file.
    if (!std::getline(in, port_line) || !std::getline(in, path_line)) return std::nullopt;
    if (path_line.rfind("/devtools/browser/", 0) != 0) return std::nullopt;
    try {
        unsigned long p = std::stoul(port_line);
        if (p == 0 || p > 65535) return std::nullopt;
        return ActivePort{static_cast<uint16_t>(p), path_line};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Adds the last 800 bytes of the browser's log, if there are any, so a launch error shows what the
// browser itself had to say.
std::string with_log(std::string msg, const std::string& log_path) {
    std::string tail = tail_of_file(log_path, 800);
    if (!tail.empty()) msg += "; browser output: " + tail;
    return msg;
}

}  // namespace

// The first tab becomes the PageHandle base, so a Browser can be used directly as its own first
// page.
Browser::Browser(std::shared_ptr<detail::BrowserCore> core, std::shared_ptr<detail::PageSession> page)
    : PageHandle(std::move(page)), core_(std::move(core)) {}

// Quits even when tabs or elements still hold the core; their next command then throws
// BrowserGone. Exceptions stop here because one leaving a destructor would end the program.
Browser::~Browser() {
    try {
        core_->quit();
    } catch (...) {
        util::note_ignored_error("cdp/browser: core_->quit()");
    }
}

// Starts the process, waits for its port file, connects, attaches to a first tab and settles it on
// a blank page. launch_timeout covers all of these steps together, not each of them.
std::shared_ptr<Browser> Browser::launch(const LaunchOptions& opts) {
    auto deadline = Clock::now() + opts.launch_timeout;
    auto core = std::make_shared<detail::BrowserCore>();
    core->opts = opts;
    std::string exe = opts.executable.empty() ? find_browser_executable() : opts.executable;
    if (exe.empty()) throw LaunchError("no Chrome or Chromium executable found");
    if (opts.user_data_dir.empty()) {
        core->temp_profile = std::make_unique<util::TempDir>(fs::temp_directory_path(), "tw-browser-");
        core->profile_dir = core->temp_profile->path().string();
    } else {
        core->profile_dir = opts.user_data_dir;
    }
    std::error_code ec;
    fs::create_directories(core->profile_dir, ec);
    if (ec) throw LaunchError("cannot create the profile directory " + core->profile_dir + ": " + ec.message());
    // A file left by an earlier run names a port nobody listens on any more.
    fs::path port_file = fs::path(core->profile_dir) / "DevToolsActivePort";
    fs::remove(port_file, ec);
    // The removal may report an error and still be fine; what counts is that no file is left,
    // since the loop below would read an old port from it.
    if (fs::exists(port_file)) throw LaunchError("cannot remove the stale " + port_file.string());

    std::vector<std::string> argv{exe};
    auto args = browser_arguments(opts, core->profile_dir);
    argv.insert(argv.end(), args.begin(), args.end());
    // Emptied before the start so that with_log() does not quote the output of an earlier run.
    if (!opts.log_path.empty()) std::ofstream(opts.log_path, std::ios::trunc).flush();
    try {
        core->proc = util::ChildProcess::spawn(argv, opts.log_path);
    } catch (const std::exception& e) {
        throw LaunchError(std::string("cannot start the browser: ") + e.what());
    }
    // quit() signals this as a group id, which relies on the child leading a process group of its
    // own.
    core->pgid = core->proc.pid();

    // From here every failure must take the started process down with it; the core's quit() does.
    std::optional<ActivePort> active;
    while (true) {
        // Looking at the process before the port file reports an early exit at once instead of at
        // the deadline. The lock ends with the inner block, as quit() takes proc_mu too and would
        // deadlock under it. A status that cannot be had is shown as -1.
        std::optional<int> exit_code;
        {
            std::lock_guard lk(core->proc_mu);
            if (!core->proc.running()) exit_code = core->proc.wait_for(0ms).value_or(-1);
        }
        if (exit_code) {
            core->quit();
            throw LaunchError(with_log("browser exited while starting (status " + std::to_string(*exit_code) + ")",
                                       opts.log_path));
        }
        active = read_active_port(port_file);
        if (active) break;
        if (Clock::now() >= deadline) {
            core->quit();
            throw LaunchError(with_log("browser did not open its DevTools port within " +
                                           std::to_string(opts.launch_timeout.count()) + " ms",
                                       opts.log_path));
        }
        std::this_thread::sleep_for(20ms);
    }

    // What is left of launch_timeout, but at least 100 ms. With 30 s in all and the port open
    // after 4 s, the connection gets about 26 s; a port found right at the deadline still gets a
    // short try.
    auto remaining = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::max(left, 100ms);
    };
    std::shared_ptr<detail::PageSession> page;
    try {
        core->conn = Connection::open("127.0.0.1", active->port, active->path, remaining());
        json targets = core->call("Target.getTargets", json::object(), "", remaining());
        std::string target_id;
        // Uses the tab the browser opened by itself where there is one, so no extra blank tab is
        // left beside it.
        for (const auto& t : targets.value("targetInfos", json::array())) {
            if (t.value("type", std::string()) == "page") {
                target_id = t.value("targetId", std::string());
                break;
            }
        }
        if (target_id.empty()) {
            json created = core->call("Target.createTarget", {{"url", "about:blank"}}, "", remaining());
            target_id = created.value("targetId", std::string());
        }
        page = detail::PageSession::attach(core, target_id);
        // The first tab is still committing its start page when the socket opens; a script run now
        // would land in a document about to be replaced. Our own navigation settles it.
        Tab(page).open("about:blank", remaining());
    } catch (const CdpError& e) {
        core->quit();
        throw LaunchError(with_log(std::string("cannot drive the browser: ") + e.what(), opts.log_path));
    }
    return std::shared_ptr<Browser>(new Browser(core, page));
}

// Opens blank and navigates after attaching, so the load event of the real page cannot fire before
// anyone listens. A page that is slow to load still gives a tab, since the result of open() is not
// checked, while a failed navigation throws.
Tab Browser::new_tab(const std::string& url) const {
    core_->check_alive();
    json created = core_->call("Target.createTarget", {{"url", "about:blank"}}, "");
    std::string target_id = created.value("targetId", std::string());
    auto page = detail::PageSession::attach(core_, target_id);
    Tab tab(page);
    if (!url.empty() && url != "about:blank") tab.open(url);
    return tab;
}

namespace {
// Window commands take a window id, not a tab, so it is looked up for each use; a tab can be moved
// to another window in between.
int window_id(const detail::BrowserCore& core, const std::string& target_id) {
    json r = core.call("Browser.getWindowForTarget", {{"targetId", target_id}}, "");
    return r.value("windowId", 0);
}
}  // namespace

// Acts on the window that holds the first tab, as do the other window methods here.
void Browser::restore_window() const {
    core_->check_alive();
    int id = window_id(*core_, page_->target_id);
    core_->call("Browser.setWindowBounds", {{"windowId", id}, {"bounds", {{"windowState", "normal"}}}}, "");
}

void Browser::move_window(int left, int top) const {
    core_->check_alive();
    int id = window_id(*core_, page_->target_id);
    // A position only applies to a normal window, and cannot be sent in the same call as the state.
    core_->call("Browser.setWindowBounds", {{"windowId", id}, {"bounds", {{"windowState", "normal"}}}}, "");
    core_->call("Browser.setWindowBounds", {{"windowId", id}, {"bounds", {{"left", left}, {"top", top}}}}, "");
}

// Fields absent from the answer read as 0, or as an empty state, so zeros do not prove a real
// position or size.
WindowBounds Browser::window_bounds() const {
    core_->check_alive();
    json r = core_->call("Browser.getWindowForTarget", {{"targetId", page_->target_id}}, "");
    const json& b = r.value("bounds", json::object());
    WindowBounds w;
    w.left = b.value("left", 0);
    w.top = b.value("top", 0);
    w.width = b.value("width", 0);
    w.height = b.value("height", 0);
    w.state = b.value("windowState", std::string());
    return w;
}

std::optional<pid_t> Browser::pid() const {
    // A dead socket means the browser is gone even while its process is still being torn down.
    if (!alive() || !core_->process_running()) return std::nullopt;
    return core_->proc.pid();
}

// Never throws and sends no command: it looks at the quit flag and the socket, so a browser that
// hangs with its socket open still counts as alive.
bool Browser::alive() const { return !core_->quit_called && core_->conn && core_->conn->is_open(); }

const std::string& Browser::user_data_dir() const { return core_->profile_dir; }

void Browser::quit() const { core_->quit(); }

// Sends any DevTools command as given, with the default timeout. An empty session_id addresses the
// browser; since this goes past PageSession, a dead session surfaces as the plain protocol error
// and not as TabClosed.
json Browser::command(const std::string& method, const json& params, const std::string& session_id) const {
    core_->check_alive();
    return core_->call(method, params, session_id);
}

}  // namespace tarnwicket::cdp
