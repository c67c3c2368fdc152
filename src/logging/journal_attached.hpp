// Whether standard error is the stream systemd connected to the journal (JOURNAL_STREAM names
// its device and inode). Asked afresh for every report, since the answer is not cached by design.
#pragma once

namespace bookdrop {

bool journal_attached();

}  // namespace bookdrop
