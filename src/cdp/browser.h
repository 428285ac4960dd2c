#pragma once
// The browser operations the rest of the system uses, over our own DevTools client: launch options,
// a Browser handle driving its current tab, tabs, elements, cookies and network capture.
//
// Handles have shared ownership. Once the browser was quit or has died every call fails with
// BrowserGone; a closed tab fails with TabClosed. All calls are synchronous and thread-safe.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/errors.h"

namespace tarnwicket::cdp {

using json = nlohmann::json;

namespace detail {
struct BrowserCore;
struct PageSession;
}  // namespace detail

struct LaunchOptions {
    // Chromium's user-data directory (the profile). Empty: a fresh temporary directory, removed at quit.
    std::string user_data_dir;
    // Empty: an installed Chrome or Chromium found on PATH.
    std::string executable;
    std::vector<std::string> arguments;  // passed verbatim, after our own switches
    bool headless = false;
    // Starting the browser and reaching its DevTools socket must finish within this.
    std::chrono::milliseconds launch_timeout{std::chrono::seconds(30)};
    // Default time limit of one command.
    std::chrono::milliseconds command_timeout{std::chrono::seconds(30)};
    // Where the browser's own stdout/stderr go; empty: the discard device.
    std::string log_path;

    LaunchOptions& set_user_data_dir(std::string dir);
    // The DevTools port is always chosen by the browser at each launch (--remote-debugging-port=0),
    // so several browsers run side by side; this keeps launch sites reading like the operation list.
    LaunchOptions& auto_port() { return *this; }
    // Throws LaunchError when `path` is not an executable file; the options are then unchanged.
    LaunchOptions& set_browser_path(std::string path);
    LaunchOptions& add_argument(std::string arg);
    LaunchOptions& set_headless(bool on = true);
};

// The executable launched when LaunchOptions::executable is empty; empty when none is installed.
std::string find_browser_executable();

// The full argument vector (without the executable) a launch with `opts` passes for `profile_dir`:
// our switches, the caller's arguments, then TARNWICKET_BROWSER_EXTRA_ARGS (throws LaunchError
// when that variable is not a JSON array of strings).
std::vector<std::string> browser_arguments(const LaunchOptions& opts, const std::string& profile_dir);

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    double expires = -1;  // seconds since the epoch, fractional; -1 for a session cookie
    bool secure = false;
    bool http_only = false;
    bool session = true;
    std::string same_site;  // "Strict", "Lax", "None" or empty
};

enum class CookieScope {
    page,     // the cookies the current page's URL would send
    browser,  // every cookie of the browser, all domains
};

struct Packet {
    std::string request_id;
    std::string url;
    std::string method;
    std::string resource_type;  // "Document", "Fetch", "XHR", "Media", ...
    // As actually sent (cookies included) when the browser reported them, else as the page asked.
    std::map<std::string, std::string> request_headers;
    bool headers_as_sent = false;
    int status = 0;  // 0 when the request failed before a response
    std::map<std::string, std::string> response_headers;
    bool failed = false;
    std::string error_text;

    // Header lookup ignoring case (HTTP/2 sends lower-case names, HTTP/1.1 pages mixed case).
    std::optional<std::string> request_header(const std::string& name) const;
};

struct WindowBounds {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::string state;  // "normal", "minimized", "maximized", "fullscreen"
};

// A DOM element of one document, held by its remote object id; it stops working when the document
// goes (the calls then fail with ProtocolError).
class Element {
public:
    std::string text() const;  // rendered text (innerText)
    std::optional<std::string> attribute(const std::string& name) const;
    std::string inner_html() const;
    std::string outer_html() const;
    std::string tag_name() const;  // lower case
    std::optional<Element> parent() const;
    // Locators as for the page (css:, tag:, text:), searched below this element; no waiting.
    std::optional<Element> find(const std::string& locator) const;
    std::vector<Element> find_all(const std::string& locator) const;
    void click() const;
    // Rendered and visible: connected, boxes on the page, not display:none / visibility:hidden /
    // opacity 0 (itself or through an ancestor).
    bool displayed() const;
    const std::string& object_id() const { return object_id_; }

private:
    friend struct detail::PageSession;
    Element(std::shared_ptr<detail::PageSession> page, std::string object_id)
        : page_(std::move(page)), object_id_(std::move(object_id)) {}
    json call_on(const std::string& function_declaration, const json& args, bool by_value) const;

    std::shared_ptr<detail::PageSession> page_;
    std::string object_id_;
};

// The operations every page offers: the browser's current tab and tabs opened later.
class PageHandle {
public:
    // Navigates and returns true when the page's load event came within `limit` (default: the command
    // time limit), false when the limit passed first. Throws NavigationError with the browser's
    // errorText when the navigation itself failed.
    bool open(const std::string& url, std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
    std::string url() const;
    std::string html() const;
    std::string title() const;

    // Locators: "css:<selector>", "tag:<name>", "text:<text>" (the innermost elements whose text,
    // scripts and styles left out, contains the text). Polls until something matches or
    // `wait_seconds` pass; nothing / an empty list after the wait. Throws InvalidLocator.
    std::optional<Element> find(const std::string& locator, double wait_seconds = 0) const;
    std::vector<Element> find_all(const std::string& locator, double wait_seconds = 0) const;

    // Runs `script` as an expression (a promise is awaited) and returns its value: text, number,
    // boolean, null for undefined/null, or plain JSON for arrays and objects. Throws ScriptError when
    // it throws or its promise is rejected.
    json run_script(const std::string& script, std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

    std::vector<Cookie> cookies(CookieScope scope = CookieScope::page) const;
    // Stores the cookies in the browser (Network.setCookies): a session cookie (session, or an expiry
    // below 0) stays one; an empty same-site value leaves the browser's default. Throws ProtocolError
    // when the browser refuses one of them.
    void set_cookies(const std::vector<Cookie>& cookies) const;

    void scroll_to_bottom() const;
    void scroll_to_top() const;
    // Pacing: sleeps through the client's one pause function (so TARNWICKET_PAUSE_SCALE applies);
    // fails like every other call when the browser is gone.
    void pause(double seconds) const;

    // Records every request the page makes from now on until stop_capture().
    void start_capture() const;
    // Yields recorded requests in order, once they have a response (or failed): waits at most
    // `wait_seconds` for each next one and returns at most `max_count`. With `url_contains`, packets
    // whose URL lacks it are consumed and dropped.
    std::vector<Packet> take_packets(double wait_seconds, size_t max_count, const std::string& url_contains = {}) const;
    void stop_capture() const;

    const std::string& target_id() const;

protected:
    explicit PageHandle(std::shared_ptr<detail::PageSession> page) : page_(std::move(page)) {}
    std::shared_ptr<detail::PageSession> page_;
};

class Tab : public PageHandle {
public:
    void close() const;

private:
    friend class Browser;
    explicit Tab(std::shared_ptr<detail::PageSession> page) : PageHandle(std::move(page)) {}
};

class Browser : public PageHandle {
public:
    // Starts the browser, connects and attaches to its tab. Throws LaunchError (within
    // opts.launch_timeout) when it cannot be started, exits while starting, or cannot be reached.
    static std::shared_ptr<Browser> launch(const LaunchOptions& opts);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Opens `url` in a new tab (waiting for its load like open()) and returns its handle.
    Tab new_tab(const std::string& url = "about:blank") const;

    void restore_window() const;  // window state "normal"
    void move_window(int left, int top) const;
    WindowBounds window_bounds() const;

    // The browser's main process while it runs; nothing once it has ended.
    std::optional<pid_t> pid() const;
    bool alive() const;
    const std::string& user_data_dir() const;

    // Browser.close, a wait for the process, then the process group is killed after a short grace.
    // Idempotent; also done when the last handle goes.
    void quit() const;

    // The raw command channel, for operations not wrapped here. `session_id` "" is the browser itself.
    json command(const std::string& method, const json& params = json::object(),
                 const std::string& session_id = {}) const;

private:
    Browser(std::shared_ptr<detail::BrowserCore> core, std::shared_ptr<detail::PageSession> page);
    std::shared_ptr<detail::BrowserCore> core_;
};

}  // namespace tarnwicket::cdp
