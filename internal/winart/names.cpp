/*
 * Turns a country code into its Russian or English name and, for Russian, into the accusative
 * form. Name reads a table that is filled from generated rows on first use, and NameVia starts
 * from its result, then tries a list of irregular forms before falling back to rules on the word's
 * ending. Both tables are function-local statics, built once and only read afterwards.
 */
#include "internal/winart/art_gen.h"
#include "internal/winart/winart.h"

namespace numir::winart {
namespace {

using NameTable = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

const NameTable& countryNames() {
  static const NameTable t = [] {
    NameTable out;
    for (std::size_t i = 0; i < gen::kNameCount; ++i)
      out.emplace(gen::kNames[i].code,
                  std::pair<std::string, std::string>{gen::kNames[i].ru, gen::kNames[i].en});
    return out;
  }();
  return t;
}

// Full accusative forms for names the ending rules cannot inflect, such as phrases or a hyphenated
// name whose first part changes. Keys must be lower case, since NameVia lowers the code before
// searching.
const std::map<std::string, std::string, std::less<>>& accusatives() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"kr", "Южную Корею"},
      {"mk", "Северную Македонию"},
      {"nz", "Новую Зеландию"},
      {"ba", "Боснию и Герцеговину"},
      {"sa", "Саудовскую Аравию"},
      {"eh", "Западную Сахару"},
      {"gq", "Экваториальную Гвинею"},
      {"nc", "Новую Каледонию"},
      {"pf", "Французскую Полинезию"},
      {"do", "Доминиканскую Республику"},
      {"cf", "Центрально-Африканскую Республику"},
      {"gs", "Южную Георгию и Южные Сандвичевы острова"},
      {"ag", "Антигуа и Барбуду"},
      {"pg", "Папуа — Новую Гвинею"},
      {"cd", "Конго - Киншасу"},
      {"io", "Британскую территорию в Индийском океане"},
      {"wf", "Уоллис и Футуну"},
      {"gw", "Гвинею-Бисау"},
  };
  return t;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The lower-case Cyrillic consonants, each two bytes of UTF-8.
bool consonantBefore(std::string_view s, std::size_t end) {
  static constexpr std::string_view kConsonants[] = {"б", "в", "г", "д", "ж", "з", "й",
                                                     "к", "л", "м", "н", "п", "р", "с",
                                                     "т", "ф", "х", "ц", "ч", "ш", "щ"};
  // Without this guard end - 2 would wrap around and substr would throw.
  if (end < 2) return false;
  std::string_view prev = s.substr(end - 2, 2);
  for (auto c : kConsonants)
    if (prev == c) return true;
  return false;
}

}  // namespace

std::string Name(std::string_view code, bool ru) {
  const auto& t = countryNames();
  auto it = t.find(detail::Lower(code));
  // An unknown code stands in for its own name: "xx" gives "XX".
  if (it == t.end()) return detail::Upper(code);
  return ru ? it->second.first : it->second.second;
}

std::string NameVia(std::string_view code, bool ru) {
  std::string name = Name(code, ru);
  if (!ru) return name;
  const auto& acc = accusatives();
  // This must precede the test for a space, or "Южная Корея" would be returned uninflected.
  if (auto it = acc.find(detail::Lower(code)); it != acc.end()) return it->second;
  if (name.find(' ') != std::string::npos) return name;
  // Both letters of the tail take two bytes each, so cutting two bytes drops just the last one:
  // "Россия" becomes "Росси" and then "Россию".
  if (endsWith(name, "ия") || endsWith(name, "ея") || endsWith(name, "ья"))
    return name.substr(0, name.size() - 2) + "ю";
  // Only a consonant before the final "а" makes the accusative "у": Никарагуа and Самоа stay.
  if (endsWith(name, "а") && consonantBefore(name, name.size() - 2))
    return name.substr(0, name.size() - 2) + "у";
  return name;
}

}  // namespace numir::winart
