// The error raised by configuration reading, shared memory and the configurator:
// one text, already formatted, that names the program and (for files) the line.
#pragma once

#include <exception>

#include "base/zvstring.h"

namespace zv {

class ConfigError : public std::exception {
public:
    explicit ConfigError(string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const string& text() const { return text_; }

private:
    string text_;
};

}  // namespace zv
