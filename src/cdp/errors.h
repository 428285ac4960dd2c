#pragma once
// Errors of the DevTools client. Callers (sources, logins, the pool) catch CdpError for "the browser
// could not do it" and BrowserGone in particular to drop a handle and launch again.
#include <stdexcept>
#include <string>

namespace tarnwicket::cdp {

class CdpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The browser could not be started or reached at launch.
class LaunchError : public CdpError {
public:
    using CdpError::CdpError;
};

// The browser was quit, died, or its socket closed; nothing on this handle works any more.
class BrowserGone : public CdpError {
public:
    using CdpError::CdpError;
};

// A tab that was closed is used again.
class TabClosed : public CdpError {
public:
    using CdpError::CdpError;
};

// A command got no answer within its time limit.
class Timeout : public CdpError {
public:
    using CdpError::CdpError;
};

// The browser answered a command with an error object; `code` is the protocol's error code.
class ProtocolError : public CdpError {
public:
    ProtocolError(const std::string& what, int code) : CdpError(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A script run in the page threw (or its promise was rejected).
class ScriptError : public CdpError {
public:
    using CdpError::CdpError;
};

// Page.navigate answered an errorText (for example net::ERR_NAME_NOT_RESOLVED).
class NavigationError : public CdpError {
public:
    using CdpError::CdpError;
};

// A locator string in none of the forms css:, tag:, text:.
class InvalidLocator : public CdpError {
public:
    using CdpError::CdpError;
};

}  // namespace tarnwicket::cdp
