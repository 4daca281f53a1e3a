// The help articles: their table, question rows and text keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace numir::app {

using helpDeed = int;
inline constexpr helpDeed kDeedNone = 0, kDeedContact = 3;

struct helpArticle {
  std::string id;
  bool trouble = false;
  int paragraphs = 0;
  helpDeed deed = kDeedNone;
  std::vector<std::string> paragraphKeys() const;
  std::string titleKey() const { return "help_" + id + "_title"; }
  std::string deedLabelKey() const { return deed == kDeedContact ? "help_contact_action" : ""; }
};

const std::vector<helpArticle>& helpArticles();
// The article of an id; null for none.
const helpArticle* articleByID(std::string_view id);

struct helpQuestion {
  std::string id, icon;
};
const std::vector<helpQuestion>& helpQuestions();

}  // namespace numir::app
