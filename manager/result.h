// Error reporting of the manager library: no exceptions, every operation
// returns a Status or a Result<T> that carries either a value or a Failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace manager {

enum class Errc {
    invalid_argument,   // refused before anything was sent
    resolve,            // host name or address not understood
    connect_refused,    // nothing listens on the port
    connect,            // other socket or connect failure
    local_source,       // the agent would take us for a local party
    timeout,            // no answer within the allowed time
    closed,             // the agent closed the connection
    io,                 // read or write failure
    handshake_refused,  // the agent sent tag 10
    handshake_digest,   // a proof in the key agreement did not match
    handshake_protocol, // unexpected message or size during the key agreement
    protocol,           // malformed frame from the agent
    too_long,           // message would exceed what the agent accepts
    login_refused,      // tag 27; text is the agent's own
    refused,            // tag 100 or other refusal; text is the agent's own
};

// A short name of the code, for messages and test output.
const char* errc_name(Errc code);

struct Failure {
    Errc code;
    std::string text;  // one line, meant for the user
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Failure failure) : v_(std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const Failure& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

struct Ok {};

// Success or a Failure, for operations without a value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Ok) {}
    Status(Failure failure) : failed_(true), failure_(std::move(failure)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Failure& error() const { return failure_; }

private:
    bool failed_ = false;
    Failure failure_{Errc::io, {}};
};

inline Failure fail(Errc code, std::string text) { return Failure{code, std::move(text)}; }

}  // namespace manager
