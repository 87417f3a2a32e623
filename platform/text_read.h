// Small text files, their lines and their words, read without iostreams: a
// C++ stream sets up the locale, which touches half a megabyte of libstdc++
// in a process that otherwise never needs it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The whole file into out. False when it cannot be opened or read; errno
// says why and out holds what was read before the error.
bool read_text(const std::string& path, std::string& out);

// A text's lines, each without its delimiter, as std::getline gives them: a
// last line without a delimiter counts, nothing follows a final one.
class Lines {
public:
    explicit Lines(std::string text) : text_(std::move(text)) {}
    // A file's lines; none, and !ok(), when it cannot be read.
    static Lines of_file(const std::string& path);
    bool ok() const { return ok_; }
    bool next(std::string& line, char delim = '\n');

private:
    std::string text_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Words separated by white space, read in turn as `>>` reads them from a
// stream: a number is the longest prefix that is one (sign, then digits), and
// the first failure fails every read after it; the reader then tests false.
class Words {
public:
    explicit Words(std::string_view text) : text_(text) {}
    Words& operator>>(std::string& word);
    Words& operator>>(long long& v);
    Words& operator>>(long& v);
    Words& operator>>(int& v);
    Words& operator>>(unsigned long& v);
    // The next number in base 16, as `>> std::hex` reads it.
    Words& hex(unsigned long& v);
    explicit operator bool() const { return ok_; }

private:
    // The next number in base; false, and v 0, when none starts here or it does not fit.
    bool number(long long& v, int base);
    bool unsigned_number(unsigned long& v, int base);
    template <typename T, typename Parse>
    bool parse_number(T& v, int base, Parse parse);
    void skip_space();

    std::string text_;  // a copy: the numbers are parsed from a terminated string
    size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace platform
