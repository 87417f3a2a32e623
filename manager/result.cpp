/*
 * Maps error codes to string literals, so the returned pointer stays valid for the whole run and
 * is not to be freed.
 */
#include "manager/result.h"

namespace manager {

const char* errc_name(Errc code) {
    switch (code) {
    case Errc::invalid_argument: return "invalid argument";
    case Errc::resolve: return "bad address";
    case Errc::connect_refused: return "connection refused";
    case Errc::connect: return "connect failed";
    case Errc::local_source: return "local source address";
    case Errc::timeout: return "timeout";
    case Errc::closed: return "connection closed";
    case Errc::io: return "i/o error";
    case Errc::handshake_refused: return "handshake refused";
    case Errc::handshake_digest: return "handshake digest mismatch";
    case Errc::handshake_protocol: return "handshake protocol error";
    case Errc::protocol: return "protocol error";
    case Errc::too_long: return "message too long";
    case Errc::login_refused: return "login refused";
    case Errc::refused: return "refused";
    }
    // Reached by a value outside the enumerators. As the switch has no default label, a compiler
    // can still warn when a new code lacks a name.
    return "error";
}

}  // namespace manager
