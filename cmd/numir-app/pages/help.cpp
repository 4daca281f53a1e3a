/*
 * Holds the fixed tables of help articles and question rows, finds an article by its id and builds
 * the text keys of its paragraphs.
 */
#include "cmd/numir-app/pages/help.h"

namespace numir::app {

std::vector<std::string> helpArticle::paragraphKeys() const {
  std::vector<std::string> out;
  // Counts from 1: a2 with five paragraphs gives help_a2_p1 to help_a2_p5.
  for (int i = 1; i <= paragraphs; ++i) out.push_back("help_" + id + "_p" + std::to_string(i));
  return out;
}

// The table is built once and stays unchanged, so pointers from articleByID remain valid.
const std::vector<helpArticle>& helpArticles() {
  static const std::vector<helpArticle> kArticles{
      {"a1", true, 5, kDeedContact}, {"a2", true, 5, kDeedNone}, {"a3", true, 4, kDeedNone}, {"a4", true, 4, kDeedNone}};
  return kArticles;
}

const helpArticle* articleByID(std::string_view id) {
  for (const auto& a : helpArticles())
    if (a.id == id) return &a;
  return nullptr;
}

const std::vector<helpQuestion>& helpQuestions() {
  // Each id here must name an entry of helpArticles.
  static const std::vector<helpQuestion> kQuestions{{"a1", "wifi"}, {"a2", "globe"}, {"a3", "speed"}, {"a4", "timer"}};
  return kQuestions;
}

}  // namespace numir::app
