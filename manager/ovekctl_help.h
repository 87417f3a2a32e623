// ovekctl's help: the usage text, one page per command ("ovekctl help NAME"),
// the man page's command list, and the hidden helpers of the shell
// completion. All of it comes from the command table and the option table,
// so a new command or option shows up everywhere by its row.
#pragma once

#include <cstdio>

#include "manager/ovekctl.h"

namespace ovekctl {

void usage(FILE* to);
// "ovekctl help WORDS...": the usage text, one page, or every page of a
// command with second words.
int help_command(int count, char* const* words);
// The row for argv-style words (name, maybe its second word); on failure
// prints why and returns none. used counts the words taken.
const Command* find_command(int count, char* const* words, int& used);
// The completion's helpers (names starting with "__"), or none.
const Command* hidden_command(const char* name);

}  // namespace ovekctl
