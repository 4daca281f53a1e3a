/*
 * Compares the typographic pass with a separate Python implementation over the whole text table
 * and some hand-picked probes. Inputs are written as one JSON record per line, the script is run
 * once over the file, and its output is read back line by line against nbNow. The two sides are
 * matched by position, so both files must keep the same order.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/numir-app/text/strings.h"
#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::app {
namespace strings_host_test {

// Runs an empty program with its output discarded; a zero status shows that python3 exists and
// starts. Without it the test is skipped, not failed.
bool HavePython() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// Every row of the table in both languages, and a few texts that probe the pattern rules,
// through the pass and through an independent one written with Python's re.
TEST(Oracle, PassAgreesWithPythonOverEveryRow) {
  if (!HavePython()) GTEST_SKIP() << "python3 not installed";
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& [key, s] : strTable()) {
    // "RU" is not the exact "ru", so it must behave like English on both sides.
    for (const std::string code : {"en", "ru", "RU"}) {
      inputs.emplace_back(code, code == "ru" ? s.RU : s.EN);
      // Joining both languages by a newline tests the split into lines and runs each pattern over
      // text of the other language.
      inputs.emplace_back(code, s.EN + "\n" + s.RU);
    }
  }
  // The literal with the no-break space is written in two pieces because a hex escape would
  // otherwise swallow the letters "ab" as further digits.
  for (std::string probe : {"a b c d e f g", "Я и ты — мы\nон и она", "x\vab cd ef", "(в том числе) e-mail и Wi-Fi",
                            "«на дом» 12 мая", "12 345 67 8", "\xC2\xA0" "ab cd", "д-р Б-ка"}) {
    for (const std::string code : {"en", "ru"}) inputs.emplace_back(code, probe);
  }
  auto dir = base::MkdirTemp("", "numir-nb-*");
  ASSERT_TRUE(dir.has_value());
  std::string in_path = *dir + "/in.jsonl", out_path = *dir + "/out.jsonl";
  {
    // The inner scope closes the file and so flushes it before the script reads it.
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& [code, text] : inputs) {
      // JSON escapes newlines, which keeps a text of several lines on a single record line.
      auto l = base::json::Marshal(code), t = base::json::Marshal(text);
      ASSERT_TRUE(l && t);
      in << "{\"lang\":" << *l << ",\"text\":" << *t << "}\n";
    }
  }
  std::string cmd = "python3 " + std::string(NUMIR_SOURCE_DIR) + "/cmd/numir-app/testdata/nb_oracle.py < " +
                    in_path + " > " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(out_path, std::ios::binary);
  std::string line;
  size_t i = 0;
  while (std::getline(out, line)) {
    // Stops before indexing past the inputs if the script prints too many lines; the count after
    // the loop catches too few.
    ASSERT_LT(i, inputs.size());
    auto want = base::json::Decode<std::string>(line);
    ASSERT_TRUE(want.has_value()) << line;
    const auto& [code, text] = inputs[i];
    EXPECT_EQ(lang(code).nbNow(text), *want) << code << " [" << text << "]";
    ++i;
  }
  EXPECT_EQ(i, inputs.size());
  (void)base::RemoveAll(*dir);
}

}  // namespace strings_host_test
}  // namespace numir::app
