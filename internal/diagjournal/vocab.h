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
  int max_digits = 0;
  std::string_view units;  // allowed unit suffixes separated by single spaces
  bool flag = false;
  bool accepts(std::string_view digits, std::string_view unit) const;
};

// The read-only tables.
struct Tables {
  Tables();
  // The word list as compiled in, in its order, and as a set.
  std::vector<std::string> word_list;
  std::unordered_set<std::string> vocab_words;
  std::set<std::string, std::less<>> known_digit_tokens;
  WordSet fact_keys, origins, elapsed_sources, platforms, triggers, modes, network_kinds, ip_families,
      trial_states, planner_policies, config_sources, place_orders, doc_ages, verifications,
      transport_families, candidate_sources, vias, cancellation_classes, config_verdicts,
      memory_actions, outcomes, byte_buckets, clock_sources, proof_kinds, why_words, not_run_reasons,
      trial_kinds, planner_stops, reason_values, stop_keys, stages, failure_classes, carry_words;

  base::Regex atom, number_atom;
  base::Regex attempt_id, door_name_or_long, long_door, two_letters, operator_code, ladder_digest,
      doc_digest, fallback_label, operator_name, version, version_prefix, four_digits;
  base::Regex typed_number, restart_count, dormancy_end, minute_time, second_time, servers, build_cut,
      build_whole, plain_word, plain_word_digits, fact_chars, detail_chars;
  // Redaction passes.
  base::Regex link_pass, ip6_pass, url_pass, mail_pass, mac_pass, id_pass, host_pass, token_blob_pass,
      hex_blob_pass, code_pass, long_number_pass;
};

const Tables& T();

// Splitting.
std::vector<std::string_view> Fields(std::string_view s);  // at Unicode white space
std::vector<std::string_view> Atoms(std::string_view s);   // runs of ASCII letters and digits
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
