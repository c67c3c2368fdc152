// The Repr-Digest values an upload's requests gave describe the whole file, which arrived over
// several requests and perhaps several runs of bookdrop, so they are checked by reading the part
// once it is complete. Blocking.
#pragma once

#include <optional>
#include <string>

#include "resumable/upload_record.hpp"

namespace bookdrop {

// Nothing when no request gave a digest or every one matches; otherwise what differs.
std::optional<std::string> part_digest_mismatch(const UploadRecord& record);

}  // namespace bookdrop
