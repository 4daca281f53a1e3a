// One-line key=value log records on standard error, with secret-looking values replaced by
// their length and URLs stripped of user information, query and fragment.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"

namespace numir::logx {

// A field: the key as given and the value's default text form.
struct Field {
  template <class T>
  Field(std::string k, const T& v) : key(std::move(k)), value(base::Sprintf("%v", v)) {}
  std::string key;
  std::string value;
};

void Info(std::string_view message, std::initializer_list<Field> fields = {});
void Emit(std::string_view level, std::string_view message, std::initializer_list<Field> fields);

// The line without its newline.
std::string FormatLine(std::string_view level, std::string_view message, const std::vector<Field>& fields);

std::string RedactValue(std::string_view key, std::string_view value);
std::string RedactURL(std::string_view u);
bool IsSecretKey(std::string_view key);
// Two double quotes for the empty text; the %q form for a text that holds a space, a
// tab, a quote, a backslash, or anything %q would escape (control bytes, DEL, invalid
// UTF-8, non-printable runes); otherwise the text itself.
std::string Quote(std::string_view s);

// Test seam: where whole lines (newline included) go instead of standard error; an empty
// function restores standard error.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace numir::logx
