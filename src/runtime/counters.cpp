/*
 * Holds the process's one Counters, built on the first call.
 */
#include "runtime/counters.hpp"

namespace ondavel::runtime {

Counters& GlobalCounters() {
  static Counters counters;
  return counters;
}

}  // namespace ondavel::runtime
