// The command-payload argument parsers on arbitrary text: split_line with a
// limit taken from the first byte, next_arg until the cursor runs out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int max = data[0] % 17;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    std::vector<char> copy = text;
    char* const begin = text.data();
    char* const end = begin + text.size();

    char* items[16];
    int n = core::split_line(items, max, begin);
    if (n > max) std::abort();
    for (int i = 0; i < n; ++i) {
        // Every argument lies inside the text and ends before its terminator.
        if (items[i] < begin || items[i] >= end) std::abort();
        if (items[i] + std::strlen(items[i]) >= end) std::abort();
    }

    char* cursor = copy.data();
    char* const cbegin = copy.data();
    char* const cend = cbegin + copy.size();
    for (size_t guard = 0; guard <= copy.size() + 1; ++guard) {
        char* arg = core::next_arg(&cursor);
        if (!arg) break;
        if (arg < cbegin || arg >= cend) std::abort();
        if (cursor && (cursor < cbegin || cursor >= cend)) std::abort();
        if (!cursor) break;
    }
    return 0;
}
