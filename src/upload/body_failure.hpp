// What a failed request body means for the upload. Shared by every way a body reaches a file; how
// long a body may stay silent is the connection's business (the body idle limit).
#pragma once

#include <boost/system/error_code.hpp>

#include "upload/storage_error.hpp"

namespace bookdrop {

// Idle (no byte within the limit), malformed body, or the client gone.
StorageError::Stage stage_of_body_failure(const boost::system::error_code& ec);

}  // namespace bookdrop
