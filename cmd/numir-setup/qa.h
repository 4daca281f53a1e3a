// The sample facts of every page and form, shared by the test pages, the page suites and
// the screenshot program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/numir-setup/text.h"
#include "cmd/numir-setup/wizard.h"

namespace numir::setup {

struct qaSample {
  std::string name;
  Facts facts;
  Page page;  // built in the language in force when the table was made
  std::vector<Step> steps;
  std::map<std::string, int> states;
};

std::vector<qaSample> qaSamples();

// Puts the sample's page, facts, steps and states in the wizard and lays the page out.
void qaShow(wizard& w, const qaSample& s);

}  // namespace numir::setup
