// The device's account files on arbitrary content: the input is split at its
// first NUL byte into an /etc/passwd and an /etc/shadow, then every passwd
// line is read, each account and a few fixed names are looked up in both
// files, and every shadow line is parsed on its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_files.h"
#include "core/log.h"
#include "fuzz/fuzz_root.h"
#include "platform/platform.h"

namespace {

bool setup() {
    core::log_set_target(core::LogTarget::none);
    fuzzsupport::enter_root("accounts");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string_view passwd = all.substr(0, cut);
    std::string_view shadow = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    fuzzsupport::put("/etc/passwd", passwd);
    fuzzsupport::put("/etc/shadow", shadow);

    std::vector<std::string> names = {"root", "admin", "x", ""};
    int fd = open(platform::path("/etc/passwd").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    while (struct passwd* pw = accounts::tlg_getpwent(fd)) {
        if (names.size() < 64) names.emplace_back(pw->pw_name);
        struct spwd sp = accounts::pwd_to_spwd(pw);
        (void)sp;
    }
    close(fd);
    for (const std::string& n : names) {
        (void)accounts::tlg_getpwnam(n.c_str());
        (void)accounts::tlg_getspnam(n.c_str());
    }

    // Each shadow line alone, as the rewrite reads them.
    size_t start = 0;
    while (start < shadow.size()) {
        size_t nl = shadow.find('\n', start);
        size_t end = nl == std::string_view::npos ? shadow.size() : nl;
        std::string line(shadow.substr(start, end - start));
        std::vector<char> buffer(line.size() + 1);
        struct spwd sp;
        (void)accounts::parse_shadow_line(line.c_str(), &sp, buffer.data(), buffer.size());
        start = end + 1;
    }
    return 0;
}
