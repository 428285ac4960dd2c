#pragma once
// Error kinds a caller must handle. The API turns them into HTTP statuses in one place.
#include <stdexcept>
#include <string>

namespace tarnwicket {

// A value the caller gave is not acceptable; answered 400 with the message as `detail`.
class InvalidValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A row or thing the caller named does not exist; answered 404.
class NotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait for a lock, a slot, a browser or a peer ran out: the one time-out type. Kinds of it that
// belong to a kind of failure too (the DevTools client's cdp::Timeout is also a cdp::CdpError) share
// its one std::runtime_error, hence the virtual base.
class TimeoutError : public virtual std::runtime_error {
public:
    explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// A write failed for lack of space on the disk (ENOSPC, or a quota); what was there before is kept.
class DiskFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration cannot be used; start-up stops with the message.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarnwicket
