// One record of the front end encoded as an entry of the systemd journal's native protocol.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "logging/log_record.hpp"

namespace bookdrop {

// Field order: PRIORITY, MESSAGE, SYSLOG_PID, SYSLOG_IDENTIFIER (unless empty), CODE_FILE,
// CODE_MODULE, CODE_LINE (each when the record has it), TARGET, then one field per key-value pair.
// MESSAGE and key-value fields always use the length-prefixed form so their content is kept
// byte for byte; the rest are NAME=value lines unless the value holds a newline.
std::string encode_journal_entry(const LogRecord& record, std::string_view identifier, pid_t pid);

// journald drops fields whose names are not upper-case ASCII letters, digits and '_', start with a
// digit, are longer than 64 bytes, or start with '_' (reserved for the fields it adds itself).
// So: letters are upper-cased, every other byte that is not a digit becomes '_', leading digits
// and underscores are dropped and the rest is cut to 64 bytes. An empty result means the key has
// no usable name and its field is left out.
std::string journal_field_name(std::string_view key);

}  // namespace bookdrop
