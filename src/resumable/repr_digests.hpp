// Repr-Digest describes the whole file (RFC 9530: the representation, not one message's content),
// whichever request of an upload gives it, so the values of every request are kept with the
// upload and checked once the last part is in.
#pragma once

#include "http/headers.hpp"
#include "resumable/upload_record.hpp"

namespace bookdrop {

// Adds the request's sha-256 and sha-512 values to the record's, each value once. False, with
// nothing added, when the upload would then hold more than max_digest_members values: a client
// changing its mind on every request cannot make the record grow without end. The field was found
// well-formed before the handler.
bool keep_repr_digests(const http::Headers& headers, UploadRecord& record);

}  // namespace bookdrop
