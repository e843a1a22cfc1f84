// One pending batch threshold rule, filled by the host and checked at round completion.
#pragma once

#include <string>

struct rule_value {
  std::string signal;  ///< signal the rule applies to
  std::string rule;    ///< the host's rule text
  float value = 0.0f;  ///< current value of the signal
  int level = 0;       ///< alarm level the rule raises
};
