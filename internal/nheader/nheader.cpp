#include "internal/nheader/nheader.h"

#include <utility>

namespace numir::nheader {

std::string_view UserAgent(std::string_view profile) {
  static constexpr std::pair<std::string_view, std::string_view> kAgents[] = {
      {"chrome",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
       "Safari/537.36"},
      {"edge",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
       "Safari/537.36 Edg/133.0.0.0"},
      {"firefox", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0"},
      {"safari",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.6 "
       "Safari/605.1.15"},
      {"ios",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.6 Mobile/15E148 Safari/604.1"},
      {"chrome_2609",
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/153.0.0.0 Mobile "
       "Safari/537.36"},
  };
  for (const auto& [name, agent] : kAgents) {
    if (name == profile) return agent;
  }
  return kAgents[5].second;
}

void Stamp(base::http::Header* h, std::string_view profile) {
  if (h == nullptr) return;
  h->Set("User-Agent", std::string(UserAgent(profile)));
  if (h->Get("Accept").empty()) h->Set("Accept", "*/*");
  if (h->Get("Accept-Language").empty()) h->Set("Accept-Language", "en-US,en;q=0.9");
}

base::Result<base::http::Response> Stamping::RoundTrip(const base::http::Request& req) {
  base::http::Request clone = req;
  clone.ctx = req.Ctx();
  Stamp(&clone.header, profile_);
  return next_->RoundTrip(clone);
}

std::shared_ptr<Stamping> Transport(std::shared_ptr<base::http::RoundTripper> next, std::string profile) {
  return std::make_shared<Stamping>(std::move(next), std::move(profile));
}

}  // namespace numir::nheader
