#include "journal/logging_setup.hpp"

#include "logging/front_end.hpp"

namespace bookdrop {

void setup_logging() { front_end::set_max_level(3); }

}  // namespace bookdrop
