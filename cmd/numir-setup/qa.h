// The sample pages, one table of every page with two samples of it: the gallery of every page
// and form that the page suites and the screenshot program show (qaSamples), and the test pages
// that --qa-page opens (qaPages), each set from its own sample facts.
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
  bool upgrade = false;     // sets the wizard's upgrade flag
  bool openNowOff = false;  // turns the open-now choice off
};

std::vector<qaSample> qaSamples();

// The sample facts of the test pages.
Facts qaFacts();
// The test pages by their --qa-page names, built in the language in force.
std::vector<qaSample> qaPages();

// Puts the sample's page, facts, steps and states in the wizard and lays the page out.
void qaShow(wizard& w, const qaSample& s);

}  // namespace numir::setup
