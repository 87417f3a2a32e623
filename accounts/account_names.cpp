#include "accounts/account_names.h"

#include <cstring>

namespace accounts {

const char* account_name_fault(const char* name) {
    if (!*name) return "a name is not empty";
    // '#' starts a comment line for some readers, '+' and '-' a NIS entry, and
    // a leading '-' makes addgroup take the name for an option.
    if (*name == '-' || *name == '+' || *name == '#') return "a name does not start with '-', '+' or '#'";
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '\t') return "a name holds no blank";
        // A line break would start another entry; other controls and bytes
        // outside ASCII end up on terminals and in scripts.
        if (c < 0x20 || c >= 0x7f) return "a name holds only printable ASCII characters";
        if (c == ':') return "':' separates the fields of the account files";
        if (c == ',') return "',' separates the members of a group";
        if (c == '/') return "a name holds no '/'";
    }
    return nullptr;
}

}  // namespace accounts
