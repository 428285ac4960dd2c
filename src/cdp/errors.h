#pragma once
// Errors of the DevTools client. Callers (sources, logins, the pool) catch CdpError for "the browser
// could not do it" and BrowserGone in particular to drop a handle and launch again.
#include <stdexcept>
#include <string>

#include "util/errors.h"

namespace tarnwicket::cdp {

// std::runtime_error is a virtual base so that Timeout can be a TimeoutError as well; each kind
// therefore names the base's constructor itself.
class CdpError : public virtual std::runtime_error {
public:
    explicit CdpError(const std::string& what) : std::runtime_error(what) {}
};

// The browser could not be started or reached at launch.
class LaunchError : public CdpError {
public:
    explicit LaunchError(const std::string& what) : std::runtime_error(what), CdpError(what) {}
};

// The browser was quit, died, or its socket closed; nothing on this handle works any more.
class BrowserGone : public CdpError {
public:
    explicit BrowserGone(const std::string& what) : std::runtime_error(what), CdpError(what) {}
};

// A tab that was closed is used again.
class TabClosed : public CdpError {
public:
    explicit TabClosed(const std::string& what) : std::runtime_error(what), CdpError(what) {}
};

// A command got no answer within its time limit: a browser failure and a time-out both.
class Timeout : public CdpError, public TimeoutError {
public:
    explicit Timeout(const std::string& what) : std::runtime_error(what), CdpError(what), TimeoutError(what) {}
};

// The browser answered a command with an error object; `code` is the protocol's error code.
class ProtocolError : public CdpError {
public:
    ProtocolError(const std::string& what, int code) : std::runtime_error(what), CdpError(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A script run in the page threw (or its promise was rejected).
class ScriptError : public CdpError {
public:
    explicit ScriptError(const std::string& what) : std::runtime_error(what), CdpError(what) {}
};

// Page.navigate answered an errorText (for example net::ERR_NAME_NOT_RESOLVED).
class NavigationError : public CdpError {
public:
    explicit NavigationError(const std::string& what) : std::runtime_error(what), CdpError(what) {}
};

// A locator string in none of the forms css:, tag:, text:.
class InvalidLocator : public CdpError {
public:
    explicit InvalidLocator(const std::string& what) : std::runtime_error(what), CdpError(what) {}
};

}  // namespace tarnwicket::cdp
