// What a user or group name may hold beyond the commands' own rules: the
// account files are ':'-separated lines with ','-separated group members, and
// the names reach addgroup, shells and terminals. Names that common systems
// accept (letters, digits, '_', '.', '-' not leading) pass.
#pragma once

namespace accounts {

// Why name cannot be an account or group name, or null when it can.
const char* account_name_fault(const char* name);

}  // namespace accounts
