// Start-up's logging step: the journal logger becomes the front end's sink, and LOG_LEVEL sets
// the maximum level.
#pragma once

namespace bookdrop {

// Throws StartupError when no journal can be reached.
void setup_logging();

}  // namespace bookdrop
