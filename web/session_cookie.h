// The session cookie: its name and attributes, and reading it from requests
// that may carry cookies of the same name planted by another site of the
// same host (cookies do not separate ports).
#pragma once

#include <string>
#include <vector>

namespace web {

// "__Host-ovekweb_session" over HTTPS (a name that only a secure origin can
// set, bound to Path=/ and to this host exactly), "ovekweb_session" over HTTP.
std::string session_cookie_name(bool https);
// The Set-Cookie value that gives the browser this session id.
std::string session_cookie(bool https, const std::string& id);
// Every value of the cookie name in a Cookie header, in the order sent.
std::vector<std::string> cookie_values(const std::string& header, const std::string& name);
// Set-Cookie values that expire a cookie of this name under every path that
// a browser would send with request_path, except our own Path=/ (a planted
// cookie with a longer path is sent before ours).
std::vector<std::string> expire_planted(bool https, const std::string& request_path);

}  // namespace web
