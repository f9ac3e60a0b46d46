/*
 * Gives each of three update-engine steps its name through stepName, for the other test files.
 */
#include "step_names.h"

#include "UpdateEngine.h"

std::string programStepName() { return stepName(IUpdateReport::Step::Program); }
std::string eraseStepName() { return stepName(IUpdateReport::Step::Erase); }
std::string readBackStepName() { return stepName(IUpdateReport::Step::ReadBack); }
