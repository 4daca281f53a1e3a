/*
 * Checks the text table, the placeholder formatter, the typographic pass, Russian and English
 * plurals, and the cache. Table tests look at the raw row lists as well as the merged map, since
 * merging drops a repeated key silently. The pass is mostly tested through nbNow, which bypasses
 * the cache; the cache test uses t and nb, and clears the shared cache before and after itself.
 * Expected strings spell out the no-break characters through two short constants, as they cannot
 * be told from ordinary ones by eye.
 */
#include "cmd/numir-app/text/strings.h"

#include <set>

#include <gtest/gtest.h>

namespace numir::app {
namespace strings_test {

const std::string NB = "\xC2\xA0";
const std::string NH = "\xE2\x80\x91";

// Duplicates are looked for in the row lists, because in the finished map the later row of a
// repeated key has already vanished. The prefixes "tray2_" and "n_" separate the two lists, and
// the sizes must add up: 191 + 33 = 224. Adding or removing a row means changing these counts.
TEST(Table, RowsAreDisjointWellFormedAndTheTrayRowsComplete) {
  std::set<std::string_view> base;
  for (const auto& [k, v] : baseRows()) {
    EXPECT_TRUE(base.insert(k).second) << "duplicate " << k;
    EXPECT_FALSE(k.starts_with("tray2_") || k.starts_with("n_")) << k;
  }
  std::set<std::string_view> tray;
  for (const auto& [k, v] : trayRows()) {
    EXPECT_TRUE(tray.insert(k).second) << "duplicate " << k;
    EXPECT_TRUE(k.starts_with("tray2_") || k.starts_with("n_")) << k;
    EXPECT_FALSE(base.count(k)) << k;
  }
  EXPECT_EQ(base.size(), 191u);
  EXPECT_EQ(tray.size(), 33u);
  EXPECT_EQ(strTable().size(), 224u);
  for (const auto& [k, v] : strTable()) {
    // Keys stay in lowercase ASCII, digits and underscores. Since a missing key is returned as its
    // own text, a key on screen is then easy to recognise.
    for (char c : k) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << k;
    EXPECT_FALSE(v.EN.empty()) << k;
    EXPECT_FALSE(v.RU.empty()) << k;
  }
}

// The rows that hold their own no-break characters, where the pass would not put them.
TEST(Table, RowsKeepTheirOwnNoBreakCharacters) {
  struct Case {
    std::string key, code, part;
  } cases[] = {
      {"b_place_fallback", "en", "now" + NB + "via"},    {"b_place_fallback", "ru", "сейчас" + NB + "через"},
      {"b_place_unavailable", "en", "now" + NB + "via"}, {"b_place_unavailable", "ru", "сейчас" + NB + "через"},
      {"b_upd_body", "ru", "нужна" + NB + "новая"},      {"help_a2_p3", "en", "Wi" + NH + "Fi"},
      {"win_clock_body", "ru", "из" + NH + "за"},
  };
  // Reads the raw text, before the pass, so that what is found comes from the row itself.
  for (const auto& c : cases) {
    EXPECT_NE(lang(c.code).raw(c.key).find(c.part), std::string::npos) << c.key << " " << c.code;
  }
}

// Anything but the exact "ru" gets English, the empty code and "ru-RU" included. A missing key
// comes back unchanged in both languages.
TEST(Table, OnlyExactRuSelectsRussianAndAMissingKeyIsItself) {
  struct Case {
    std::string code, key, want;
  } cases[] = {
      {"ru", "button_disconnect", "Отключить"},
      {"en", "button_disconnect", "Disconnect"},
      {"RU", "button_disconnect", "Disconnect"},
      {"ru-RU", "button_disconnect", "Disconnect"},
      {"", "tray2_quit", "Quit"},
      {"ru", "tray2_quit", "Выйти"},
      {"ru", "no_such_key", "no_such_key"},
      {"en", "no_such_key", "no_such_key"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang(c.code).raw(c.key), c.want) << c.code << " " << c.key;
}

TEST(Format, PlaceholdersAndWrongArgumentCounts) {
  // Rows with mismatched arguments expect a marker in the text, not a failure. An explicit index
  // switches off the report of leftovers, while "%s" with two arguments reports the second as
  // EXTRA. "50%" ends in a percent sign with no verb after it.
  struct Case {
    std::string format;
    std::vector<Arg> args;
    std::string want;
  } cases[] = {
      {"%[1]s isn't answering — via %[2]s", {std::string("Riga"), std::string("Oslo")},
       "Riga isn't answering — via Oslo"},
      {"%[2]s, %[1]s, %[2]s", {std::string("a"), std::string("b")}, "b, a, b"},
      {"World · %[1]d", {int64_t{12}}, "World · 12"},
      {"%d%% of %s", {int64_t{-5}, std::string("x")}, "-5% of x"},
      {"%s and %s", {std::string("a")}, "a and %!s(MISSING)"},
      {"%s", {std::string("a"), int64_t{7}}, "a%!(EXTRA int=7)"},
      {"%d", {std::string("x")}, "%!d(string=x)"},
      {"%s", {int64_t{9223372036854775807}}, "%!s(int=9223372036854775807)"},
      {"%[3]s", {std::string("a")}, "%!s(BADINDEX)"},
      {"%[x]s", {std::string("a")}, "%!s(BADINDEX)"},
      {"50%", {}, "50%!(NOVERB)"},
      {"%[1]s then %s", {std::string("a"), std::string("b")}, "a then b"},
      {"%q", {std::string("a")}, "%!q(string=a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintfArgs(c.format, c.args), c.want) << c.format;
  // Goes through the table too, so it checks that the row's own placeholder takes a ready-made
  // text.
  EXPECT_EQ(lang("ru").trf("retry_in", {std::string("1 секунду")}), "Следующая попытка через 1 секунду.");
}

TEST(Pass, BindsShortWordsDashesHyphensAndTheLastWord) {
  // In "NUMIR is off" the word "is" is first bound to "off"; the tail "is off" then has 6 code
  // points, so the last step binds it to "NUMIR" as well. In "send an e-mail today" the no-break
  // space put after "an" still counts as a boundary for the hyphen rule, and "today" is joined at
  // the end.
  struct Case {
    std::string code, in, want;
  } cases[] = {
      {"en", "NUMIR is off", "NUMIR" + NB + "is" + NB + "off"},
      {"en", "Turn NUMIR on", "Turn NUMIR" + NB + "on"},
      // The retry line: the tail after the last ordinary space is long and already bound.
      {"en", "Next attempt in 5 seconds.", "Next attempt in" + NB + "5" + NB + "seconds."},
      {"en", "Wait — now", "Wait" + NB + "—" + NB + "now"},
      {"ru", "Пробуем другие пути — это может", "Пробуем другие пути" + NB + "— это" + NB + "может"},
      {"en", "send an e-mail today", "send an" + NB + "e" + NH + "mail" + NB + "today"},
      {"en", "use Wi-Fi here", "use Wi-Fi" + NB + "here"},
      // Four short words in a row are each joined to the next word.
      {"ru", "Жми и в то же время думай", "Жми и" + NB + "в" + NB + "то" + NB + "же" + NB + "время" + NB + "думай"},
      // Cyrillic letters are code points: a two-letter word binds, a three-letter one not.
      {"ru", "Жми на кнопку", "Жми на" + NB + "кнопку"},
      {"ru", "Без сети нет", "Без" + NB + "сети" + NB + "нет"},
      // Only the exact "ru" picks the Russian pattern.
      {"ru", "Жми на кнопку сейчас", "Жми на" + NB + "кнопку" + NB + "сейчас"},
      {"RU", "Жми на кнопку сейчас", "Жми на кнопку" + NB + "сейчас"},
      {"en", "Жми на кнопку сейчас", "Жми на кнопку" + NB + "сейчас"},
      // Lines are handled one by one; a line with one space is left alone.
      {"en", "one two\nthree four five", "one two\nthree four" + NB + "five"},
      // \s is ASCII only: a vertical tab or an em space does not open a short word.
      {"en", "x\vab cdefgh", "x\vab cdefgh"},
      {"en", "x\xE2\x80\x83" "ab cdefgh", "x\xE2\x80\x83" "ab cdefgh"},
      {"en", "ab cd", "ab" + NB + "cd"},
  };
  // Calls nbNow directly, so no earlier result from the cache can hide a change in the rules.
  for (const auto& c : cases) EXPECT_EQ(lang(c.code).nbNow(c.in), c.want) << c.code << " [" << c.in << "]";
}

TEST(Pass, LastWordTailCountsCodePoints) {
  // Fixes the limit on both sides: a bound tail of 6 code points is joined and one of 7 is not.
  // Counting bytes would reject the 12-byte row. A long tail with no no-break space in it is
  // joined whatever its length, and a line without spaces comes back as it is.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x is" + NB + "off", "x" + NB + "is" + NB + "off"},
      {"x на" + NB + "дом", "x" + NB + "на" + NB + "дом"},  // 6 code points, 12 bytes
      {"x на" + NB + "дома", "x на" + NB + "дома"},
      {"x a-very-long-tail-without-any", "x" + NB + "a-very-long-tail-without-any"},
      {"nospace", "nospace"},
  };
  for (const auto& c : cases) EXPECT_EQ(bindLast(c.in), c.want) << c.in;
}

TEST(Plural, RussianFormsFollowTheLastDigitsAndEnglishOnlyOne) {
  lang ru("ru"), en("en");
  // 111 and 112 show that the last two digits decide before the last one does. Negative numbers
  // take the third Russian form, and in English -1 is plural. INT64_MIN has no positive
  // counterpart, so this row would expose code that negates the number first.
  struct Case {
    int64_t n;
    std::string ru, en;
  } cases[] = {
      {1, "1 секунду", "1 second"},        {21, "21 секунду", "21 seconds"},
      {101, "101 секунду", "101 seconds"}, {2, "2 секунды", "2 seconds"},
      {4, "4 секунды", "4 seconds"},       {22, "22 секунды", "22 seconds"},
      {0, "0 секунд", "0 seconds"},        {5, "5 секунд", "5 seconds"},
      {11, "11 секунд", "11 seconds"},     {12, "12 секунд", "12 seconds"},
      {14, "14 секунд", "14 seconds"},     {111, "111 секунд", "111 seconds"},
      {112, "112 секунд", "112 seconds"},  {-1, "-1 секунд", "-1 seconds"},
      {-22, "-22 секунд", "-22 seconds"},
      {INT64_MIN, "-9223372036854775808 секунд", "-9223372036854775808 seconds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ru.plural(c.n, "секунду", "секунды", "секунд", "second", "seconds"), c.ru) << c.n;
    EXPECT_EQ(en.plural(c.n, "секунду", "секунды", "секунд", "second", "seconds"), c.en) << c.n;
  }
}

TEST(Cache, DropsWholeAtTheBoundAndKeysByLanguage) {
  // The cache is shared by the whole process, so entries left by other tests would upset the exact
  // counts below.
  nbCacheClearForTesting();
  lang en("en"), ru("ru");
  EXPECT_EQ(en.t("button_connect"), "Turn NUMIR" + NB + "on");
  EXPECT_EQ(ru.t("button_connect"), ru.nbNow("Включить NUMIR"));
  // The same key asked for in two languages makes two entries.
  EXPECT_EQ(nbCacheSizeForTesting(), 2u);
  // Starts from the present size, so the 2 entries above and 4094 new texts give exactly 4096.
  for (size_t i = nbCacheSizeForTesting(); i < kNbCacheMax; ++i) (void)en.nb("text " + std::to_string(i));
  EXPECT_EQ(nbCacheSizeForTesting(), kNbCacheMax);
  // This text is already stored, so the full cache is not dropped: the limit is looked at on a
  // miss, when a result is about to be stored.
  EXPECT_EQ(en.nb("text 5"), "text 5");  // a hit keeps everything
  EXPECT_EQ(nbCacheSizeForTesting(), kNbCacheMax);
  EXPECT_EQ(en.nb("one more"), "one more");
  // The miss found the cache full, so the old entries went together and just the new text remains.
  EXPECT_EQ(nbCacheSizeForTesting(), 1u);
  nbCacheClearForTesting();
}

}  // namespace strings_test
}  // namespace numir::app
