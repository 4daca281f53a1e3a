#include "internal/base/http.h"

namespace numir::base::http {

namespace {
bool TokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!TokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  const auto* v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = values_.find(CanonicalHeaderKey(key));
  return it == values_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) { values_[CanonicalHeaderKey(key)] = {std::move(value)}; }
void Header::Add(std::string_view key, std::string value) {
  values_[CanonicalHeaderKey(key)].push_back(std::move(value));
}
void Header::Del(std::string_view key) { values_.erase(CanonicalHeaderKey(key)); }

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + "://";
  out += host;
  if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

}  // namespace numir::base::http
