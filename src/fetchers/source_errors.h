#pragma once
// What a source or a platform's browser module raises when the platform shows a wall instead of the
// creator's items. The orchestration judges a failed fetch by these types first; their texts still
// hold the login-wall words, so logs and the fetch log read as before. Errors from outside programs
// (the media extractor, the network) stay untyped and are judged by their words.
#include <stdexcept>
#include <string>

namespace tarnwicket::fetchers {

// The creator's items could not be read.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform wants a login first: a login page, a sign-in redirect, a profile without a login.
class LoginRequired : public SourceError {
public:
    using SourceError::SourceError;
};

// The platform showed a risk-control page or a captcha instead of the content.
class SourceBlocked : public SourceError {
public:
    using SourceError::SourceError;
};

}  // namespace tarnwicket::fetchers
