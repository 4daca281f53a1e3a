// The journal's vocabulary: the built-in word list, the closed word sets of the event
// fields, number shapes, identifier patterns and the redaction passes that turn
// addresses, links, identifiers and codes into placeholders before words are judged.
// Every table is built once when the program starts and only read afterwards, so all of
// these functions may run on any thread at once.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"

namespace numir::diagjournal {

using WordSet = std::unordered_set<std::string_view>;

struct NumberShape {
  int Digits = 0;
  std::string_view Units;  // allowed unit suffixes separated by single spaces
  bool Flag = false;
  bool accepts(std::string_view digits, std::string_view unit) const;
};

// The read-only tables.
struct Tables {
  Tables();
  // The word list as compiled in, in its order, and as a set.
  std::vector<std::string> wordList;
  std::unordered_set<std::string> vocabWords;
  std::set<std::string, std::less<>> knownDigitTokens;
  WordSet factKeys, origins, elapsedSources, platforms, triggers, modes, networkKinds, ipFamilies,
      trialStates, plannerPolicies, configSources, placeOrders, docAges, verifications,
      transportFamilies, candidateSources, vias, cancellationClasses, configVerdicts,
      memoryActions, outcomes, byteBuckets, clockSources, proofKinds, whyWords, notRunReasons,
      trialKinds, plannerStops, reasonValues, stopKeys, stages, failureClasses, carryWords;

  base::Regex atom, numberAtom;
  base::Regex attemptID, doorNameOrLong, longDoor, twoLetters, operatorCode, ladderDigest,
      docDigest, fallbackLabel, operatorName, version, versionPrefix, fourDigits;
  base::Regex typedNumber, restartCount, dormancyEnd, minuteTime, secondTime, servers, buildCut,
      buildWhole, plainWord, plainWordDigits, factChars, detailChars;
  // Redaction passes.
  base::Regex linkPass, ip6Pass, urlPass, mailPass, macPass, idPass, hostPass, tokenBlobPass,
      hexBlobPass, codePass, longNumberPass;
};

const Tables& T();

// Splitting.
std::vector<std::string_view> Fields(std::string_view s);  // at Unicode white space
std::vector<std::string_view> Atoms(std::string_view s);   // runs of ASCII letters and digits
std::string Lower(std::string_view s);                     // ASCII letters only
bool HasDigit(std::string_view s);
bool HasLetter(std::string_view s);

bool In(const WordSet& set, std::string_view w);

bool HexLike(std::string_view s);
bool hasHexAtom(std::string_view s);
bool vocabAtom(std::string_view atom);
bool factAtom(std::string_view atom);
bool IsNumberAtom(std::string_view atom);
bool hasNumber(std::string_view s);
bool detailNumberTyped(std::string_view word);
bool factNumberTyped(std::string_view key, std::string_view word);
bool numericFactValue(std::string_view key, std::string_view value);
std::string redactNumbers(std::string_view word, bool factMode);

using WordTest = std::function<bool(std::string_view)>;
bool untypedNumber(std::string_view text, const WordTest& typed, bool factMode);
std::string keepKnownTokens(std::string_view text, const WordTest& atomOK, bool factMode,
                            const WordTest& typed);
bool FactNumbersUntyped(std::string_view key, std::string_view value);

// The redaction passes from the link pass to the host pass.
std::string PassesToHost(std::string_view text);
// The code and long-number passes.
std::string PassesAfterHost(std::string_view text);
// All ten passes in their order, as facts run them.
std::string FactPasses(std::string_view text);

}  // namespace numir::diagjournal
