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

// A wait for a lock, a slot or a peer ran out.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration cannot be used; start-up stops with the message.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarnwicket
