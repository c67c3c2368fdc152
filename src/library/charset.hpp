// Turns a response body into UTF-8 text the way a browser would: a byte-order mark decides first
// and is dropped, then the charset parameter of the Content-Type (WHATWG Encoding labels), then
// UTF-8. Malformed input becomes U+FFFD; decoding never fails.
//
// Decoded: UTF-8, UTF-16LE, UTF-16BE, windows-1252 (which by the Encoding Standard also answers to
// the ascii, us-ascii, iso-8859-1 and latin1 labels), x-user-defined and the replacement
// encoding. Labels of other encodings (the remaining single-byte code pages and the CJK
// encodings) are read as UTF-8, like unknown labels: a JSON reply from Kavita is ASCII in its
// structure, which UTF-8 reads unchanged.
#pragma once

#include <string>
#include <string_view>

namespace bookdrop {

std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace bookdrop
