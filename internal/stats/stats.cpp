/*
 * Moves the caller's logger into a new Stats; counters keep their initialisers.
 */
#include "internal/stats/stats.hpp"

namespace tavrin::stats {

std::shared_ptr<Stats> New(std::shared_ptr<logg::Logger> logg) {
  auto s = std::make_shared<Stats>();
  s->logg = std::move(logg);
  return s;
}

}  // namespace tavrin::stats
