#include "web/session_cookie.h"

namespace web {

std::string session_cookie_name(bool https) { return https ? "__Host-ovekweb_session" : "ovekweb_session"; }

std::string session_cookie(bool https, const std::string& id) {
    std::string c = session_cookie_name(https) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
    if (https) c += "; Secure";
    return c;
}

std::vector<std::string> cookie_values(const std::string& all, const std::string& name) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string part = all.substr(pos, end - pos);
        size_t b = part.find_first_not_of(' ');
        if (b != std::string::npos) part = part.substr(b);
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
            out.push_back(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> expire_planted(bool https, const std::string& request_path) {
    // A browser sends a cookie whose path is the request path or a prefix of
    // it ending at a slash: "/api", "/api/", "/api/login" for "/api/login".
    // A __Host- cookie is bound to Path=/; no other can be planted under its name.
    if (https) return {};
    std::vector<std::string> paths;
    std::string path = request_path.substr(0, request_path.find('?'));
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') {
            paths.push_back(path.substr(0, i));
            paths.push_back(path.substr(0, i + 1));
        }
    if (path.size() > 1 && path.back() != '/') paths.push_back(path);
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        out.push_back(session_cookie_name(https) + "=; Path=" + p + "; Max-Age=0; HttpOnly; SameSite=Strict");
    }
    return out;
}

}  // namespace web
