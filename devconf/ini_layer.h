// The small layer beside the iniparser library (4.1) that gives the store the
// behaviour its files need: lines that do not parse are dropped one by one
// (4.1 would reject the whole file for one stray line), a key with nothing
// after '=' is dropped (4.1 keeps it as an empty value), the dump has no empty
// line after each section, integers are read in decimal only ("010" is 10,
// not 8), and the library's messages go to the diagnostic log, not stderr.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <iniparser/iniparser.h>

namespace devconf {

// Loads an INI file into a new dictionary; null when it cannot be opened.
// Accepted lines: blank lines and comments (';' or '#' first) are skipped;
// "[name]" opens a section (name lower-cased; text after ']' ignored); "key =
// value" stores section:key (lower-cased) with the value from between double
// quotes, from between single quotes, or else up to the first ';' or '#' with
// the blanks around it removed. Any other line is ignored.
dictionary* store_load(const std::string& path);

// The accepted lines of text, rewritten so that the library reads each of
// them as described above and nothing else.
std::string store_filter(std::string_view text);

// For each section in the dictionary's order "\n[%s]\n", then its keys in
// order as "%-30s = %s\n" (no value: empty), and a final "\n". Values unquoted.
void store_dump_ini(const dictionary* d, FILE* f);

// The decimal value of key, or notfound when the key is absent or has no value.
int store_getint(const dictionary* d, const char* key, int notfound);

}  // namespace devconf
